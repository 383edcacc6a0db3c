/*
 * Builds and runs an ICE agent. create validates the configuration, opens the multicast DNS
 * connection, builds the shared AgentInternal and starts its routines. It then runs a first
 * restart, which draws the credentials and moves the gathering state from Unspecified to New. The
 * Agent keeps the configuration and the mDNS state itself; it forwards credentials, handlers,
 * candidates and connectivity checks to AgentInternal, whose executor runs every task spawned
 * here. Remote host candidates whose address ends in ".local" go through a resolution task tied to
 * a cancellation token, which restart and close cancel. dial and accept share connect, which
 * starts the checks and then waits for a selected pair, a failure, a close or a cancellation.
 */
#include "ice/src/agent/agent.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "ice/src/agent/detail/agent_internal.hpp"
#include "ice/src/rand.hpp"
#include "ice/src/udp_mux/udp_mux.hpp"
#include "util/src/log.hpp"
#include "util/src/net.hpp"
#include "util/src/rand.hpp"

namespace ice {

using namespace boost::asio::experimental::awaitable_operators;
using util::awaitable;

namespace {

// A single logger, created on first use and shared by every later call.
const std::shared_ptr<spdlog::logger>& log_agent() {
  static auto l = util::log::get("webrtc_ice::agent");
  return l;
}

// A version-4 UUID in lower-case hexadecimal followed by ".local".
std::string generate_mdns_name() {
  // A failing random source aborts the process, so no name is ever built from unfilled bytes.
  std::array<uint8_t, 16> b{};
  if (!util::random_bytes(b)) {
    std::fputs("fatal: the system's random source failed\n", stderr);
    std::abort();
  }
  // Byte 6 keeps its low nibble and gets 4 as its high nibble, the version. Byte 8 below keeps its
  // low six bits and gets binary 10 above them, the variant.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 hex digits. The name is
    // therefore 36 characters plus ".local", 42 in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", b[i]);
  }
  return s + ".local";
}

// Exactly one dot is allowed, the one of the suffix: "abc.local" passes, while "a.b.local" and
// "abc.lan" fail. ".local" alone also passes, since its size is 6 and it has one dot.
bool valid_mdns_name(std::string_view n) {
  return n.size() >= 6 && n.substr(n.size() - 6) == ".local" && std::count(n.begin(), n.end(), '.') == 1;
}

}  // namespace

std::vector<CandidateType> default_candidate_types() {
  return {CandidateType::Host, CandidateType::ServerReflexive, CandidateType::Relay};
}

