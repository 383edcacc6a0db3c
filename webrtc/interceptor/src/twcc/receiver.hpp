// The transport-wide congestion-control receiver: notes the transport-wide sequence number and
// arrival time of every incoming packet that carries the extension, and periodically sends the
// feedback that the recorder builds from them.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "interceptor/src/detail/loop_interceptor.hpp"
#include "interceptor/src/interceptor.hpp"
#include "util/src/clock.hpp"

namespace interceptor {

// The header extension carrying the transport-wide sequence number.
inline constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

class TwccReceiverBuilder final : public InterceptorBuilder {
 public:
  std::optional<util::Duration> interval;  // 100 ms; must be positive
  std::shared_ptr<util::Clock> clock;      // the system clock when unset

  // Refuses a zero or negative interval.
  Result<std::shared_ptr<Interceptor>> build(std::string_view id) override;
};

namespace detail {
struct TwccReceiverState;
}

// The feedback loop starts from an empty recorder.
class TwccReceiverInterceptor final : public detail::LoopInterceptor<detail::TwccReceiverState> {
 public:
  TwccReceiverInterceptor(std::shared_ptr<detail::TwccReceiverState> state, detail::LoopControl control);

  awaitable<std::shared_ptr<RTPReader>> bind_remote_stream(const StreamInfo& info,
                                                           std::shared_ptr<RTPReader> reader) override;
  awaitable<void> unbind_remote_stream(const StreamInfo& info) override;
};

}  // namespace interceptor
