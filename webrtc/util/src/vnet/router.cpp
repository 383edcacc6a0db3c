/*
 * Implements the router's bounded chunk queue, plus the constructor and `push` that feed the
 * router's loop. `push` timestamps a chunk, queues it, and pokes a one-slot notification channel.
 */
#include "util/src/vnet/router.hpp"

#include "util/src/log.hpp"

namespace util::vnet {

namespace {
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = log::get("webrtc_util::vnet::router");
  return log;
}
}  // namespace

bool ChunkQueue::push(std::unique_ptr<Chunk> chunk) {
  // Example: with `max_size_` 2 and two chunks queued, `push` refuses; with 0 it never does.
  if (max_size_ != 0 && chunks_.size() >= max_size_) return false;
  chunks_.push_back(std::move(chunk));
  return true;
}

std::unique_ptr<Chunk> ChunkQueue::pop() {
  if (chunks_.empty()) return nullptr;
  auto c = std::move(chunks_.front());
  chunks_.pop_front();
  return c;
}

Router::Router(std::string name, size_t max_queue)
    : name_(std::move(name)),
      queue_(std::make_shared<ChunkQueue>(max_queue)),
      resolver_(std::make_shared<Resolver>()) {
  // `done_` holds the only sender of this channel; `stop` resets it.
  auto [done_tx, done_rx] = sync::channel<std::monostate>(1);
  done_.emplace(std::move(done_tx));
  done_rx_ = std::move(done_rx);
  auto [tx, rx] = sync::channel<std::monostate>(1);
  notify_tx_.emplace(std::move(tx));
  notify_rx_ = std::move(rx);
}

void Router::push(std::unique_ptr<Chunk> chunk) {
  if (!done_) {
    logger()->warn("router is done");
    return;
  }
  // Stamped when queued, so the time spent waiting in the queue is measured from here.
  chunk->set_timestamp();
  if (queue_->push(std::move(chunk))) {
    // With one slot, a second push before the loop wakes finds it full; the loop still finds both
    // chunks in the queue.
    if (notify_tx_) (void)notify_tx_->try_send(std::monostate{});  // full or closed: ignored
  } else {
    logger()->warn("[{}] queue was full. dropped a chunk", name_);
  }
}

}  // namespace util::vnet
