// What the virtual network needs of a router: a queue that takes chunks for other hosts, and a
// resolver for names.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "util/src/sync/channel.hpp"
#include "util/src/sync/notify.hpp"
#include "util/src/vnet/chunk.hpp"
#include "util/src/vnet/resolver.hpp"

namespace util::vnet {

// A first-in first-out list of chunks; `max_size` 0 means no limit.
class ChunkQueue {
 public:
  explicit ChunkQueue(size_t max_size = 0) : max_size_(max_size) {}
  // False (and the chunk dropped) when the queue is full.
  bool push(std::unique_ptr<Chunk> chunk);
  std::unique_ptr<Chunk> pop();
  size_t len() const { return chunks_.size(); }

 private:
  std::deque<std::unique_ptr<Chunk>> chunks_;
  size_t max_size_;
};

class Router {
 public:
  explicit Router(std::string name, size_t max_queue = 0);

  const std::string& name() const { return name_; }
  // Queues a chunk for the router's loop and notifies it; a done router, or a full queue,
  // drops the chunk with a warning.
  void push(std::unique_ptr<Chunk> chunk);

  ChunkQueue& queue() { return *queue_; }
  const std::shared_ptr<Resolver>& resolver() const { return resolver_; }
  sync::Mutex& mutex() { return mutex_; }
  // The notification the router's loop waits on (one pending notification at most).
  sync::Receiver<std::monostate>& notifications() { return notify_rx_; }
  // Marks the router done: from then on every pushed chunk is dropped.
  void stop() { done_.reset(); }

 private:
  std::string name_;
  std::optional<sync::Sender<std::monostate>> done_;  // present while the router runs
  sync::Receiver<std::monostate> done_rx_;
  std::shared_ptr<ChunkQueue> queue_;
  std::optional<sync::Sender<std::monostate>> notify_tx_;
  sync::Receiver<std::monostate> notify_rx_;
  std::shared_ptr<Resolver> resolver_;
  sync::Mutex mutex_;
};

}  // namespace util::vnet
