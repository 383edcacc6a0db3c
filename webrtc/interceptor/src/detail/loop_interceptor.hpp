// What the interceptors with a periodic run loop share as interceptors: the loop starts when
// the RTCP writer is bound (unless the interceptor is closed already), `close` ends it and
// waits for it, and whatever an interceptor does not watch passes through unchanged.
#pragma once

#include <memory>

#include "interceptor/src/detail/run_loop.hpp"
#include "interceptor/src/interceptor.hpp"
#include "util/src/runtime.hpp"

namespace interceptor::detail {

template <class State>
class LoopInterceptor : public Interceptor {
 public:
  // The loop, on the state it shares with the interceptor's streams.
  using Loop = awaitable<void> (*)(std::shared_ptr<State>, std::shared_ptr<RTCPWriter>, LoopToken);

  awaitable<std::shared_ptr<RTCPReader>> bind_rtcp_reader(std::shared_ptr<RTCPReader> reader) override {
    co_return reader;
  }
  awaitable<std::shared_ptr<RTCPWriter>> bind_rtcp_writer(std::shared_ptr<RTCPWriter> writer) override {
    if (!control_.closed()) {
      // The executor first: no temporaries around a co_await (g++ 12).
      const auto ex = co_await util::asio::this_coro::executor;
      util::spawn(ex, loop_(state_, writer, control_.token()), what_);
    }
    co_return writer;
  }
  awaitable<std::shared_ptr<RTPWriter>> bind_local_stream(const StreamInfo&, std::shared_ptr<RTPWriter> writer) override {
    co_return writer;
  }
  awaitable<void> unbind_local_stream(const StreamInfo&) override { co_return; }
  awaitable<std::shared_ptr<RTPReader>> bind_remote_stream(const StreamInfo&, std::shared_ptr<RTPReader> reader) override {
    co_return reader;
  }
  awaitable<void> unbind_remote_stream(const StreamInfo&) override { co_return; }
  awaitable<Result<void>> close() override {
    co_await control_.close();
    co_return Result<void>{};
  }

 protected:
  // `what` names the loop task in the log.
  LoopInterceptor(std::shared_ptr<State> state, LoopControl control, Loop loop, const char* what)
      : state_(std::move(state)), control_(std::move(control)), loop_(loop), what_(what) {}

  std::shared_ptr<State> state_;

 private:
  LoopControl control_;
  Loop loop_;
  const char* what_;
};

}  // namespace interceptor::detail
