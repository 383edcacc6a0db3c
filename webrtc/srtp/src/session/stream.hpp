// One SSRC's queue of unprotected packets inside a session.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "rtcp/src/packet.hpp"
#include "rtp/src/packet.hpp"
#include "srtp/src/error.hpp"
#include "util/src/buffer.hpp"
#include "util/src/runtime.hpp"

namespace srtp {

namespace detail {
struct SessionState;
}

class Stream {
 public:
  static constexpr size_t kRtpBufferSize = 1'000'000;
  static constexpr size_t kRtcpBufferSize = 100'000;

  Stream(uint32_t ssrc, bool is_rtp, std::weak_ptr<detail::SessionState> session);

  uint32_t ssrc() const { return ssrc_; }
  bool is_rtp() const { return is_rtp_; }

  // The next queued packet, copied into `buf`; waits while none is queued. "buffer: closed" once
  // the stream is closed and drained; "buffer: short" when `buf` is smaller than the packet
  // (the packet is consumed).
  util::awaitable<Result<size_t>> read(std::span<uint8_t> buf);
  // As read, then parsed. InvalidRtpStream / InvalidRtcpStream on a stream of the other kind.
  util::awaitable<Result<rtp::Packet>> read_rtp(std::span<uint8_t> buf);
  util::awaitable<Result<rtcp::Packets>> read_rtcp(std::span<uint8_t> buf);

  // Closes the queue (queued packets are still read) and makes the session forget the SSRC:
  // its next packet starts a new stream. Never fails.
  util::awaitable<Result<void>> close();

 private:
  friend struct detail::SessionState;
  friend class Session;
  uint32_t ssrc_;
  bool is_rtp_;
  util::Buffer buffer_;
  std::weak_ptr<detail::SessionState> session_;
};

}  // namespace srtp