awaitable<Result<std::shared_ptr<Agent>>> Agent::create(AgentConfig config) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::shared_ptr<Agent> a(new Agent());

  // A configured name goes through the same check as a generated one. The check runs before
  // anything is opened, so that early return has nothing to close.
  a->mdns_name_ = config.multicast_dns_host_name.empty() ? generate_mdns_name() : config.multicast_dns_host_name;
  if (!valid_mdns_name(a->mdns_name_)) co_return std::unexpected(Error(Error::Kind::ErrInvalidMulticastDnshostName));
  a->mdns_mode_ = config.multicast_dns_mode;
  // A connection that cannot be opened is only logged. mdns_conn_ then stays null, and the
  // resolution task later drops any remote ".local" candidates.
  auto mdns_conn = co_await create_multicast_dns(a->mdns_mode_, a->mdns_name_, config.multicast_dns_dest_addr);
  if (mdns_conn) {
    a->mdns_conn_ = std::move(*mdns_conn);
  } else {
    log_agent()->warn("Failed to initialize mDNS {}: {}", a->mdns_name_, mdns_conn.error().message());
  }

  // The internals are built here, but their routines start only after every check below passes.
  // The early returns in between therefore close only the mDNS connection.
  auto [ai, receivers] = detail::AgentInternal::create(config, ex);
  a->internal_ = ai;

  a->candidate_types_ = config.candidate_types.empty() ? default_candidate_types() : config.candidate_types;
  // A lite agent needs exactly {Host}. An empty configured list becomes the three defaults and so
  // fails here.
  if (config.lite && (a->candidate_types_.size() != 1 || a->candidate_types_[0] != CandidateType::Host)) {
    a->close_mdns_conn();
    co_return std::unexpected(Error(Error::Kind::ErrLiteUsingNonHostCandidates));
  }
  // URLs serve only srflx or relay gathering. For example, candidate types {Host} together with a
  // STUN URL give ErrUselessUrlsProvided.
  if (!config.urls.empty()) {
    bool useful = std::any_of(a->candidate_types_.begin(), a->candidate_types_.end(), [](CandidateType t) {
      return t == CandidateType::ServerReflexive || t == CandidateType::Relay;
    });
    if (!useful) {
      a->close_mdns_conn();
      co_return std::unexpected(Error(Error::Kind::ErrUselessUrlsProvided));
    }
  }
  auto mapper = ExternalIpMapper::create(config.nat_1to1_ips, config.nat_1to1_candidate_type, a->mdns_mode_,
                                         a->candidate_types_);
  if (!mapper) {
    a->close_mdns_conn();
    co_return std::unexpected(mapper.error());
  }
  a->ext_ip_mapper_ = std::move(*mapper);
  if (config.net) {
    if (config.net->is_virtual()) {
      log_agent()->warn("vnet is enabled");
      if (a->mdns_mode_ != MulticastDnsMode::Disabled) log_agent()->warn("vnet does not support mDNS yet");
    }
    a->net_ = config.net;
  } else {
    a->net_ = std::make_shared<util::Net>();
  }
  a->network_types_ = config.network_types;
  a->urls_ = config.urls;
  a->interface_filter_ = config.interface_filter;
  a->ip_filter_ = config.ip_filter;
  a->udp_network_ = config.udp_network;

  // The routines start before the first restart. If that restart fails, both the mDNS connection
  // and the whole agent are closed before the error is returned.
  detail::AgentInternal::start_routines(ai, std::move(receivers));
  if (auto r = co_await a->restart(config.local_ufrag, config.local_pwd); !r) {
    a->close_mdns_conn();
    (void)co_await a->close();
    co_return std::unexpected(r.error());
  }
  co_return a;
}

std::pair<std::string, std::string> Agent::local_credentials() const {
  return {internal_->local_ufrag, internal_->local_pwd};
}

awaitable<Result<void>> Agent::restart(std::string ufrag, std::string pwd) {
  // Empty texts are replaced by random ones, then lengths are checked at 8 bits per character. The
  // ufrag needs at least 3 characters (3*8 = 24) and the pwd at least 16 (16*8 = 128); a
  // 2-character ufrag gives ErrLocalUfragInsufficientBits.
  if (ufrag.empty()) ufrag = generate_ufrag();
  if (pwd.empty()) pwd = generate_pwd();
  if (ufrag.size() * 8 < 24) co_return std::unexpected(Error(Error::Kind::ErrLocalUfragInsufficientBits));
  if (pwd.size() * 8 < 128) co_return std::unexpected(Error(Error::Kind::ErrLocalPwdInsufficientBits));
  // A restart is refused during gathering. Setting New afterwards lets gather_candidates run
  // again, since it demands New.
  if (*gathering_state_ == GatheringState::Gathering) {
    co_return std::unexpected(Error(Error::Kind::ErrRestartWhenGathering));
  }
  *gathering_state_ = GatheringState::New;
  // Names asked for before the restart belong to the old session.
  mdns_queries_.cancel();
  // Children of the old token stay cancelled; resolutions started later take children of the new
  // one.
  mdns_queries_ = util::sync::CancellationToken();
  co_return co_await internal_->restart(std::move(ufrag), std::move(pwd));
}

void Agent::close_mdns_conn() {
  // Queries are cancelled first, so waiting resolution tasks end even when no connection was
  // opened. The method runs on close and on the failure paths of create, possibly more than once.
  // A failure to close is only logged.
  mdns_queries_.cancel();
  if (!mdns_conn_) return;
  if (auto r = mdns_conn_->close(); !r) log_agent()->warn("Failed to close mDNS Conn: {}", r.error().message());
}

