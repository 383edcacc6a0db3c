// The two objects a sender's packets pass through: the track writer at the top of the sender's
// interceptor chain and the SRTP writer at its bottom, which binds itself to the DTLS
// transport's SRTP and SRTCP sessions once they exist.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "interceptor/src/interceptor.hpp"
#include "rtp/src/packet.hpp"
#include "srtp/src/session/session.hpp"
#include "util/src/runtime.hpp"
#include "util/src/sync/notify.hpp"
#include "webrtc/src/error.hpp"

namespace webrtc {

class RTCDtlsTransport;

namespace detail {
// What a sender shares with its SRTP writer: the stop signal.
struct SenderInternal {
  util::sync::CancellationToken stop;
};
}  // namespace detail

class SrtpWriterFuture final : public interceptor::RTPWriter, public interceptor::RTCPReader {
 public:
  SrtpWriterFuture(std::weak_ptr<detail::SenderInternal> sender, std::shared_ptr<RTCDtlsTransport> transport,
                   uint32_t ssrc);

  uint32_t ssrc() const { return ssrc_; }

  // Binds to the transport's sessions (the SRTCP stream of our SSRC, the SRTP session).
  // ErrClosedPipe once the sender is gone or stopped. With `return_when_no_srtp` (the write
  // path) it returns at once while SRTP is not ready; otherwise it waits for SRTP to become
  // ready, for the transport to stop (ErrClosedPipe) or for the sender to stop (ErrClosedPipe).
  util::awaitable<Result<void>> init(bool return_when_no_srtp);

  // The sender's RTCP: the next compound datagram of our SSRC, waiting for SRTP to become ready
  // first. A transport without SRTCP session fails for good (ErrClosedPipe as the chain's Util
  // error).
  util::awaitable<interceptor::Result<std::pair<rtcp::Packets, interceptor::Attributes>>> read(
      std::span<uint8_t> buf, const interceptor::Attributes& attributes) override;
  // write_rtp for the chain; a failure is the chain's Util error holding this layer's error.
  util::awaitable<interceptor::Result<size_t>> write(const rtp::Packet& packet,
                                                     const interceptor::Attributes& attributes) override;
  // Protects and sends the packet; the protected length. ErrSRTPNotReady (the packet is
  // dropped) while the transport has no SRTP session yet.
  util::awaitable<Result<size_t>> write_rtp(const rtp::Packet& packet);

 private:
  std::weak_ptr<detail::SenderInternal> sender_;
  std::shared_ptr<RTCDtlsTransport> transport_;
  uint32_t ssrc_;
  std::shared_ptr<srtp::Stream> rtcp_read_stream_;
  std::shared_ptr<srtp::Session> rtp_write_session_;
  bool bound_ = false;
};

// What a local track writes to: the top of the sender's chain. Drops packets (0 bytes) while
// the sender is paused or before the chain writer is set.
class InterceptorToTrackLocalWriter {
 public:
  explicit InterceptorToTrackLocalWriter(std::shared_ptr<bool> paused) : paused_(std::move(paused)) {}

  void set_writer(std::shared_ptr<interceptor::RTPWriter> writer) { writer_ = std::move(writer); }
  bool has_writer() const { return writer_ != nullptr; }

  util::awaitable<Result<size_t>> write_rtp(const rtp::Packet& packet);
  // One RTP packet's bytes; Util with the parse error when they are none.
  util::awaitable<Result<size_t>> write(std::span<const uint8_t> bytes);

 private:
  std::shared_ptr<bool> paused_;
  std::shared_ptr<interceptor::RTPWriter> writer_;
};

}  // namespace webrtc
