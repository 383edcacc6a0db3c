#include "webrtc/src/data_channel/data_channel.hpp"

#include <fmt/format.h>

#include "util/src/log.hpp"
#include "webrtc/src/sctp_transport/sctp_transport.hpp"

namespace webrtc {

namespace {

const std::shared_ptr<spdlog::logger>& data_channel_log() {
  static const auto log = util::log::get("webrtc::data_channel");
  return log;
}

util::awaitable<void> call_open_handler(std::shared_ptr<RTCDataChannel::OpenHandler::Handler> h) { co_await (*h)(); }

// Where every read loop of the thread reads a message before copying it out: one buffer of the
// largest message for all channels, used only between a read and its copy, with no wait between.
std::span<uint8_t> read_storage() {
  thread_local std::vector<uint8_t> storage(kDataChannelReadBuffer);
  return storage;
}

}  // namespace

std::string_view to_string(RTCDataChannelState s) {
  switch (s) {
    case RTCDataChannelState::Connecting: return "connecting";
    case RTCDataChannelState::Open: return "open";
    case RTCDataChannelState::Closing: return "closing";
    case RTCDataChannelState::Closed: return "closed";
    default: return "Unspecified";
  }
}

std::pair<data::ChannelType, uint32_t> channel_type_for(const RTCDataChannelParameters& p) {
  using CT = data::ChannelType;
  if (p.max_retransmits != 0) {
    return {p.ordered ? CT::PartialReliableRexmit : CT::PartialReliableRexmitUnordered, p.max_retransmits};
  }
  if (p.max_packet_life_time != 0) {
    return {p.ordered ? CT::PartialReliableTimed : CT::PartialReliableTimedUnordered, p.max_packet_life_time};
  }
  // Without limits a channel is reliable, ordered or not.
  return {p.ordered ? CT::Reliable : CT::ReliableUnordered, 0};
}

RTCDataChannel::RTCDataChannel(RTCDataChannelParameters params, std::shared_ptr<SettingEngine> setting_engine,
                               std::optional<uint16_t> stream_identifier)
    : params_(std::move(params)),
      setting_engine_(std::move(setting_engine)),
      id_(stream_identifier ? stream_identifier : params_.negotiated) {
  auto now = setting_engine_ && setting_engine_->clock ? setting_engine_->clock->wall_now()
                                                       : std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  stats_id_ = fmt::format("DataChannel-{}", ns < 0 ? 0 : ns);
}

util::awaitable<Result<void>> RTCDataChannel::open(std::shared_ptr<RTCSctpTransport> transport) {
  auto association = transport->association();
  if (!association) co_return util::fail(Error(ErrorKind::ErrSCTPNotEstablished));
  if (open_started_) co_return Result<void>{};
  open_started_ = true;

  auto [type, parameter] = channel_type_for(params_);
  data::DataChannelConfig cfg;
  cfg.channel_type = type;
  cfg.reliability_parameter = parameter;
  cfg.priority = 256;
  cfg.label = params_.label;
  cfg.protocol = params_.protocol;
  cfg.negotiated = params_.negotiated.has_value();

  uint16_t id = 0;
  if (params_.negotiated) {
    id = *params_.negotiated;
  } else {
    auto chosen = transport->generate_and_set_data_channel_id(transport->dtls_transport()->role());
    if (!chosen) {
      auto e = chosen.error();
      co_await fail_open(e);
      co_return util::fail(std::move(e));
    }
    id = *chosen;
  }
  id_ = id;
  auto dc = co_await data::DataChannel::dial(association, id, std::move(cfg));
  if (!dc) {
    auto e = Error::data(dc.error());
    co_await fail_open(e);
    co_return util::fail(std::move(e));
  }
  // Named: g++ 12 mishandles an argument converted inside a co_await expression.
  const std::weak_ptr<sctp::Association> weak_association = association;
  co_await handle_open(std::move(*dc), weak_association);
  co_return Result<void>{};
}

util::awaitable<void> RTCDataChannel::fail_open(Error e) {
  // Nothing was opened: the channel ends here, and whoever lists it lets it go.
  shared_->state = RTCDataChannelState::Closed;
  co_await shared_->on_error.call(std::move(e));
  co_await report_close(shared_);
}

util::awaitable<void> RTCDataChannel::handle_open(const data::DataChannel& dc,
                                                  std::weak_ptr<sctp::Association> association) {
  id_ = dc.stream_identifier();
  shared_->association = std::move(association);
  if (shared_->closing.is_cancelled()) {
    // Closed before its stream was handed over: shut and reset that stream, keep nothing of it,
    // and stay closed.
    auto copy = dc;
    if (auto closed = co_await copy.close(); !closed)
      data_channel_log()->warn("failed to close data channel {}: {}", dc.stream_identifier(), closed.error().message());
    co_return;
  }
  shared_->dc = dc;
  shared_->state = RTCDataChannelState::Open;
  auto ex = co_await boost::asio::this_coro::executor;
  ex_ = ex;
  co_await run_on_open();
  if (setting_engine_ && setting_engine_->detach_data_channels) co_return;
  shared_->loop_running = true;
  util::spawn(ex, read_loop(shared_, std::make_shared<data::DataChannel>(dc)), "data channel read loop");
}

util::awaitable<void> RTCDataChannel::run_on_open() {
  auto h = on_open_.take();
  if (!h) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  util::spawn(ex, call_open_handler(std::move(h)), "data channel open handler");
}

void RTCDataChannel::on_open(OpenHandler::Handler h) {
  on_open_.set(std::move(h));
  if (shared_->state != RTCDataChannelState::Open || !ex_) return;
  // The channel is already open: the handler runs at once, in a task of its own.
  if (auto taken = on_open_.take()) util::spawn(*ex_, call_open_handler(std::move(taken)), "data channel open handler");
}

void RTCDataChannel::on_closed_notice(std::function<void()> f) {
  if (shared_->state == RTCDataChannelState::Closed) {
    if (f) f();
    return;
  }
  shared_->closed_notice = std::move(f);
}

util::awaitable<void> RTCDataChannel::report_close(std::shared_ptr<Shared> shared) {
  shared->state = RTCDataChannelState::Closed;
  if (shared->dc) {
    // The association ended under the channel: what the peer has not acknowledged cumulatively
    // stays undelivered for good. Closed by the stream's resets instead, the peer had every
    // message (ours is reset after them).
    auto association = shared->association.lock();
    if (!association || association->state() == sctp::AssociationState::Closed)
      shared->lost_messages = shared->dc->buffered_messages();
  }
  // Nothing reads or writes a closed channel: its stream goes, and so does whoever lists it.
  shared->dc.reset();
  if (auto notice = std::exchange(shared->closed_notice, nullptr)) notice();
  if (shared->close_reported) co_return;
  shared->close_reported = true;
  co_await shared->on_close.call();
}

util::awaitable<void> RTCDataChannel::read_loop(std::shared_ptr<Shared> shared, std::shared_ptr<data::DataChannel> dc) {
  // The loop waits on the stream alone: closing the channel here shuts the stream's reading,
  // which ends the wait at once; a message read in the turn of the close is not delivered.
  const auto& stream = dc->stream();
  while (!shared->closing.is_cancelled()) {
    // Waits without storage: an idle channel holds no read buffer.
    if (!stream->readable()) co_await stream->wait_readable();
    if (shared->closing.is_cancelled()) break;  // closed here
    // The message goes through the thread's read storage: read_ready reads what is ready without
    // waiting, and nothing between the read and the copy below waits, so no other loop can write
    // there meanwhile.
    const std::span<uint8_t> buf = read_storage();
    auto got = co_await dc->read_ready(buf);
    if (shared->closing.is_cancelled()) break;  // closed here
    if (!got) {
      shared->state = RTCDataChannelState::Closed;
      co_await shared->on_error.call(Error::data(got.error()));
      break;
    }
    if (got->kind == data::DataChannel::Ready::Kind::End) {
      // The peer reset its direction: the channel is closing, and closed once ours is reset too
      // (RFC 8831 6.7), after what we queued on it has left (or when the association ends).
      if (shared->state == RTCDataChannelState::Open) shared->state = RTCDataChannelState::Closing;
      if (!stream->closed()) co_await stream->wait_closed();
      break;
    }
    if (got->kind == data::DataChannel::Ready::Kind::Nothing || !shared->on_message) continue;
    // One copy into storage shared with its count (no vector in between).
    DataChannelMessage msg{got->is_string, util::Bytes::copy_from(buf.first(got->length))};
    co_await shared->on_message.call(std::move(msg));
  }
  shared->loop_running = false;
  // Closed by us: our reset follows the messages still queued, so the channel is Closed once the
  // stream is (both directions reset, or the association ended under it, losing what it held).
  if (shared->closing.is_cancelled() && !stream->closed()) co_await stream->wait_closed();
  co_await report_close(shared);
}

util::awaitable<void> RTCDataChannel::close_when_stream_closed(std::shared_ptr<Shared> shared,
                                                               std::shared_ptr<sctp::Stream> stream) {
  if (!stream->closed()) co_await stream->wait_closed();
  co_await report_close(shared);
}

util::awaitable<Result<size_t>> RTCDataChannel::send(util::Bytes payload) {
  if (shared_->state != RTCDataChannelState::Open || !shared_->dc)
    co_return util::fail(Error(ErrorKind::ErrClosedPipe));
  auto dc = *shared_->dc;
  auto n = co_await dc.write_data_channel(std::move(payload), false);
  if (!n) co_return util::fail(Error::data(n.error()));
  co_return *n;
}

util::awaitable<Result<size_t>> RTCDataChannel::send_text(std::string text) {
  if (shared_->state != RTCDataChannelState::Open || !shared_->dc)
    co_return util::fail(Error(ErrorKind::ErrClosedPipe));
  auto dc = *shared_->dc;
  auto bytes = util::Bytes::copy_from(std::string_view(text));
  auto n = co_await dc.write_data_channel(std::move(bytes), true);
  if (!n) co_return util::fail(Error::data(n.error()));
  co_return *n;
}

util::awaitable<Result<void>> RTCDataChannel::close() {
  if (shared_->state == RTCDataChannelState::Closed) co_return Result<void>{};
  shared_->state = RTCDataChannelState::Closing;
  shared_->closing.cancel();
  Result<void> out;
  std::shared_ptr<sctp::Stream> stream;
  if (shared_->dc) {
    auto dc = *shared_->dc;
    stream = dc.stream();
    if (auto closed = co_await dc.close(); !closed) out = util::fail(Error::data(closed.error()));
  }
  if (shared_->loop_running) co_return out;
  // Without a read loop to end, the close is reported here: once the stream is closed.
  if (!stream || stream->closed() || !ex_) {
    co_await report_close(shared_);
  } else {
    util::spawn(*ex_, close_when_stream_closed(shared_, std::move(stream)), "data channel close");
  }
  co_return out;
}

}  // namespace webrtc
