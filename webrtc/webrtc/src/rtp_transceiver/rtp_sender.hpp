// The RTP sender of a transceiver: its identity (id, SSRC, stream ids), its pause flag, and the
// SRTP writer and track writer its packets pass through.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interceptor/src/interceptor.hpp"
#include "util/src/runtime.hpp"
#include "webrtc/src/api/media_engine/media_engine.hpp"
#include "webrtc/src/error.hpp"
#include "webrtc/src/rtp_transceiver/srtp_writer.hpp"

namespace webrtc {

class RTCDtlsTransport;

class RTCRtpSender {
 public:
  // A sender with a random id of 32 letters and a random SSRC; its SRTP writer is bound into
  // the chain as the bottom of the sender's RTCP path.
  static util::awaitable<std::shared_ptr<RTCRtpSender>> create(size_t receive_mtu,
                                                               std::shared_ptr<RTCDtlsTransport> transport,
                                                               std::shared_ptr<MediaEngine> media_engine,
                                                               std::shared_ptr<interceptor::Interceptor> interceptor);
  RTCRtpSender(const RTCRtpSender&) = delete;
  RTCRtpSender& operator=(const RTCRtpSender&) = delete;

  const std::string& id() const { return id_; }
  uint32_t ssrc() const { return ssrc_; }
  size_t receive_mtu() const { return receive_mtu_; }
  const std::shared_ptr<RTCDtlsTransport>& transport() const { return transport_; }
  const std::shared_ptr<MediaEngine>& media_engine() const { return media_engine_; }
  const std::shared_ptr<interceptor::Interceptor>& interceptor() const { return interceptor_; }

  std::vector<std::string> stream_ids() const { return stream_ids_; }
  void set_stream_ids(std::vector<std::string> ids) { stream_ids_ = std::move(ids); }
  std::optional<std::string> initial_track_id() const { return initial_track_id_; }
  // ErrSenderInitialTrackIdAlreadySet for a second one.
  Result<void> set_initial_track_id(std::string id);

  // Set when an answer carries the transceiver's media section; only such a sender starts.
  bool is_negotiated() const { return negotiated_; }
  void set_negotiated() { negotiated_ = true; }
  // Starts sending: the sender's stream (its id and SSRC; without a local track an empty codec
  // of payload type 0) is bound into the interceptor chain in front of the SRTP writer, and the
  // track writer writes through what the chain returns. ErrRTPSenderSendAlreadyCalled when
  // sending had started.
  util::awaitable<Result<void>> send();
  // True once sending has started.
  bool send_already_called() const { return send_called_; }
  // Marks sending as started; ErrRTPSenderSendAlreadyCalled when it had been.
  Result<void> mark_send_called();

  bool paused() const { return *paused_; }
  void set_paused(bool paused) { *paused_ = paused; }

  const std::shared_ptr<SrtpWriterFuture>& srtp_writer() const { return srtp_writer_; }
  const std::shared_ptr<InterceptorToTrackLocalWriter>& track_writer() const { return track_writer_; }
  // The chain's reader of the sender's RTCP.
  const std::shared_ptr<interceptor::RTCPReader>& rtcp_interceptor() const { return rtcp_interceptor_; }

  // Sets the stop flag: later bindings of the SRTP writer fail and a waiting RTCP read ends.
  void stop();
  bool stopped() const { return internal_->stop.is_cancelled(); }

 private:
  RTCRtpSender() = default;

  std::string id_;
  uint32_t ssrc_ = 0;
  size_t receive_mtu_ = 0;
  std::shared_ptr<RTCDtlsTransport> transport_;
  std::shared_ptr<MediaEngine> media_engine_;
  std::shared_ptr<interceptor::Interceptor> interceptor_;
  std::vector<std::string> stream_ids_;
  std::optional<std::string> initial_track_id_;
  bool send_called_ = false;
  bool negotiated_ = false;
  std::shared_ptr<bool> paused_ = std::make_shared<bool>(false);
  std::shared_ptr<detail::SenderInternal> internal_ = std::make_shared<detail::SenderInternal>();
  std::shared_ptr<SrtpWriterFuture> srtp_writer_;
  std::shared_ptr<InterceptorToTrackLocalWriter> track_writer_;
  std::shared_ptr<interceptor::RTCPReader> rtcp_interceptor_;
};

}  // namespace webrtc
