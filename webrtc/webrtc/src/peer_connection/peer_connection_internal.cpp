// The peer connection's work behind its queue: construction, the state it reports, starting
// the transports, RTP and SCTP, and handing over the data channels the peer opens.
#include <chrono>

#include <fmt/format.h>

#include "interceptor/src/stats/stats.hpp"
#include "util/src/log.hpp"
#include "webrtc/src/peer_connection/detail/internal.hpp"
#include "webrtc/src/peer_connection/sdp/sdp.hpp"

namespace webrtc {

using util::awaitable;
using detail::PeerConnectionInternal;

namespace detail {

const std::shared_ptr<spdlog::logger>& pc_logger() {
  static const auto log = util::log::get("webrtc::peer_connection");
  return log;
}
const std::shared_ptr<spdlog::logger>& pc_internal_logger() {
  static const auto log = util::log::get("webrtc::peer_connection::peer_connection_internal");
  return log;
}

}  // namespace detail

namespace {

using detail::pc_logger;
constexpr auto& pc_internal_log = detail::pc_internal_logger;

}  // namespace

// ------------------------------------------------------------------ construction

awaitable<Result<std::shared_ptr<RTCPeerConnection>>> RTCPeerConnection::create(util::Executor ex, const API& api,
                                                                                RTCConfiguration configuration) {
  std::vector<ice::Url> urls;
  for (const auto& server : configuration.get_ice_servers()) {
    auto u = FL_CO_TRY(server.parse_urls());
    urls.insert(urls.end(), u.begin(), u.end());
  }
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  if (configuration.certificates.empty()) {
    configuration.certificates.push_back(FL_CO_TRY(RTCCertificate::generate()));
  } else {
    for (const auto& c : configuration.certificates)
      if (c.valid_until() < now) co_return fail(Error(ErrorKind::ErrCertificateExpired));
  }

  auto pc = std::make_shared<PeerConnectionInternal>();
  pc->ex = ex;
  pc->setting_engine = api.setting_engine ? api.setting_engine : SettingEngine::create_default();
  if (!api.media_engine)
    pc->media_engine = std::make_shared<MediaEngine>();
  else if (pc->setting_engine->share_media_engine)
    pc->media_engine = api.media_engine;
  else
    pc->media_engine = api.media_engine->copy_registrations();

  const std::string stats_id = "PeerConnection-" + fmt::format("{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                          std::chrono::system_clock::now().time_since_epoch())
                                                                          .count());
  if (api.interceptor_registry) {
    auto chain = api.interceptor_registry->build(stats_id);
    if (!chain) co_return fail(Error::interceptor(chain.error()));
    pc->interceptor = *chain;
  } else {
    pc->interceptor = std::make_shared<interceptor::Chain>();
  }
  pc->interceptor->add(interceptor::StatsInterceptor::create(ex));
  pc->certificates = configuration.certificates;
  pc->ops = std::make_unique<Operations>(ex);

  // Transports.
  if (auto r1_ = co_await pc->build_transports(std::move(urls), configuration.ice_gather_policy); !r1_) co_return fail(std::move(r1_).error());
  // Every RTCP packet an interceptor sends leaves through the DTLS transport's SRTCP session.
  std::shared_ptr<interceptor::RTCPWriter> rtcp_bottom = pc->dtls_transport;
  pc->rtcp_writer = co_await pc->interceptor->bind_rtcp_writer(std::move(rtcp_bottom));

  auto out = std::shared_ptr<RTCPeerConnection>(new RTCPeerConnection(pc));
  out->configuration_ = std::move(configuration);
  out->stats_id_ = stats_id;
  co_return out;
}

// ------------------------------------------------------------------ states

awaitable<void> PeerConnectionInternal::update_connection_state() {
  // Computed and stored in one step from the states as they are now, so two changes close
  // together cannot store out of order; the handler then sees them in order.
  // The agent's reports reach us through a queue: DTLS, started as soon as the agent connected,
  // can report before the agent's "connected" does. A stored state that has not seen the agent
  // connect yet gives way to the agent's own, or a handshaking DTLS transport beside a stale
  // "checking" would read as connecting, and then as new once the report came.
  RTCIceConnectionState ice = ice_connection_state;
  if (ice == RTCIceConnectionState::New || ice == RTCIceConnectionState::Checking) {
    const auto now = ice_connection_state_from_transport(ice_transport->agent_state());
    if (now == RTCIceConnectionState::Connected || now == RTCIceConnectionState::Completed) ice = now;
  }
  const auto next = aggregate_connection_state(is_closed, ice, dtls_transport->state());
  if (next == peer_connection_state) co_return;
  peer_connection_state = next;
  pc_logger()->info("peer connection state changed: {}", to_string(next));
  auto guard = co_await on_peer_connection_state_change.mutex->lock();
  if (auto h = on_peer_connection_state_change.slot.get()) co_await (*h)(next);
}

awaitable<void> PeerConnectionInternal::on_ice_transport_state(RTCIceTransportState s) {
  const auto state = ice_connection_state_from_transport(s);
  if (state == RTCIceConnectionState::Unspecified) {
    pc_internal_log()->warn("on_connection_state_change: unhandled ICE state: {}", to_string(s));
    co_return;
  }
  ice_connection_state = state;
  pc_logger()->info("ICE connection state changed: {}", to_string(state));
  {
    auto guard = co_await on_ice_connection_state_change.mutex->lock();
    if (auto h = on_ice_connection_state_change.slot.get()) co_await (*h)(state);
  }
  co_await update_connection_state();
}

// ------------------------------------------------------------------ transports

awaitable<void> PeerConnectionInternal::start_transports(RTCIceRole ice_role, DTLSRole dtls_role,
                                                         std::string remote_ufrag, std::string remote_pwd,
                                                         std::vector<RTCDtlsFingerprint> fingerprints) {
  RTCIceParameters params{std::move(remote_ufrag), std::move(remote_pwd), false};
  auto ice = co_await ice_transport->start(std::move(params), ice_role);
  if (!ice) {
    pc_internal_log()->warn("Failed to start manager ice: {}", ice.error().message());
    // Nothing will report on this connection any more: say so instead of leaving it new.
    ice_connection_state = RTCIceConnectionState::Failed;
    co_await update_connection_state();
    co_return;
  }
  DTLSParameters dtls_params;
  dtls_params.role = dtls_role;
  // Audio or video with codecs both sides have is accepted in the answer: it needs SRTP.
  dtls_params.media = media_engine->negotiated_audio() || media_engine->negotiated_video();
  dtls_params.fingerprints = std::move(fingerprints);
  auto dtls = co_await dtls_transport->start(std::move(dtls_params));
  co_await update_connection_state();
  if (!dtls) pc_internal_log()->warn("Failed to start manager dtls: {}", dtls.error().message());
}

awaitable<void> PeerConnectionInternal::start_sctp_transport() {
  auto r = co_await sctp_transport->start();
  if (!r) {
    pc_internal_log()->warn("Failed to start SCTP: {}", r.error().message());
    auto s = co_await sctp_transport->stop();
    if (!s) pc_internal_log()->warn("Failed to stop SCTPTransport: {}", s.error().message());
    co_return;
  }
  // Our own channels waited for SCTP.
  auto channels = sctp_transport->data_channels();
  for (const auto& dc : channels) {
    if (dc->data_channel() || dc->ready_state() != RTCDataChannelState::Connecting) continue;
    auto opened = co_await dc->open(sctp_transport);
    if (!opened) pc_internal_log()->warn("failed to open data channel: {}", opened.error().message());
  }
}

Result<std::optional<RTCSessionDescription>> PeerConnectionInternal::with_local_candidates_checked(
    const std::optional<RTCSessionDescription>& desc) const {
  if (!desc) return std::nullopt;
  std::vector<std::shared_ptr<ice::Candidate>> list;
  if (auto agent = ice_gatherer->agent()) list = agent->local_candidates();
  return add_local_candidates_to_description(desc, list, ice_gatherer->state());
}

awaitable<std::optional<RTCSessionDescription>> PeerConnectionInternal::with_local_candidates(
    const std::optional<RTCSessionDescription>& desc) const {
  auto r = with_local_candidates_checked(desc);
  if (!r) {
    pc_internal_log()->warn("failed to add local candidates: {}", r.error().message());
    co_return desc;
  }
  co_return std::move(*r);
}

awaitable<Result<void>> RTCPeerConnection::close() {
  auto pc = internal_;
  if (pc->is_closed) co_return Result<void>{};
  pc->is_closed = true;
  pc->signaling_state = RTCSignalingState::Closed;
  pc->ops->close();
  auto r = co_await pc->close_transports();
  if (auto closed = co_await pc->interceptor->close(); !closed && r) r = fail(Error::interceptor(std::move(closed).error()));
  co_await pc->update_connection_state();
  co_return r;
}

}  // namespace webrtc
