// How a spawned task's end is reported: a cancellation is a normal end, anything else is logged.
#pragma once

#include <exception>

namespace util {

void report_task_end(std::exception_ptr e, const char* what);

}  // namespace util
