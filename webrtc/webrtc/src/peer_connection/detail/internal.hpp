// The peer connection's shared state: what every queued operation, handler and task of the
// peer connection reads. Confined to the runtime thread.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interceptor/src/chain.hpp"
#include "util/src/log.hpp"
#include "util/src/runtime.hpp"
#include "util/src/sync/handler_slot.hpp"
#include "util/src/sync/notify.hpp"
#include "webrtc/src/api/media_engine/media_engine.hpp"
#include "webrtc/src/api/setting_engine.hpp"
#include "webrtc/src/data_channel/data_channel.hpp"
#include "webrtc/src/dtls_transport/dtls_transport.hpp"
#include "webrtc/src/ice_transport/ice_candidate.hpp"
#include "webrtc/src/ice_transport/ice_gatherer.hpp"
#include "webrtc/src/ice_transport/ice_transport.hpp"
#include "webrtc/src/peer_connection/negotiation.hpp"
#include "webrtc/src/peer_connection/operation/operations.hpp"
#include "webrtc/src/peer_connection/peer_connection.hpp"
#include "webrtc/src/peer_connection/remote_description.hpp"
#include "webrtc/src/peer_connection/detail/probe.hpp"
#include "webrtc/src/peer_connection/sdp/answer.hpp"
#include "webrtc/src/peer_connection/sdp/track_details.hpp"
#include "webrtc/src/peer_connection/signaling.hpp"
#include "webrtc/src/peer_connection/state.hpp"
#include "webrtc/src/sctp_transport/sctp_transport.hpp"

namespace webrtc {
class TrackRemote;
class RTCRtpReceiver;
}  // namespace webrtc

namespace webrtc::detail {

// The peer connection's loggers: the one it reports under and the one of its work behind the
// queue and its media path.
const std::shared_ptr<spdlog::logger>& pc_logger();
const std::shared_ptr<spdlog::logger>& pc_internal_logger();

// A handler slot whose calls are serialised: a call waits for the previous one to finish, so
// the handler sees changes in the order they happened.
template <class... Args>
struct SerialSlot {
  util::sync::HandlerSlot<Args...> slot;
  std::shared_ptr<util::sync::Mutex> mutex = std::make_shared<util::sync::Mutex>();
};

// The track handler's slot: announcements reach the handler one after the other.
using OnTrackSlot =
    SerialSlot<std::shared_ptr<TrackRemote>, std::shared_ptr<RTCRtpReceiver>, std::shared_ptr<RTCRtpTransceiver>>;

struct PeerConnectionInternal : std::enable_shared_from_this<PeerConnectionInternal> {
  util::Executor ex;
  std::shared_ptr<SettingEngine> setting_engine;
  std::shared_ptr<MediaEngine> media_engine;
  std::shared_ptr<interceptor::Chain> interceptor;
  // What the chain made of the DTLS transport's RTCP writer.
  std::shared_ptr<interceptor::RTCPWriter> rtcp_writer;
  std::vector<RTCCertificate> certificates;

  std::unique_ptr<Operations> ops;
  bool is_closed = false;
  NegotiationNeededState negotiation_needed_state = NegotiationNeededState::Empty;
  bool is_negotiation_needed = false;
  RTCSignalingState signaling_state = RTCSignalingState::Stable;
  RTCPeerConnectionState peer_connection_state = RTCPeerConnectionState::New;
  RTCIceConnectionState ice_connection_state = RTCIceConnectionState::New;

  std::shared_ptr<RTCIceGatherer> ice_gatherer;
  std::shared_ptr<RTCIceTransport> ice_transport;
  std::shared_ptr<RTCDtlsTransport> dtls_transport;
  std::shared_ptr<RTCSctpTransport> sctp_transport;
  TransceiverList rtp_transceivers;

  std::optional<RTCSessionDescription> current_local_description;
  std::optional<RTCSessionDescription> current_remote_description;
  std::optional<RTCSessionDescription> pending_local_description;
  std::optional<RTCSessionDescription> pending_remote_description;
  std::string last_offer;
  std::string last_answer;
  SdpOrigin sdp_origin;
  // The fingerprint of the first applied remote description: a renegotiation may not change it.
  std::optional<std::vector<RTCDtlsFingerprint>> remote_fingerprints;
  // The peer's ICE credentials as last handed to the agent.
  std::optional<std::pair<std::string, std::string>> remote_ice_credentials;

  // Receivers waiting for gathering to complete: each ends when its sender is dropped.
  std::vector<util::sync::Sender<bool>> gathering_waiters;

  SerialSlot<> on_negotiation_needed;
  SerialSlot<RTCPeerConnectionState> on_peer_connection_state_change;
  SerialSlot<RTCIceConnectionState> on_ice_connection_state_change;
  SerialSlot<RTCSignalingState> on_signaling_state_change;
  SerialSlot<std::shared_ptr<RTCDataChannel>> on_data_channel;
  std::shared_ptr<OnTrackSlot> on_track = std::make_shared<OnTrackSlot>();

  // The streams of SSRCs nobody announced that a probe examines or has handed to a receiver.
  std::map<uint32_t, std::shared_ptr<srtp::Stream>> unannounced_streams;
  // The latest SSRCs whose probe failed (bounded; only for the log).
  std::deque<uint32_t> failed_probe_ssrcs;
  // A probe whose stream stays silent this long gives it up (closed and forgotten).
  std::chrono::milliseconds probe_time_limit{5000};

  util::awaitable<Result<void>> build_transports(std::vector<ice::Url> urls, RTCIceTransportPolicy policy);
  util::awaitable<Result<void>> close_transports();

