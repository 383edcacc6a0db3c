#include "dtls/src/crypto/warm_up.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "dtls/src/curve/named_curve.hpp"

namespace dtls {
namespace {

// The tool warms up on its main thread while the runtime thread may already be making keys:
// both at once must be clean under the sanitizers, and key agreement must still agree after.
TEST(WarmUpCrypto, RunsBesideAnotherThreadAndLeavesKeyAgreementWorking) {
  std::thread other([] { warm_up_crypto(); });
  warm_up_crypto();
  other.join();
  for (NamedCurve curve : {NamedCurve::X25519, NamedCurve::P256}) {
    auto a = generate_keypair(curve);
    auto b = generate_keypair(curve);
    ASSERT_TRUE(a && b);
    auto ab = prf_pre_master_secret(b->public_key, a->private_key, curve);
    auto ba = prf_pre_master_secret(a->public_key, b->private_key, curve);
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(*ab, *ba);
  }
}

}  // namespace
}  // namespace dtls
