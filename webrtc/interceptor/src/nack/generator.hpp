// The NACK generator: records which sequence numbers of each incoming stream (that negotiated
// generic NACK) have arrived, and periodically asks the sender for the missing ones.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "interceptor/src/detail/loop_interceptor.hpp"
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

class NackGeneratorInterceptor final : public detail::LoopInterceptor<detail::NackGeneratorState> {
 public:
  NackGeneratorInterceptor(std::shared_ptr<detail::NackGeneratorState> state, detail::LoopControl control);

  awaitable<std::shared_ptr<RTPReader>> bind_remote_stream(const StreamInfo& info,
                                                           std::shared_ptr<RTPReader> reader) override;
  awaitable<void> unbind_remote_stream(const StreamInfo& info) override;
};

// True when the stream negotiated generic NACK: a feedback entry "nack" without parameter.
bool negotiated_nack(const StreamInfo& info);

}  // namespace interceptor
