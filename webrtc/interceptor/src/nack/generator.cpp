/*
 * Tracks which sequence numbers arrive on each incoming stream that negotiated generic NACK. On a
 * fixed interval it asks the sender for the missing ones with transport-layer NACKs. Binding a
 * remote stream wraps its reader in a logging stream and files that stream by SSRC in state shared
 * with the run loop. The loop holds the RTCP writer, walks that map on each tick and writes the
 * NACKs one at a time. Unbinding removes the stream, so later passes skip it.
 */
#include "interceptor/src/nack/generator.hpp"

#include <unordered_map>

#include "interceptor/src/detail/nack_log.hpp"
#include "interceptor/src/detail/run_loop.hpp"
#include "util/src/log.hpp"
#include "util/src/rand.hpp"

namespace interceptor {

namespace detail {

// Passes reads through unchanged; a failed read logs nothing, so its number still counts as
// missing.
struct NackGeneratorStream final : RTPReader {
  NackGeneratorStream(std::shared_ptr<RTPReader> parent, uint8_t exponent) : parent(std::move(parent)), log(exponent) {}
  awaitable<Result<std::pair<rtp::Packet, Attributes>>> read(std::span<uint8_t> buf, const Attributes& a) override {
    auto r = co_await parent->read(buf, a);
    if (r) log.add(r->first.header.sequence_number);
    co_return r;
  }
  std::shared_ptr<RTPReader> parent;
  ReceiveLog log;
};

// Shared by the interceptor, which adds and removes streams, and the run loop, which reads them;
// one entry per SSRC.
struct NackGeneratorState {
  util::Duration interval;
  uint16_t skip_last;
  uint8_t exponent;
  std::shared_ptr<util::Clock> clock;
  std::unordered_map<uint32_t, std::shared_ptr<NackGeneratorStream>> streams;
  CloseRx close_rx;  // the first loop takes it
};

}  // namespace detail

namespace {

const auto& nack_generator_log() {
  static const auto l = util::log::get("interceptor::nack::generator");
  return l;
}

awaitable<void> run(std::shared_ptr<detail::NackGeneratorState> st, std::shared_ptr<RTCPWriter> writer,
                    detail::LoopToken) {
  // Only one loop can hold the close receiver: a later start finds it taken and returns at once,
  // so a second RTCP writer starts no second NACK sender.
  auto close_rx =
      detail::take_close_rx(st->close_rx, *nack_generator_log(), "bind_rtcp_writer NACK Generator::run");
  if (!close_rx) co_return;
  // Drawn once per loop and used as the sender SSRC of every NACK it sends.
  const uint32_t sender_ssrc = util::random_u32();
  auto due = st->clock->now();
  while (!co_await detail::wait_tick(*st->clock, close_rx, due)) {
    due = detail::next_tick(due, st->interval, st->clock->now(), false);
    rtcp::Packets nacks;
    for (const auto& [ssrc, stream] : st->streams) {
      // The newest skip_last numbers are left out of the pass; a stream with no gap adds no
      // packet.
      const auto missing = stream->log.missing(st->skip_last);
      if (missing.empty()) continue;
      // More pairs than one packet holds go out in several packets.
      for (auto& n : rtcp::TransportLayerNack::split(sender_ssrc, ssrc, detail::nack_pairs(missing)))
        nacks.push_back(std::make_shared<const rtcp::TransportLayerNack>(std::move(n)));
    }
    const Attributes attributes;
    // Each NACK is written as its own compound packet, so a failed write is logged and the rest
    // still go out.
    for (auto& n : nacks) {
      const rtcp::Packets one{std::move(n)};
      auto w = co_await writer->write(one, attributes);
      if (!w) nack_generator_log()->warn("failed sending nack: {}", w.error().message());
    }
  }
}

}  // namespace

// Only a parameterless "nack" counts: feedback {("nack","pli")} gives false,
// {("nack","pli"),("nack","")} gives true.
bool negotiated_nack(const StreamInfo& info) {
  for (const auto& f : info.rtcp_feedback)
    if (f.type == "nack" && f.parameter.empty()) return true;
  return false;
}

// Unset options take their defaults first and are checked after, so defaults never fail; exponent
// 7 gives a log of 2^13 = 8192 numbers.
Result<std::shared_ptr<Interceptor>> NackGeneratorBuilder::build(std::string_view) {
  auto st = std::make_shared<detail::NackGeneratorState>();
  st->interval = interval.value_or(std::chrono::milliseconds(100));
  st->skip_last = skip_last.value_or(0);
  st->exponent = receive_log_exponent.value_or(7);
  st->clock = clock ? clock : util::system_clock();
  if (st->interval <= util::Duration::zero()) return util::fail(Error::other("nack generator: interval must be positive"));
  if (st->exponent > 9) return util::fail(Error(ErrorKind::ErrInvalidSize));
  detail::LoopControl control;
  st->close_rx = control.receiver();
  return std::make_shared<NackGeneratorInterceptor>(std::move(st), std::move(control));
}

NackGeneratorInterceptor::NackGeneratorInterceptor(std::shared_ptr<detail::NackGeneratorState> state,
                                                   detail::LoopControl control)
    : LoopInterceptor(std::move(state), std::move(control), run, "nack generator") {}

awaitable<std::shared_ptr<RTPReader>> NackGeneratorInterceptor::bind_remote_stream(const StreamInfo& info,
                                                                                   std::shared_ptr<RTPReader> reader) {
  // Streams without generic NACK get their reader back and never enter the map.
  if (!negotiated_nack(info)) co_return reader;
  auto stream = std::make_shared<detail::NackGeneratorStream>(std::move(reader), state_->exponent);
  // Rebinding an SSRC replaces its earlier wrapper, whose log the loop then no longer reads.
  state_->streams[info.ssrc] = stream;
  co_return stream;
}

awaitable<void> NackGeneratorInterceptor::unbind_remote_stream(const StreamInfo& info) {
  state_->streams.erase(info.ssrc);
  co_return;
}

}  // namespace interceptor
