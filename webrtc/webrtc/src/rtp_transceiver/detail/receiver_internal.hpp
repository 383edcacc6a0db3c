// The state a receiver shares with its tracks (which hold it weakly).
#pragma once

#include <memory>
#include <vector>

#include "interceptor/src/interceptor.hpp"
#include "util/src/sync/waiters.hpp"
#include "webrtc/src/api/media_engine/media_engine.hpp"
#include "webrtc/src/rtp_transceiver/rtp_receiver.hpp"

namespace webrtc::detail {

struct ReceiverInternal {
  size_t receive_mtu = 0;
  RTPCodecType kind = RTPCodecType::Unspecified;
  std::shared_ptr<RTCDtlsTransport> transport;
  std::shared_ptr<MediaEngine> media_engine;
  std::shared_ptr<interceptor::Interceptor> interceptor;
  std::shared_ptr<std::vector<RTCRtpCodecParameters>> transceiver_codecs;

  RTPReceiverState state = RTPReceiverState::Unstarted;
  // The receiver handle is gone: tracks waiting for it to run give up.
  bool released = false;
  // Woken on every state change.
  util::sync::Waiters state_waiters;
  std::vector<TrackStreams> tracks;

  Result<void> transition(RTPReceiverState to);
  // The chain reader of a track's media stream; nullptr when the list has none.
  std::shared_ptr<interceptor::RTPReader> reader_of(const TrackRemote* track) const;
};

}  // namespace webrtc::detail
