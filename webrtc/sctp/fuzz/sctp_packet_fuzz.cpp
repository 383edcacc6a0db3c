// Fuzz target: an SCTP packet. The checksum is put right first, so the input reaches the chunk
// and parameter readers instead of stopping at the CRC.
#include "sctp/src/packet.hpp"
#include "util/src/byteorder.hpp"
#include "util/src/crc32c.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> b(data, data + size);
  if (b.size() >= 12) {
    std::fill(b.begin() + 8, b.begin() + 12, 0);
    const uint32_t crc = util::crc32c(b);
    // The checksum is stored in little-endian order.
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
  auto p = sctp::Packet::unmarshal(util::Bytes(std::move(b)));
  if (p) {
    std::vector<uint8_t> out;
    (void)p->marshal_into(out);
  }
  return 0;
}
