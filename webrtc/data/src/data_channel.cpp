#include "data/src/data_channel.hpp"

#include <algorithm>
#include <array>

#include "util/src/log.hpp"
#include "util/src/utf8.hpp"

namespace data {

namespace {

using Ppi = sctp::PayloadProtocolIdentifier;

// Enough for the establishment message of any label and protocol the peer can send.
constexpr size_t kServerReadBuffer = 8192;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = util::log::get("webrtc_data::data_channel");
  return log;
}

// The one-byte body of an empty message.
const util::Bytes& empty_message_body() {
  static const util::Bytes zero(std::vector<uint8_t>{0});
  return zero;
}

Result<std::string> utf8_text(const std::vector<uint8_t>& bytes) {
  if (auto bad = util::check_utf8(bytes)) return fail(Error::utf8(std::move(*bad)));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

DataChannel::DataChannel(std::shared_ptr<sctp::Stream> stream, DataChannelConfig config)
    : config_(std::move(config)), stream_(std::move(stream)), counters_(std::make_shared<Counters>()) {
  counters_->acknowledged_seen = stream_->cumulatively_acknowledged_messages();
}

util::awaitable<Result<DataChannel>> DataChannel::dial(std::shared_ptr<sctp::Association> association, uint16_t id,
                                                       DataChannelConfig config) {
  auto stream = association->open_stream(id, Ppi::Binary);
  if (!stream) co_return fail(Error::sctp(stream.error()));
  co_return co_await client(std::move(*stream), std::move(config));
}

util::awaitable<Result<DataChannel>> DataChannel::client(std::shared_ptr<sctp::Stream> stream, DataChannelConfig config) {
  DataChannel ch(std::move(stream), std::move(config));
  if (!ch.config_.negotiated) {
    const auto& c = ch.config_;
    DataChannelOpen open;
    open.channel_type = c.channel_type;
    open.priority = c.priority;
    open.reliability_parameter = c.reliability_parameter;
    open.label.assign(c.label.begin(), c.label.end());
    open.protocol.assign(c.protocol.begin(), c.protocol.end());
    auto bytes = DcepMessage{std::move(open)}.marshal();
    if (!bytes) co_return fail(Error::util(bytes.error()));
    const auto write = ch.begin_write(bytes->size(), false);
    auto written = co_await ch.stream_->write_message(std::move(*bytes), Ppi::Dcep);
    ch.end_write(write, written.has_value());
    if (!written) co_return fail(Error::sctp(written.error()));
  }
  co_return ch;
}

util::awaitable<Result<DataChannel>> DataChannel::accept(std::shared_ptr<sctp::Association> association,
                                                         DataChannelConfig config, std::span<const DataChannel> existing) {
  auto stream = co_await association->accept_stream();
  if (!stream) co_return fail(Error(ErrorKind::ErrStreamClosed));
  for (const auto& ch : existing) {
    if (ch.stream_identifier() == stream->stream_identifier()) {
      ch.stream()->set_default_payload_type(static_cast<uint32_t>(Ppi::Binary));
      co_return ch;
    }
  }
  stream->set_default_payload_type(static_cast<uint32_t>(Ppi::Binary));
  co_return co_await server(std::move(stream), std::move(config));
}

util::awaitable<Result<DataChannel>> DataChannel::server(std::shared_ptr<sctp::Stream> stream, DataChannelConfig config) {
  std::vector<uint8_t> buf(kServerReadBuffer);
  auto read = co_await stream->read_message(buf);
  if (!read) co_return fail(Error::sctp(read.error()));
  auto [n, ppi] = *read;
  if (ppi != Ppi::Dcep) co_return fail(Error::invalid_payload_protocol_identifier(static_cast<uint8_t>(ppi)));
  util::Reader r(std::span<const uint8_t>(buf.data(), n));
  auto msg = DcepMessage::unmarshal(r);
  if (!msg) co_return fail(Error::util(msg.error()));
  const auto* open = std::get_if<DataChannelOpen>(&msg->value);
  if (!open) co_return fail(Error::invalid_message_type(0));
  config.channel_type = open->channel_type;
  config.priority = open->priority;
  config.reliability_parameter = open->reliability_parameter;
  auto label = utf8_text(open->label);
  if (!label) co_return fail(label.error());
  auto protocol = utf8_text(open->protocol);
  if (!protocol) co_return fail(protocol.error());
  config.label = std::move(*label);
  config.protocol = std::move(*protocol);

  DataChannel ch(std::move(stream), std::move(config));
  if (ch.stream()->write_shut()) {
    // The peer reset the stream right after opening it (the reset came with the open, or before
    // it was read): there is no one to acknowledge, but the channel still delivers the messages
    // that came before the reset, then ends.
    logger()->debug("Stream {} was reset before its DATA_CHANNEL_ACK: the channel opens without it",
                    ch.stream_identifier());
  } else {
    auto acked = co_await ch.write_data_channel_ack();
    if (!acked) co_return fail(acked.error());
  }
  ch.commit_reliability_params();
  co_return ch;
}

util::awaitable<Result<size_t>> DataChannel::write_data_channel_ack() {
  auto bytes = DcepMessage{DataChannelAck{}}.marshal();
  if (!bytes) co_return fail(Error::util(bytes.error()));
  const auto write = begin_write(bytes->size(), false);
  auto written = co_await stream_->write_message(std::move(*bytes), Ppi::Dcep);
  end_write(write, written.has_value());
  if (!written) co_return fail(Error::sctp(written.error()));
  co_return *written;
}

std::optional<uint64_t> DataChannel::begin_write(size_t bytes, bool data) {
  auto& c = *counters_;
  forget_acknowledged();
  // A stream whose writing is shut refuses the write at once, and an empty payload queues nothing.
  if (bytes == 0 || stream_->write_shut()) return std::nullopt;
  const uint64_t write = c.next_write++;
  c.unacknowledged.push_back(Unacknowledged{write, data, false});
  return write;
}

void DataChannel::end_write(std::optional<uint64_t> write, bool written) {
  if (!write) return;
  auto& c = *counters_;
  // Writes end in the order they were queued: this one is at the back, or close to it.
  auto it = std::find_if(c.unacknowledged.rbegin(), c.unacknowledged.rend(),
                         [w = *write](const Unacknowledged& u) { return u.write == w; });
  if (it == c.unacknowledged.rend()) return;
  if (written) {
    it->written = true;
    if (it->data) ++c.unacknowledged_messages;
    return;
  }
  // Refused (at once, or after it waited for room and the association closed under it): the
  // message never left, and the peer acknowledges nothing for it.
  c.unacknowledged.erase(std::next(it).base());
}

void DataChannel::forget_acknowledged() const {
  auto& c = *counters_;
  // The stream's messages are acknowledged in the order they were sent, which is the order of
  // their writes.
  const uint64_t acknowledged = stream_->cumulatively_acknowledged_messages();
  while (c.acknowledged_seen < acknowledged && !c.unacknowledged.empty()) {
    const Unacknowledged& u = c.unacknowledged.front();
    if (!u.written) break;  // its writer has not seen the write end yet
    ++c.acknowledged_seen;
    if (u.data) --c.unacknowledged_messages;
    c.unacknowledged.pop_front();
  }
}

size_t DataChannel::buffered_messages() const {
  forget_acknowledged();
  return counters_->unacknowledged_messages;
}

void DataChannel::commit_reliability_params() {
  stream_->set_reliability_params(channel_type_unordered(config_.channel_type),
                                  channel_type_reliability(config_.channel_type), config_.reliability_parameter);
}

util::awaitable<Result<void>> DataChannel::handle_dcep(std::span<const uint8_t> bytes) {
  // Parsed before anything waits: `bytes` may be storage that another reader reuses meanwhile.
  util::Reader r(bytes);
  auto msg = DcepMessage::unmarshal(r);
  if (!msg) co_return fail(Error::util(msg.error()));
  if (std::holds_alternative<DataChannelOpen>(msg->value)) {
    auto acked = co_await write_data_channel_ack();
    if (!acked) co_return fail(acked.error());
  } else {
    commit_reliability_params();
  }
  co_return Result<void>{};
}

util::awaitable<Result<DataChannel::Ready>> DataChannel::read_ready(std::span<uint8_t> buf) {
  // A readable stream's read returns at once.
  if (!stream_->readable()) co_return Ready{};
  auto read = co_await stream_->read_message(buf);
  if (!read) {
    if (read.error() == sctp::Error::Kind::ErrShortBuffer) {
      // The stream has already consumed it: only this message is lost, the channel goes on.
      logger()->warn("Dropped a message longer than the {}-byte read buffer on stream {}", buf.size(),
                     stream_identifier());
      co_return Ready{};
    }
    auto closed = co_await close();
    if (!closed) co_return fail(closed.error());
    co_return fail(Error::sctp(read.error()));
  }
  auto [n, ppi] = *read;
  if (n == 0 && ppi == Ppi::Unknown) co_return Ready{Ready::Kind::End};
  if (ppi == Ppi::Dcep) {
    if (auto handled = co_await handle_dcep(buf.first(n)); !handled)
      logger()->error("Failed to handle DCEP: {}", handled.error().debug());
    co_return Ready{};
  }
  Ready out{Ready::Kind::Message, n, false};
  switch (ppi) {
    case Ppi::String: out.is_string = true; break;
    case Ppi::StringEmpty: out.length = 0; out.is_string = true; break;
    case Ppi::BinaryEmpty: out.length = 0; break;
    default: break;
  }
  counters_->messages_received += 1;
  counters_->bytes_received += out.length;
  co_return out;
}

util::awaitable<Result<size_t>> DataChannel::write_data_channel(util::Bytes payload, bool is_string) {
  const bool empty = payload.size() == 0;
  const Ppi ppi = is_string ? (empty ? Ppi::StringEmpty : Ppi::String) : (empty ? Ppi::BinaryEmpty : Ppi::Binary);
  util::Bytes body = empty ? empty_message_body() : std::move(payload);
  const auto write = begin_write(body.size(), true);
  auto written = co_await stream_->write_message(std::move(body), ppi);
  end_write(write, written.has_value());
  if (!written) co_return fail(Error::sctp(written.error()));
  const size_t n = empty ? 0 : *written;
  counters_->bytes_sent += n;
  counters_->messages_sent += 1;
  co_return n;
}

util::awaitable<Result<void>> DataChannel::close() {
  auto shut = co_await stream_->shutdown(sctp::Shutdown::Both);
  if (!shut) co_return fail(Error::sctp(shut.error()));
  co_return Result<void>{};
}

}  // namespace data
