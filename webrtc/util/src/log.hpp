// Logging: one spdlog logger per target name, writing to standard error.
//
// FERRYLINK_LOG sets the level filter: a level ("info"), or comma-separated directives
// "target=level" where a target also covers every target below it ("turn" covers
// "turn::client"); a bare level sets the default. Error only when unset.
// FERRYLINK_LOG_STYLE chooses colour: "auto" (default, colour on a terminal), "always", "never".
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace util::log {

// The logger for a target, created on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Re-reads the environment (the first `get` does it implicitly). For tests and start-up.
void init();

// Sets the filter from a directive text, as FERRYLINK_LOG would, for loggers made from now on
// and for those already made.
void set_filter(std::string_view directives);

// The level a target gets under a directive text (exposed for tests).
spdlog::level::level_enum level_for(std::string_view directives, std::string_view target);

}  // namespace util::log
