/*
 * Writes the ICE check attributes into a STUN message in network byte order. Every add_to returns
 * success, so building the message cannot fail on them.
 */
#include "ice/src/attributes.hpp"

#include "util/src/byteorder.hpp"

namespace ice {

stun::Result<void> PriorityAttribute::add_to(stun::Message& m) const {
  uint8_t v[4];
  util::store_be32(v, priority);
  m.add(stun::kAttrPriority, v);
  return {};
}
stun::Result<void> UseCandidateAttribute::add_to(stun::Message& m) const {
  // The attribute has an empty value: only its presence counts, as the controlled side's
  // m.contains check shows.
  m.add(stun::kAttrUseCandidate, {});
  return {};
}
stun::Result<void> IceControllingAttribute::add_to(stun::Message& m) const {
  uint8_t v[8];
  util::store_be64(v, tie_breaker);
  m.add(stun::kAttrIceControlling, v);
  return {};
}
stun::Result<void> IceControlledAttribute::add_to(stun::Message& m) const {
  uint8_t v[8];
  util::store_be64(v, tie_breaker);
  m.add(stun::kAttrIceControlled, v);
  return {};
}

}  // namespace ice
