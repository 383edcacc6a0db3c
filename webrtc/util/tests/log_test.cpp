/*
 * Checks util::log::level_for, which picks a target's level from a comma-separated directive
 * string: an empty string or unknown level gives err, a bare level is the default wherever it
 * stands, and the most specific matching target prefix wins.
 */
#include "util/src/log.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Log, LevelFilterDirectives) {
  using spdlog::level::level_enum;
  struct Case {
    const char* directives;
    const char* target;
    level_enum level;
  };
  const Case cases[] = {
      {"", "ferrylink", spdlog::level::err},
      {"info", "ferrylink", spdlog::level::info},
      {"turn=debug", "turn::client", spdlog::level::debug},
      {"turn=debug", "turnip", spdlog::level::err},
      {"warn,turn::client=trace", "turn::client::relay_conn", spdlog::level::trace},
      {"turn::client=trace,warn", "ferrylink", spdlog::level::warn},
      {"turn=info,turn::client=debug", "turn::client", spdlog::level::debug},
      {"bogus=loud", "bogus", spdlog::level::err},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::log::level_for(c.directives, c.target), c.level) << c.directives << " / " << c.target;
  }
}

}  // namespace
