// RTCP sender and receiver reports (RFC 3550 section 6.4). One builder makes either kind: the
// sender side reports, for every outgoing stream that has sent, its packet and octet counts
// with the RTP time matching the current NTP time; the receiver side reports, for every
// incoming stream, loss, jitter and the delay since the stream's last sender report.
#pragma once

#include <memory>
#include <optional>

#include "interceptor/src/detail/loop_interceptor.hpp"
#include "interceptor/src/interceptor.hpp"
#include "util/src/clock.hpp"

namespace interceptor {

class ReportBuilder final : public InterceptorBuilder {
 public:
  // true: receiver reports; false: sender reports.
  explicit ReportBuilder(bool receiver_reports) : receiver_reports_(receiver_reports) {}

  std::optional<util::Duration> interval;  // 1 s; must be positive
  // Wall time for NTP time stamps, monotonic time for every interval; the system clock when
  // unset.
  std::shared_ptr<util::Clock> clock;

  // Refuses a zero or negative interval.
  Result<std::shared_ptr<Interceptor>> build(std::string_view id) override;
  bool receiver_reports() const { return receiver_reports_; }

 private:
  bool receiver_reports_;
};

namespace detail {
struct ReportSenderState;
struct ReportReceiverState;
}  // namespace detail

class ReportSenderInterceptor final : public detail::LoopInterceptor<detail::ReportSenderState> {
 public:
  ReportSenderInterceptor(std::shared_ptr<detail::ReportSenderState> state, detail::LoopControl control);

  awaitable<std::shared_ptr<RTPWriter>> bind_local_stream(const StreamInfo& info,
                                                          std::shared_ptr<RTPWriter> writer) override;
  awaitable<void> unbind_local_stream(const StreamInfo& info) override;
};

class ReportReceiverInterceptor final : public detail::LoopInterceptor<detail::ReportReceiverState> {
 public:
  ReportReceiverInterceptor(std::shared_ptr<detail::ReportReceiverState> state, detail::LoopControl control);

  // Watches incoming RTCP for sender reports of the bound streams.
  awaitable<std::shared_ptr<RTCPReader>> bind_rtcp_reader(std::shared_ptr<RTCPReader> reader) override;
  awaitable<std::shared_ptr<RTPReader>> bind_remote_stream(const StreamInfo& info,
                                                           std::shared_ptr<RTPReader> reader) override;
  awaitable<void> unbind_remote_stream(const StreamInfo& info) override;
};

}  // namespace interceptor
