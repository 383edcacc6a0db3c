// A task that calls its handler at a fixed interval until stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "util/src/clock.hpp"
#include "util/src/sync/channel.hpp"

namespace turn {

using util::awaitable;

enum class TimerIdRefresh : uint8_t { AllocationRefresh = 0, PermissionRefresh = 1 };

class PeriodicTimer {
 public:
  // The handler runs to its end at each expiry before the next wait starts; it gives that wait:
  // none for the interval, or a time of its own (to try again soon after a failure).
  using Handler = std::function<awaitable<std::optional<util::Duration>>(TimerIdRefresh)>;

  PeriodicTimer(TimerIdRefresh id, util::Duration interval) : id_(id), interval_(interval) {}
  ~PeriodicTimer() { stop(); }

  // Starts the task; false when one is already running.
  bool start(const util::Executor& ex, std::shared_ptr<util::Clock> clock, Handler handler);
  // Ends the task at its next wait (a handler already running finishes first).
  void stop() { slot_.reset(); }
  bool is_running() const { return slot_.has_value(); }
  util::Duration interval() const { return interval_; }

 private:
  static awaitable<void> run(TimerIdRefresh id, util::Duration interval, std::shared_ptr<util::Clock> clock,
                             Handler handler, util::sync::Receiver<bool> stop);
  TimerIdRefresh id_;
  util::Duration interval_;
  std::optional<util::sync::Sender<bool>> slot_;
};

}  // namespace turn
