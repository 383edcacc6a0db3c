// Fatal failures: the message goes to standard error and the process ends at once.
#pragma once

#include <string_view>

#include "util/src/error.hpp"

namespace ferrylink {

// The exit status of a fatal failure (distinct from the statuses 0, 1 and 2 of orderly ends).
inline constexpr int kFatalStatus = 101;

// Writes the message and a line break to standard error and ends the process at once, without
// releasing or flushing anything else.
[[noreturn]] void fatal(std::string_view message);
// "<text>: <error's message>".
[[noreturn]] void fatal(std::string_view text, const util::ErrorInterface& error);

}  // namespace ferrylink
