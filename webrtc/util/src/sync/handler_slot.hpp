// A replaceable slot for a callback that returns an awaitable: the way every layer calls back
// into the layer above it (state changes, incoming channels, messages).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "util/src/runtime.hpp"

namespace util::sync {

template <class... Args>
class HandlerSlot {
 public:
  using Handler = std::function<awaitable<void>(Args...)>;

  // Stores the handler, replacing (and dropping) an earlier one.
  void set(Handler h) { h_ = h ? std::make_shared<Handler>(std::move(h)) : nullptr; }
  // Takes the handler out, leaving the slot empty (for one-shot handlers).
  std::shared_ptr<Handler> take() { return std::exchange(h_, nullptr); }
  // The current handler, kept alive while the caller runs it even if the slot is replaced.
  std::shared_ptr<Handler> get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

  // Runs the current handler, if any, and waits for it.
  awaitable<void> call(Args... args) const {
    if (auto h = h_) co_await (*h)(std::forward<Args>(args)...);
  }

 private:
  std::shared_ptr<Handler> h_;
};

}  // namespace util::sync
