// A remote media track: one incoming SSRC (or RID) of a receiver, read through the receiver's
// interceptor chain. It learns its codec from the payload type of the packets it reads.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "interceptor/src/interceptor.hpp"
#include "rtp/src/packet.hpp"
#include "util/src/runtime.hpp"
#include "util/src/sync/notify.hpp"
#include "webrtc/src/api/media_engine/media_engine.hpp"
#include "webrtc/src/error.hpp"
#include "webrtc/src/rtp_transceiver/rtp_codec.hpp"

namespace webrtc {

namespace detail {
struct ReceiverInternal;
}

class TrackRemote {
 public:
  using Handler = std::function<util::awaitable<void>()>;
  enum class HandlerKind : uint8_t { Mute, Unmute };

  TrackRemote(size_t receive_mtu, RTPCodecType kind, uint32_t ssrc, std::string rid,
              std::weak_ptr<detail::ReceiverInternal> receiver, std::shared_ptr<MediaEngine> media_engine,
              std::shared_ptr<interceptor::Interceptor> interceptor);

  // A number of the process, in creation order.
  uint64_t tid() const { return tid_; }
  // The track identifier (second token of the msid) and the media stream's (first token).
  const std::string& id() const { return id_; }
  void set_id(std::string id) { id_ = std::move(id); }
  const std::string& stream_id() const { return stream_id_; }
  void set_stream_id(std::string id) { stream_id_ = std::move(id); }
  const std::string& rid() const { return rid_; }
  uint32_t ssrc() const { return ssrc_; }
  size_t receive_mtu() const { return receive_mtu_; }
  RTPCodecType kind() const { return kind_; }
  // 0 until the first packet has been read.
  uint8_t payload_type() const { return payload_type_; }
  const RTCRtpCodecParameters& codec() const { return codec_; }
  void set_codec(RTCRtpCodecParameters codec) { codec_ = std::move(codec); }
  const RTCRtpParameters& params() const { return params_; }
  void set_params(RTCRtpParameters params) { params_ = std::move(params); }

  // The next packet of the track: the oldest peeked one, else one read through the receiver's
  // chain once the receiver runs (packets read while it is paused are dropped). Every packet
  // returned has passed update_codec. ErrRTPReceiverNil without receiver, ErrClosedPipe once it
  // stopped, ErrRTPReceiverWithSSRCTrackStreamNotFound when it has no stream for the track,
  // Interceptor for a failed chain read.
  util::awaitable<Result<std::pair<rtp::Packet, interceptor::Attributes>>> read(std::span<uint8_t> buf);
  // As read, and the packet stays queued for the next read.
  util::awaitable<Result<std::pair<rtp::Packet, interceptor::Attributes>>> peek(std::span<uint8_t> buf);

  // Takes over the codec of the packet's payload type when it differs from the track's:
  // ErrCodecNotFound (nothing changed) for a payload type the media engine does not hold.
  Result<void> update_codec(const rtp::Packet& packet);

  void on_mute(Handler h) { mute_.handler = std::move(h); }
  void on_unmute(Handler h) { unmute_.handler = std::move(h); }
  // Calls the handler when one is set; calls of one handler never overlap.
  util::awaitable<void> fire_handler(HandlerKind which);

 private:
  friend class RTCRtpReceiver;
  struct HandlerCell {
    Handler handler;
    std::shared_ptr<util::sync::Mutex> mutex = std::make_shared<util::sync::Mutex>();
  };

  uint64_t tid_;
  std::string id_;
  std::string stream_id_;
  std::string rid_;
  uint32_t ssrc_;
  size_t receive_mtu_;
  RTPCodecType kind_;
  uint8_t payload_type_ = 0;
  RTCRtpCodecParameters codec_;
  RTCRtpParameters params_;
  std::weak_ptr<detail::ReceiverInternal> receiver_;
  std::shared_ptr<MediaEngine> media_engine_;
  std::shared_ptr<interceptor::Interceptor> interceptor_;
  std::deque<std::pair<rtp::Packet, interceptor::Attributes>> peeked_;
  HandlerCell mute_;
  HandlerCell unmute_;
};

}  // namespace webrtc
