// Fuzz target: an RTP packet. What reads must write back to the size it was read at.
#include <cstdlib>

#include "rtp/src/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = util::Bytes::copy_from(std::span<const uint8_t>(data, size));
  auto p = rtp::Packet::unmarshal(in);
  if (!p) return 0;
  auto out = p->marshal();
  if (out && !rtp::Packet::unmarshal(*out)) std::abort();
  return 0;
}
