// The chain that makes an ordered list of interceptors behave as one, the interceptor that
// does nothing, and the registry from which each peer connection builds its chain.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "interceptor/src/interceptor.hpp"

namespace interceptor {

// Binds pass the list first to last, each wrapping the previous one's result: a packet
// written to a chain's writer passes the interceptors last to first, a packet read from a
// chain's reader passes them first to last.
class Chain final : public Interceptor {
 public:
  Chain() = default;
  explicit Chain(std::vector<std::shared_ptr<Interceptor>> interceptors) : interceptors_(std::move(interceptors)) {}

  // Appends at the end; only while the chain is set up, before it is shared.
  void add(std::shared_ptr<Interceptor> interceptor) { interceptors_.push_back(std::move(interceptor)); }
  const std::vector<std::shared_ptr<Interceptor>>& interceptors() const { return interceptors_; }

  awaitable<std::shared_ptr<RTCPReader>> bind_rtcp_reader(std::shared_ptr<RTCPReader> reader) override;
  awaitable<std::shared_ptr<RTCPWriter>> bind_rtcp_writer(std::shared_ptr<RTCPWriter> writer) override;
  awaitable<std::shared_ptr<RTPWriter>> bind_local_stream(const StreamInfo& info,
                                                          std::shared_ptr<RTPWriter> writer) override;
  awaitable<void> unbind_local_stream(const StreamInfo& info) override;
  awaitable<std::shared_ptr<RTPReader>> bind_remote_stream(const StreamInfo& info,
                                                           std::shared_ptr<RTPReader> reader) override;
  awaitable<void> unbind_remote_stream(const StreamInfo& info) override;
  // Closes every interceptor in order, whatever fails; the failures' texts joined by line
  // feeds make one `Other` error.
  awaitable<Result<void>> close() override;

 private:
  std::vector<std::shared_ptr<Interceptor>> interceptors_;
};

class NoOp final : public Interceptor {
 public:
  awaitable<std::shared_ptr<RTCPReader>> bind_rtcp_reader(std::shared_ptr<RTCPReader> reader) override {
    co_return reader;
  }
  awaitable<std::shared_ptr<RTCPWriter>> bind_rtcp_writer(std::shared_ptr<RTCPWriter> writer) override {
    co_return writer;
  }
  awaitable<std::shared_ptr<RTPWriter>> bind_local_stream(const StreamInfo&, std::shared_ptr<RTPWriter> writer) override {
    co_return writer;
  }
  awaitable<void> unbind_local_stream(const StreamInfo&) override { co_return; }
  awaitable<std::shared_ptr<RTPReader>> bind_remote_stream(const StreamInfo&,
                                                           std::shared_ptr<RTPReader> reader) override {
    co_return reader;
  }
  awaitable<void> unbind_remote_stream(const StreamInfo&) override { co_return; }
  awaitable<Result<void>> close() override { co_return Result<void>{}; }
};

// Builders in the order added; every peer connection builds its own chain from them.
class Registry {
 public:
  void add(std::unique_ptr<InterceptorBuilder> builder) { builders_.push_back(std::move(builder)); }
  // One interceptor per builder, in order; the first failing builder ends it with its error.
  // An empty registry gives a chain holding one NoOp.
  Result<std::shared_ptr<Chain>> build(std::string_view id) const;
  size_t size() const { return builders_.size(); }

 private:
  std::vector<std::unique_ptr<InterceptorBuilder>> builders_;
};

}  // namespace interceptor
