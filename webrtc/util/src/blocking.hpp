// Blocking calls (host-name lookups) run off the runtime thread, on a small pool of threads;
// their results come back to the awaiting task on its own executor.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/src/runtime.hpp"

namespace util {

// The process's pool for blocking calls, made on first use.
asio::thread_pool& blocking_pool();

namespace detail {
template <class R>
struct BlockingInit {
  template <class Handler, class F>
  void operator()(Handler handler, F fn) const {
    // Everything but `fn` itself is touched on the awaiting task's executor only.
    struct Op {
      std::optional<Handler> handler;
      asio::cancellation_slot slot;
    };
    auto op = std::make_shared<Op>();
    auto ex = asio::get_associated_executor(handler);
    op->slot = asio::get_associated_cancellation_slot(handler);
    op->handler.emplace(std::move(handler));
    if (op->slot.is_connected()) {
      // A cancelled wait ends at once; the call finishes in the background and is forgotten.
      op->slot.assign([weak = std::weak_ptr<Op>(op), ex](asio::cancellation_type type) {
        auto op = weak.lock();
        if (type == asio::cancellation_type::none || !op || !op->handler) return;
        auto h = std::move(*op->handler);
        op->handler.reset();
        asio::post(ex, [h = std::move(h)]() mutable {
          std::move(h)(boost::system::error_code(asio::error::operation_aborted), std::optional<R>());
        });
      });
    }
    auto work = asio::make_work_guard(ex);
    asio::post(blocking_pool(), [op, fn = std::move(fn), work = std::move(work)]() mutable {
      std::optional<R> result(fn());
      auto ex = work.get_executor();
      asio::post(ex, [op = std::move(op), result = std::move(result), work = std::move(work)]() mutable {
        if (!op->handler) return;  // the wait was cancelled
        auto h = std::move(*op->handler);
        op->handler.reset();
        if (op->slot.is_connected()) op->slot.clear();
        std::move(h)(boost::system::error_code(), std::move(result));
      });
    });
  }
};
}  // namespace detail

// Runs `f` on the blocking pool and waits for its result without blocking the runtime. A
// cancelled wait ends at once (operation_aborted); the call itself still runs to its end.
template <class F, class R = std::invoke_result_t<F&>>
awaitable<R> run_blocking(F f) {
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                              void(boost::system::error_code, std::optional<R>)>(
      detail::BlockingInit<R>{}, asio::use_awaitable, std::move(f));
  co_return std::move(*result);
}

}  // namespace util
