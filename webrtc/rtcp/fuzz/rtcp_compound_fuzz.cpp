// Fuzz target: an RTCP compound datagram; what reads writes again and reads back.
#include <cstdlib>

#include "rtcp/src/compound.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = util::Bytes::copy_from(std::span<const uint8_t>(data, size));
  auto packets = rtcp::unmarshal(in);
  if (!packets) return 0;
  for (const auto& p : *packets) (void)p->display();
  auto out = rtcp::marshal(*packets);
  if (out && !rtcp::unmarshal(*out)) std::abort();
  return 0;
}
