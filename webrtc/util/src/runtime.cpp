/*
 * Starts coroutines detached on an executor and logs how they ended. A normal return or a
 * cancellation stays silent; any other system_error or std::exception is logged with the task's
 * name.
 */
#include "util/src/runtime.hpp"

#include <exception>

#include "util/src/log.hpp"
#include "util/src/task_end.hpp"

namespace util {

// The name is captured by pointer, so it must outlive the task.
void spawn(const Executor& ex, awaitable<void> task, const char* what) {
  asio::co_spawn(ex, std::move(task), [what](std::exception_ptr e) { report_task_end(e, what); });
}

void report_task_end(std::exception_ptr e, const char* what) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return;  // cancelled: a normal end
    log::get("webrtc_util")->error("{} ended by exception: {}", what, err.what());
  } catch (const std::exception& err) {
    log::get("webrtc_util")->error("{} ended by exception: {}", what, err.what());
  }
}

}  // namespace util
