/*
 * Runs a gatherer's agent as the ICE transport: start hooks the agent's state and selected-pair
 * callbacks, then dials or accepts according to the role and, once connected, builds the
 * multiplexer over the connection. The state and handler cells are shared pointers copied into the
 * callbacks, so handlers set at any time are the ones used. stop undoes start in reverse order.
 */
#include "webrtc/src/ice_transport/ice_transport.hpp"

namespace webrtc {

RTCIceTransport::RTCIceTransport(std::shared_ptr<RTCIceGatherer> gatherer)
    : gatherer_(std::move(gatherer)), state_(std::make_shared<RTCIceTransportState>(RTCIceTransportState::New)) {}

std::shared_ptr<RTCIceTransport> RTCIceTransport::create_default() {
  auto t = std::make_shared<RTCIceTransport>(RTCIceGatherer::create_default());
  *t->state_ = RTCIceTransportState::Unspecified;
  return t;
}

util::awaitable<Result<void>> RTCIceTransport::ensure_agent() {
  // Skips create_agent, and its mutex, once the gatherer has an agent.
  if (gatherer_->agent()) co_return Result<void>{};
  co_return co_await gatherer_->create_agent();
}

namespace {

util::awaitable<void> report_state(std::shared_ptr<RTCIceTransport::StateHandler> slot, RTCIceTransportState s) {
  co_await slot->call(s);
}

util::awaitable<void> report_pair(std::shared_ptr<RTCIceTransport::PairHandler> slot, RTCIceCandidate local,
                                  RTCIceCandidate remote) {
  // Without a handler the pair is not built at all.
  if (!*slot) co_return;
  // The pair id joins both stats ids with a dash: "L1" and "R7" give "L1-R7".
  RTCIceCandidatePair pair{local.stats_id + "-" + remote.stats_id, std::move(local), std::move(remote)};
  co_await slot->call(std::move(pair));
}

}  // namespace

util::awaitable<Result<void>> RTCIceTransport::start(RTCIceParameters remote, std::optional<RTCIceRole> role) {
  if (*state_ != RTCIceTransportState::New) co_return util::fail(Error(ErrorKind::ErrICETransportNotInNew));
  if (auto r_ = co_await ensure_agent(); !r_) co_return util::fail(r_.error());
  auto agent = gatherer_->agent();
  if (!agent) co_return util::fail(Error(ErrorKind::ErrICEAgentNotExist));

  // Both handlers are installed before dial or accept so changes during the checks are reported;
  // the cast maps by numeric value, so the two state enums must stay in step.
  agent->set_connection_state_handler([state = state_, slot = on_state_](ice::ConnectionState s) {
    auto ts = static_cast<RTCIceTransportState>(s);
    *state = ts;
    return report_state(slot, ts);
  });
  agent->set_selected_pair_handler(
      [slot = on_pair_](std::shared_ptr<ice::Candidate> local, std::shared_ptr<ice::Candidate> remote) {
        return report_pair(slot, RTCIceCandidate::from_candidate(*local), RTCIceCandidate::from_candidate(*remote));
      });

  // A role given explicitly as Unspecified is kept and falls to the default case below, giving
  // ErrICERoleUnknown.
  role_ = role.value_or(RTCIceRole::Controlled);
  // The receiving end goes to dial or accept; stop drops the kept sender to cancel a start that is
  // still waiting.
  auto [tx, rx] = util::sync::channel<ice::Unit>(1);
  cancel_tx_ = std::move(tx);
  // A placeholder only: each role case overwrites it, and the default case returns first.
  ice::Result<std::shared_ptr<ice::AgentConn>> conn = util::fail(ice::Error(ice::Error::Kind::ErrClosed));
  switch (role_) {
    case RTCIceRole::Controlling:
      conn = co_await agent->dial(std::move(rx), remote.username_fragment, remote.password);
      break;
    case RTCIceRole::Controlled:
      conn = co_await agent->accept(std::move(rx), remote.username_fragment, remote.password);
      break;
    default: co_return util::fail(Error(ErrorKind::ErrICERoleUnknown));
  }
  if (!conn) co_return util::fail(Error::ice(conn.error()));
  // The multiplexer's read loop runs on this coroutine's executor.
  auto ex = co_await boost::asio::this_coro::executor;
  conn_ = *conn;
  demux_ = Demux::create(ex, conn_);
  co_return Result<void>{};
}

RTCIceTransportState RTCIceTransport::agent_state() const {
  auto agent = gatherer_->agent();
  return agent ? static_cast<RTCIceTransportState>(agent->connection_state()) : RTCIceTransportState::Unspecified;
}

util::awaitable<Result<void>> RTCIceTransport::stop() {
  // The pending start is cancelled and the multiplexer stopped before the agent and its connection
  // close beneath them.
  cancel_tx_.reset();
  if (demux_) demux_->close();
  co_return co_await gatherer_->close();
}

std::shared_ptr<Endpoint> RTCIceTransport::new_endpoint(MatchFunc match) {
  if (!demux_) return nullptr;
  return demux_->new_endpoint(std::move(match));
}

}  // namespace webrtc
