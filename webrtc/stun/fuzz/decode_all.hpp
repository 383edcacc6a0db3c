// Decodes bytes as a STUN message and runs every reader and check on the result.
#pragma once

#include <span>

#include "stun/src/stun.hpp"

namespace stun::fuzz {

inline void decode_all(std::span<const uint8_t> data) {
  (void)is_message(data);
  Message m;
  if (!m.decode_from(data)) return;
  (void)m.to_string();
  for (AttrType t : {kAttrUsername, kAttrRealm, kAttrNonce, kAttrSoftware}) {
    if (auto a = TextAttribute::get_from_as(m, t)) (void)a->text.size();
  }
  for (AttrType t : {kAttrXorMappedAddress, kAttrXorPeerAddress, kAttrXorRelayedAddress}) {
    if (auto a = XorMappedAddress::get_from_as(m, t)) (void)a->to_string();
  }
  if (auto e = ErrorCodeAttribute::get_from(m)) (void)e->to_string();
  static const MessageIntegrity integrity = MessageIntegrity::new_short_term("fuzz");
  (void)integrity.check(m);
  (void)Fingerprint::check(m);
  Message again;
  (void)again.decode_from(m.raw);
}

}  // namespace stun::fuzz
