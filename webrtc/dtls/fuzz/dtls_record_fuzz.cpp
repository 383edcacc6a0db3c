// Fuzz target: a datagram of DTLS records, each read with its header, and handshake records
// read down to their messages and hello extensions.
#include "dtls/src/handshake/handshake_message.hpp"
#include "dtls/src/record_layer/record_layer.hpp"
#include "dtls/src/record_layer/record_layer_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rest(data, size);
  for (int i = 0; i < 32 && rest.size() >= dtls::kRecordLayerHeaderSize; ++i) {
    auto h = dtls::RecordLayerHeader::unmarshal(rest);
    if (!h) break;
    const size_t len = dtls::kRecordLayerHeaderSize + h->length;
    if (len > rest.size()) break;
    auto record = rest.first(len);
    (void)dtls::RecordLayer::unmarshal(record);
    (void)dtls::Handshake::unmarshal(record.subspan(dtls::kRecordLayerHeaderSize));
    rest = rest.subspan(len);
  }
  return 0;
}
