// Fuzz target: a session description as a peer sends it; what reads writes and reads again.
#include <cstdlib>

#include "sdp/src/description/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = sdp::SessionDescription::unmarshal(std::span<const uint8_t>(data, size));
  if (!d) return 0;
  auto text = d->marshal();
  if (!sdp::SessionDescription::unmarshal(std::string_view(text))) std::abort();
  return 0;
}
