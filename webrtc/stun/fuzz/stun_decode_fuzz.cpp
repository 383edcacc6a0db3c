// libFuzzer target for the STUN decoder and every attribute reader.
//
// Built and run with libFuzzer by `scripts/fuzz.sh [seconds] stun_decode`.
//
// The same body runs in stun_tests (DecodeRobustness) over seeded mutations of the RFC 5769
// samples, so every CI run exercises it under the sanitizers.
#include "stun/fuzz/decode_all.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  stun::fuzz::decode_all(std::span<const uint8_t>(data, size));
  return 0;
}
