/*
 * Keeps the recently sent packets of each outgoing stream that negotiated generic NACK and resends
 * those that incoming NACKs name. A bound local stream buffers each packet it writes and is filed
 * by SSRC in shared state. The wrapped RTCP reader spawns one resend task per NACK it sees, and
 * that task looks the stream up by the NACK's media SSRC. No loop runs, so close has nothing to
 * stop.
 */
#include "interceptor/src/nack/responder.hpp"

#include <unordered_map>

#include "interceptor/src/detail/nack_log.hpp"
#include "interceptor/src/nack/generator.hpp"
#include "util/src/log.hpp"

namespace interceptor {

namespace detail {

struct NackResponderStream final : RTPWriter {
  NackResponderStream(std::shared_ptr<RTPWriter> next, uint8_t exponent) : next(std::move(next)), buffer(exponent) {}
  // Buffered before it is written, and kept when the write fails.
  awaitable<Result<size_t>> write(const rtp::Packet& packet, const Attributes& a) override {
    buffer.add(packet);
    co_return co_await next->write(packet, a);
  }
  std::shared_ptr<RTPWriter> next;
  SendBuffer buffer;
};

// Shared by the interceptor, every wrapped RTCP reader and the resend tasks; one stream per SSRC.
struct NackResponderState {
  uint8_t exponent;
  std::unordered_map<uint32_t, std::shared_ptr<NackResponderStream>> streams;
};

}  // namespace detail

namespace {

const auto& nack_responder_log() {
  static const auto l = util::log::get("interceptor::nack::responder");
  return l;
}

// Resends, in the order named, every packet of one NACK that the stream still holds. Resent
// packets go straight to the writer below the responder.
awaitable<void> resend(std::shared_ptr<detail::NackResponderState> st, uint32_t media_ssrc,
                       std::vector<rtcp::NackPair> pairs) {
  auto it = st->streams.find(media_ssrc);
  // A NACK for an SSRC that was never bound, or has been unbound, is dropped.
  if (it == st->streams.end()) co_return;
  // Held by value so the stream outlives an unbind that happens while a resend is suspended.
  const auto stream = it->second;
  for (const auto& pair : pairs) {
    for (const uint16_t s : pair.packet_list()) {
      auto packet = stream->buffer.get(s);
      // Numbers no longer, or never, in the buffer are skipped without a log line.
      if (!packet) continue;
      const Attributes attributes;
      auto w = co_await stream->next->write(*packet, attributes);
      if (!w) nack_responder_log()->warn("failed resending nacked packet: {}", w.error().message());
    }
  }
}

struct NackRtcpReader final : RTCPReader {
  NackRtcpReader(std::shared_ptr<RTCPReader> parent, std::shared_ptr<detail::NackResponderState> st)
      : parent(std::move(parent)), st(std::move(st)) {}
  awaitable<Result<std::pair<rtcp::Packets, Attributes>>> read(std::span<uint8_t> buf, const Attributes& a) override {
    auto r = co_await parent->read(buf, a);
    if (!r) co_return r;
    // Resends are spawned on the reader's own executor rather than awaited, so the read returns
    // without waiting for any of them.
    const auto ex = co_await util::asio::this_coro::executor;
    for (const auto& p : r->first) {
      if (const auto* nack = p->as<rtcp::TransportLayerNack>())
        util::spawn(ex, resend(st, nack->media_ssrc, nack->nacks), "nack resend");
    }
    co_return r;
  }
  std::shared_ptr<RTCPReader> parent;
  std::shared_ptr<detail::NackResponderState> st;
};

}  // namespace

// Exponent 13 by default keeps the last 8192 packets; anything above 15 is refused.
Result<std::shared_ptr<Interceptor>> NackResponderBuilder::build(std::string_view) {
  auto st = std::make_shared<detail::NackResponderState>();
  st->exponent = send_buffer_exponent.value_or(13);
  if (st->exponent > 15) return util::fail(Error(ErrorKind::ErrInvalidSize));
  return std::make_shared<NackResponderInterceptor>(std::move(st));
}

awaitable<std::shared_ptr<RTCPReader>> NackResponderInterceptor::bind_rtcp_reader(std::shared_ptr<RTCPReader> reader) {
  co_return std::make_shared<NackRtcpReader>(std::move(reader), state_);
}

awaitable<std::shared_ptr<RTPWriter>> NackResponderInterceptor::bind_local_stream(const StreamInfo& info,
                                                                                  std::shared_ptr<RTPWriter> writer) {
  // Only streams that negotiated generic NACK are buffered; others keep their writer unwrapped.
  if (!negotiated_nack(info)) co_return writer;
  auto stream = std::make_shared<detail::NackResponderStream>(std::move(writer), state_->exponent);
  state_->streams[info.ssrc] = stream;
  co_return stream;
}

awaitable<void> NackResponderInterceptor::unbind_local_stream(const StreamInfo& info) {
  state_->streams.erase(info.ssrc);
  co_return;
}

}  // namespace interceptor
