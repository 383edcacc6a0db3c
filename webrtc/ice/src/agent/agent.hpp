// The ICE agent: gathers local candidates, runs connectivity checks with a peer, selects a
// candidate pair and carries datagrams over it through its agent connection.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ice/src/agent/agent_config.hpp"
#include "ice/src/agent/agent_transport.hpp"
#include "ice/src/external_ip_mapper/external_ip_mapper.hpp"
#include "ice/src/state.hpp"
#include "mdns/src/conn/conn.hpp"
#include "util/src/sync/channel.hpp"
#include "util/src/sync/handler_slot.hpp"

namespace ice {

namespace detail {
class AgentInternal;
class PendingRemoteCandidate;
struct TestAccess;
}  // namespace detail

struct Unit {};

using ConnectionStateHandler = util::sync::HandlerSlot<ConnectionState>;
using SelectedPairHandler = util::sync::HandlerSlot<std::shared_ptr<Candidate>, std::shared_ptr<Candidate>>;
using CandidateHandler = util::sync::HandlerSlot<std::shared_ptr<Candidate>>;

class Agent {
 public:
  // Builds an agent: validates the configuration, builds the internals, starts the
  // notification routines and draws the first local credentials.
  static util::awaitable<Result<std::shared_ptr<Agent>>> create(AgentConfig config);

  // The local username fragment and password.
  std::pair<std::string, std::string> local_credentials() const;
  // New local credentials (random ones for empty texts) and a fresh start: no remote
  // credentials, candidates, pairs or selected pair; gathering state New.
  util::awaitable<Result<void>> restart(std::string ufrag, std::string pwd);
  // Ends the agent: its candidates, its connection's queue and every routine.
  util::awaitable<Result<void>> close();

  // Starts gathering local candidates; they reach the candidate handler, followed by an
  // absent candidate at the end.
  Result<void> gather_candidates();
  // Hands the agent one of the peer's candidates; it is filed and paired in a task of its own.
  util::awaitable<Result<void>> add_remote_candidate(std::shared_ptr<Candidate> c);
  // The peer's credentials, as a remote description gives them.
  Result<void> set_remote_credentials(std::string ufrag, std::string pwd);

  // Start the checks as the controlling (dial) or controlled (accept) side and wait until a
  // pair is selected. A message on (or the closing of) `cancel` gives ErrCanceledByCaller; the
  // agent's failure gives ErrNoCandidatePairs, its close ErrClosed.
  util::awaitable<Result<std::shared_ptr<AgentConn>>> dial(util::sync::Receiver<Unit> cancel, std::string ufrag,
                                                           std::string pwd);
  util::awaitable<Result<std::shared_ptr<AgentConn>>> accept(util::sync::Receiver<Unit> cancel, std::string ufrag,
                                                             std::string pwd);

  void set_connection_state_handler(ConnectionStateHandler::Handler h);
  void set_selected_pair_handler(SelectedPairHandler::Handler h);
  void set_candidate_handler(CandidateHandler::Handler h);

  ConnectionState connection_state() const;
  GatheringState gathering_state() const { return *gathering_state_; }
  std::vector<std::shared_ptr<Candidate>> local_candidates() const;
  std::shared_ptr<CandidatePair> selected_pair() const;
  const std::string& mdns_name() const { return mdns_name_; }
  // The multicast DNS connection (absent when disabled or when it could not be opened).
  const std::shared_ptr<mdns::DnsConn>& mdns_conn() const { return mdns_conn_; }
  const std::vector<CandidateType>& candidate_types() const { return candidate_types_; }

 private:
  friend struct detail::TestAccess;
  Agent() = default;
  util::awaitable<Result<std::shared_ptr<AgentConn>>> connect(bool controlling, util::sync::Receiver<Unit> cancel,
                                                              std::string ufrag, std::string pwd);

  void close_mdns_conn();
  static util::awaitable<void> mdns_resolution_task(std::shared_ptr<detail::AgentInternal> ai,
                                                    std::shared_ptr<Candidate> c,
                                                    std::shared_ptr<mdns::DnsConn> conn,
                                                    util::sync::CancellationToken stop,
                                                    detail::PendingRemoteCandidate pending);

  std::string mdns_name_;
  MulticastDnsMode mdns_mode_ = MulticastDnsMode::Disabled;
  std::shared_ptr<mdns::DnsConn> mdns_conn_;
  // Cancelled by a restart or the close: every resolution still waiting ends.
  util::sync::CancellationToken mdns_queries_;
  std::shared_ptr<ExternalIpMapper> ext_ip_mapper_;
  std::vector<CandidateType> candidate_types_;
  std::vector<NetworkType> network_types_;
  std::vector<Url> urls_;
  std::shared_ptr<detail::AgentInternal> internal_;
  std::shared_ptr<InterfaceFilter> interface_filter_;
  std::shared_ptr<IpFilter> ip_filter_;
  std::shared_ptr<util::Net> net_;
  std::shared_ptr<GatheringState> gathering_state_ = std::make_shared<GatheringState>(GatheringState::Unspecified);
  UdpNetwork udp_network_;
};

// The agent's multicast DNS connection for the mode: none when disabled; answering for `name`
// only with QueryAndGather; bound to `dest_addr`, or 0.0.0.0:5353 when it is empty.
util::awaitable<Result<std::shared_ptr<mdns::DnsConn>>> create_multicast_dns(MulticastDnsMode mode,
                                                                            const std::string& name,
                                                                            const std::string& dest_addr);

// Binds a UDP connection on the address, or, when its port is 0 and a range is given, on a
// random free port of the range (0 bounds mean 1 and 65535).
util::awaitable<Result<std::shared_ptr<util::Conn>>> bind_udp_in_port_range(util::Net& net, uint16_t port_max,
                                                                              uint16_t port_min, util::SocketAddr addr);

}  // namespace ice
