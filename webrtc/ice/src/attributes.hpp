// The STUN attributes of connectivity checks: PRIORITY, USE-CANDIDATE, ICE-CONTROLLING and
// ICE-CONTROLLED (RFC 8445, section 7.1.1).
#pragma once

#include <cstdint>

#include "stun/src/message.hpp"

namespace ice {

// Written as four big-endian bytes; nominate_chosen_pair fills it from the local candidate's
// priority.
class PriorityAttribute final : public stun::Setter {
 public:
  explicit PriorityAttribute(uint32_t p) : priority(p) {}
  stun::Result<void> add_to(stun::Message& m) const override;
  uint32_t priority;
};
// Carries no value; the controlled side treats a request that has it as the peer's nomination.
class UseCandidateAttribute final : public stun::Setter {
 public:
  stun::Result<void> add_to(stun::Message& m) const override;
};
// Sent by the controlling agent with its tie_breaker, as eight big-endian bytes.
class IceControllingAttribute final : public stun::Setter {
 public:
  explicit IceControllingAttribute(uint64_t t) : tie_breaker(t) {}
  stun::Result<void> add_to(stun::Message& m) const override;
  uint64_t tie_breaker;
};
// The controlled side's counterpart, with the same eight-byte layout.
class IceControlledAttribute final : public stun::Setter {
 public:
  explicit IceControlledAttribute(uint64_t t) : tie_breaker(t) {}
  stun::Result<void> add_to(stun::Message& m) const override;
  uint64_t tie_breaker;
};

}  // namespace ice
