// The agent's working state, shared by the agent, its routines and its tasks, and the
// operations on it: connection states and notifications, candidate tables, binding
// transactions, pair selection, connectivity checks and inbound messages.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ice/src/agent/agent.hpp"
#include "ice/src/agent/agent_config.hpp"
#include "ice/src/agent/agent_transport.hpp"
#include "ice/src/attributes.hpp"
#include "ice/src/candidate/candidate_pair.hpp"
#include "ice/src/state.hpp"
#include "ice/src/util.hpp"
#include "stun/src/message.hpp"
#include "util/src/log.hpp"
#include "util/src/sync/channel.hpp"
#include "util/src/sync/notify.hpp"

namespace ice::detail {

inline const std::shared_ptr<spdlog::logger>& log_internal() {
  static auto l = util::log::get("webrtc_ice::agent::agent_internal");
  return l;
}
inline const std::shared_ptr<spdlog::logger>& log_selector() {
  static auto l = util::log::get("webrtc_ice::agent::agent_selector");
  return l;
}

struct PendingBindingRequest {
  util::Instant timestamp;
  stun::TransactionId transaction_id;
  util::SocketAddr destination;
  bool use_candidate = false;
};

using CandidateTable = std::map<NetworkType, std::vector<std::shared_ptr<Candidate>>>;

// The sending end of the candidate channel, shared with the gathering tasks.
struct CandidateChannel {
  util::sync::Mutex mu;
  std::optional<util::sync::Sender<std::shared_ptr<Candidate>>> tx;
};

class AgentInternal : public std::enable_shared_from_this<AgentInternal> {
 public:
  struct Receivers {
    util::sync::Receiver<ConnectionState> state_rx;
    util::sync::Receiver<std::shared_ptr<Candidate>> candidate_rx;
    util::sync::Receiver<Unit> selected_pair_rx;
  };

  // The internals of a new agent and the receiving ends of its notification channels.
  // The timing settings are the configuration's, or the defaults for absent ones.
  static std::pair<std::shared_ptr<AgentInternal>, Receivers> create(const AgentConfig& config,
                                                                       util::Executor ex);
  // Spawns the selected-pair routine and the notification routine.
  static void start_routines(const std::shared_ptr<AgentInternal>& ai, Receivers rx);

  // "controlling" or "controlled", by the role now.
  const char* name() const { return is_controlling ? "controlling" : "controlled"; }

  // New local credentials and a fresh start: no remote credentials, candidates, pairs or
  // selected pair. ErrClosed once closed.
  util::awaitable<Result<void>> restart(std::string ufrag, std::string pwd);

  // --- connection state and notifications
  util::awaitable<void> set_connection_state(ConnectionState s);
  util::awaitable<void> close_all_candidates();
  // Asks the checking loop for a contact round now; a pending request makes this a no-op.
  void request_contact();

  // --- candidate tables
  util::awaitable<void> add_pair(std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote);
  util::awaitable<void> add_remote_candidate(std::shared_ptr<Candidate> c);
  util::awaitable<void> add_local_candidate(std::shared_ptr<Candidate> c);
  // The connection of a local candidate has ended for good (a relay whose allocation the server
  // dropped): its pairs fail at once, and so does the connection when its selected pair was one
  // of them and no other pair has succeeded.
  util::awaitable<void> local_candidate_ended(std::shared_ptr<Candidate> c);
  std::shared_ptr<Candidate> lookup_remote_candidate(NetworkType nt, const util::SocketAddr& source) const;
  // The first pair whose candidates equal the given ones.
  std::shared_ptr<CandidatePair> lookup_pair(const Candidate& local, const Candidate& remote) const;
  // The pair of highest priority that has not failed (the earliest among equals).
  std::shared_ptr<CandidatePair> best_available_pair() const;
  // The pair of highest priority that has succeeded (the earliest among equals).
  std::shared_ptr<CandidatePair> best_valid_pair() const;

  // --- binding transactions
  util::awaitable<void> send_check(std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote);
  util::awaitable<void> send_binding_request(const stun::Message& m, std::shared_ptr<Candidate> local,
                                             std::shared_ptr<Candidate> remote);
  util::awaitable<void> send_binding_success(const stun::Message& req, std::shared_ptr<Candidate> local,
                                             std::shared_ptr<Candidate> remote);
  std::optional<PendingBindingRequest> take_pending_request(const stun::TransactionId& id);
  void expire_pending_requests(util::Instant now);
  util::awaitable<void> send_stun_message(const stun::Message& m, std::shared_ptr<Candidate> local,
                                          std::shared_ptr<Candidate> remote);

