// Named plain threads with a chosen stack size, the registry of worker threads that the
// Watchdog reports on, and core pinning.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"

namespace ferrylink {

// The stack size of the worker threads.
inline constexpr size_t kWorkerStackSize = 204'800;

// The handle of a started thread. Threads are never joined by the tool; tests may join.
class JoinHandle {
 public:
  bool is_finished() const { return finished_->load(std::memory_order_acquire); }
  // Waits for the thread's end (once).
  void join();
  // "JoinHandle { .. }"
  static constexpr const char* kDebug = "JoinHandle { .. }";

 private:
  friend Result<JoinHandle> spawn_thread(const std::string&, std::optional<size_t>, std::function<void()>);
  pthread_t thread_{};
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> joined_ = std::make_shared<std::atomic<bool>>(false);
};

// Starts `body` on a new thread named `name` (at most 15 characters are kept), with the given
// stack size or the platform's default.
Result<JoinHandle> spawn_thread(const std::string& name, std::optional<size_t> stack_size, std::function<void()> body);

// Sets the calling thread's affinity to the one core `core % 64`; the outcome is not examined.
void pin_thread_to_core(uint64_t core);
// Pins to entry `index` of "PinnedCores" when the list is set.
void pin_to_entry(const std::optional<std::array<uint64_t, 4>>& cores, size_t index);

// The process-wide list of worker threads, guarded by one mutex.
class ThreadRegistry {
 public:
  static ThreadRegistry& instance();
  void append(JoinHandle h);
  // One line per registered thread, in registration order: "Alive: JoinHandle { .. }" or
  // "Done, dead or killed: JoinHandle { .. }".
  std::vector<std::string> report() const;

 private:
  mutable std::mutex mu_;
  std::vector<JoinHandle> handles_;
};

}  // namespace ferrylink
