/*
 * Candidate-pair state names and pair priority. A pair takes the G and D priorities by the role
 * the agent had when the pair was made, and its text form shows both candidates and their
 * priorities.
 */
#include "ice/src/candidate/candidate_pair.hpp"

#include <fmt/format.h>

namespace ice {

std::string_view to_string(CandidatePairState s) {
  switch (s) {
    case CandidatePairState::Waiting: return "waiting";
    case CandidatePairState::InProgress: return "in-progress";
    case CandidatePairState::Failed: return "failed";
    case CandidatePairState::Succeeded: return "succeeded";
    default: return "unspecified";
  }
}

uint64_t CandidatePair::priority() const {
  uint32_t lp = local->priority(), rp = remote->priority();
  // When controlling, the local candidate is G; when controlled, the remote one is. Both agents
  // therefore compute the same value for the same pair.
  return controlling ? pair_priority(lp, rp) : pair_priority(rp, lp);
}

std::string CandidatePair::to_string() const {
  return fmt::format("prio {} (local, prio {}) {} <-> {} (remote, prio {})", priority(), local->priority(),
                     local->to_string(), remote->to_string(), remote->priority());
}

}  // namespace ice
