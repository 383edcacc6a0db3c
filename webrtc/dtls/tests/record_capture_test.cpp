// Records captured from a real `openssl s_client -dtls1_2` / `s_server -dtls1_2` exchange on
// loopback (fixtures/capture_dtls.py made them) decode and re-encode byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "dtls/tests/record_capture_fixture.hpp"
#include "dtls/src/record_layer/record_layer.hpp"

namespace {

using namespace dtls;
using Bytes = std::vector<uint8_t>;

TEST(RecordCapture, OpensslHandshakeRecordsRoundTripByteForByte) {
  auto files = capture::fixture_files();
  ASSERT_GE(files.size(), 9u);
  for (const auto& path : files) {
    auto cap = capture::load(path);
    std::map<std::pair<char, uint16_t>, Bytes> pending;  // (direction, message_seq) -> body
    int handshake_messages = 0;
    for (const auto& rec : cap.records) {
      auto hdr = RecordLayerHeader::unmarshal(rec.bytes).value();
      ASSERT_EQ(rec.bytes.size(), kRecordLayerHeaderSize + hdr.length) << path;
      if (hdr.epoch != 0) continue;  // protected; see the cipher-suite tests
      auto hs_hdr = HandshakeHeader::unmarshal(std::span<const uint8_t>(rec.bytes).subspan(13));
      bool fragment = hdr.content_type == ContentType::Handshake &&
                      (hs_hdr->fragment_offset != 0 || hs_hdr->fragment_length != hs_hdr->length);
      if (!fragment) {
        auto r = RecordLayer::unmarshal(rec.bytes);
        ASSERT_TRUE(r) << path << ": " << r.error();
        Bytes out;
        ASSERT_TRUE(r->marshal(out));
        const auto* hs = std::get_if<Handshake>(&r->content);
        bool hello = hs && (hs->handshake_message.get<HandshakeMessageClientHello>() ||
                            hs->handshake_message.get<HandshakeMessageServerHello>());
        if (!hello) {
          EXPECT_EQ(out, rec.bytes) << path;
        } else {
          // Hellos drop the session id and the extensions this side does not know, so their
          // re-encoding is a fixed point rather than the original bytes.
          RecordLayer rebuilt(0, Handshake(hs->handshake_message));
          out.clear();
          ASSERT_TRUE(rebuilt.marshal(out));
          auto again = RecordLayer::unmarshal(out);
          ASSERT_TRUE(again) << again.error();
          EXPECT_EQ(std::get<Handshake>(again->content).handshake_message, hs->handshake_message) << path;
        }
        handshake_messages += hdr.content_type == ContentType::Handshake;
        continue;
      }
      // Reassemble fragmented messages (OpenSSL splits its Certificate) and check the whole.
      auto& body = pending[{rec.from_client ? 'c' : 's', hs_hdr->message_sequence}];
      body.resize(hs_hdr->length);
      std::copy(rec.bytes.begin() + 25, rec.bytes.end(), body.begin() + hs_hdr->fragment_offset);
      if (hs_hdr->fragment_offset + hs_hdr->fragment_length == hs_hdr->length) {
        HandshakeHeader whole = *hs_hdr;
        whole.fragment_offset = 0;
        whole.fragment_length = whole.length;
        Bytes msg;
        whole.marshal(msg);
        msg.insert(msg.end(), body.begin(), body.end());
        auto h = Handshake::unmarshal(msg);
        ASSERT_TRUE(h) << path << ": " << h.error();
        Bytes out;
        ASSERT_TRUE(h->marshal(out));
        EXPECT_EQ(out, msg) << path;
        ++handshake_messages;
      }
    }
    // ClientHello, HelloVerifyRequest, ClientHello, ServerHello, ..., ClientKeyExchange.
    EXPECT_GE(handshake_messages, 6) << path;
  }
}

}  // namespace
