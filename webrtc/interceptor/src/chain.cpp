/*
 * Runs a list of interceptors as one. Each bind call hands the reader or writer returned by one
 * interceptor to the next, in list order, so the first interceptor wraps the original and the
 * caller gets the last one's result. Unbind calls and close visit every interceptor in the same
 * order. Registry builds one interceptor per builder for an id, or a single NoOp when it has none,
 * so a built chain always holds at least one interceptor.
 */
#include "interceptor/src/chain.hpp"

#include <string>

namespace interceptor {

// Each round replaces the reader with what the interceptor returned, so wrappers stack in list
// order.
awaitable<std::shared_ptr<RTCPReader>> Chain::bind_rtcp_reader(std::shared_ptr<RTCPReader> reader) {
  for (const auto& i : interceptors_) reader = co_await i->bind_rtcp_reader(std::move(reader));
  co_return reader;
}

awaitable<std::shared_ptr<RTCPWriter>> Chain::bind_rtcp_writer(std::shared_ptr<RTCPWriter> writer) {
  for (const auto& i : interceptors_) writer = co_await i->bind_rtcp_writer(std::move(writer));
  co_return writer;
}

awaitable<std::shared_ptr<RTPWriter>> Chain::bind_local_stream(const StreamInfo& info,
                                                               std::shared_ptr<RTPWriter> writer) {
  for (const auto& i : interceptors_) writer = co_await i->bind_local_stream(info, std::move(writer));
  co_return writer;
}

// Unbinding yields nothing, so each interceptor is simply awaited in turn.
awaitable<void> Chain::unbind_local_stream(const StreamInfo& info) {
  for (const auto& i : interceptors_) co_await i->unbind_local_stream(info);
}

awaitable<std::shared_ptr<RTPReader>> Chain::bind_remote_stream(const StreamInfo& info,
                                                                std::shared_ptr<RTPReader> reader) {
  for (const auto& i : interceptors_) reader = co_await i->bind_remote_stream(info, std::move(reader));
  co_return reader;
}

awaitable<void> Chain::unbind_remote_stream(const StreamInfo& info) {
  for (const auto& i : interceptors_) co_await i->unbind_remote_stream(info);
}

// Every interceptor is closed even after one fails. Failure messages are joined with newlines,
// with no leading newline, into one Other error: failures "a" and "b" give "a", a newline, then
// "b".
awaitable<Result<void>> Chain::close() {
  std::string joined;
  bool failed = false;
  for (const auto& i : interceptors_) {
    auto r = co_await i->close();
    if (r) continue;
    if (failed) joined += '\n';
    joined += r.error().message();
    failed = true;
  }
  if (failed) co_return util::fail(Error::other(std::move(joined)));
  co_return Result<void>{};
}

Result<std::shared_ptr<Chain>> Registry::build(std::string_view id) const {
  // With no builders the chain still gets one NoOp interceptor, so callers never receive an empty
  // chain.
  if (builders_.empty()) return std::make_shared<Chain>(std::vector<std::shared_ptr<Interceptor>>{std::make_shared<NoOp>()});
  std::vector<std::shared_ptr<Interceptor>> built;
  built.reserve(builders_.size());
  for (const auto& b : builders_) built.push_back(FL_TRY(b->build(id)));
  return std::make_shared<Chain>(std::move(built));
}

}  // namespace interceptor
