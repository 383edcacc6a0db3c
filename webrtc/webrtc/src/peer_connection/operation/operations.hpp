// The peer connection's serial work queue: operations run one at a time, in the order they
// were queued, on one loop task. An operation may ask to run again; it is then queued anew,
// behind everything queued meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "util/src/runtime.hpp"
#include "util/src/sync/channel.hpp"
#include "webrtc/src/error.hpp"

namespace webrtc {

struct Operation {
  // Each call gives a fresh body; its result true asks for another run.
  std::function<util::awaitable<bool>()> body;
  const char* name = "";
};

class Operations {
 public:
  // Starts the loop task on `ex`.
  explicit Operations(const util::Executor& ex);
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;
  ~Operations();

  // Queues without waiting. Once the loop has ended: MpscSend "channel closed", the
  // operation dropped and not counted.
  Result<void> enqueue(Operation op);
  // No operation queued and not yet started (one that runs does not count).
  bool is_empty() const { return *length_ == 0; }
  uint64_t length() const { return *length_; }
  // Signals the loop to end: the running body finishes, operations not yet started are
  // dropped unrun, later queueing fails.
  void close();

 private:
  struct Shared;
  static util::awaitable<void> run(std::shared_ptr<Shared> shared, util::sync::Receiver<Operation> ops_rx,
                                   util::sync::Receiver<bool> close_rx);
  static Result<void> enqueue_inner(Operation op, util::sync::Sender<Operation>& tx, uint64_t& length);

  std::shared_ptr<uint64_t> length_;
  std::shared_ptr<Shared> shared_;
  util::sync::Sender<bool> close_tx_;
};

}  // namespace webrtc
