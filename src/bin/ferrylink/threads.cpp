/*
 * Creates named POSIX threads with an optional stack size, pins threads to CPUs, and keeps a
 * process-wide registry of join handles for status reports. spawn_thread hands a heap Start record
 * to thread_main, which takes ownership of it, runs the body and then raises the shared finished
 * flag.
 */
#include "bin/ferrylink/threads.hpp"

#include <sched.h>

#include <cstring>

#include <fmt/format.h>

namespace ferrylink {

namespace {
struct Start {
  std::string name;
  std::function<void()> body;
  std::shared_ptr<std::atomic<bool>> finished;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // The name is cut to 15 characters because Linux limits thread names to 16 bytes, including the
  // terminator.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  // The body's captures are destroyed before the flag is raised with release ordering.
  start->body = nullptr;
  start->finished->store(true, std::memory_order_release);
  return nullptr;
}
}  // namespace

void JoinHandle::join() {
  // Only the call that flips the flag joins; any later call returns at once.
  if (!joined_->exchange(true)) pthread_join(thread_, nullptr);
}

Result<JoinHandle> spawn_thread(const std::string& name, std::optional<size_t> stack_size, std::function<void()> body) {
  JoinHandle h;
  auto start = std::make_unique<Start>(Start{name, std::move(body), h.finished_});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size) pthread_attr_setstacksize(&attr, *stack_size);
  int rc = pthread_create(&h.thread_, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(Error::other(fmt::format("{} (os error {})", std::strerror(rc), rc)));
  }
  // Ownership passes to the thread only after a successful create. On failure, the unique_ptr
  // frees the record.
  start.release();
  return h;
}

void pin_thread_to_core(uint64_t core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Example: core 70 pins to CPU 6.
  CPU_SET(static_cast<int>(core % 64), &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void pin_to_entry(const std::optional<std::array<uint64_t, 4>>& cores, size_t index) {
  if (cores) pin_thread_to_core((*cores)[index]);
}

ThreadRegistry& ThreadRegistry::instance() {
  // Because it is created with new and never deleted, no destructor runs at exit.
  static ThreadRegistry* r = new ThreadRegistry;  // lives as long as the threads it lists
  return *r;
}

void ThreadRegistry::append(JoinHandle h) {
  std::lock_guard lock(mu_);
  handles_.push_back(std::move(h));
}

std::vector<std::string> ThreadRegistry::report() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  for (const auto& h : handles_) {
    lines.push_back(fmt::format("{}{}", h.is_finished() ? "Done, dead or killed: " : "Alive: ", JoinHandle::kDebug));
  }
  return lines;
}

}  // namespace ferrylink
