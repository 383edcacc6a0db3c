// Fuzz target: a data-channel establishment message; an OPEN that reads writes back the same bytes.
#include <cstdlib>

#include "data/src/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  util::Reader r(std::span<const uint8_t>(data, size));
  auto m = data::DcepMessage::unmarshal(r);
  if (!m) return 0;
  auto out = m->marshal();
  if (!out) std::abort();
  if (std::holds_alternative<data::DataChannelOpen>(m->value) &&
      !std::equal(out->data(), out->data() + out->size(), data))
    std::abort();
  return 0;
}