awaitable<Result<void>> Agent::close() {
  close_mdns_conn();
  // Only a non-null multiplexer is touched. Its connection for the local ufrag is removed before
  // the internals close.
  if (auto* mux = std::get_if<std::shared_ptr<UdpMux>>(&udp_network_); mux && *mux) {
    co_await (*mux)->remove_conn(internal_->local_ufrag);
  }
  co_return co_await internal_->close();
}

Result<void> Agent::set_remote_credentials(std::string ufrag, std::string pwd) {
  return internal_->set_remote_credentials(std::move(ufrag), std::move(pwd));
}

awaitable<Result<void>> Agent::add_remote_candidate(std::shared_ptr<Candidate> c) {
  // Active TCP remote candidates are dropped, yet the caller still gets success.
  if (c->tcp_type() == TcpType::Active) {
    log_agent()->info("Ignoring remote candidate with tcpType active: {}", escape_peer_text(c->to_string()));
    co_return Result<void>{};
  }
  const auto address = c->address();
  // With mDNS disabled, a ".local" host candidate is dropped with a warning and the result is
  // still success.
  if (c->candidate_type() == CandidateType::Host && address.size() >= 6 &&
      address.substr(address.size() - 6) == ".local") {
    if (mdns_mode_ == MulticastDnsMode::Disabled) {
      log_agent()->warn("remote mDNS candidate added, but mDNS is disabled: ({})", escape_peer_text(address));
    } else {
      // The pending object is moved into the task as a parameter, so it lives until that task
      // ends.
      detail::PendingRemoteCandidate pending(internal_);
      util::spawn(internal_->ex,
                  mdns_resolution_task(internal_, std::move(c), mdns_conn_, mdns_queries_.child(), std::move(pending)),
                  "ice mdns resolution");
    }
    co_return Result<void>{};
  }
  // Every other candidate is filed in a task of its own. Its outcome never reaches the caller,
  // which returns success at once.
  util::spawn(
      internal_->ex,
      [](std::shared_ptr<detail::AgentInternal> ai, std::shared_ptr<Candidate> c) -> awaitable<void> {
        co_await ai->add_remote_candidate(std::move(c));
      }(internal_, std::move(c)),
      "ice add remote candidate");
  co_return Result<void>{};
}

awaitable<void> Agent::mdns_resolution_task(std::shared_ptr<detail::AgentInternal> ai, std::shared_ptr<Candidate> c,
                                            std::shared_ptr<mdns::DnsConn> conn, util::sync::CancellationToken stop,
                                            detail::PendingRemoteCandidate) {
  // A null connection means mDNS could not be opened, and the candidate is dropped.
  if (!conn) co_return;
  // stop is a child of mdns_queries_, so a restart or close ends this query.
  auto answer = co_await conn->query(c->address(), std::move(stop));
  if (!answer) {
    // The agent closing ends the query with the connection: that is no failure to report.
    const auto level = answer.error().kind() == mdns::Error::Kind::ErrConnectionClosed ? spdlog::level::debug
                                                                                       : spdlog::level::warn;
    log_agent()->log(level, "Failed to discover mDNS candidate {}: {}", escape_peer_text(c->address()),
                     answer.error().message());
    co_return;
  }
  // The resolved address is written into the candidate. If set_ip fails, the candidate is dropped.
  if (!c->set_ip(answer->addr.address())) co_return;
  co_await ai->add_remote_candidate(std::move(c));
}

awaitable<Result<std::shared_ptr<mdns::DnsConn>>> create_multicast_dns(MulticastDnsMode mode, const std::string& name,
                                                                      const std::string& dest_addr) {
  // Disabled gives a null connection as success, not an error, so create logs no warning.
  if (mode == MulticastDnsMode::Disabled) co_return nullptr;
  mdns::Config cfg;
  // Only QueryAndGather answers for the name; QueryOnly asks but does not answer.
  if (mode == MulticastDnsMode::QueryAndGather) cfg.local_names.push_back(name);
  const std::string text = dest_addr.empty() ? std::string(mdns::kDefaultBind) : dest_addr;
  auto addr = util::parse_socket_addr(text);
  // Unparsable address text yields a parse error, which create logs before going on without mDNS.
  if (!addr) co_return std::unexpected(Error::parse_ip(util::Error::ParseIpKind::SocketAddr));
  static const auto log_mdns = util::log::get("webrtc_ice::mdns");
  log_mdns->info("mDNS is using {} as dest_addr", text);
  auto conn = co_await mdns::DnsConn::server(*addr, std::move(cfg));
  if (!conn) co_return std::unexpected(Error::mdns(conn.error()));
  co_return std::move(*conn);
}

