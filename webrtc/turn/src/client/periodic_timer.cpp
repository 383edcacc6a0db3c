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
  while (true) {
    auto woke = co_await (clock->sleep(interval) || stop.readable_ec());
    if (woke.index() == 1) co_return;
    co_await handler(id);
    if (stop.is_finished()) co_return;
  }
}

}  // namespace turn
