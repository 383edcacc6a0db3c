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

// The bytes that the queues of one session's streams hold together, and their bound.
struct QueueBudget {
  size_t limit = 0;
  size_t used = 0;
};
}  // namespace detail

class Stream {
 public:
  static constexpr size_t kRtpBufferSize = 1'000'000;
  static constexpr size_t kRtcpBufferSize = 100'000;
  // What a queue holds of its own, outside the session's budget: a reader that keeps within it
  // never loses a packet to streams that nobody reads.
  static constexpr size_t kRtpOwnBytes = 64 * 1024;
  static constexpr size_t kRtcpOwnBytes = 8 * 1024;

  // `budget`, when given, bounds what this stream's queue holds together with the other streams
  // that share it.
  Stream(uint32_t ssrc, bool is_rtp, std::weak_ptr<detail::SessionState> session,
         std::shared_ptr<detail::QueueBudget> budget = nullptr);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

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

  // Queues one unprotected packet for the reader. ErrBufferFull (the packet is dropped) when the
  // stream's queue is full, or when it holds more than its own bytes and what the streams
  // sharing its budget hold beyond theirs reaches the budget: streams nobody reads cannot hold
  // more than their own bytes each and the budget together.
  // A reader holding the queue at the moment counts as full: a datagram handed up in the call
  // that received it cannot wait.
  util::Result<size_t> queue(std::span<const uint8_t> packet);

  // Bytes queued (length headers included).
  size_t queued() const { return buffer_.size(); }

 private:
  friend struct detail::SessionState;
  friend class Session;
  // Brings the budget up to date with what the queue holds now beyond its own bytes.
  void account();
  size_t own_bytes() const { return is_rtp_ ? kRtpOwnBytes : kRtcpOwnBytes; }

  uint32_t ssrc_;
  bool is_rtp_;
  util::Buffer buffer_;
  std::weak_ptr<detail::SessionState> session_;
  std::shared_ptr<detail::QueueBudget> budget_;
  size_t accounted_ = 0;
};

}  // namespace srtp
