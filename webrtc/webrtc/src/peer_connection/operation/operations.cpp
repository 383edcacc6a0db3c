/*
 * Runs queued operations one at a time on a spawned loop coroutine fed by an unbounded channel,
 * with a one-slot close channel to end it. A counter shared by the queue object and the loop
 * counts operations sent but not yet taken: enqueue raises it before sending, and the loop lowers
 * it as it takes each one. The loop keeps a sender of its own, so an operation whose body returns
 * true is sent again behind the others. close sends the close signal and drops its sender; the
 * destructor calls it.
 */
#include "webrtc/src/peer_connection/operation/operations.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace webrtc {

using namespace boost::asio::experimental::awaitable_operators;

// Kept in its own shared_ptr so the loop coroutine, which holds a copy, keeps the counter and
// sender alive even after the Operations object is destroyed.
struct Operations::Shared {
  std::shared_ptr<uint64_t> length;
  std::optional<util::sync::Sender<Operation>> ops_tx;  // absent once closed
};

Operations::Operations(const util::Executor& ex)
    : length_(std::make_shared<uint64_t>(0)), shared_(std::make_shared<Shared>()) {
  auto [ops_tx, ops_rx] = util::sync::unbounded_channel<Operation>();
  auto [close_tx, close_rx] = util::sync::channel<bool>(1);
  shared_->length = length_;
  shared_->ops_tx = std::move(ops_tx);
  close_tx_ = std::move(close_tx);
  util::spawn(ex, run(shared_, std::move(ops_rx), std::move(close_rx)), "operations loop");
}

Operations::~Operations() { close(); }

void Operations::close() {
  close_tx_.try_send(true);
  close_tx_.reset();
}

Result<void> Operations::enqueue_inner(Operation op, util::sync::Sender<Operation>& tx, uint64_t& length) {
  ++length;
  if (tx.try_send(std::move(op))) {
    --length;
    return fail(Error::mpsc_send("channel closed"));
  }
  return {};
}

Result<void> Operations::enqueue(Operation op) {
  if (!shared_->ops_tx) return {};
  return enqueue_inner(std::move(op), *shared_->ops_tx, *length_);
}

util::awaitable<void> Operations::run(std::shared_ptr<Shared> shared, util::sync::Receiver<Operation> ops_rx,
                                      util::sync::Receiver<bool> close_rx) {
  // The loop keeps a sender of its own for re-queued operations.
  auto requeue_tx = shared->ops_tx ? std::optional(*shared->ops_tx) : std::nullopt;
  while (true) {
    // Suspends only when nothing is ready: no close signal, the close sender still alive, and no
    // operation waiting.
    if (close_rx.len() == 0 && !close_rx.is_finished() && ops_rx.len() == 0)
      co_await (close_rx.readable() || ops_rx.readable());
    // A close signal wins over a ready operation.
    if (close_rx.len() > 0 || close_rx.is_finished()) break;
    auto op = ops_rx.try_recv();
    if (!op) {
      if (ops_rx.is_finished() && !requeue_tx) break;
      continue;
    }
    // The count drops before the body runs, so is_empty is true while the last operation runs with
    // nothing behind it.
    --*shared->length;
    bool again = co_await op->body();
    if (again && requeue_tx) (void)enqueue_inner(std::move(*op), *requeue_tx, *shared->length);
  }
  // Operations still queued are dropped unrun and no longer counted; later sends fail.
  while (ops_rx.try_recv()) --*shared->length;
  ops_rx.reset();
}

}  // namespace webrtc
