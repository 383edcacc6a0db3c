// The peer connection's ICE transport: starts the gatherer's agent in its role, reports state
// and selected-pair changes, and once connected keeps the agent's connection with the packet
// multiplexer over it, from which the DTLS transport takes its endpoints.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "util/src/sync/channel.hpp"
#include "util/src/sync/handler_slot.hpp"
#include "webrtc/src/ice_transport/ice_gatherer.hpp"
#include "webrtc/src/demux/demux.hpp"
#include "webrtc/src/peer_connection/state.hpp"

namespace webrtc {

enum class RTCIceRole : uint8_t { Unspecified = 0, Controlling = 1, Controlled = 2 };

struct RTCIceParameters {
  std::string username_fragment;
  std::string password;
  bool ice_lite = false;
};

namespace detail {
struct TransportTestAccess;
}

class RTCIceTransport {
 public:
  using StateHandler = util::sync::HandlerSlot<RTCIceTransportState>;
  using PairHandler = util::sync::HandlerSlot<RTCIceCandidatePair>;

  // State New.
  explicit RTCIceTransport(std::shared_ptr<RTCIceGatherer> gatherer);
  // The placeholder inside a default DTLS transport: a default gatherer, state Unspecified.
  static std::shared_ptr<RTCIceTransport> create_default();

  // Makes sure the gatherer has its agent.
  util::awaitable<Result<void>> ensure_agent();
  // Runs the agent's checks as controlling (dial) or controlled (accept; also when no role is
  // given) and waits until it connects; then builds the multiplexer over its connection.
  util::awaitable<Result<void>> start(RTCIceParameters remote, std::optional<RTCIceRole> role);
  // Cancels a start in progress, stops the multiplexer and closes the agent.
  util::awaitable<Result<void>> stop();

  // An endpoint of the multiplexer; none before start has built it.
  std::shared_ptr<Endpoint> new_endpoint(MatchFunc match);
  RTCIceRole role() const { return role_; }
  // The state last reported to the handler.
  RTCIceTransportState state() const { return *state_; }
  // The agent's own state now (Unspecified without an agent); its reports reach the handler
  // later, through the agent's notification queue.
  RTCIceTransportState agent_state() const;
  const std::shared_ptr<RTCIceGatherer>& gatherer() const { return gatherer_; }
  const std::shared_ptr<Demux>& demux() const { return demux_; }
  const std::shared_ptr<util::Conn>& conn() const { return conn_; }

  void on_connection_state_change(StateHandler::Handler h) { on_state_->set(std::move(h)); }
  void on_selected_candidate_pair_change(PairHandler::Handler h) { on_pair_->set(std::move(h)); }

 private:
  friend struct detail::TransportTestAccess;
  std::shared_ptr<RTCIceGatherer> gatherer_;
  std::shared_ptr<RTCIceTransportState> state_;
  std::shared_ptr<StateHandler> on_state_ = std::make_shared<StateHandler>();
  std::shared_ptr<PairHandler> on_pair_ = std::make_shared<PairHandler>();
  RTCIceRole role_ = RTCIceRole::Unspecified;
  std::optional<util::sync::Sender<ice::Unit>> cancel_tx_;
  std::shared_ptr<util::Conn> conn_;
  std::shared_ptr<Demux> demux_;
};

}  // namespace webrtc