  // The overall state recomputed from the closed flag, the ICE connection state and the DTLS
  // transport's state as they are now; a change is stored at once and reported in order.
  util::awaitable<void> update_connection_state();
  // The ICE transport's state change: stored, logged, reported, then the overall state.
  util::awaitable<void> on_ice_transport_state(RTCIceTransportState s);

  // The queued transport start (answering side: ICE controlled, DTLS in the role the offer's
  // setup asks for).
  util::awaitable<void> start_transports(RTCIceRole ice_role, DTLSRole dtls_role, std::string remote_ufrag,
                                         std::string remote_pwd, std::vector<RTCDtlsFingerprint> fingerprints);
  util::awaitable<Result<void>> start_rtp(bool renegotiation, std::shared_ptr<const RTCSessionDescription> remote);
  util::awaitable<void> start_sctp_transport();

  // The remote side's ICE parameters handed to the agent (created when needed).
  util::awaitable<Result<std::shared_ptr<ice::Agent>>> ice_agent();
  util::awaitable<Result<void>> restart_ice_agent();
  util::awaitable<Result<void>> apply_remote_ice_credentials(std::string ufrag, std::string pwd);
  util::awaitable<Result<void>> add_remote_ice_candidate(std::shared_ptr<ice::Candidate> c);

  // Negotiation-needed trigger and its queued body.
  void do_negotiation_needed();
  util::awaitable<bool> negotiation_needed_op();
  bool check_negotiation_needed() const;

  // Stores an applied description and moves the signaling state.
  util::awaitable<Result<void>> set_description(const RTCSessionDescription& desc, StateChangeOp op);
  std::optional<RTCSessionDescription> remote_description() const {
    return pending_remote_description ? pending_remote_description : current_remote_description;
  }
  // A copy of the description with the gathered candidates in it; the description unchanged
  // (after a warning) when they cannot be written.
  util::awaitable<std::optional<RTCSessionDescription>> with_local_candidates(
      const std::optional<RTCSessionDescription>& desc) const;
  // The same, with the conversion's error when the candidates cannot be written.
  Result<std::optional<RTCSessionDescription>> with_local_candidates_checked(
      const std::optional<RTCSessionDescription>& desc) const;
  std::shared_ptr<RTCRtpTransceiver> add_receive_transceiver(RTPCodecType kind, RTCRtpTransceiverDirection local);

  // Media: the tasks that take the streams of SSRCs nobody announced (started once).
  void undeclared_media_processor();
  // Tries to give an unannounced stream to a transceiver: the track of a lone audio or video
  // section, or the RID (or repair) stream its header extensions name.
  util::awaitable<Result<void>> handle_unannounced_ssrc(std::shared_ptr<srtp::Stream> stream, uint32_t ssrc);
  // A stream of the one audio or video section (true when taken); ErrPeerConnSingleMediaSection-
  // HasExplicitSSRC when that section lists SSRCs.
  util::awaitable<Result<bool>> handle_single_section_ssrc(uint32_t ssrc, const sdp::SessionDescription& remote);
  // A new sendrecv transceiver of the track's kind whose receiver starts for the track.
  util::awaitable<Result<void>> adopt_single_section_stream(TrackDetails details);
  // Reads the stream's first packets through the interceptor chain until they name a mid and a
  // RID (or a repaired RID) of a transceiver's receiver, and hands the stream to it.
  util::awaitable<Result<void>> probe_simulcast_stream(Probe probe, std::vector<uint8_t> buf);
  // Starts the receivers of the tracks the remote description announces on the transceivers
  // that take them (matching mid and kind, a direction that receives, not started yet).
  util::awaitable<void> start_rtp_receivers(std::vector<TrackDetails> incoming, TransceiverList transceivers);
  // Starts the receiver for one track and announces each of its tracks once its codec is known.
  util::awaitable<void> start_receiver(size_t receive_mtu, TrackDetails details, std::shared_ptr<RTCRtpReceiver> receiver,
                                       std::shared_ptr<RTCRtpTransceiver> transceiver);
  // Starts every negotiated sender that has not started, in list order; the first failure ends
  // it (the senders started before stay started).
  util::awaitable<Result<void>> start_rtp_senders();
  // A new transceiver with a receiver and a sender, appended to the list.
  util::awaitable<Result<std::shared_ptr<RTCRtpTransceiver>>> add_transceiver_from_kind(
      RTPCodecType kind, RTCRtpTransceiverDirection direction);
  // What a transceiver calls when its negotiation-relevant state changes.
  RTCRtpTransceiver::Trigger negotiation_trigger();
  // Probes running now (the undeclared RTP task refuses streams beyond the limit).
  std::shared_ptr<size_t> probe_task_count = std::make_shared<size_t>(0);
};

// Announces the track to the track handler on a task of its own.
void dispatch_on_track(const util::Executor& ex, std::shared_ptr<OnTrackSlot> slot, std::shared_ptr<TrackRemote> track,
                       std::shared_ptr<RTCRtpReceiver> receiver, std::shared_ptr<RTCRtpTransceiver> transceiver);

// The receiver start task of one remote track with an SSRC: waits for its first packet (the
// receiver running), lets the track take the codec of its payload type, then dispatches it to
// the track handler. A failure is logged and the track is never announced.
void spawn_receiver_start_task(const util::Executor& ex, std::shared_ptr<TrackRemote> track,
                               std::shared_ptr<OnTrackSlot> slot, std::shared_ptr<RTCRtpReceiver> receiver,
                               std::shared_ptr<RTCRtpTransceiver> transceiver, size_t receive_mtu);

}  // namespace webrtc::detail