  // --- connectivity checks
  Result<void> set_remote_credentials(std::string ufrag, std::string pwd);
  util::awaitable<Result<void>> start_connectivity_checks(bool controlling, std::string ufrag, std::string pwd);
  util::awaitable<void> checking_step(ConnectionState& last_seen, util::Instant& checking_start);

  // --- pair selection (by the role at the moment of the call)
  util::awaitable<void> begin_selection();
  util::awaitable<void> run_contact_round();
  util::awaitable<void> on_success_response(const stun::Message& m, std::shared_ptr<Candidate> local,
                                            std::shared_ptr<Candidate> remote, util::SocketAddr source);
  util::awaitable<void> on_binding_request(const stun::Message& m, std::shared_ptr<Candidate> local,
                                           std::shared_ptr<Candidate> remote);
  bool is_nominatable(const Candidate& c) const;
  // Sends the nomination of nominated_pair now.
  util::awaitable<void> nominate_chosen_pair();
  // The nomination, or its repetition once check_rto() has passed without an answer, when the
  // pacing allows it.
  util::awaitable<void> nominate_if_due();
  // The next check the pacing allows (RFC 8445 6.1.4.2): a triggered one first, else the Waiting
  // pair of highest priority, else the In-Progress pair whose check went unanswered longest
  // (once check_rto() passed; a pair out of checks fails instead). At most one.
  util::awaitable<void> ping_all_candidates();
  util::awaitable<void> select_pair(std::shared_ptr<CandidatePair> p);
  util::awaitable<bool> check_selected_pair();
  util::awaitable<void> send_keepalive_if_due();

  // --- pacing of checks: one per kCheckPace, the triggered ones first
  // Queues a triggered check of the pair (once; `first`: ahead of the others) and sends it now
  // when the pacing allows, else at the checking loop's next round.
  util::awaitable<void> trigger_check(std::shared_ptr<CandidatePair> p, bool first);
  // Sends the next queued triggered check, or with `ordinary` the next ordinary one, when the
  // pacing allows; true when a check went.
  util::awaitable<bool> send_paced_check(bool ordinary);
  // How long the checking loop may sleep before a check is due; none when no check waits.
  std::optional<util::Duration> next_check_due(util::Instant now) const;
  // RFC 8445 14.3: max(kMinCheckRto, kCheckPace x the pairs Waiting or In-Progress).
  util::Duration check_rto() const;
  bool pace_allows(util::Instant now) const { return !last_check_at || now - *last_check_at >= kCheckPace; }

  // --- inbound
  // One datagram received on a local candidate, handled in the call: STUN is decoded and queued
  // for the STUN task (the control plane never waits behind data), anything else from a known
  // remote candidate goes up through the agent connection.
  void handle_datagram(util::Instant now, const std::shared_ptr<Candidate>& local, util::SocketAddr source,
                       std::span<uint8_t> data);
  // The same for a candidate known by reference (`local_ref` is taken only for STUN), stamped
  // with `now`, the time of the batch it came in.
  void handle_datagram(util::Instant now, Candidate& local, const std::weak_ptr<Candidate>& local_ref,
                       const util::SocketAddr& from, std::span<uint8_t> data);
  // After a batch of datagrams: the layer above sends what the batch made due.
  void flush_inbound(util::Instant now) { agent_conn->flush(now); }
  util::awaitable<void> handle_stun_message(const stun::Message& m, std::shared_ptr<Candidate> local,
                                            util::SocketAddr source);

  // --- close
  util::awaitable<Result<void>> close();

  // Lines about what peers sent pass through here, so that a peer cannot flood the log.
  bool allow_peer_log();

  // Timing, set once by AgentConfig::apply_defaults.
  util::Duration host_nomination_wait{}, srflx_nomination_wait{}, prflx_nomination_wait{}, relay_nomination_wait{};
  util::Duration disconnected_timeout{}, failed_timeout{}, keepalive_interval{}, check_interval{};
  uint16_t max_binding_requests = 0;

  util::Executor ex;
  std::shared_ptr<util::Clock> clock;
  bool is_controlling = false;
  bool lite = false;
  ConnectionState connection_state = ConnectionState::New;
  // Follows connection_state, for waiters that must not miss a change.
  util::sync::Watch<ConnectionState> state_watch{ConnectionState::New};
  uint64_t tie_breaker = 0;
  util::Instant checks_started_at{};
  std::shared_ptr<CandidatePair> nominated_pair;
  // Controlled side: the peer's latest nomination of a pair not yet confirmed by our own check.
  std::shared_ptr<CandidatePair> peer_nomination;
  // When nominated_pair's nomination was last sent.
  std::optional<util::Instant> nomination_sent_at;
  // Pairs whose triggered check waits for the pacing, oldest first.
  std::deque<std::shared_ptr<CandidatePair>> triggered_checks;
  // When the last paced check (ordinary, triggered or nomination) went.
  std::optional<util::Instant> last_check_at;

