// Fuzz target: packets on the media path of a keyed session, unprotected as SRTP and SRTCP with
// both profiles; a plain RTP or RTCP input is also protected and must unprotect to itself.
#include <array>
#include <cstdlib>

#include "srtp/src/context/context.hpp"

namespace {
const std::array<uint8_t, 16> kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::array<uint8_t, 14> kSalt{21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  for (auto profile : {srtp::ProtectionProfile::AesCmHmacSha1Tag80, srtp::ProtectionProfile::AeadAesGcm128}) {
    auto ctx = srtp::Context::create(kKey, std::span<const uint8_t>(kSalt).first(srtp::salt_len(profile)), profile);
    if (!ctx) std::abort();
    (void)ctx->decrypt_rtp(in);
    (void)ctx->decrypt_rtcp(in);
    auto sealed = ctx->encrypt_rtp(in);
    if (sealed) {
      auto opened = ctx->decrypt_rtp(*sealed);
      if (!opened || opened->size() != size || !std::equal(in.begin(), in.end(), opened->data())) std::abort();
    }
    auto sealed_rtcp = ctx->encrypt_rtcp(in);
    if (sealed_rtcp) {
      auto opened = ctx->decrypt_rtcp(*sealed_rtcp);
      if (!opened || opened->size() != size || !std::equal(in.begin(), in.end(), opened->data())) std::abort();
    }
  }
  return 0;
}
