/*
 * Wraps each remote stream whose extensions list transport-wide sequence numbers, so that every
 * read carrying the extension queues an arrival event (microseconds since build, SSRC, 16-bit
 * number) on a bounded channel in the shared state. The loop `run`, handed to LoopInterceptor,
 * moves that channel's receiving end out of the state, drains events into the one recorder, and on
 * each interval tick writes the recorder's feedback packets through the RTCP writer it was given.
 * Streams read `loop_running`, which the loop sets and clears, to decide whether to wait on a full
 * channel or drop the event.
 */
#include "interceptor/src/twcc/receiver.hpp"

#include <unordered_map>

#include "interceptor/src/twcc/recorder.hpp"
#include "util/src/log.hpp"
#include "util/src/rand.hpp"

namespace interceptor {

namespace detail {

struct TwccPacketEvent {
  int64_t arrival_time;  // microseconds since the interceptor was built
  uint32_t ssrc;
  uint16_t sequence_number;
};

// Events wait here until the loop takes them; a burst of reads is taken in one go.
inline constexpr size_t kEventQueue = 256;

// Shared by the interceptor, each wrapped stream and the loop; the loop moves `packet_rx` and
// `close_rx` out when it starts.
struct TwccReceiverState {
  util::Duration interval;
  std::shared_ptr<util::Clock> clock;
  util::Instant start;
  TwccRecorder recorder;
  util::sync::Sender<TwccPacketEvent> packet_tx;
  util::sync::Receiver<TwccPacketEvent> packet_rx;  // the loop takes it
  CloseRx close_rx;                                 // the loop takes it
  bool loop_running = false;
  // The bound streams (weakly: each stream refers to this state).
  std::unordered_map<uint32_t, std::weak_ptr<RTPReader>> streams;
};

struct TwccReceiverStream final : RTPReader {
  TwccReceiverStream(std::shared_ptr<RTPReader> parent, std::shared_ptr<TwccReceiverState> st, uint32_t ssrc,
                     uint8_t id)
      : parent(std::move(parent)), st(std::move(st)), ssrc(ssrc), id(id) {}

  awaitable<Result<std::pair<rtp::Packet, Attributes>>> read(std::span<uint8_t> buf, const Attributes& a) override {
    auto r = co_await parent->read(buf, a);
    if (!r) co_return r;
    // An element too short to hold a sequence number is ignored; the packet goes on.
    auto ext = r->first.header.get_extension(id);
    if (!ext || ext->size() < 2) co_return r;
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(st->clock->now() - st->start).count();
    // The two extension bytes are read big-endian: 0x12, 0x34 give 0x1234 = 4660. A clock reading
    // before `start` is clamped to 0 microseconds.
    TwccPacketEvent ev{since < 0 ? 0 : since, ssrc, static_cast<uint16_t>((*ext)[0] << 8 | (*ext)[1])};
    // Only a running loop is waited for: before it starts, or after it ends, a full queue
    // drops the event instead of stalling the stream.
    if (st->packet_tx.try_send(ev) == util::sync::TrySendError::Full && st->loop_running)
      co_await st->packet_tx.send(ev);
    co_return r;
  }

  std::shared_ptr<RTPReader> parent;
  std::shared_ptr<TwccReceiverState> st;
  uint32_t ssrc;
  uint8_t id;
};

}  // namespace detail

namespace {

const auto& logger() {
  static const auto l = util::log::get("interceptor::twcc::receiver");
  return l;
}

awaitable<void> run(std::shared_ptr<detail::TwccReceiverState> st, std::shared_ptr<RTCPWriter> writer,
                    detail::LoopToken) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto close_rx = detail::take_close_rx(st->close_rx, *logger(), "bind_rtcp_writer TWCC Sender::run");
  if (!close_rx) co_return;
  auto packet_rx = std::move(st->packet_rx);
  // A run that finds no packet receiver logs and ends before touching the recorder or
  // `loop_running`.
  if (!packet_rx) {
    logger()->warn("bind_rtcp_writer TWCC Sender::run got error: {}", Error(ErrorKind::ErrInvalidPacketRx).message());
    co_return;
  }
  // Only the loop that runs resets the recorder: a later writer bind leaves it alone.
  st->recorder.reset(util::random_u32());
  st->loop_running = true;
  // The guard clears the flag on every exit, including `co_return` and destruction of the
  // coroutine, so streams go back to dropping on a full queue.
  struct Stopped {
    detail::TwccReceiverState* st;
    ~Stopped() { st->loop_running = false; }
  } stopped{st.get()};

