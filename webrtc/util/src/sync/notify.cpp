#include "util/src/sync/notify.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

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
