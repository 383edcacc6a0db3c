// The peer connection: applies a remote offer, answers it, brings up ICE, DTLS and SCTP in
// order on its serial operation queue, reports its states and hands over the data channels
// the peer opens.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/src/runtime.hpp"
#include "util/src/sync/channel.hpp"
#include "webrtc/src/error.hpp"
#include "webrtc/src/peer_connection/configuration.hpp"
#include "webrtc/src/peer_connection/sdp/session_description.hpp"
#include "webrtc/src/peer_connection/state.hpp"
#include "webrtc/src/rtp_transceiver/rtp_transceiver.hpp"

namespace interceptor {
class Registry;
}

namespace webrtc {

class MediaEngine;
struct SettingEngine;
class RTCDataChannel;
class RTCRtpReceiver;
class TrackRemote;
struct PeerConnectionTestAccess;
namespace detail {
struct PeerConnectionInternal;
}

// The caller's options for a data channel it creates.
struct RTCDataChannelInit {
  std::optional<bool> ordered{};
  std::optional<uint16_t> max_packet_life_time{};
  std::optional<uint16_t> max_retransmits{};
  std::optional<std::string> protocol{};
  std::optional<uint16_t> negotiated{};
};

// What every peer connection is built from: settings, the media engine, the interceptors.
struct API {
  std::shared_ptr<SettingEngine> setting_engine;
  std::shared_ptr<MediaEngine> media_engine;
  std::shared_ptr<interceptor::Registry> interceptor_registry;
};

class RTCPeerConnection {
 public:
  template <class... Args>
  using Handler = std::function<util::awaitable<void>(Args...)>;

  // Builds a peer connection on `ex`. Nothing goes to the network yet.
  static util::awaitable<Result<std::shared_ptr<RTCPeerConnection>>> create(util::Executor ex, const API& api,
                                                                            RTCConfiguration configuration);
  ~RTCPeerConnection();
  RTCPeerConnection(const RTCPeerConnection&) = delete;
  RTCPeerConnection& operator=(const RTCPeerConnection&) = delete;

  // The remote offer (or answer): checked whole (text, fingerprint, ICE credentials) before
  // anything is applied; then stored, the transceivers matched, the candidates handed to ICE
  // and the transport start queued.
  util::awaitable<Result<void>> set_remote_description(RTCSessionDescription desc);
  // An answer to the applied remote offer; kept as the last answer.
  util::awaitable<Result<RTCSessionDescription>> create_answer();
  // Our answer (an empty text takes the last one created): stored, RTP and SCTP start queued,
  // gathering started.
  util::awaitable<Result<void>> set_local_description(RTCSessionDescription desc);
  // Ends (the channel closes) when gathering has completed. Each call installs its own signal;
  // an earlier one ends when gathering completes too.
  util::sync::Receiver<bool> gathering_complete_promise();
  // The descriptions; the local ones carry the gathered candidates.
  util::awaitable<std::optional<RTCSessionDescription>> local_description();
  util::awaitable<std::optional<RTCSessionDescription>> current_local_description();
  util::awaitable<std::optional<RTCSessionDescription>> pending_local_description();
  // The local description as local_description gives it, except that gathered candidates that
  // cannot be written into it are the conversion's error (ErrICECandidatesConversionFailed)
  // rather than a description without them.
  Result<std::optional<RTCSessionDescription>> local_description_with_candidates() const;
  std::optional<RTCSessionDescription> remote_description() const;
  util::awaitable<Result<std::shared_ptr<RTCDataChannel>>> create_data_channel(
      std::string label, std::optional<RTCDataChannelInit> options = std::nullopt);
  std::vector<std::shared_ptr<RTCRtpTransceiver>> get_transceivers() const;
  // Stops the transports; the state becomes closed.
  util::awaitable<Result<void>> close();

  void on_peer_connection_state_change(Handler<RTCPeerConnectionState> h);
  void on_ice_connection_state_change(Handler<RTCIceConnectionState> h);
  void on_signaling_state_change(Handler<RTCSignalingState> h);
  void on_data_channel(Handler<std::shared_ptr<RTCDataChannel>> h);
  void on_negotiation_needed(Handler<> h);
  // Called with each remote track once its codec is known (from its first packet), with its
  // receiver and transceiver; calls never overlap. Without a handler tracks are only logged.
  void on_track(Handler<std::shared_ptr<TrackRemote>, std::shared_ptr<RTCRtpReceiver>, std::shared_ptr<RTCRtpTransceiver>> h);

  RTCSignalingState signaling_state() const;
  RTCPeerConnectionState connection_state() const;
  RTCIceConnectionState ice_connection_state() const;
  const std::string& stats_id() const { return stats_id_; }
  const RTCConfiguration& configuration() const { return configuration_; }

 private:
  friend struct PeerConnectionTestAccess;
  explicit RTCPeerConnection(std::shared_ptr<detail::PeerConnectionInternal> internal)
      : internal_(std::move(internal)) {}
  std::shared_ptr<detail::PeerConnectionInternal> internal_;
  RTCConfiguration configuration_;
  std::string stats_id_;
};

}  // namespace webrtc