void Agent::set_connection_state_handler(ConnectionStateHandler::Handler h) {
  internal_->on_connection_state.set(std::move(h));
}
void Agent::set_selected_pair_handler(SelectedPairHandler::Handler h) { internal_->on_selected_pair.set(std::move(h)); }
void Agent::set_candidate_handler(CandidateHandler::Handler h) { internal_->on_candidate.set(std::move(h)); }

ConnectionState Agent::connection_state() const { return internal_->connection_state; }
std::shared_ptr<CandidatePair> Agent::selected_pair() const { return internal_->agent_conn->selected_pair(); }

std::vector<std::shared_ptr<Candidate>> Agent::local_candidates() const {
  std::vector<std::shared_ptr<Candidate>> out;
  // Flattens the per-network-type lists in the container's iteration order, copying the shared
  // pointers.
  for (const auto& [nt, list] : internal_->local_candidates) out.insert(out.end(), list.begin(), list.end());
  return out;
}

awaitable<Result<std::shared_ptr<AgentConn>>> Agent::dial(util::sync::Receiver<Unit> cancel, std::string ufrag,
                                                          std::string pwd) {
  // dial is the controlling side (true); accept below is the controlled side (false).
  co_return co_await connect(true, std::move(cancel), std::move(ufrag), std::move(pwd));
}

awaitable<Result<std::shared_ptr<AgentConn>>> Agent::accept(util::sync::Receiver<Unit> cancel, std::string ufrag,
                                                            std::string pwd) {
  co_return co_await connect(false, std::move(cancel), std::move(ufrag), std::move(pwd));
}

awaitable<Result<std::shared_ptr<AgentConn>>> Agent::connect(bool controlling, util::sync::Receiver<Unit> cancel,
                                                             std::string ufrag, std::string pwd) {
  // The local copy of the shared pointer keeps the internals alive across the waits below.
  auto ai = internal_;
  if (auto r = co_await ai->start_connectivity_checks(controlling, std::move(ufrag), std::move(pwd)); !r) {
    co_return std::unexpected(r.error());
  }
  auto conn = ai->agent_conn;
  // Only the first call takes connected_rx. A later call finds it empty and returns the connection
  // at once, without waiting for a selection.
  if (!ai->connected_rx) co_return conn;
  auto connected = std::move(*ai->connected_rx);
  ai->connected_rx.reset();
  // The subscription is made before the loop, so a state change after the checks below still wakes
  // the wait.
  auto states = ai->state_watch.subscribe();
  while (true) {
    // The selection is checked first, so a pair selected just before a failure or close still
    // returns the connection.
    if (ai->agent_conn->selected_pair()) co_return conn;
    // A failed or closed agent selects nothing more: the caller hears about it instead of
    // waiting for ever.
    if (ai->connection_state == ConnectionState::Closed || !ai->done_tx) co_return std::unexpected(Error(Error::Kind::ErrClosed));
    if (ai->connection_state == ConnectionState::Failed) co_return std::unexpected(Error(Error::Kind::ErrNoCandidatePairs));
    // Index 0 is the connected signal, 1 the cancel, 2 a state change. Any wake other than the
    // cancel just re-runs the checks above.
    auto woke = co_await (connected.readable() || cancel.readable() || states.changed());
    if (woke.index() == 1) co_return std::unexpected(Error(Error::Kind::ErrCanceledByCaller));
    // This wait lets the next pass of the loop run only after the state has moved.
    if (woke.index() == 0 && connected.is_finished() && !ai->agent_conn->selected_pair() && ai->done_tx &&
        ai->connection_state != ConnectionState::Failed) {
      // The connected signal went without a selection (the agent is closing); the state tells.
      co_await states.changed();
    }
  }
}

}  // namespace ice
