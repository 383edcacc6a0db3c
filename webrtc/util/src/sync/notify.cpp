#include "util/src/sync/notify.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>

#include "util/src/task_end.hpp"

namespace util::sync {

namespace {

// Between a task and the watcher of its token: each side cancels the other's wait.
struct Link {
  asio::cancellation_signal to_task;
  asio::cancellation_signal to_watcher;
  bool task_ended = false;
};

awaitable<void> watch(CancellationToken token, std::shared_ptr<Link> link) {
  if (link->task_ended) co_return;
  co_await token.cancelled();  // ends quietly when the task ends first
  if (!link->task_ended && token.is_cancelled()) link->to_task.emit(asio::cancellation_type::terminal);
}

}  // namespace

awaitable<void> Notify::notified_into(bool& woken) {
  co_await notified();
  woken = true;
}

awaitable<bool> Notify::notified_or(awaitable<void> other) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (take_permit()) co_return true;
  bool woken = false;
  auto wake = notified_into(woken);
  // The `||` returns once both branches have ended: a waiter that was handed a wake has set
  // `woken` by then, whichever branch the `||` names.
  (void)co_await (std::move(wake) || std::move(other));
  // A wake that came after `other` had ended the race and cancelled the waiter is a permit now.
  co_return woken || take_permit();
}

void spawn_until(const Executor& ex, awaitable<void> task, CancellationToken token, const char* what) {
  auto link = std::make_shared<Link>();
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(link->to_task.slot(), [link, what](std::exception_ptr e) {
                   link->task_ended = true;
                   link->to_watcher.emit(asio::cancellation_type::terminal);
                   report_task_end(e, what);
                 }));
  asio::co_spawn(ex, watch(std::move(token), link),
                 asio::bind_cancellation_slot(link->to_watcher.slot(), asio::detached));
}

}  // namespace util::sync
