/*
 * Keeps one process-wide registry, guarded by a mutex, of spdlog loggers keyed by target name, all
 * writing to one shared colour sink on standard error. The first get or set_filter, or any init,
 * reads FERRYLINK_LOG and FERRYLINK_LOG_STYLE, builds a new sink and gives it, with a freshly
 * computed level, to every logger already made. Each logger's level comes from level_for, where
 * the longest matching target directive beats a bare default level; set_filter recomputes every
 * level when the text changes.
 */
#include "util/src/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <optional>

#include "util/src/ascii.hpp"

namespace util::log {

namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  const std::string l = ascii_lower(s);
  if (l == "trace") return spdlog::level::trace;
  if (l == "debug") return spdlog::level::debug;
  if (l == "info") return spdlog::level::info;
  if (l == "warn" || l == "warning") return spdlog::level::warn;
  if (l == "error") return spdlog::level::err;
  if (l == "off" || l == "none") return spdlog::level::off;
  return std::nullopt;
}

// True when `target` is `prefix` or lies below it ("a::b" is below "a").
bool covers(std::string_view prefix, std::string_view target) {
  // Plain prefix test first: "turn" matches "turnip" here and is rejected by the next line, since
  // "ip" is not "::".
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

struct Registry {
  std::mutex mu;
  std::string directives;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  bool initialised = false;

  // Caller holds mu. Replaces the sink and directives even if already initialised, so init
  // discards a filter set earlier with set_filter.
  void init_locked() {
    const char* env = std::getenv("FERRYLINK_LOG");
    directives = env ? env : "";
    const char* style = std::getenv("FERRYLINK_LOG_STYLE");
    std::string st = style ? style : "auto";
    auto mode = spdlog::color_mode::automatic;
    if (st == "always") mode = spdlog::color_mode::always;
    if (st == "never") mode = spdlog::color_mode::never;
    sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    sink->set_pattern("[%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %n] %v");
    for (auto& [name, logger] : loggers) {
      // Swapping the sink on existing loggers keeps handles held by callers valid after a re-init.
      logger->sinks().assign(1, sink);
      logger->set_level(level_for(directives, name));
    }
    initialised = true;
  }
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: loggers outlive static destruction
  return *r;
}

}  // namespace

// Trace of "info,turn=debug,turn::client=trace" for "turn::client::x": err, then info (no match
// yet), debug (best 4), trace (12 >= 4). A later match of equal length also wins because of >=.
spdlog::level::level_enum level_for(std::string_view directives, std::string_view target) {
  auto level = spdlog::level::err;
  size_t best = 0;
  bool have_default = false;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    auto item = ascii_trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(item)) {
        // A bare level sets the default only while no target has matched: for "turn=debug,warn",
        // "turn::x" stays debug while "other" gets warn.
        if (best == 0) level = *l;
        have_default = true;
      } else if (covers(item, target) && item.size() >= best) {
        level = spdlog::level::trace;  // a bare target enables everything for it
        best = item.size();
      }
      continue;
    }
    auto name = ascii_trim(item.substr(0, eq));
    auto l = parse_level(ascii_trim(item.substr(eq + 1)));
    if (l && covers(name, target) && name.size() >= best) {
      level = *l;
      best = name.size();
    }
  }
  (void)have_default;
  return level;
}

void init() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.init_locked();
}

void set_filter(std::string_view directives) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Initialises before overwriting directives, so the environment's filter does not replace the
  // one given here.
  if (!r.initialised) r.init_locked();
  r.directives = directives;
  for (auto& [name, logger] : r.loggers) logger->set_level(level_for(r.directives, name));
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (!r.initialised) r.init_locked();
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_level(level_for(r.directives, target));
  // Flushes at warn and above so those lines are not lost in a buffer.
  logger->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace util::log
