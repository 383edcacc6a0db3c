/*
 * Holds the ICE agent's core: its candidate tables, the checklist of candidate pairs, STUN binding
 * transactions, connection-state changes and shutdown. Each local candidate gets a
 * CandidateReceiver that passes its datagrams to handle_datagram. STUN messages are decoded and
 * queued for a single stun_task, and other data goes to the AgentConn when it comes from a known
 * remote candidate. start_connectivity_checks sets the remote credentials and spawns
 * checking_loop, which wakes on a timer, on contact requests or on close, and then runs
 * checking_step. Outgoing STUN never waits: a send that cannot go at once is retried by a spawned
 * task, and resetting done_tx in close tells every path to stop.
 */
#include "ice/src/agent/detail/agent_internal.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "ice/src/udp_mux/udp_mux.hpp"
#include "stun/src/stun.hpp"
#include "util/src/log.hpp"
#include "util/src/rand.hpp"

namespace ice::detail {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using util::awaitable;

namespace {

// The connection a candidate's connection stands on: for a multiplexer's view from some local
// addresses (one per host candidate), the multiplexer connection that all the views share.
const util::Conn* underlying(const std::shared_ptr<util::Conn>& conn) {
  // No connection yields null, which the caller treats as sharing nothing.
  if (!conn) return nullptr;
  // A view compares as the multiplexer connection it wraps, so two host candidates on one
  // multiplexer compare equal.
  if (auto* view = dynamic_cast<UdpMuxLocalConn*>(conn->as_any())) return view->mux_conn().get();
  return conn.get();
}

// An IPv4-mapped IPv6 address as the IPv4 address it stands for.
util::IpAddr unmap(const util::IpAddr& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

// Same address, compared as parsed addresses (an IPv6 scope id does not count).
bool same_ip(const util::IpAddr& a, const util::IpAddr& b) {
  auto x = unmap(a), y = unmap(b);
  // After unmapping, an IPv4 address never equals an IPv6 one.
  if (x.is_v4() != y.is_v4()) return false;
  if (x.is_v4()) return x.to_v4() == y.to_v4();
  // Comparing raw bytes leaves out the scope id that address equality would include.
  return x.to_v6().to_bytes() == y.to_v6().to_bytes();
}

// Hands a local candidate's datagrams to the agent, from its connection's sink. The candidate
// owns its receiver, so it outlives every call. The agent is held, and its clock read, once per
// batch: from the batch's first datagram until its flush (a datagram stamped with another time
// than the one before starts a new batch, should a flush have been missed).
struct CandidateReceiver final : util::PacketSink {
  CandidateReceiver(std::weak_ptr<AgentInternal> ai, const std::shared_ptr<Candidate>& local)
      : ai(std::move(ai)), local(local), owner(*local) {}
  void on_packet(util::Instant stamp, std::span<uint8_t> bytes, util::PacketAddrs addrs) override {
    if (!addrs.from) return;  // every candidate's connection tells the sender
    // A batch starts when none is held or the stamp changed; stamps t1, t1, t2 lock the agent and
    // read its clock twice, not three times.
    if (!batch || stamp != batch_stamp) {
      batch = ai.lock();
      // The agent is gone, so the datagram is dropped.
      if (!batch) return;
      batch_stamp = stamp;
      batch_now = batch->clock->now();
    }
    batch->handle_datagram(batch_now, owner, local, *addrs.from, bytes);
  }
  void flush(util::Instant) override {
    // Moving the pointer out releases the agent after the flush and makes the next datagram start
    // a new batch.
    if (auto a = std::move(batch)) a->flush_inbound(batch_now);
  }
  void on_close() override {
    auto a = ai.lock();
    auto c = local.lock();
    // The agent's reaction awaits, so it runs as its own task on the agent's executor instead of
    // inside this callback.
    if (a && c) util::spawn(a->ex, a->local_candidate_ended(std::move(c)), "ice candidate ended");
  }
  std::weak_ptr<AgentInternal> ai;
  std::weak_ptr<Candidate> local;
  // Reaches the candidate without locking the weak pointer for each datagram; it stays valid
  // because the candidate owns this receiver.
  Candidate& owner;
  std::shared_ptr<AgentInternal> batch;  // held from a batch's first datagram to its flush
  util::Instant batch_stamp{};            // the connection's time of the batch
  util::Instant batch_now{};              // the agent's time of the batch
};

// Counts candidates across every network type, for the kMaxCandidates bound.
size_t table_size(const CandidateTable& t) {
  size_t n = 0;
  for (const auto& [nt, list] : t) n += list.size();
  return n;
}

}  // namespace

// ---------------------------------------------------------------- creation and defaults

std::pair<std::shared_ptr<AgentInternal>, AgentInternal::Receivers> AgentInternal::create(const AgentConfig& config,
                                                                                          util::Executor ex) {
  // Durations left unset in the config take their defaults.
  auto ai = std::make_shared<AgentInternal>();
  ai->ex = std::move(ex);
  ai->clock = config.clock ? config.clock : util::system_clock();
  ai->is_controlling = config.is_controlling;
  ai->lite = config.lite;
  // Random per agent; sent in every check's ICE-CONTROLLING or ICE-CONTROLLED attribute.
  ai->tie_breaker = util::random_u64();
  ai->checks_started_at = ai->clock->now();
  ai->agent_conn = std::make_shared<AgentConn>(ai->ex, ai->clock);
  ai->host_nomination_wait = config.host_nomination_wait.value_or(kDefaultHostNominationWait);
  ai->srflx_nomination_wait = config.srflx_nomination_wait.value_or(kDefaultSrflxNominationWait);
  ai->prflx_nomination_wait = config.prflx_nomination_wait.value_or(kDefaultPrflxNominationWait);
  ai->relay_nomination_wait = config.relay_nomination_wait.value_or(kDefaultRelayNominationWait);
  ai->disconnected_timeout = config.disconnected_timeout.value_or(kDefaultDisconnectedTimeout);
  ai->failed_timeout = config.failed_timeout.value_or(kDefaultFailedTimeout);
  ai->keepalive_interval = config.keepalive_interval.value_or(kDefaultKeepaliveInterval);
  // A zero check interval counts as unset, whereas the other durations use an empty optional.
  ai->check_interval = config.check_interval.count() == 0 ? kDefaultCheckInterval : config.check_interval;
  ai->max_binding_requests = config.max_binding_requests.value_or(kDefaultMaxBindingRequests);

  // Each channel holds one message; a contact request made while one is pending is dropped by
  // request_contact's try_send.
  auto [contact_tx, contact_rx] = util::sync::channel<bool>(1);
  auto [done_tx, done_rx] = util::sync::channel<Unit>(1);
  auto [connected_tx, connected_rx] = util::sync::channel<Unit>(1);
  auto [cand_tx, cand_rx] = util::sync::channel<std::shared_ptr<Candidate>>(1);
  auto [pair_tx, pair_rx] = util::sync::channel<Unit>(1);
  auto [state_tx, state_rx] = util::sync::channel<ConnectionState>(1);
  ai->contact_tx = std::move(contact_tx);
  ai->done_tx = std::move(done_tx);
  // The done and contact receivers wait here until start_connectivity_checks hands them to
  // checking_loop.
  ai->checking_rx.emplace(std::move(done_rx), std::move(contact_rx));
  ai->connected_tx = std::move(connected_tx);
  ai->connected_rx = std::move(connected_rx);
  ai->start_signal.emplace();
  ai->candidate_channel = std::make_shared<CandidateChannel>();
  ai->candidate_channel->tx = std::move(cand_tx);
  ai->selected_pair_tx = std::move(pair_tx);
  ai->state_change_tx = std::move(state_tx);
  // The receivers go to start_routines, and the agent keeps the senders until close resets them.
  return {ai, Receivers{std::move(state_rx), std::move(cand_rx), std::move(pair_rx)}};
}

// Rate-limits log lines caused by peer traffic; when a line passes after some were refused, their
// count is logged first.
bool AgentInternal::allow_peer_log() {
  uint64_t suppressed = 0;
  if (!peer_log_limiter_.allow(clock->now(), suppressed)) return false;
  if (suppressed > 0) {
    log_internal()->warn("[{}]: {} lines about inbound messages suppressed", name(), suppressed);
  }
  return true;
}

// Deselects the pair before closing every candidate, so AgentConn refuses sends until a new pair
// is selected.
awaitable<Result<void>> AgentInternal::restart(std::string ufrag, std::string pwd) {
  // Fails after close, which resets done_tx.
  if (!done_tx) co_return std::unexpected(Error(Error::Kind::ErrClosed));
  local_ufrag = std::move(ufrag);
  local_pwd = std::move(pwd);
  remote_ufrag.clear();
  remote_pwd.clear();
  pending_requests.clear();
  checklist.clear();
  triggered_checks.clear();
  peer_nomination.reset();
  agent_conn->set_selected_pair(nullptr);
  co_await close_all_candidates();
  co_await begin_selection();
  // An agent that has not started stays New; any other state goes back to Checking.
  if (connection_state != ConnectionState::New) co_await set_connection_state(ConnectionState::Checking);
  co_return Result<void>{};
}

// ---------------------------------------------------------------- states and notifications

awaitable<void> AgentInternal::set_connection_state(ConnectionState s) {
  // A repeated state is ignored, so each listener sees each change once.
  if (connection_state == s) co_return;
  // Entering Failed closes every candidate first.
  if (s == ConnectionState::Failed) co_await close_all_candidates();
  log_internal()->info("[{}]: Setting new connection state: {}", name(), to_string(s));
  connection_state = s;
  // state_watch gets the new state before the channel send, which may wait for the notification
  // routine.
  state_watch.send(s);
  // The lock orders the sends and lets close reset the sender only between sends.
  auto g = co_await state_change_mu.lock();
  if (state_change_tx) co_await state_change_tx->send(s);
}

awaitable<void> AgentInternal::close_all_candidates() {
  for (CandidateTable* table : {&local_candidates, &remote_candidates}) {
    // Each table is emptied before its candidates are closed, so code running during the awaits
    // sees empty tables.
    auto taken = std::exchange(*table, {});
    for (auto& [nt, list] : taken) {
      for (auto& c : list) {
        auto r = co_await c->close();
        // A candidate closed before (a remote one never opened, or one shared by both tables)
        // has nothing left to close.
        if (!r && r.error().kind() != Error::Kind::ErrClosed) {
          log_internal()->warn("[{}]: Failed to close candidate {}: {}", name(), c->to_string(), r.error().message());
        }
      }
    }
  }
}

// A request made while one is pending is dropped; the single wake-up serves both.
void AgentInternal::request_contact() { (void)contact_tx.try_send(true); }

// Spawns two tasks that own their receivers; each runs until its channels finish, which follows
// close resetting the senders.
void AgentInternal::start_routines(const std::shared_ptr<AgentInternal>& ai, Receivers rx) {
  util::spawn(
      ai->ex,
      [](std::shared_ptr<AgentInternal> ai, util::sync::Receiver<Unit> rx) -> awaitable<void> {
        while (true) {
          auto m = co_await rx.recv();
          if (!m) break;
          // The handler and pair are read when the message arrives, so the pair reported is the
          // one selected at that moment.
          auto h = ai->on_selected_pair.get();
          auto p = ai->agent_conn->selected_pair();
          if (h && p) co_await (*h)(p->local, p->remote);
        }
      }(ai, std::move(rx.selected_pair_rx)),
      "ice selected-pair routine");
  util::spawn(
      ai->ex,
      [](std::shared_ptr<AgentInternal> ai, util::sync::Receiver<ConnectionState> state_rx,
         util::sync::Receiver<std::shared_ptr<Candidate>> cand_rx) -> awaitable<void> {
        while (!state_rx.is_finished() || !cand_rx.is_finished()) {
          if (!state_rx.is_finished() && !cand_rx.is_finished()) {
            // Waits on both channels while both are open, and then only on the one left.
            co_await (state_rx.readable() || cand_rx.readable());
          } else if (!state_rx.is_finished()) {
            co_await state_rx.readable();
          } else {
            co_await cand_rx.readable();
          }
          // A state change is taken before a candidate, and one message is handled per wake-up.
          if (auto s = state_rx.try_recv()) {
            co_await ai->on_connection_state.call(*s);
          } else if (auto c = cand_rx.try_recv()) {
            co_await ai->on_candidate.call(*c);
          }
        }
      }(ai, std::move(rx.state_rx), std::move(rx.candidate_rx)),
      "ice notification routine");
}

// ---------------------------------------------------------------- candidate tables

awaitable<void> AgentInternal::add_pair(std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote) {
  // One pair per pair of candidates, and a bound on how many the peer can make us check.
  if (lookup_pair(*local, *remote)) co_return;
  // kMaxPairs bounds the checklist; pairs past it are dropped with a rate-limited warning.
  if (checklist.size() >= kMaxPairs) {
    if (allow_peer_log()) log_internal()->warn("[{}]: checklist full, pair not added", name());
    co_return;
  }
  // The pair is created with this agent's role at that time.
  checklist.push_back(std::make_shared<CandidatePair>(std::move(local), std::move(remote), is_controlling));
}

awaitable<void> AgentInternal::add_remote_candidate(std::shared_ptr<Candidate> c) {
  auto nt = c->network_type();
  // A remote candidate equal to one already filed is ignored.
  if (auto it = remote_candidates.find(nt); it != remote_candidates.end()) {
    for (const auto& x : it->second) {
      if (x->equal(*c)) co_return;
    }
  }
  if (table_size(remote_candidates) >= kMaxCandidates) {
    if (allow_peer_log()) log_internal()->warn("[{}]: too many remote candidates, {} ignored", name(), c->to_string());
    co_return;
  }
  c->set_clock(clock);
  remote_candidates[nt].push_back(c);
  std::vector<std::shared_ptr<Candidate>> locals;
  // A copy, so the awaits in add_pair cannot invalidate the iteration if the table changes.
  if (auto it = local_candidates.find(nt); it != local_candidates.end()) locals = it->second;
  for (auto& l : locals) co_await add_pair(l, c);
  // Wakes the checking loop to check the new pairs.
  request_contact();
}

awaitable<void> AgentInternal::local_candidate_ended(std::shared_ptr<Candidate> c) {
  if (!done_tx) co_return;  // closed
  bool other_valid = false;
  // Every pair on the ended candidate fails; other_valid records whether a succeeded pair remains
  // elsewhere.
  for (const auto& p : checklist) {
    if (p->local == c) {
      p->state = CandidatePairState::Failed;
    } else {
      other_valid = other_valid || p->state == CandidatePairState::Succeeded;
    }
  }
  const auto selected = agent_conn->selected_pair();
  log_internal()->warn("[{}]: the connection of local candidate {} has ended: its pairs failed", name(), c->to_string());
  // The connection fails only when the selected pair used this candidate and no succeeded pair is
  // left.
  if (selected && selected->local == c && !other_valid) co_await set_connection_state(ConnectionState::Failed);
}

std::shared_ptr<Candidate> AgentInternal::lookup_remote_candidate(NetworkType nt, const util::SocketAddr& source) const {
  auto it = remote_candidates.find(nt);
  if (it == remote_candidates.end()) return nullptr;
  for (const auto& c : it->second) {
    // Matched by port and unmapped address, so a scope id or the IPv4-mapped form does not matter.
    if (c->port() == source.port() && same_ip(c->addr().address(), source.address())) return c;
  }
  return nullptr;
}

std::shared_ptr<CandidatePair> AgentInternal::lookup_pair(const Candidate& local, const Candidate& remote) const {
  for (const auto& p : checklist) {
    if (p->local->equal(local) && p->remote->equal(remote)) return p;
  }
  return nullptr;
}

// Highest-priority pair not yet failed, or null when none is left; ties keep the earlier pair
// because only a strictly greater priority replaces it.
std::shared_ptr<CandidatePair> AgentInternal::best_available_pair() const {
  std::shared_ptr<CandidatePair> best;
  uint64_t best_prio = 0;
  for (const auto& p : checklist) {
    if (p->state == CandidatePairState::Failed) continue;
    uint64_t prio = p->priority();
    if (!best || prio > best_prio) {
      best = p;
      best_prio = prio;
    }
  }
  return best;
}

// Same as best_available_pair, but over succeeded pairs only.
std::shared_ptr<CandidatePair> AgentInternal::best_valid_pair() const {
  std::shared_ptr<CandidatePair> best;
  uint64_t best_prio = 0;
  for (const auto& p : checklist) {
    if (p->state != CandidatePairState::Succeeded) continue;
    uint64_t prio = p->priority();
    if (!best || prio > best_prio) {
      best = p;
      best_prio = prio;
    }
  }
  return best;
}

awaitable<void> AgentInternal::add_local_candidate(std::shared_ptr<Candidate> c) {
  (void)c->start_close_notifier();
  c->set_clock(clock);
  // A candidate without a connection is still filed, but it gets no receiver and so no datagrams.
  if (!c->conn()) log_internal()->error("[{}]: Can't start due to conn is_none", name());

  auto nt = c->network_type();
  auto& list = local_candidates[nt];
  bool duplicate = false;
  // Duplicates are looked for only within the same network type.
  for (const auto& x : list) duplicate = duplicate || x->equal(*c);
  if (duplicate || table_size(local_candidates) >= kMaxCandidates) {
    // A connection that a filed candidate still uses (the multiplexer's, shared by every host
    // candidate, each through a view of its own) must stay open: only the refused candidate's
    // receiver is unbound.
    const util::Conn* below = underlying(c->conn());
    // The refused candidate is not filed yet, so it cannot match itself here.
    bool shared = false;
    for (const auto& [t, l] : local_candidates) {
      for (const auto& x : l) shared = shared || (below && underlying(x->conn()) == below);
    }
    if (shared) {
      (void)c->detach();
    } else if (auto r = co_await c->close(); !r) {
      log_internal()->warn("[{}]: Failed to close duplicate candidate: {}", name(), r.error().message());
    }
    // The lookup above may have created an empty list for this type; it is removed again.
    if (list.empty()) local_candidates.erase(nt);
    co_return;
  }
  list.push_back(c);
  // The candidate's connection (its socket, its view of the multiplexer, which hands it the
  // datagrams that came to its own address, or its relay) passes its datagrams over in the call
  // that read them.
  if (c->conn() && !c->bind_receiver(std::make_unique<CandidateReceiver>(weak_from_this(), c))) {
    log_internal()->warn("[{}]: the connection of candidate {} hands no datagrams over", name(), ice::to_string(c->addr()));
  }

  std::vector<std::shared_ptr<Candidate>> remotes;
  // A copy, for the same reason as in add_remote_candidate.
  if (auto it = remote_candidates.find(nt); it != remote_candidates.end()) remotes = it->second;
  for (auto& r : remotes) co_await add_pair(c, r);
  request_contact();

  // The copy keeps the channel alive through the lock wait and the send.
  auto holder = candidate_channel;
  auto g = co_await holder->mu.lock();
  // tx is null after close, so a candidate added later is not announced.
  if (holder->tx) co_await holder->tx->send(c);
}

// ---------------------------------------------------------------- binding transactions

awaitable<void> AgentInternal::send_check(std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote) {
  // Builds a binding request with USERNAME as remote:local, this agent's role attribute with its
  // tie-breaker, the local priority, and integrity keyed on the remote password; the fingerprint
  // comes last, after the integrity, as STUN requires.
  stun::Message m;
  auto tid = stun::TransactionId::random();
  stun::TextAttribute user(stun::kAttrUsername, remote_ufrag + ":" + local_ufrag);
  IceControllingAttribute controlling(tie_breaker);
  IceControlledAttribute controlled(tie_breaker);
  PriorityAttribute prio(local->priority());
  auto integrity = stun::MessageIntegrity::new_short_term(remote_pwd);
  const stun::Setter* role = is_controlling ? static_cast<const stun::Setter*>(&controlling) : &controlled;
  auto r = m.build({&stun::kBindingRequest, &tid, &user, role, &prio, &integrity, &stun::kFingerprint});
  // A build failure is logged and no check is sent.
  if (!r) {
    log_selector()->error("{}", r.error().message());
    co_return;
  }
  co_await send_binding_request(m, std::move(local), std::move(remote));
}

awaitable<void> AgentInternal::send_binding_request(const stun::Message& m, std::shared_ptr<Candidate> local,
                                                    std::shared_ptr<Candidate> remote) {
  // Expired transactions are dropped first, so unanswered checks do not pile up.
  expire_pending_requests(clock->now());
  pending_requests.push_back(
      PendingBindingRequest{clock->now(), m.transaction_id, remote->addr(), m.contains(stun::kAttrUseCandidate)});
  co_await send_stun_message(m, std::move(local), std::move(remote));
}

awaitable<void> AgentInternal::send_binding_success(const stun::Message& req, std::shared_ptr<Candidate> local,
                                                    std::shared_ptr<Candidate> remote) {
  // The response tells the sender its own address as XOR-MAPPED-ADDRESS and is keyed with the
  // local password, the one the peer knows for us.
  auto addr = remote->addr();
  stun::Message out;
  stun::XorMappedAddress mapped(addr.address(), addr.port());
  auto integrity = stun::MessageIntegrity::new_short_term(local_pwd);
  auto r = out.build({&req, &stun::kBindingSuccess, &mapped, &integrity, &stun::kFingerprint});
  if (!r) {
    log_internal()->warn("[{}]: Failed to handle inbound ICE from: {} to: {} error: {}", name(), local->to_string(),
                         remote->to_string(), r.error().message());
    co_return;
  }
  co_await send_stun_message(out, std::move(local), std::move(remote));
}

void AgentInternal::expire_pending_requests(util::Instant now) {
  // Keeps a request whose age is under kMaxPendingAge; one stamped after now, which happens when
  // the clock steps back, is kept too.
  std::erase_if(pending_requests,
                [&](const PendingBindingRequest& p) { return !(p.timestamp > now || now - p.timestamp < kMaxPendingAge); });
}

// Removes and returns the request with this id; expired ones go first, so a late response finds
// nothing.
std::optional<PendingBindingRequest> AgentInternal::take_pending_request(const stun::TransactionId& id) {
  expire_pending_requests(clock->now());
  for (auto it = pending_requests.begin(); it != pending_requests.end(); ++it) {
    if (it->transaction_id == id) {
      auto p = *it;
      pending_requests.erase(it);
      return p;
    }
  }
  return std::nullopt;
}

awaitable<void> AgentInternal::send_stun_message(const stun::Message& m, std::shared_ptr<Candidate> local,
                                                 std::shared_ptr<Candidate> remote) {
  // Never waits: neither the checking loop nor the handling of inbound messages may stand behind
  // a send (through a relay, one may wait for the peer's permission).
  if (local->try_write_to(m.raw, *remote)) co_return;
  // kMaxDeferredStunSends bounds the retry tasks in flight, and past it the message is dropped.
  if (deferred_sends_ >= kMaxDeferredStunSends) {
    log_internal()->debug("[{}]: dropped a STUN message to {}: its connection is busy", name(), remote->to_string());
    co_return;
  }
  ++deferred_sends_;
  std::weak_ptr<AgentInternal> self = weak_from_this();
  // The bytes are copied because the task outlives the caller's message.
  std::vector<uint8_t> raw(m.raw.begin(), m.raw.end());
  auto task = send_when_writable(std::move(self), std::move(raw), std::move(local), std::move(remote));
  util::spawn(ex, std::move(task), "ice stun send");
}

awaitable<void> AgentInternal::send_when_writable(std::weak_ptr<AgentInternal> weak, std::vector<uint8_t> raw,
                                                  std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote) {
  // Only a weak reference is held, so a pending send does not keep a closed agent alive.
  std::shared_ptr<util::Clock> clock;
  if (auto ai = weak.lock()) clock = ai->clock;
  if (clock) {
    // Gives up after kMaxPendingAge, the age at which the message's transaction expires.
    const auto deadline = clock->now() + kMaxPendingAge;
    while (clock->now() < deadline) {
      auto woke = co_await (local->writable() || clock->sleep_until(deadline));
      if (woke.index() != 0 || !std::get<0>(woke)) break;  // out of time, or the connection failed
      auto ai = weak.lock();
      // Stops once the agent is gone or closed.
      if (!ai || !ai->done_tx) break;
      // As in send_stun_message, any result ends the retries.
      if (local->try_write_to(raw, *remote)) break;
    }
  }
  // Frees the slot, if the agent still exists.
  if (auto ai = weak.lock()) --ai->deferred_sends_;
}

// ---------------------------------------------------------------- connectivity checks

Result<void> AgentInternal::set_remote_credentials(std::string ufrag, std::string pwd) {
  // Empty values are checked first, each with its own error.
  if (ufrag.empty()) return std::unexpected(Error(Error::Kind::ErrRemoteUfragEmpty));
  if (pwd.empty()) return std::unexpected(Error(Error::Kind::ErrRemotePwdEmpty));
  // RFC 8445 5.3: a username fragment of 4 to 256 characters, a password of 22 to 256.
  if (ufrag.size() < 4 || ufrag.size() > 256) {
    return std::unexpected(Error::other("remote ufrag must be 4 to 256 characters long"));
  }
  if (pwd.size() < 22 || pwd.size() > 256) {
    return std::unexpected(Error::other("remote pwd must be 22 to 256 characters long"));
  }
  // Stored only after both checks pass, so a failed call leaves the previous credentials.
  remote_ufrag = std::move(ufrag);
  remote_pwd = std::move(pwd);
  return {};
}

awaitable<Result<void>> AgentInternal::start_connectivity_checks(bool controlling, std::string ufrag, std::string pwd) {
  // The first start consumes start_signal, so a second call fails with ErrMultipleStart.
  if (!start_signal) co_return std::unexpected(Error(Error::Kind::ErrMultipleStart));
  // Bad credentials fail before anything changes, and the agent can still be started.
  if (auto r = set_remote_credentials(std::move(ufrag), std::move(pwd)); !r) co_return r;
  is_controlling = controlling;
  co_await begin_selection();
  if (start_signal) {
    auto token = std::move(*start_signal);
    start_signal.reset();
    token.cancel();
  }
  // Inbound STUN that handle_datagram queued while start_signal was still set is handled from here
  // on.
  start_stun_task();
  co_await set_connection_state(ConnectionState::Checking);
  request_contact();
  // checking_rx is taken once, so the loop is spawned at most once per agent.
  if (checking_rx) {
    auto rx = std::move(*checking_rx);
    checking_rx.reset();
    // The intervals are copied at spawn, so later changes to the agent's fields do not reach the
    // loop.
    util::spawn(ex,
                checking_loop(shared_from_this(), check_interval, keepalive_interval, disconnected_timeout,
                              failed_timeout, clock->now(), std::move(rx.first), std::move(rx.second)),
                "ice checking loop");
  }
  co_return Result<void>{};
}

// Runs until close: each pass sleeps for the shortest relevant interval, capped at 200 ms, then
// takes one step; with a 50 ms check interval, timeouts of 5 s and 25 s and no check due, it waits
// 50 ms.
awaitable<void> checking_loop(std::shared_ptr<AgentInternal> ai, util::Duration check_interval,
                              util::Duration keepalive_interval, util::Duration disconnected_timeout,
                              util::Duration failed_timeout, util::Instant checking_start,
                              util::sync::Receiver<Unit> done_rx, util::sync::Receiver<bool> contact_rx) {
  ConnectionState last_seen = ConnectionState::Unspecified;
  while (true) {
    util::Duration wait = std::chrono::milliseconds(200);
    auto offer = [&](util::Duration d) {
      // Zero means disabled and is skipped.
      if (d.count() != 0 && d < wait) wait = d;
    };
    // Before the first step last_seen is Unspecified, so neither interval applies yet.
    if (last_seen == ConnectionState::New || last_seen == ConnectionState::Checking) {
      offer(check_interval);
    } else if (last_seen == ConnectionState::Connected || last_seen == ConnectionState::Disconnected) {
      offer(keepalive_interval);
    }
    offer(disconnected_timeout);
    offer(failed_timeout);
    auto clock = ai->clock;
    // A check waiting for its turn (RFC 8445 pacing) wakes the loop when its turn comes.
    if (auto due = ai->next_check_due(clock->now())) wait = std::min(wait, std::max(*due, util::Duration(1ms)));
    // Index 0 is the timer, 1 a contact request, 2 the done channel, which wakes when close resets
    // done_tx.
    auto woke = co_await (clock->sleep(wait) || contact_rx.readable_ec() || done_rx.readable_ec());
    if (woke.index() == 2) break;
    // Consumes the request; the step below serves it.
    if (woke.index() == 1) (void)contact_rx.try_recv();
    co_await ai->checking_step(last_seen, checking_start);
  }
}

awaitable<void> AgentInternal::checking_step(ConnectionState& last_seen, util::Instant& checking_start) {
  // Failed stops the rounds; the loop keeps waking only to see it.
  if (connection_state == ConnectionState::Failed) {
    last_seen = connection_state;
    co_return;
  }
  if (connection_state == ConnectionState::Checking) {
    // Time in Checking is measured from the step that first saw it, for example again after a
    // restart.
    if (last_seen != ConnectionState::Checking) checking_start = clock->now();
    auto now = clock->now();
    // A clock reading behind the start counts as zero.
    util::Duration in_checking = now > checking_start ? now - checking_start : util::Duration{};
    // The limit is the disconnected plus the failed timeout, saturating at the maximum; 5 s and 25
    // s give 30 s in Checking before Failed.
    util::Duration limit = disconnected_timeout > util::Duration::max() - failed_timeout
                               ? util::Duration::max()
                               : disconnected_timeout + failed_timeout;
    if (in_checking > limit) {
      co_await set_connection_state(ConnectionState::Failed);
      last_seen = connection_state;
      co_return;
    }
  }
  // A contact round runs in every state but Failed and an overdue Checking.
  co_await run_contact_round();
  last_seen = connection_state;
}

// ---------------------------------------------------------------- inbound

void AgentInternal::handle_datagram(util::Instant now, const std::shared_ptr<Candidate>& local,
                                    util::SocketAddr source, std::span<uint8_t> data) {
  // For callers holding a shared pointer: the candidate is passed both by reference and as a weak
  // reference.
  handle_datagram(now, *local, local, source, data);
}

void AgentInternal::handle_datagram(util::Instant now, Candidate& local, const std::weak_ptr<Candidate>& local_ref,
                                    const util::SocketAddr& from, std::span<uint8_t> data) {
  // Unmapped, so a sender seen as IPv4-mapped matches IPv4 candidates.
  const util::SocketAddr source(unmap(from.address()), from.port());
  if (looks_like_stun(data)) {
    stun::Message m;
    // Data that looks like STUN but does not decode is dropped, not delivered.
    if (auto r = m.decode_from(data); !r) {
      if (allow_peer_log()) {
        log_internal()->warn("[{}]: Failed to handle decode ICE from {} to {}: {}", name(), ice::to_string(local.addr()),
                             ice::to_string(source), r.error().message());
      }
      return;
    }
    if (!done_tx) return;  // closed
    // The queue is bounded by kMaxQueuedStunMessages, so a flood is dropped, not held.
    if (inbound_stun_.size() >= kMaxQueuedStunMessages) {
      if (allow_peer_log()) log_internal()->warn("[{}]: Discarded STUN message from {}, too many queued", name(), ice::to_string(source));
      return;
    }
    // A strong reference goes with the message, so the candidate lives until the message is
    // handled.
    auto l = local_ref.lock();
    if (!l) return;  // the candidate is going away
    inbound_stun_.push_back(InboundStun{std::move(m), std::move(l), source});
    // Before the start, messages wait in the queue; start_connectivity_checks starts the task.
    if (!start_signal) start_stun_task();
    return;
  }
  // Data comes from the selected pair's peer: its remote candidate without a search.
  Candidate* remote = nullptr;
  // Usually data comes from the selected pair's remote, which is used without a search.
  if (const auto& p = agent_conn->selected_pair();
      p && p->remote->addr() == source && p->remote->network_type() == local.network_type()) {
    remote = p->remote.get();
  } else {
    // Otherwise the remote is looked up by network type and address.
    remote = lookup_remote_candidate(local.network_type(), source).get();
  }
  if (!remote) {
    if (allow_peer_log()) log_internal()->warn("[{}]: Discarded message, not a valid remote candidate", name());
    return;
  }
  // Records traffic from the remote at the batch's time before delivering.
  remote->seen(false, now);
  // A refused datagram is dropped with a rate-limited warning.
  if (auto w = agent_conn->deliver(now, data); !w) {
    if (allow_peer_log()) log_internal()->warn("[{}]: failed to write packet: {}", name(), w.error().message());
  }
}

void AgentInternal::start_stun_task() {
  // At most one stun_task runs, and it starts only when messages wait.
  if (stun_task_running_ || inbound_stun_.empty()) return;
  stun_task_running_ = true;
  util::spawn(ex, stun_task(shared_from_this()), "ice stun task");
}

awaitable<void> AgentInternal::stun_task(std::shared_ptr<AgentInternal> ai) {
  // Drains in arrival order until close resets done_tx; messages queued during an await are
  // handled in the same run.
  while (!ai->inbound_stun_.empty() && ai->done_tx) {
    auto in = std::move(ai->inbound_stun_.front());
    ai->inbound_stun_.pop_front();
    co_await ai->handle_stun_message(in.message, std::move(in.local), in.source);
  }
  // Cleared after the loop, so handle_datagram restarts the task for later messages.
  ai->stun_task_running_ = false;
}

awaitable<void> AgentInternal::handle_stun_message(const stun::Message& m, std::shared_ptr<Candidate> local,
                                                   util::SocketAddr source) {
  // Error responses and other methods are dropped.
  if (m.typ.method != stun::kMethodBinding || m.typ.klass == stun::kClassErrorResponse) co_return;
  // A message claiming our own role is ignored: as controlling, one with ICE-CONTROLLING or
  // USE-CANDIDATE; as controlled, one with ICE-CONTROLLED.
  if (is_controlling) {
    if (m.contains(stun::kAttrIceControlling) || m.contains(stun::kAttrUseCandidate)) co_return;
  } else if (m.contains(stun::kAttrIceControlled)) {
    co_return;
  }
  auto remote = lookup_remote_candidate(local->network_type(), source);
  const auto src = ice::to_string(source);

  if (m.typ.klass == stun::kClassSuccessResponse) {
    // Without the peer's password there is no key to check a response with.
    if (remote_pwd.empty()) co_return;
    // Responses are checked with the peer's password, the key our requests carry.
    if (auto r = stun::MessageIntegrity::new_short_term(remote_pwd).check(m); !r) {
      if (allow_peer_log()) {
        log_internal()->warn("[{}]: discard message from ({}), {}", name(), src, Error::stun(r.error()).message());
      }
      co_return;
    }
    if (!remote) {
      if (allow_peer_log()) log_internal()->warn("[{}]: discard success message from ({}), no such remote", name(), src);
      co_return;
    }
    co_await on_success_response(m, local, remote, source);
  } else if (m.typ.klass == stun::kClassRequest) {
    // Requests name our ufrag first and the peer's second, the reverse of the ones we send.
    std::string expected = local_ufrag + ":" + remote_ufrag;
    auto user = stun::TextAttribute::get_from_as(m, stun::kAttrUsername);
    if (!user) {
      if (allow_peer_log()) {
        log_internal()->warn("[{}]: discard message from ({}), {}", name(), src, Error::stun(user.error()).message());
      }
      co_return;
    }
    if (user->text != expected) {
      if (allow_peer_log()) {
        log_internal()->warn("[{}]: discard message from ({}), ErrMismatchUsername expected({}) actual({})", name(), src,
                             escape_peer_text(expected), escape_peer_text(user->text));
      }
      co_return;
    }
    // Requests are keyed on our own password.
    if (auto r = stun::MessageIntegrity::new_short_term(local_pwd).check(m); !r) {
      if (allow_peer_log()) {
        log_internal()->warn("[{}]: discard message from ({}), {}", name(), src, Error::stun(r.error()).message());
      }
      co_return;
    }
    // A valid request from an unknown address makes a peer-reflexive remote candidate for it, with
    // the local candidate's component.
    if (!remote) {
      PrflxCandidateConfig cfg;
      cfg.base.network = "udp4";
      cfg.base.address = source.address().to_string();
      cfg.base.port = source.port();
      cfg.base.component = local->component();
      auto prflx = new_prflx_candidate(std::move(cfg));
      if (!prflx) {
        log_internal()->error("[{}]: Failed to create new remote prflx candidate ({})", name(), prflx.error().message());
        co_return;
      }
      std::shared_ptr<Candidate> c = *prflx;
      co_await add_remote_candidate(c);
      // Refused when the remote table is full.
      remote = lookup_remote_candidate(local->network_type(), source);
      if (!remote) co_return;
    }
    co_await on_binding_request(m, local, remote);
  }
  // Marks a known remote as heard from, including one just added for this request.
  if (remote) remote->seen(false);
}

// ---------------------------------------------------------------- close

awaitable<Result<void>> AgentInternal::close() {
  // A second close fails with ErrClosed; resetting done_tx first makes every other path treat the
  // agent as closed.
  if (!done_tx) co_return std::unexpected(Error(Error::Kind::ErrClosed));
  done_tx.reset();
  co_await close_all_candidates();
  // Consuming the start signal here also makes a later start fail with ErrMultipleStart.
  if (start_signal) {
    auto token = std::move(*start_signal);
    start_signal.reset();
    token.cancel();
  }
  // Queued inbound STUN is discarded, and stun_task stops at its next check of done_tx.
  inbound_stun_.clear();
  // The AgentConn's input ends before Closed is announced.
  co_await agent_conn->end_input();
  // Closed is announced while the state channel still has its sender; the sender is reset only
  // below.
  co_await set_connection_state(ConnectionState::Closed);
  {
    auto holder = candidate_channel;
    auto g = co_await holder->mu.lock();
    // Each sender is reset under the lock its sends take, so a send in progress finishes first;
    // the routines then see their channels finish.
    holder->tx.reset();
  }
  {
    auto g = co_await selected_pair_mu.lock();
    selected_pair_tx.reset();
  }
  {
    auto g = co_await state_change_mu.lock();
    state_change_tx.reset();
  }
  connected_tx.reset();
  // Only from here on does AgentConn refuse reads and sends.
  agent_conn->set_done();
  co_return Result<void>{};
}

}  // namespace ice::detail
