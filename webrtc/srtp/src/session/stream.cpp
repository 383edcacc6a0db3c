/*
 * Keeps one SSRC's queue of unprotected packets and charges a budget shared by the session's
 * streams only for what each queue holds beyond its own bytes. The session calls `queue` with each
 * packet addressed to the SSRC. `read`, `read_rtp` and `read_rtcp` take packets out. Every change
 * in the buffer is followed by `account`, so that the budget's `used` stays the sum of every
 * stream's `accounted_` excess. The destructor gives this stream's share back, and `close` shuts
 * the buffer and has a still-living session forget the SSRC.
 */
#include "srtp/src/session/stream.hpp"

#include "rtcp/src/compound.hpp"
#include "srtp/src/detail/session_state.hpp"

namespace srtp {

Stream::Stream(uint32_t ssrc, bool is_rtp, std::weak_ptr<detail::SessionState> session,
               std::shared_ptr<detail::QueueBudget> budget)
    : ssrc_(ssrc),
      is_rtp_(is_rtp),
      buffer_(0, is_rtp ? kRtpBufferSize : kRtcpBufferSize),
      session_(std::move(session)),
      budget_(std::move(budget)) {}

Stream::~Stream() {
  // Gives back this stream's share, so that `used` keeps counting only the streams that are alive.
  if (budget_) budget_->used -= accounted_;
}

void Stream::account() {
  if (!budget_) return;
  const size_t size = buffer_.size();
  // Example: an RTP queue holding 70,000 bytes against 65,536 own bytes has an excess of 4,464.
  const size_t over = size > own_bytes() ? size - own_bytes() : 0;
  // The old share is taken out before the new one is added. Since `used` includes `accounted_`,
  // the subtraction cannot go below zero. Going from 10,000 accounted to 4,464 lowers `used` by
  // 5,536.
  budget_->used = budget_->used - accounted_ + over;
  accounted_ = over;
}

util::Result<size_t> Stream::queue(std::span<const uint8_t> packet) {
  if (budget_) {
    // Each packet takes its length header (2 bytes) besides its bytes.
    const size_t after = buffer_.size() + packet.size() + 2;
    // The excess counts the packet plus its 2-byte header. Example: 60,000 queued plus a
    // 10,000-byte packet gives an excess of 4,466.
    const size_t over = after > own_bytes() ? after - own_bytes() : 0;
    // A packet is refused only when it raises this stream's excess and the new total would pass
    // the limit. A packet that stays within own bytes always passes the budget check.
    if (over > accounted_ && budget_->used - accounted_ + over > budget_->limit)
      return util::fail(util::Error(util::Error::Kind::ErrBufferFull));
  }
  // The buffer can still refuse the packet at its own cap (1,000,000 or 100,000 bytes), or while a
  // reader holds it.
  auto w = buffer_.try_write(packet);
  if (!w) return util::fail(util::Error(util::Error::Kind::ErrBufferFull));
  // Accounts from the buffer's real size after the write rather than from the estimate above.
  account();
  return std::move(*w);
}

util::awaitable<Result<size_t>> Stream::read(std::span<uint8_t> buf) {
  auto n = co_await buffer_.read(buf);
  // Accounts even on failure: a "buffer: short" read has still consumed the packet, so the queue
  // shrank.
  account();
  if (!n) co_return fail(Error::util(n.error()));
  co_return *n;
}

util::awaitable<Result<rtp::Packet>> Stream::read_rtp(std::span<uint8_t> buf) {
  if (!is_rtp_) co_return fail(Error(Error::Kind::InvalidRtpStream));
  auto n = co_await read(buf);
  if (!n) co_return fail(n.error());
  // Only the first `*n` bytes of `buf` belong to the packet; the rest may be stale.
  auto p = rtp::Packet::unmarshal(util::Bytes::copy_from(buf.first(*n)));
  if (!p) co_return fail(Error::util(p.error().into_util_error()));
  co_return std::move(*p);
}

util::awaitable<Result<rtcp::Packets>> Stream::read_rtcp(std::span<uint8_t> buf) {
  if (is_rtp_) co_return fail(Error(Error::Kind::InvalidRtcpStream));
  auto n = co_await read(buf);
  if (!n) co_return fail(n.error());
  auto p = rtcp::unmarshal(util::Bytes::copy_from(buf.first(*n)));
  if (!p) co_return fail(Error::rtcp(p.error()));
  co_return std::move(*p);
}

util::awaitable<Result<void>> Stream::close() {
  co_await buffer_.close();
  // `session_` is weak, so a stream that outlives its session still closes. A living session
  // forgets the SSRC, and the SSRC's next packet starts a new stream.
  if (auto s = session_.lock()) s->forget(ssrc_, this);
  co_return Result<void>{};
}

}  // namespace srtp