  const Attributes attributes;
  // `due` starts at the present time, so the first pass builds feedback at once; with fewer than
  // two events recorded that yields nothing.
  auto due = st->clock->now();
  while (true) {
    while (auto ev = packet_rx.try_recv()) st->recorder.record(ev->ssrc, ev->sequence_number, ev->arrival_time);
    if (close_rx.is_finished()) co_return;
    const auto now = st->clock->now();
    if (now >= due) {
      due = detail::next_tick(due, st->interval, now, true);
      auto feedback = st->recorder.build_feedback_packets();
      // Nothing to send: loop back, drain again and fall through to the wait.
      if (feedback.empty()) continue;
      rtcp::Packets packets;
      packets.reserve(feedback.size());
      for (auto& f : feedback) packets.push_back(std::make_shared<const rtcp::TransportLayerCc>(std::move(f)));
      auto w = co_await writer->write(packets, attributes);
      // A failed write is only logged; the recorder has already cleared those packets, so they are
      // not reported again.
      if (!w) logger()->error("rtcp_writer.write got err: {}", w.error().message());
      continue;
    }
    // Once the packet channel is finished it is left out of the wait, and only close or the
    // deadline wakes the loop.
    if (packet_rx.is_finished())
      co_await (close_rx.readable_ec() || st->clock->sleep_until(due));
    else
      co_await (close_rx.readable_ec() || packet_rx.readable_ec() || st->clock->sleep_until(due));
  }
}

}  // namespace

Result<std::shared_ptr<Interceptor>> TwccReceiverBuilder::build(std::string_view) {
  auto st = std::make_shared<detail::TwccReceiverState>();
  // An unset interval means 100 ms; zero or negative is refused below.
  st->interval = interval.value_or(std::chrono::milliseconds(100));
  if (st->interval <= util::Duration::zero()) return util::fail(Error::other("twcc: interval must be positive"));
  st->clock = clock ? clock : util::system_clock();
  st->start = st->clock->now();
  // Capacity `kEventQueue` (256) events; beyond that `read` waits or drops as above.
  auto [tx, rx] = util::sync::channel<detail::TwccPacketEvent>(detail::kEventQueue);
  st->packet_tx = std::move(tx);
  st->packet_rx = std::move(rx);
  detail::LoopControl control;
  st->close_rx = control.receiver();
  return std::make_shared<TwccReceiverInterceptor>(std::move(st), std::move(control));
}

TwccReceiverInterceptor::TwccReceiverInterceptor(std::shared_ptr<detail::TwccReceiverState> state,
                                                 detail::LoopControl control)
    : LoopInterceptor(std::move(state), std::move(control), run, "twcc feedback") {}

awaitable<std::shared_ptr<RTPReader>> TwccReceiverInterceptor::bind_remote_stream(const StreamInfo& info,
                                                                                 std::shared_ptr<RTPReader> reader) {
  // Only the first extension with the transport-cc URI is used.
  for (const auto& e : info.header_extensions) {
    if (e.uri != kTransportCcUri) continue;
    // The id is cut to its low byte: 259 becomes 3, and 256 becomes 0, which leaves the stream
    // unwrapped.
    const auto id = static_cast<uint8_t>(e.id & 0xFF);
    if (id == 0) co_return reader;
    auto s = std::make_shared<detail::TwccReceiverStream>(std::move(reader), state_, info.ssrc, id);
    // The entry is weak, and binding the same SSRC again replaces it.
    state_->streams[info.ssrc] = s;
    co_return s;
  }
  co_return reader;
}

awaitable<void> TwccReceiverInterceptor::unbind_remote_stream(const StreamInfo& info) {
  // This only drops the weak entry; a wrapper still held elsewhere keeps queueing events.
  state_->streams.erase(info.ssrc);
  co_return;
}

}  // namespace interceptor
