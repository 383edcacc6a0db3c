// An in-process stand-in for the peer connection's data channel: it lives on a runtime of its
// own thread, records what is sent on it, and delivers "peer" messages to its message handler.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bin/ferrylink/data_channel_port.hpp"
#include "util/src/runtime.hpp"

namespace fltest {

// The main runtime stand-in: one io_context driven by one thread.
class Runtime {
 public:
  Runtime() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context& io() { return io_; }
  util::Executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

class StandInChannel final : public ferrylink::DataChannelPort {
 public:
  StandInChannel(util::Executor ex, std::string label, uint16_t id)
      : ex_(std::move(ex)), label_(std::move(label)), id_(id) {}

  util::Executor executor() const override { return ex_; }
  std::string label() const override { return label_; }
  uint16_t id() const override { return id_; }

  // A closed channel (fail_sends) refuses every send, whatever `on_send` would do.
  util::awaitable<util::Result<size_t>> send(util::Bytes data) override {
    if (fail_sends_.load(std::memory_order_acquire)) co_return std::unexpected(util::Error(util::Error::Kind::ErrAlreadyClosed));
    if (on_send) {  // the benchmark's echo (straight back to the message handler), or a test's own
      on_send(data);
      co_return data.size();
    }
    std::lock_guard lock(mu_);
    sent_.push_back(data.to_vector());
    cv_.notify_all();
    co_return data.size();
  }

  util::awaitable<util::Result<void>> close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    cv_.notify_all();
    co_return util::Result<void>{};
  }

  void on_message(MessageHandler handler) override { handler_ = std::move(handler); }

  void on_closed(ClosedHandler handler) override {
    std::unique_lock lock(mu_);
    if (!closed_) {
      closed_handlers_.push_back(std::move(handler));
      return;
    }
    const uint64_t lost = lost_;
    lock.unlock();
    handler(lost);
  }

  // The channel closes having lost `lost` of the messages it took (sends that succeeded): later
  // sends are refused, and the close handlers run on its runtime.
  void close_losing(uint64_t lost) {
    fail_sends();
    boost::asio::post(ex_, [this, lost] {
      std::vector<ClosedHandler> handlers;
      {
        std::lock_guard lock(mu_);
        closed_ = true;
        lost_ = lost;
        handlers.swap(closed_handlers_);
      }
      for (auto& h : handlers) h(lost);
    });
  }

  // Delivers a message from the peer to the handler, on the channel's runtime.
  void deliver(std::vector<uint8_t> data, bool is_string = false) {
    boost::asio::co_spawn(ex_, run_handler(this, ferrylink::DataChannelMessage{is_string, util::Bytes(std::move(data))}),
                          boost::asio::detached);
  }

  void fail_sends() { fail_sends_.store(true, std::memory_order_release); }

  // The next message sent on the channel, waiting at most `limit`.
  std::optional<std::vector<uint8_t>> next_sent(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !sent_.empty(); })) return std::nullopt;
    auto v = std::move(sent_.front());
    sent_.pop_front();
    return v;
  }
  bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closes_ > 0; });
  }
  size_t sent_count() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }

  std::function<void(const util::Bytes&)> on_send;

 private:
  static util::awaitable<void> run_handler(StandInChannel* self, ferrylink::DataChannelMessage msg) {
    if (self->handler_) co_await self->handler_(std::move(msg));
  }

  util::Executor ex_;
  std::string label_;
  uint16_t id_;
  MessageHandler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> sent_;
  std::atomic<bool> fail_sends_{false};
  int closes_ = 0;
  bool closed_ = false;
  uint64_t lost_ = 0;
  std::vector<ClosedHandler> closed_handlers_;
};

}  // namespace fltest
