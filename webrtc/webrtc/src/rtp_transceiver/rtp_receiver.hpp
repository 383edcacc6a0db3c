// The RTP receiver of a transceiver: its state (unstarted, paused, running, closed), the
// incoming streams of each remote track as the interceptor chain sees them, and the start,
// pause, resume and stop steps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interceptor/src/interceptor.hpp"
#include "srtp/src/session/stream.hpp"
#include "util/src/runtime.hpp"
#include "webrtc/src/api/media_engine/media_engine.hpp"
#include "webrtc/src/error.hpp"
#include "webrtc/src/peer_connection/sdp/track_details.hpp"
#include "webrtc/src/rtp_transceiver/rtp_codec.hpp"
#include "webrtc/src/rtp_transceiver/track_remote.hpp"

namespace webrtc {

class RTCDtlsTransport;

namespace detail {
struct ReceiverInternal;
}

// The refusal of a change the receiver's state table does not allow (a change to the same
// state is accepted and changes nothing).
Result<void> check_receiver_transition(RTPReceiverState from, RTPReceiverState to);

// One incoming SSRC as seen through the chain; every part is absent for a track without SSRC.
struct TrackStream {
  std::optional<interceptor::StreamInfo> stream_info;
  std::shared_ptr<srtp::Stream> rtp_read_stream;
  std::shared_ptr<interceptor::RTPReader> rtp_interceptor;
  std::shared_ptr<srtp::Stream> rtcp_read_stream;
  std::shared_ptr<interceptor::RTCPReader> rtcp_interceptor;
};

// One remote track of a receiver with its media stream and its repair (RTX) stream.
struct TrackStreams {
  std::shared_ptr<TrackRemote> track;
  TrackStream stream;
  TrackStream repair_stream;
};

// One incoming encoding: its RID (empty when none), its SSRC (0 when not announced) and the SSRC
// of its repair flow (0 when none).
struct RTCRtpDecodingParameters {
  std::string rid;
  uint32_t ssrc = 0;
  uint32_t rtx_ssrc = 0;
};

class RTCRtpReceiver {
 public:
  // `receive_mtu` sizes the read buffers of the receiver's streams.
  RTCRtpReceiver(size_t receive_mtu, RTPCodecType kind, std::shared_ptr<RTCDtlsTransport> transport,
                 std::shared_ptr<MediaEngine> media_engine, std::shared_ptr<interceptor::Interceptor> interceptor);
  ~RTCRtpReceiver();
  RTCRtpReceiver(const RTCRtpReceiver&) = delete;
  RTCRtpReceiver& operator=(const RTCRtpReceiver&) = delete;

  RTPCodecType kind() const;
  size_t receive_mtu() const;
  const std::shared_ptr<RTCDtlsTransport>& transport() const;
  RTPReceiverState state() const;
  // Moves the state as the table allows and wakes everyone waiting on it.
  Result<void> transition(RTPReceiverState to);

  // The remote tracks, in list order.
  std::vector<std::shared_ptr<TrackRemote>> tracks() const;
  // The stream entries, in list order.
  std::vector<TrackStreams> track_streams() const;

  // The start for one announced track: receive with its encodings, then the tracks take the
  // announced ids and, when the receiver runs, their unmute handlers fire. Failures are logged.
  util::awaitable<void> start(const TrackDetails& details);
  // Refuses a receiver already running or paused (ErrRTPReceiverReceiveAlreadyCalled), moves it
  // to running, then opens and binds the streams of every encoding and makes its track.
  util::awaitable<Result<void>> receive(std::vector<RTCRtpDecodingParameters> encodings);
  // Attaches a repair stream to the only track (SSRC not 0) or to the track of the RID, and
  // starts draining it through the chain. ErrRTPReceiverForRIDTrackStreamNotFound when none.
  util::awaitable<Result<void>> receive_for_rtx(uint32_t ssrc, std::string rsid, TrackStream repair);
  // Gives an incoming stream found by its RID to the first track of that RID: the track takes
  // the receiver's kind, the first codec of `params` (when any), `params`, the stream's SSRC and
  // `peeked` as the packets its next reads return; the stream replaces the track's media stream.
  // ErrRTPReceiverForRIDTrackStreamNotFound when no track has the RID.
  Result<std::shared_ptr<TrackRemote>> claim_rid_track(std::string_view rid, const RTCRtpParameters& params,
                                                       TrackStream stream,
                                                       std::vector<std::pair<rtp::Packet, interceptor::Attributes>> peeked);
  // Unstarted → UnstartedPaused, running → Paused (mute handlers fire); resume the reverse
  // (unmute handlers fire).
  util::awaitable<Result<void>> pause();
  util::awaitable<Result<void>> resume();
  // Moves to Stopped; a receiver that ran closes its streams and unbinds them from the chain.
  // Close failures are collected, joined by line feeds.
  util::awaitable<Result<void>> stop();

  // The transceiver's codec list, which narrows the codecs the streams are bound with.
  void set_transceiver_codecs(std::shared_ptr<std::vector<RTCRtpCodecParameters>> codecs);

 private:
  friend class TrackRemote;
  std::shared_ptr<detail::ReceiverInternal> s_;
};

}  // namespace webrtc
