// The queue of suspended tasks on which every waiting primitive of the toolkit is built.
//
// All objects of the toolkit belong to the one runtime thread: they take no locks and must be
// used only from tasks of that thread (other threads enter with asio::post or co_spawn).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "util/src/runtime.hpp"

namespace util::sync {

using boost::system::error_code;

// A FIFO of waiting tasks. `wait` suspends until `wake_one`/`wake_all` picks the task, or the
// wait is cancelled (per-operation cancellation, as awaitable operators and timeouts emit):
// then it completes with operation_aborted, which `use_awaitable` throws and `wait_ec` returns
// as a value. A waiter that has been picked is no longer cancellable: its success is already on
// its way.
//
// A waiter's place in the queue is a `Node` that lives in the waiting coroutine's frame (which
// asio recycles), holding the completion handler in place: a wait allocates nothing. A wake
// posts the handler to its executor.
class Waiters {
 public:
  class Node;

 private:
  // The type-erased completion handler held inside a node.
  struct HandlerOps {
    void (*post)(void* storage, error_code ec, asio::cancellation_slot slot, Node* heap_node);
    void (*destroy)(void* storage);
  };
  static constexpr size_t kInlineHandlerSize = 96;

 public:
  // One waiting task. Declared as a local of the coroutine that waits (or allocated for
  // completion tokens other than the awaitable ones); not copyable or movable while queued.
  class Node {
   public:
    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node() {
      if (owner_) owner_->unlink(*this);
      reset_handler();
    }

   private:
    friend class Waiters;
    template <class H>
    void store(H&& h) {
      using D = std::decay_t<H>;
      if constexpr (sizeof(D) <= kInlineHandlerSize && alignof(D) <= alignof(std::max_align_t)) {
        handler_ = ::new (static_cast<void*>(inline_)) D(std::forward<H>(h));
      } else {
        handler_ = new D(std::forward<H>(h));
      }
      static constexpr HandlerOps ops{
          [](void* p, error_code ec, asio::cancellation_slot slot, Node* heap_node) {
            D* hp = static_cast<D*>(p);
            auto ex = asio::get_associated_executor(*hp);
            // The slot is cleared before the waiter resumes: the canceller installed in it refers
            // to the node, which the waiter's frame releases once it goes on.
            asio::post(ex, [h = std::move(*hp), ec, slot, owned = std::unique_ptr<Node>(heap_node)]() mutable {
              if (slot.is_connected()) slot.clear();
              owned.reset();
              std::move(h)(ec);
            });
          },
          [](void* p) {
            D* hp = static_cast<D*>(p);
            if constexpr (sizeof(D) <= kInlineHandlerSize && alignof(D) <= alignof(std::max_align_t)) {
              hp->~D();
            } else {
              delete hp;
            }
          }};
      ops_ = &ops;
    }
    void reset_handler() {
      if (handler_) ops_->destroy(std::exchange(handler_, nullptr));
    }

    Node* prev_ = nullptr;
    Node* next_ = nullptr;
    Waiters* owner_ = nullptr;  // set while queued
    bool heap_ = false;         // allocated by async_wait for a non-awaitable token
    asio::cancellation_slot slot_;
    const HandlerOps* ops_ = nullptr;
    void* handler_ = nullptr;
    alignas(std::max_align_t) unsigned char inline_[kInlineHandlerSize];
  };

  Waiters() = default;
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;
  ~Waiters() { abort_all(); }

  // Waits in `node`, which must outlive the wait (a local of the waiting coroutine).
  template <class Token>
  auto async_wait(Node& node, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this, &node](auto handler) { this->enqueue(node, std::move(handler)); }, token);
  }

  // Waits with any completion token; the node is allocated and freed with the wait.
  template <class Token = asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          auto* node = new Node;
          node->heap_ = true;
          this->enqueue(*node, std::move(handler));
        },
        token);
  }

  // Waits; a cancelled wait throws operation_aborted.
  awaitable<void> wait() {
    Node node;
    co_await async_wait(node, asio::use_awaitable);
  }
  // Waits; a cancelled wait ends with operation_aborted as its value, without throwing.
  awaitable<error_code> wait_ec() {
    Node node;
    auto [ec] = co_await async_wait(node, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // Wakes the oldest waiter; returns false when nobody waits.
  bool wake_one() {
    if (!head_) return false;
    complete(*head_, error_code{}, true);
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
  bool empty() const { return head_ == nullptr; }
  size_t size() const { return size_; }

 private:
  // Installed in the waiter's cancellation slot; removed before the waiter resumes.
  struct Canceller {
    Node* node;
    void operator()(asio::cancellation_type type) {
      if (type != asio::cancellation_type::none && node->owner_) {
        // Running inside the slot: it must not be cleared from here.
        node->owner_->complete(*node, asio::error::operation_aborted, false);
      }
    }
  };

  template <class Handler>
  void enqueue(Node& node, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    node.store(std::move(handler));
    node.owner_ = this;
    node.prev_ = tail_;
    node.next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = &node;
    tail_ = &node;
    ++size_;
    if (slot.is_connected()) {
      slot.template emplace<Canceller>(Canceller{&node});
      node.slot_ = slot;
    }
  }

  void unlink(Node& n) {
    (n.prev_ ? n.prev_->next_ : head_) = n.next_;
    (n.next_ ? n.next_->prev_ : tail_) = n.prev_;
    n.prev_ = n.next_ = nullptr;
    n.owner_ = nullptr;
    --size_;
  }

  void complete(Node& n, error_code ec, bool clear_slot) {
    unlink(n);
    asio::cancellation_slot slot = std::exchange(n.slot_, asio::cancellation_slot{});
    if (clear_slot && slot.is_connected()) {
      slot.clear();
      slot = {};
    }
    void* h = std::exchange(n.handler_, nullptr);
    const HandlerOps* ops = n.ops_;
    Node* heap_node = n.heap_ ? &n : nullptr;
    // The handler moves into the posted function; its storage in the node is released at once.
    ops->post(h, ec, slot, heap_node);
    ops->destroy(h);
  }

  void abort_all() {
    while (head_) complete(*head_, asio::error::operation_aborted, true);
  }

  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  size_t size_ = 0;
};

}  // namespace util::sync