  std::string local_ufrag, local_pwd, remote_ufrag, remote_pwd;
  CandidateTable local_candidates, remote_candidates;
  std::vector<PendingBindingRequest> pending_requests;
  // Every candidate pair, in the order they were added.
  std::vector<std::shared_ptr<CandidatePair>> checklist;
  // Remote candidates on their way in (a peer's .local name being resolved): while any is, an
  // empty checklist is expected.
  size_t remote_candidates_pending = 0;
  std::shared_ptr<AgentConn> agent_conn;

  util::sync::Sender<bool> contact_tx;
  std::optional<util::sync::Sender<Unit>> done_tx;
  std::optional<std::pair<util::sync::Receiver<Unit>, util::sync::Receiver<bool>>> checking_rx;
  std::optional<util::sync::Sender<Unit>> connected_tx;
  std::optional<util::sync::Receiver<Unit>> connected_rx;
  // Present until connectivity checks start; cancelling it releases the receive loops.
  std::optional<util::sync::CancellationToken> start_signal;
  std::shared_ptr<CandidateChannel> candidate_channel;
  util::sync::Mutex selected_pair_mu;
  std::optional<util::sync::Sender<Unit>> selected_pair_tx;
  util::sync::Mutex state_change_mu;
  std::optional<util::sync::Sender<ConnectionState>> state_change_tx;

  ConnectionStateHandler on_connection_state;
  SelectedPairHandler on_selected_pair;
  CandidateHandler on_candidate;

 private:
  util::awaitable<void> on_binding_request_controlling(const stun::Message& m, std::shared_ptr<Candidate> local,
                                                       std::shared_ptr<Candidate> remote);
  util::awaitable<void> on_binding_request_controlled(const stun::Message& m, std::shared_ptr<Candidate> local,
                                                      std::shared_ptr<Candidate> remote);
  util::awaitable<void> follow_peer_nomination(std::shared_ptr<CandidatePair> p);
  // Inbound STUN messages waiting for the STUN task, oldest first. Held until connectivity
  // checks start; bounded, further messages are dropped.
  struct InboundStun {
    stun::Message message;
    std::shared_ptr<Candidate> local;
    util::SocketAddr source;
  };
  static util::awaitable<void> stun_task(std::shared_ptr<AgentInternal> ai);
  // A STUN message the candidate's connection could not take at once, sent once it can (or
  // dropped after kMaxPendingAge), by a task of its own.
  static util::awaitable<void> send_when_writable(std::weak_ptr<AgentInternal> ai, std::vector<uint8_t> raw,
                                                  std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote);
  size_t deferred_sends_ = 0;
  void start_stun_task();
  std::deque<InboundStun> inbound_stun_;
  bool stun_task_running_ = false;
  LogLimiter peer_log_limiter_;
};

// Counts one remote candidate as on its way in for as long as it lives; the task that resolves
// the candidate's name and adds it holds it.
class PendingRemoteCandidate {
 public:
  explicit PendingRemoteCandidate(std::shared_ptr<AgentInternal> ai) : ai_(std::move(ai)) {
    ++ai_->remote_candidates_pending;
  }
  PendingRemoteCandidate(PendingRemoteCandidate&& o) noexcept = default;
  PendingRemoteCandidate& operator=(PendingRemoteCandidate&&) = delete;
  ~PendingRemoteCandidate() {
    if (ai_) --ai_->remote_candidates_pending;
  }

 private:
  std::shared_ptr<AgentInternal> ai_;
};

// STUN messages the agent holds for handling before it drops further ones.
inline constexpr size_t kMaxQueuedStunMessages = 256;
// STUN messages waiting for their candidate's connection to take them (a relay asking for the
// peer's permission, a full socket buffer) before further ones are dropped; checks are repeated.
inline constexpr size_t kMaxDeferredStunSends = 16;

// The checking loop: a checking step on every timer tick or contact request, until done.
util::awaitable<void> checking_loop(std::shared_ptr<AgentInternal> ai, util::Duration check_interval,
                                    util::Duration keepalive_interval, util::Duration disconnected_timeout,
                                    util::Duration failed_timeout, util::Instant checking_start,
                                    util::sync::Receiver<Unit> done_rx, util::sync::Receiver<bool> contact_rx);

}  // namespace ice::detail
