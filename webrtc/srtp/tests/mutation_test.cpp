// Seeded mutations of protected packets: unprotect never reads outside the packet (the
// sanitizer build checks that) and never returns content other than what was protected.
#include <gtest/gtest.h>

#include <random>

#include "helpers.hpp"

namespace srtp {
namespace {

std::vector<uint8_t> mutate(const std::vector<uint8_t>& in, std::mt19937& rng) {
  std::vector<uint8_t> p = in;
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  switch (pick(6)) {
    case 0:  // flip one bit
      if (!p.empty()) p[pick(p.size())] ^= static_cast<uint8_t>(1u << pick(8));
      break;
    case 1:  // truncate
      p.resize(pick(p.size()));
      break;
    case 2:  // append bytes
      for (size_t i = pick(24) + 1; i > 0; --i) p.push_back(static_cast<uint8_t>(rng()));
      break;
    case 3:  // header flags and counts: CSRC count, extension bit
      if (!p.empty()) p[0] = static_cast<uint8_t>((p[0] & 0xC0) | (rng() & 0x3F));
      break;
    case 4:  // a large extension length or RTCP length word
      if (p.size() > 15) {
        p[14] = static_cast<uint8_t>(rng());
        p[15] = static_cast<uint8_t>(rng());
        p[0] |= 0x10;
      }
      break;
    default:  // overwrite a run of bytes
      for (size_t i = pick(p.size()), k = pick(8) + 1; i < p.size() && k > 0; ++i, --k) p[i] = static_cast<uint8_t>(rng());
      break;
  }
  return p;
}

TEST(Unprotect, SeededMutationsNeverYieldForgedContent) {
  std::mt19937 rng(20261214);
  for (auto profile : {ProtectionProfile::AesCmHmacSha1Tag80, ProtectionProfile::AeadAesGcm128}) {
    auto tx = test::make_context(profile, false);
    auto rx = test::make_context(profile, false);
    std::vector<uint8_t> prot, out;
    size_t accepted = 0;
    for (int round = 0; round < 400; ++round) {
      const bool rtp = round % 2 == 0;
      const auto plain = rtp ? test::rtp_packet(0x10 + round % 3, static_cast<uint16_t>(round), round % 70)
                             : test::rtcp_receiver_report(0x20 + round % 3);
      ASSERT_TRUE(rtp ? tx.encrypt_rtp_into(plain, prot) : tx.encrypt_rtcp_into(plain, prot));
      ASSERT_TRUE(rtp ? rx.decrypt_rtp_into(prot, out) : rx.decrypt_rtcp_into(prot, out));
      for (int m = 0; m < 25; ++m) {
        const auto bad = mutate(prot, rng);
        auto r = rtp ? rx.decrypt_rtp_into(bad, out) : rx.decrypt_rtcp_into(bad, out);
        if (r) {
          // Only an unauthenticated bit may change (the GCM E flag, which is always taken as
          // set): the content must be what was protected.
          ++accepted;
          ASSERT_EQ(out, plain) << "profile " << int(profile) << " round " << round;
        }
      }
    }
    EXPECT_LT(accepted, 400u);
  }
}

}  // namespace
}  // namespace srtp
