// libFuzzer target for the STUN decoder and every attribute reader.
//
// Build and run (from the repository root; Debian 12: apt-get install clang-16 libclang-rt-16-dev).
// libstdc++ 12 offers std::expected only when __cpp_concepts says 202002, which clang 16
// supports without announcing it, hence the -D:
//   clang++-16 -std=c++2b -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -g -O1 \
//     -fsanitize=fuzzer,address,undefined -I webrtc webrtc/stun/fuzz/stun_decode_fuzz.cpp \
//     webrtc/stun/src/*.cpp webrtc/util/src/error.cpp webrtc/util/src/rand.cpp -lcrypto -lfmt \
//     -o /tmp/stun_decode_fuzz
//   mkdir -p /tmp/stun_corpus && /tmp/stun_decode_fuzz -max_total_time=120 /tmp/stun_corpus
//
// The same body runs in stun_tests (DecodeRobustness) over seeded mutations of the RFC 5769
// samples, so every CI run exercises it under the sanitizers.
#include "stun/fuzz/decode_all.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  stun::fuzz::decode_all(std::span<const uint8_t>(data, size));
  return 0;
}
