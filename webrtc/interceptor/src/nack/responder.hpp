// The NACK responder: keeps the recently sent packets of each outgoing stream (that
// negotiated generic NACK) and sends again those that incoming NACKs name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "interceptor/src/interceptor.hpp"

namespace interceptor {

class NackResponderBuilder final : public InterceptorBuilder {
 public:
  std::optional<uint8_t> send_buffer_exponent;  // 13: keeps the last 2^k packets, k <= 15

  // Refuses an exponent above 15.
  Result<std::shared_ptr<Interceptor>> build(std::string_view id) override;
};

namespace detail {
struct NackResponderState;
}

class NackResponderInterceptor final : public Interceptor {
 public:
  explicit NackResponderInterceptor(std::shared_ptr<detail::NackResponderState> state) : state_(std::move(state)) {}

  // Watches incoming RTCP for NACKs; each starts a task that resends what it names.
  awaitable<std::shared_ptr<RTCPReader>> bind_rtcp_reader(std::shared_ptr<RTCPReader> reader) override;
  awaitable<std::shared_ptr<RTCPWriter>> bind_rtcp_writer(std::shared_ptr<RTCPWriter> writer) override {
    co_return writer;
  }
  awaitable<std::shared_ptr<RTPWriter>> bind_local_stream(const StreamInfo& info,
                                                          std::shared_ptr<RTPWriter> writer) override;
  awaitable<void> unbind_local_stream(const StreamInfo& info) override;
  awaitable<std::shared_ptr<RTPReader>> bind_remote_stream(const StreamInfo&, std::shared_ptr<RTPReader> reader) override {
    co_return reader;
  }
  awaitable<void> unbind_remote_stream(const StreamInfo&) override { co_return; }
  awaitable<Result<void>> close() override { co_return Result<void>{}; }

 private:
  std::shared_ptr<detail::NackResponderState> state_;
};

}  // namespace interceptor
