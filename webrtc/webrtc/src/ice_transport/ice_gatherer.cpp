/*
 * Owns an ICE agent that is built lazily from the setting engine's config for the stored URLs and
 * policy, and only while the state is New; a mutex serialises building it and closing it. gather
 * moves the state to Gathering and hooks the agent's candidate callback to shared state and
 * handler cells. The agent ends gathering with a null candidate, after which the state becomes
 * Complete and the handlers fire in a fixed order.
 */
#include "webrtc/src/ice_transport/ice_gatherer.hpp"

namespace webrtc {

RTCIceGatherer::RTCIceGatherer(std::vector<ice::Url> urls, RTCIceTransportPolicy gather_policy,
                               std::shared_ptr<SettingEngine> setting_engine)
    : urls_(std::move(urls)),
      gather_policy_(gather_policy),
      setting_engine_(std::move(setting_engine)),
      state_(std::make_shared<RTCIceGatheringState>(RTCIceGatheringState::New)) {}

std::shared_ptr<RTCIceGatherer> RTCIceGatherer::create_default() {
  // The state is overwritten after construction, so create_agent on this placeholder returns
  // success without ever building an agent.
  auto g = std::make_shared<RTCIceGatherer>(std::vector<ice::Url>{}, RTCIceTransportPolicy::Unspecified,
                                            SettingEngine::create_default());
  *g->state_ = RTCIceGatheringState::Unspecified;
  return g;
}

util::awaitable<Result<void>> RTCIceGatherer::create_agent() {
  auto guard = co_await agent_mu_.lock();
  // Returns success, not an error, both when an agent already exists and when the state has left
  // New; callers then check agent_ themselves.
  if (agent_ || *state_ != RTCIceGatheringState::New) co_return Result<void>{};
  auto agent = co_await ice::Agent::create(setting_engine_->agent_config(urls_, gather_policy_));
  if (!agent) co_return util::fail(Error::ice(agent.error()));
  agent_ = std::move(*agent);
  co_return Result<void>{};
}

namespace {

// Holds only the state cell and the handler cells, not the gatherer.
util::awaitable<void> on_candidate(std::shared_ptr<RTCIceGatheringState> state,
                                   std::shared_ptr<RTCIceGatherer::LocalCandidateHandler> local,
                                   std::shared_ptr<RTCIceGatherer::StateChangeHandler> change,
                                   std::shared_ptr<RTCIceGatherer::GatheringCompleteHandler> complete,
                                   std::shared_ptr<ice::Candidate> c) {
  if (c) {
    if (*local) co_await local->call(RTCIceCandidate::from_candidate(*c));
    co_return;
  }
  *state = RTCIceGatheringState::Complete;
  co_await change->call(RTCIceGatheringState::Complete);
  co_await complete->call();
  co_await local->call(std::nullopt);
}

}  // namespace

util::awaitable<Result<void>> RTCIceGatherer::gather() {
  if (auto r_ = co_await create_agent(); !r_) co_return util::fail(r_.error());
  *state_ = RTCIceGatheringState::Gathering;
  co_await on_state_change_->call(RTCIceGatheringState::Gathering);
  // A copy of the pointer keeps the agent alive for the rest of this call even if close runs
  // meanwhile.
  auto agent = agent_;
  if (!agent) co_return Result<void>{};
  // The lambda copies the shared cells, so handlers set through on_local_candidate and the others
  // after gather are still the ones called.
  agent->set_candidate_handler([state = state_, local = on_local_candidate_, change = on_state_change_,
                                complete = on_gathering_complete_](std::shared_ptr<ice::Candidate> c) {
    return on_candidate(state, local, change, complete, std::move(c));
  });
  // Not awaited: the result only says whether gathering started; candidates arrive later through
  // the handler.
  auto started = agent->gather_candidates();
  if (!started) co_return util::fail(Error::ice(started.error()));
  co_return Result<void>{};
}

util::awaitable<Result<std::vector<RTCIceCandidate>>> RTCIceGatherer::local_candidates() {
  if (auto r_ = co_await create_agent(); !r_) co_return util::fail(r_.error());
  auto agent = agent_;
  // create_agent may succeed without an agent (state not New, or after close), which is refused
  // here.
  if (!agent) co_return util::fail(Error(ErrorKind::ErrICEAgentNotExist));
  std::vector<RTCIceCandidate> out;
  for (const auto& c : agent->local_candidates()) out.push_back(RTCIceCandidate::from_candidate(*c));
  co_return out;
}

util::awaitable<Result<void>> RTCIceGatherer::close() {
  auto guard = co_await agent_mu_.lock();
  // agent_ is cleared before the await, so a second close returns success at once.
  auto agent = std::exchange(agent_, nullptr);
  if (!agent) co_return Result<void>{};
  auto closed = co_await agent->close();
  if (!closed) co_return util::fail(Error::ice(closed.error()));
  co_return Result<void>{};
}

}  // namespace webrtc
