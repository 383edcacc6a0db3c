// Test support shared by every layer's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include "util/src/bytes.hpp"
#include "util/src/clock.hpp"
#include "util/src/conn.hpp"
#include "util/src/runtime.hpp"
#include "util/src/sync/channel.hpp"

namespace testkit {

namespace asio = boost::asio;
using util::awaitable;

// Runs a coroutine on the io_context until it finishes (real time), failing the test after
// `limit`. Returns its value; rethrows its exception.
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
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
  if (!done) throw std::runtime_error("testkit::run: task did not finish in time");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run(asio::io_context& io, awaitable<void> task,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  run(io, [](awaitable<void> t) -> awaitable<bool> { co_await std::move(t); co_return true; }(std::move(task)),
      limit);
}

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

// How an in-memory link treats each datagram.
struct LinkProfile {
  double loss = 0;         // probability a datagram is dropped
  double duplicate = 0;    // probability it is delivered twice
  double reorder = 0;      // probability it is held back behind the next one
  util::Duration delay{};  // one-way delay (needs the clock to advance)
  uint64_t seed = 1;
  // Decides per datagram (after the probabilities): return false to drop it.
  std::function<bool(std::span<const uint8_t>)> filter;
};

// A pair of connected in-memory datagram connections. Each end's recv returns the datagrams the
// other end sent, subject to the profile of that direction. close() ends the peer's recv with
// ErrUseClosedNetworkConn once its queue is drained.
struct PipePair {
  std::shared_ptr<util::Conn> a;
  std::shared_ptr<util::Conn> b;
};
PipePair pipe(std::shared_ptr<util::Clock> clock, LinkProfile a_to_b = {}, LinkProfile b_to_a = {});

}  // namespace testkit
