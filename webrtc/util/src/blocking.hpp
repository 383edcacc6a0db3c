// Blocking calls (host-name lookups) run off the runtime thread, on a small pool of threads;
// their results come back to the awaiting task on its own executor.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <type_traits>
#include <utility>

#include "util/src/runtime.hpp"

namespace util {

// The process's pool for blocking calls, made on first use.
asio::thread_pool& blocking_pool();

// Runs `f` on the blocking pool and waits for its result without blocking the runtime. The
// call itself cannot be cancelled; a cancelled wait still lets it finish in the background.
template <class F, class R = std::invoke_result_t<F&>>
awaitable<R> run_blocking(F f) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [](auto handler, F fn) {
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::make_work_guard(ex);
        asio::post(blocking_pool(), [handler = std::move(handler), fn = std::move(fn),
                                     work = std::move(work)]() mutable {
          R result = fn();
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), result = std::move(result),
                          work = std::move(work)]() mutable { std::move(handler)(std::move(result)); });
        });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace util
