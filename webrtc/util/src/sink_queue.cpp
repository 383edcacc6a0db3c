#include "util/src/sink_queue.hpp"

#include <boost/asio/post.hpp>

#include <vector>

namespace util {

SinkQueue::SinkQueue(Executor ex, size_t byte_limit, std::shared_ptr<Clock> clock)
    : ex_(std::move(ex)), clock_(std::move(clock)), buffer_(0, byte_limit, clock_) {}

void SinkQueue::bind(PacketSink* upper) {
  sink_ = upper;
  if (!upper || handing_over_ || (buffer_.count() == 0 && !ended_)) return;
  handing_over_ = true;
  asio::post(ex_, [weak = std::weak_ptr<SinkQueue*>(self_)] {
    if (auto self = weak.lock()) (*self)->hand_over();
  });
}

void SinkQueue::end() {
  ended_ = true;
  if (direct()) sink_->on_close();
}

void SinkQueue::hand_over() {
  // The hand-over stays due until the queue is handed: a sink bound meanwhile (from the sink's
  // own handler) is served by this loop instead of a second hand-over, and an end that comes
  // meanwhile waits behind the queued datagrams, so the sink hears of it once, after them.
  if (!sink_) {
    handing_over_ = false;
    return;
  }
  const auto now = clock_->now();
  std::vector<uint8_t> datagram(Buffer::kMaxPacketSize);
  bool delivered = false;
  while (sink_) {
    auto r = buffer_.try_read(datagram);
    if (!r || !*r) break;  // empty (or closed and empty)
    delivered = true;
    handed_over_bytes_ += **r;
    sink_->on_packet(now, std::span<uint8_t>(datagram.data(), **r), {});
  }
  if (delivered && sink_) sink_->flush(now);
  handing_over_ = false;
  if (ended_ && sink_) sink_->on_close();
}

}  // namespace util
