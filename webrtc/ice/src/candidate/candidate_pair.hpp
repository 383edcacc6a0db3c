// Candidate pairs and the pair priority of RFC 8445.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "ice/src/candidate/candidate.hpp"

namespace ice {

enum class CandidatePairState : uint8_t { Unspecified = 0, Waiting = 1, InProgress = 2, Failed = 3, Succeeded = 4 };
std::string_view to_string(CandidatePairState s);

struct CandidatePair {
  CandidatePair(std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote, bool controlling)
      : remote(std::move(remote)), local(std::move(local)), controlling(controlling) {}

  std::shared_ptr<Candidate> remote;
  std::shared_ptr<Candidate> local;
  uint16_t binding_request_count = 0;
  bool controlling = false;  // the agent's role when the pair was made
  CandidatePairState state = CandidatePairState::Waiting;
  bool nominated = false;
  // When the agent last sent an ordinary check on the pair.
  util::Instant last_check_at{};

  // (2^32 - 1) * min(G, D) + 2 * max(G, D) + (G > D ? 1 : 0), G the controlling side's
  // candidate priority and D the controlled side's.
  uint64_t priority() const;
  std::string to_string() const;
};

inline uint64_t pair_priority(uint32_t g, uint32_t d) {
  uint64_t lo = std::min(g, d), hi = std::max(g, d);
  return ((uint64_t{1} << 32) - 1) * lo + 2 * hi + (g > d ? 1 : 0);
}

}  // namespace ice
