// Fuzz target: the tool's TOML configuration, read and then written out for the log with its
// secrets masked.
#include <string_view>

#include "bin/ferrylink/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto p = ferrylink::ConnectionParameters::from_toml(text)) (void)p->masked();
  return 0;
}
