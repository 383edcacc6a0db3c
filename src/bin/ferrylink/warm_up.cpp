#include "bin/ferrylink/warm_up.hpp"

#include <string>

#include "dtls/src/crypto/warm_up.hpp"
#include "stun/src/stun.hpp"

namespace ferrylink {

void warm_up_session_crypto() {
  // A connectivity check as a peer would send it, read back and checked.
  const std::string pwd(24, 'w');
  stun::Message out;
  auto tid = stun::TransactionId::random();
  stun::TextAttribute user(stun::kAttrUsername, "warm:up");
  auto integrity = stun::MessageIntegrity::new_short_term(pwd);
  if (out.build({&stun::kBindingRequest, &tid, &user, &integrity, &stun::kFingerprint})) {
    stun::Message in;
    if (in.decode_from(out.raw)) (void)stun::MessageIntegrity::new_short_term(pwd).check(in);
  }
  dtls::warm_up_crypto();
}

}  // namespace ferrylink
