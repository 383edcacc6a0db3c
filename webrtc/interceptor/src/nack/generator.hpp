// The NACK generator: records which sequence numbers of each incoming stream (that negotiated
// generic NACK) have arrived, and periodically asks the sender for the missing ones.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "interceptor/src/detail/run_loop.hpp"
#include "interceptor/src/interceptor.hpp"
#include "util/src/clock.hpp"

namespace interceptor {

class NackGeneratorBuilder final : public InterceptorBuilder {
 public:
  std::optional<util::Duration> interval;         // 100 ms; must be positive
  std::optional<uint16_t> skip_last;              // 0: newest numbers a pass leaves out
  std::optional<uint8_t> receive_log_exponent;    // 7: the log covers 2^(k+6) numbers, k <= 9
  std::shared_ptr<util::Clock> clock;             // the system clock when unset

  // Refuses a zero or negative interval and an exponent above 9.
  Result<std::shared_ptr<Interceptor>> build(std::string_view id) override;
};

namespace detail {
struct NackGeneratorState;
}

class NackGeneratorInterceptor final : public Interceptor {
 public:
  NackGeneratorInterceptor(std::shared_ptr<detail::NackGeneratorState> state, detail::LoopControl control)
      : state_(std::move(state)), control_(std::move(control)) {}

  awaitable<std::shared_ptr<RTCPReader>> bind_rtcp_reader(std::shared_ptr<RTCPReader> reader) override {
    co_return reader;
  }
  // Starts the run loop unless closed.
  awaitable<std::shared_ptr<RTCPWriter>> bind_rtcp_writer(std::shared_ptr<RTCPWriter> writer) override;
  awaitable<std::shared_ptr<RTPWriter>> bind_local_stream(const StreamInfo&, std::shared_ptr<RTPWriter> writer) override {
    co_return writer;
  }
  awaitable<void> unbind_local_stream(const StreamInfo&) override { co_return; }
  awaitable<std::shared_ptr<RTPReader>> bind_remote_stream(const StreamInfo& info,
                                                           std::shared_ptr<RTPReader> reader) override;
  awaitable<void> unbind_remote_stream(const StreamInfo& info) override;
  awaitable<Result<void>> close() override;

 private:
  std::shared_ptr<detail::NackGeneratorState> state_;
  detail::LoopControl control_;
};

// True when the stream negotiated generic NACK: a feedback entry "nack" without parameter.
bool negotiated_nack(const StreamInfo& info);

}  // namespace interceptor
