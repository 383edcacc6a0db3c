// Pair selection: the controlling side nominates, the controlled side follows its peer's
// nomination; both check all pairs until one is selected and then watch and keep it alive.
#include <fmt/format.h>

#include "ice/src/agent/detail/agent_internal.hpp"
#include "stun/src/stun.hpp"
#include "util/src/log.hpp"

namespace ice::detail {

using util::awaitable;

namespace {
util::Duration since(util::Instant now, util::Instant t) { return now > t ? now - t : util::Duration{}; }
util::Duration saturating_add(util::Duration a, util::Duration b) {
  return a > util::Duration::max() - b ? util::Duration::max() : a + b;
}
}  // namespace

bool AgentInternal::is_nominatable(const Candidate& c) const {
  util::Duration elapsed = since(clock->now(), checks_started_at);
  switch (c.candidate_type()) {
    case CandidateType::Host: return elapsed > host_nomination_wait;
    case CandidateType::ServerReflexive: return elapsed > srflx_nomination_wait;
    case CandidateType::PeerReflexive: return elapsed > prflx_nomination_wait;
    case CandidateType::Relay: return elapsed > relay_nomination_wait;
    default:
      log_selector()->error("is_nominatable invalid candidate type {}", to_string(c.candidate_type()));
      return false;
  }
}

awaitable<void> AgentInternal::begin_selection() {
  if (is_controlling) {
    nominated_pair.reset();
    checks_started_at = clock->now();
  }
  co_return;
}

awaitable<void> AgentInternal::nominate_chosen_pair() {
  auto p = nominated_pair;
  if (!p) co_return;
  stun::Message m;
  auto tid = stun::TransactionId::random();
  stun::TextAttribute user(stun::kAttrUsername, remote_ufrag + ":" + local_ufrag);
  UseCandidateAttribute use;
  IceControllingAttribute controlling(tie_breaker);
  PriorityAttribute prio(p->local->priority());
  auto integrity = stun::MessageIntegrity::new_short_term(remote_pwd);
  auto r = m.build({&stun::kBindingRequest, &tid, &user, &use, &controlling, &prio, &integrity, &stun::kFingerprint});
  if (!r) {
    log_selector()->error("{}", r.error().message());
    co_return;
  }
  co_await send_binding_request(m, p->local, p->remote);
}

awaitable<void> AgentInternal::run_contact_round() {
  if (is_controlling) {
    bool has_nominated = nominated_pair != nullptr;
    if (agent_conn->selected_pair()) {
      if (co_await check_selected_pair()) co_await send_keepalive_if_due();
      co_await send_paced_check(false);
      co_return;
    }
    if (has_nominated) {
      co_await nominate_if_due();
      co_return;
    }
    auto best = best_valid_pair();
    if (best && is_nominatable(*best->local) && is_nominatable(*best->remote)) {
      if (auto p = best_valid_pair()) {
        p->nominated = true;
        nominated_pair = p;
        nomination_sent_at.reset();
      }
      co_await nominate_if_due();
    } else {
      co_await ping_all_candidates();
    }
    co_return;
  }
  if (lite) {
    (void)co_await check_selected_pair();
    co_await send_paced_check(false);
    co_return;
  }
  if (agent_conn->selected_pair()) {
    if (co_await check_selected_pair()) co_await send_keepalive_if_due();
    co_await send_paced_check(false);
    co_return;
  }
  co_await ping_all_candidates();
}

awaitable<void> AgentInternal::nominate_if_due() {
  if (!nominated_pair) co_return;
  const auto now = clock->now();
  if (!pace_allows(now) || (nomination_sent_at && now - *nomination_sent_at < check_rto())) co_return;
  nomination_sent_at = now;
  last_check_at = now;
  co_await nominate_chosen_pair();
}

awaitable<void> AgentInternal::ping_all_candidates() {
  if (checklist.empty()) {
    // Expected while a remote candidate is on its way in (a browser's .local name resolving).
    const auto level = remote_candidates_pending > 0 ? spdlog::level::debug : spdlog::level::warn;
    log_internal()->log(level,
                        "[{}]: pingAllCandidates called with no candidate pairs. Connection is not possible yet.",
                        name());
  }
  co_await send_paced_check(true);
}

util::Duration AgentInternal::check_rto() const {
  size_t active = 0;
  for (const auto& p : checklist) {
    active += p->state == CandidatePairState::Waiting || p->state == CandidatePairState::InProgress ? 1 : 0;
  }
  return std::max(kMinCheckRto, kCheckPace * static_cast<int64_t>(active));
}

std::optional<util::Duration> AgentInternal::next_check_due(util::Instant now) const {
  // When the next check is due, the pacing aside.
  std::optional<util::Instant> at;
  auto earliest = [&](util::Instant t) {
    if (!at || t < *at) at = t;
  };
  if (!triggered_checks.empty()) earliest(now);
  if (!agent_conn->selected_pair() && !lite && connection_state != ConnectionState::Failed) {
    if (is_controlling && nominated_pair) {
      earliest(nomination_sent_at ? *nomination_sent_at + check_rto() : now);
    } else {
      const auto rto = check_rto();
      for (const auto& p : checklist) {
        if (p->state == CandidatePairState::Waiting) earliest(now);
        if (p->state == CandidatePairState::InProgress) earliest(p->last_check_at + rto);
      }
    }
  }
  if (!at) return std::nullopt;
  if (last_check_at) at = std::max(*at, *last_check_at + kCheckPace);
  return *at > now ? *at - now : util::Duration{};
}

awaitable<void> AgentInternal::trigger_check(std::shared_ptr<CandidatePair> p, bool first) {
  std::erase(triggered_checks, p);
  if (first) {
    triggered_checks.push_front(std::move(p));
  } else {
    triggered_checks.push_back(std::move(p));
  }
  // Not its turn yet: the checking loop's next round sends it when it comes.
  const bool sent = co_await send_paced_check(false);
  if (!sent) request_contact();
}

awaitable<bool> AgentInternal::send_paced_check(bool ordinary) {
  const auto now = clock->now();
  if (!pace_allows(now)) co_return false;
  std::shared_ptr<CandidatePair> next;
  if (!triggered_checks.empty()) {
    next = std::move(triggered_checks.front());
    triggered_checks.pop_front();
  } else if (ordinary) {
    // A pair not checked yet, the highest priority first (the earliest among equals).
    for (const auto& p : checklist) {
      if (p->state == CandidatePairState::Waiting && (!next || p->priority() > next->priority())) next = p;
    }
    if (next) {
      next->state = CandidatePairState::InProgress;
    } else {
      // Else the check unanswered longest, once its time is up; a pair out of checks fails.
      const auto rto = check_rto();
      for (const auto& p : checklist) {
        if (p->state != CandidatePairState::InProgress || now - p->last_check_at < rto) continue;
        if (p->binding_request_count > max_binding_requests) {
          p->state = CandidatePairState::Failed;
        } else if (!next || p->last_check_at < next->last_check_at) {
          next = p;
        }
      }
    }
    if (next) {
      ++next->binding_request_count;
      next->last_check_at = now;
    }
  }
  if (!next) co_return false;
  last_check_at = now;
  co_await send_check(next->local, next->remote);
  co_return true;
}

awaitable<void> AgentInternal::select_pair(std::shared_ptr<CandidatePair> p) {
  p->nominated = true;
  agent_conn->set_selected_pair(p);
  co_await set_connection_state(ConnectionState::Connected);
  {
    auto g = co_await selected_pair_mu.lock();
    if (selected_pair_tx) co_await selected_pair_tx->send(Unit{});
  }
  connected_tx.reset();
}

awaitable<bool> AgentInternal::check_selected_pair() {
  auto p = agent_conn->selected_pair();
  if (!p) co_return false;
  // Silence is measured on the monotonic clock: a step of the wall clock must not fail a
  // working connection.
  util::Duration silence = since(clock->now(), p->remote->last_received());
  util::Duration limit = failed_timeout.count() != 0 ? saturating_add(failed_timeout, disconnected_timeout) : failed_timeout;
  if (limit.count() != 0 && silence > limit) {
    co_await set_connection_state(ConnectionState::Failed);
  } else if (disconnected_timeout.count() != 0 && silence > disconnected_timeout) {
    co_await set_connection_state(ConnectionState::Disconnected);
  } else {
    co_await set_connection_state(ConnectionState::Connected);
  }
  co_return true;
}

awaitable<void> AgentInternal::send_keepalive_if_due() {
  auto p = agent_conn->selected_pair();
  if (!p) co_return;
  auto local = p->local, remote = p->remote;
  auto now = clock->now();
  util::Duration since_sent = since(now, local->last_sent());
  util::Duration since_received = since(now, remote->last_received());
  if (keepalive_interval.count() != 0 && (since_sent > keepalive_interval || since_received > keepalive_interval)) {
    co_await send_check(local, remote);
  }
}

awaitable<void> AgentInternal::on_binding_request(const stun::Message& m, std::shared_ptr<Candidate> local,
                                                  std::shared_ptr<Candidate> remote) {
  if (is_controlling) {
    co_await on_binding_request_controlling(m, std::move(local), std::move(remote));
  } else {
    co_await on_binding_request_controlled(m, std::move(local), std::move(remote));
  }
}

awaitable<void> AgentInternal::on_binding_request_controlling(const stun::Message& m, std::shared_ptr<Candidate> local,
                                                              std::shared_ptr<Candidate> remote) {
  co_await send_binding_success(m, local, remote);
  auto p = lookup_pair(*local, *remote);
  if (!p) {
    co_await add_pair(local, remote);
    co_return;
  }
  if (p->state == CandidatePairState::Succeeded && !nominated_pair && !agent_conn->selected_pair()) {
    auto best = best_available_pair();
    if (!best) co_return;
    if (best->local->equal(*p->local) && best->remote->equal(*p->remote) && is_nominatable(*p->local) &&
        is_nominatable(*p->remote)) {
      nominated_pair = p;
      nomination_sent_at.reset();
      co_await nominate_if_due();
      if (!nomination_sent_at) request_contact();  // not its turn yet: the next round sends it
    }
  }
}

awaitable<void> AgentInternal::on_binding_request_controlled(const stun::Message& m, std::shared_ptr<Candidate> local,
                                                             std::shared_ptr<Candidate> remote) {
  if (!lookup_pair(*local, *remote)) co_await add_pair(local, remote);
  auto p = lookup_pair(*local, *remote);
  if (!p) co_return;
  if (m.contains(stun::kAttrUseCandidate)) {
    if (p->state == CandidatePairState::Succeeded) {
      peer_nomination.reset();
      co_await follow_peer_nomination(p);
      co_await send_binding_success(m, local, remote);
    } else {
      // A nomination of a pair our own check has not confirmed yet (the peer nominates on its
      // first check): answered at once, and the pair is selected when the check it triggers
      // succeeds, instead of waiting for the peer to repeat the nomination on its next check.
      peer_nomination = p;
      co_await send_binding_success(m, local, remote);
      co_await trigger_check(p, true);  // the selection waits for it
    }
  } else {
    co_await send_binding_success(m, local, remote);
    co_await trigger_check(p, false);
  }
}

awaitable<void> AgentInternal::follow_peer_nomination(std::shared_ptr<CandidatePair> p) {
  // The controlling agent's latest nomination wins: a nomination of another succeeded pair
  // than the selected one moves the selection (and our outbound traffic) to it.
  auto current = agent_conn->selected_pair();
  if (current == p) co_return;
  if (current) {
    log_selector()->info("[{}]: the peer nominated another pair, switching from {} to {}", name(),
                         current->to_string(), p->to_string());
    current->nominated = false;
  }
  co_await select_pair(p);
}

awaitable<void> AgentInternal::on_success_response(const stun::Message& m, std::shared_ptr<Candidate> local,
                                                   std::shared_ptr<Candidate> remote, util::SocketAddr source) {
  auto pending = take_pending_request(m.transaction_id);
  if (!pending) {
    if (allow_peer_log()) {
      log_selector()->warn("[{}]: discard message from ({}), unknown TransactionID 0x{}", name(), remote->to_string(),
                           m.transaction_id.debug());
    }
    co_return;
  }
  if (pending->destination != source) co_return;
  const bool had_selected = agent_conn->selected_pair() != nullptr;
  auto p = lookup_pair(*local, *remote);
  if (!p) {
    log_selector()->error("[{}]: Success response from invalid candidate pair", name());
    co_return;
  }
  p->state = CandidatePairState::Succeeded;
  // The controlling side's nomination is answered: the pair is selected. The controlled side
  // selects on its peer's nomination (on_binding_request), or here when the nomination came
  // before this pair's own check succeeded.
  if (is_controlling) {
    if (pending->use_candidate && !had_selected) co_await select_pair(p);
  } else if (peer_nomination == p) {
    peer_nomination.reset();
    co_await follow_peer_nomination(p);
  }
}

}  // namespace ice::detail
