// Running coroutines to completion, in real or virtual time. Free of GoogleTest so that
// benchmarks can use it as well as tests.
#pragma once

#include <chrono>
#include <concepts>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "util/src/clock.hpp"
#include "util/src/runtime.hpp"

namespace testkit {

namespace asio = boost::asio;
using util::awaitable;

// Runs ready work on the io_context (real time) until done() holds; throws after `limit`.
template <class P>
  requires std::predicate<P&>
void run_until(asio::io_context& io, P done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
  if (!done()) throw std::runtime_error("testkit::run: task did not finish in time");
}

// Runs a coroutine on the io_context until it finishes (real time), throwing after `limit`.
// Returns its value; rethrows its exception.
template <class T>
T run(asio::io_context& io, awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result.emplace(std::move(v));
    done = true;
  });
  run_until(io, [&] { return done; }, limit);
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run(asio::io_context& io, awaitable<void> task,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  run(io, [](awaitable<void> t) -> awaitable<bool> { co_await std::move(t); co_return true; }(std::move(task)),
      limit);
}

// Runs a lambda coroutine, keeping the lambda (and so its captures) alive until it ends.
template <class F>
  requires std::invocable<F&>
auto run(asio::io_context& io, F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto fn = std::make_shared<F>(std::move(f));
  auto keep = [](std::shared_ptr<F> fn) -> decltype((*fn)()) { co_return co_await (*fn)(); };
  return run(io, keep(fn), limit);
}

// Spawns a coroutine and records its outcome, for tests that drive time step by step.
template <class T>
struct Spawned {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};
template <class T>
std::shared_ptr<Spawned<T>> spawn(asio::io_context& io, awaitable<T> task) {
  auto s = std::make_shared<Spawned<T>>();
  asio::co_spawn(io, std::move(task), [s](std::exception_ptr e, T v) {
    s->error = e;
    if (!e) s->value.emplace(std::move(v));
    s->done = true;
  });
  return s;
}

// A task without a value: `value` is set to true when it ends normally.
inline std::shared_ptr<Spawned<bool>> spawn(asio::io_context& io, awaitable<void> task) {
  return spawn(io, [](awaitable<void> t) -> awaitable<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

// Spawns a lambda coroutine, keeping the lambda (and so its captures) alive until the
// coroutine ends. A capturing lambda called in place would die before its coroutine resumes.
template <class F>
  requires std::invocable<F&>
auto spawn(asio::io_context& io, F f) {
  auto fn = std::make_shared<F>(std::move(f));
  auto keep = [](std::shared_ptr<F> fn) -> decltype((*fn)()) { co_return co_await (*fn)(); };
  return spawn(io, keep(fn));
}

// Virtual time: runs ready work and moves the clock from deadline to deadline (in steps of at
// most 10 ms when nothing is scheduled) until done() holds or `limit` of virtual time has
// passed. Returns done(). The cost is the CPU work only: no timer is waited for.
template <class P>
  requires std::predicate<P&>
bool drive(util::VirtualClock& clock, P done, util::Duration limit = std::chrono::minutes(30)) {
  const auto end = clock.now() + limit;
  clock.settle();
  while (!done()) {
    auto now = clock.now();
    if (now >= end) return false;
    auto next = clock.next_deadline();
    util::Duration step = next ? std::max<util::Duration>(*next - now, util::Duration(0))
                               : util::Duration(std::chrono::milliseconds(10));
    clock.advance(std::min<util::Duration>(step, end - now));
  }
  return true;
}

}  // namespace testkit
