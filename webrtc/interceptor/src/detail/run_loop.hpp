// What the interceptors with a periodic run loop share: the close signal, the count of running
// loops that `close` waits for, and the wait for the next tick.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <utility>
#include <variant>

#include "interceptor/src/error.hpp"
#include "util/src/clock.hpp"
#include "util/src/runtime.hpp"
#include "util/src/sync/channel.hpp"
#include "util/src/sync/notify.hpp"

namespace interceptor::detail {

using util::awaitable;
using CloseRx = util::sync::Receiver<std::monostate>;

// Held by the loop task; the wait group counts it until the task ends.
class LoopToken {
 public:
  explicit LoopToken(std::shared_ptr<util::sync::WaitGroup> wg) : wg_(std::move(wg)) {
    if (wg_) wg_->add();
  }
  LoopToken(LoopToken&& o) noexcept : wg_(std::move(o.wg_)) {}
  LoopToken(const LoopToken&) = delete;
  LoopToken& operator=(const LoopToken&) = delete;
  LoopToken& operator=(LoopToken&&) = delete;
  ~LoopToken() {
    if (wg_) wg_->done();
  }

 private:
  std::shared_ptr<util::sync::WaitGroup> wg_;
};

// The close channel (it carries nothing: dropping the sender ends it) and the wait group, held
// by the interceptor itself: when the interceptor goes without being closed, its loop ends too.
// The receiver goes into the state the loop shares; the first loop to start takes it.
class LoopControl {
 public:
  LoopControl() : wg_(std::make_shared<util::sync::WaitGroup>()) {
    auto [tx, rx] = util::sync::channel<std::monostate>(1);
    close_tx_ = std::move(tx);
    close_rx_ = std::move(rx);
  }
  bool closed() const { return !close_tx_; }
  // A token for a loop about to start; none once closed.
  LoopToken token() const { return LoopToken(wg_); }
  // The receiving end, handed out once.
  CloseRx receiver() { return std::move(close_rx_); }

  // Ends the running loop and waits until every loop task has ended. A second call finds
  // nothing left to do.
  awaitable<void> close() {
    close_tx_.reset();
    if (auto wg = std::move(wg_)) co_await wg->wait();
  }

 private:
  util::sync::Sender<std::monostate> close_tx_;
  CloseRx close_rx_;
  std::shared_ptr<util::sync::WaitGroup> wg_;
};

// The close signal a loop starting takes from the state it shares (the first loop to start takes
// it); none for a later loop, which logs "<what> got error: Invalid CloseRx Channel" on `log`.
inline CloseRx take_close_rx(CloseRx& shared, spdlog::logger& log, const char* what) {
  auto rx = std::move(shared);
  if (!rx) log.warn("{} got error: {}", what, Error(ErrorKind::ErrInvalidCloseRx).message());
  return rx;
}

// Waits until `deadline` or the end of the close channel, whichever comes first; true when
// the loop is to end (the close wins when both are there). A tick already due is taken
// without waiting.
inline awaitable<bool> wait_tick(util::Clock& clock, CloseRx& close_rx, util::Instant deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  while (true) {
    if (close_rx.is_finished()) co_return true;
    if (clock.now() >= deadline) co_return false;
    co_await (close_rx.readable_ec() || clock.sleep_until(deadline));
  }
}

// The next deadline of a schedule start + n x interval. Catching up: the next point after
// `due`, so late ticks follow back to back; skipping: the next point that still lies ahead.
inline util::Instant next_tick(util::Instant due, util::Duration interval, util::Instant now, bool skip_missed) {
  due += interval;
  if (skip_missed && due <= now) due += ((now - due) / interval + 1) * interval;
  return due;
}

}  // namespace interceptor::detail
