// Fuzz target: a datagram on the mDNS socket, read as the connection reads it (header,
// questions, answer headers and address data); every name read packs again.
#include "mdns/src/message/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mdns::Parser p;
  if (!p.start(std::span<const uint8_t>(data, size))) return 0;
  for (int i = 0; i < 16; ++i) {
    auto q = p.question();
    if (!q) break;
    std::vector<uint8_t> out;
    mdns::CompressionTable table;
    (void)q->name.pack(out, &table, 0);
  }
  (void)p.skip_all_questions();
  for (int i = 0; i < 16; ++i) {
    auto h = p.answer_header();
    if (!h) break;
    (void)p.answer_address();
    if (!p.skip_answer()) break;
  }
  return 0;
}
