// The queue of suspended tasks on which every waiting primitive of the toolkit is built.
//
// All objects of the toolkit belong to the one runtime thread: they take no locks and must be
// used only from tasks of that thread (other threads enter with asio::post or co_spawn).
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <list>
#include <memory>

#include "util/src/runtime.hpp"

namespace util::sync {

using boost::system::error_code;

// A FIFO of waiting tasks. `wait` suspends until `wake_one`/`wake_all` picks the task, or the
// wait is cancelled (per-operation cancellation, as awaitable operators and timeouts emit):
// then it completes with operation_aborted, which `use_awaitable` throws. A waiter that has
// been picked is no longer cancellable: its success is already on its way.
class Waiters {
 public:
  Waiters() = default;
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;
  ~Waiters() { abort_all(); }

  template <class Token = asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto entry = std::make_shared<Entry>();
          entry->executor = asio::get_associated_executor(handler);
          entry->handler = std::make_unique<HandlerImpl<decltype(handler)>>(std::move(handler));
          entry->it = waiters_.insert(waiters_.end(), entry);
          if (slot.is_connected()) {
            slot.template emplace<Canceller>(Canceller{this, entry});
            entry->slot = slot;
          }
        },
        token);
  }
  awaitable<void> wait() { return async_wait(asio::use_awaitable); }

  // Wakes the oldest waiter; returns false when nobody waits.
  bool wake_one() {
    if (waiters_.empty()) return false;
    auto entry = waiters_.front();
    complete(*entry, error_code{}, true);
    return true;
  }
  // Wakes every waiter; returns how many.
  size_t wake_all() {
    size_t n = 0;
    while (wake_one()) ++n;
    return n;
  }
  // Ends every wait with operation_aborted.
  void cancel_all() { abort_all(); }
  bool empty() const { return waiters_.empty(); }
  size_t size() const { return waiters_.size(); }

 private:
  struct HandlerBase {
    virtual ~HandlerBase() = default;
    virtual void call(error_code ec) = 0;
  };
  template <class H>
  struct HandlerImpl final : HandlerBase {
    explicit HandlerImpl(H&& h) : handler(std::move(h)) {}
    void call(error_code ec) override { std::move(handler)(ec); }
    H handler;
  };

  struct Entry;
  using Iter = std::list<std::shared_ptr<Entry>>::iterator;
  struct Entry {
    std::unique_ptr<HandlerBase> handler;
    Executor executor;
    asio::cancellation_slot slot;
    Iter it;
    bool done = false;
  };

  // Installed in the waiter's cancellation slot. It may outlive the wait (the slot's owner
  // clears it later), so it checks that the entry is still waiting.
  struct Canceller {
    Waiters* self;
    std::shared_ptr<Entry> entry;
    void operator()(asio::cancellation_type type) {
      if (type != asio::cancellation_type::none && !entry->done) {
        // Running inside the slot: it must not be cleared from here.
        self->complete(*entry, asio::error::operation_aborted, false);
      }
    }
  };

  void complete(Entry& e, error_code ec, bool clear_slot) {
    e.done = true;
    waiters_.erase(e.it);
    if (clear_slot && e.slot.is_connected()) e.slot.clear();
    asio::post(e.executor, [h = std::move(e.handler), ec]() mutable { h->call(ec); });
  }

  void abort_all() {
    while (!waiters_.empty()) {
      auto entry = waiters_.front();
      complete(*entry, asio::error::operation_aborted, true);
    }
  }

  std::list<std::shared_ptr<Entry>> waiters_;
};

}  // namespace util::sync
