// The peer connection's handle on local candidate gathering: owns the ICE agent once it exists,
// starts gathering and reports candidates, state changes and the end of gathering.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "ice/src/agent/agent.hpp"
#include "util/src/sync/handler_slot.hpp"
#include "util/src/sync/notify.hpp"
#include "webrtc/src/api/setting_engine.hpp"
#include "webrtc/src/ice_transport/ice_candidate.hpp"
#include "webrtc/src/peer_connection/sdp/answer.hpp"  // RTCIceGatheringState

namespace webrtc {

class RTCIceGatherer {
 public:
  using LocalCandidateHandler = util::sync::HandlerSlot<std::optional<RTCIceCandidate>>;
  using StateChangeHandler = util::sync::HandlerSlot<RTCIceGatheringState>;
  using GatheringCompleteHandler = util::sync::HandlerSlot<>;

  RTCIceGatherer(std::vector<ice::Url> urls, RTCIceTransportPolicy gather_policy,
                 std::shared_ptr<SettingEngine> setting_engine);
  // The placeholder a peer connection holds before it builds the real one (state Unspecified).
  static std::shared_ptr<RTCIceGatherer> create_default();

  // Creates the agent from the setting engine when there is none and the state is New.
  util::awaitable<Result<void>> create_agent();
  // Starts gathering; returns once the agent's gathering task runs.
  util::awaitable<Result<void>> gather();
  // The agent's local candidates so far, in its order.
  util::awaitable<Result<std::vector<RTCIceCandidate>>> local_candidates();
  // Closes the agent, if any.
  util::awaitable<Result<void>> close();

  RTCIceGatheringState state() const { return *state_; }
  std::shared_ptr<ice::Agent> agent() const { return agent_; }
  const std::shared_ptr<SettingEngine>& setting_engine() const { return setting_engine_; }

  // A candidate, and none when gathering has ended.
  void on_local_candidate(LocalCandidateHandler::Handler h) { on_local_candidate_->set(std::move(h)); }
  void on_state_change(StateChangeHandler::Handler h) { on_state_change_->set(std::move(h)); }
  void on_gathering_complete(GatheringCompleteHandler::Handler h) { on_gathering_complete_->set(std::move(h)); }

 private:
  std::vector<ice::Url> urls_;
  RTCIceTransportPolicy gather_policy_;
  std::shared_ptr<SettingEngine> setting_engine_;
  std::shared_ptr<RTCIceGatheringState> state_;
  std::shared_ptr<LocalCandidateHandler> on_local_candidate_ = std::make_shared<LocalCandidateHandler>();
  std::shared_ptr<StateChangeHandler> on_state_change_ = std::make_shared<StateChangeHandler>();
  std::shared_ptr<GatheringCompleteHandler> on_gathering_complete_ = std::make_shared<GatheringCompleteHandler>();
  util::sync::Mutex agent_mu_;
  std::shared_ptr<ice::Agent> agent_;
};

}  // namespace webrtc
