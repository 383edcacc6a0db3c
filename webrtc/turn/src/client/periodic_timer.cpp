/*
 * Runs a timer's loop on a spawned task: `start` keeps a one-slot channel's sender in `slot_` and
 * gives `run` its receiver, whose waits race the clock against it, so `stop` dropping the sender
 * ends the loop.
 */
#include "turn/src/client/periodic_timer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace turn {

using namespace boost::asio::experimental::awaitable_operators;

bool PeriodicTimer::start(const util::Executor& ex, std::shared_ptr<util::Clock> clock, Handler handler) {
  if (slot_) return false;
  auto [tx, rx] = util::sync::channel<bool>(1);
  slot_ = std::move(tx);
  util::spawn(ex, run(id_, interval_, std::move(clock), std::move(handler), std::move(rx)), "turn refresh timer");
  return true;
}

awaitable<void> PeriodicTimer::run(TimerIdRefresh id, util::Duration interval, std::shared_ptr<util::Clock> clock,
                                   Handler handler, util::sync::Receiver<bool> stop) {
  util::Duration wait = interval;
  while (true) {
    auto woke = co_await (clock->sleep(wait) || stop.readable_ec());
    if (woke.index() == 1) co_return;
    const auto next = co_await handler(id);
    // A stop during the handler ends the loop here, before another wait.
    if (stop.is_finished()) co_return;
    wait = next.value_or(interval);
  }
}

}  // namespace turn
