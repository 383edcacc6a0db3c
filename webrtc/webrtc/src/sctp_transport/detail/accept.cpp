#include "webrtc/src/sctp_transport/detail/accept.hpp"

#include <algorithm>
#include <deque>

#include "util/src/log.hpp"
#include "util/src/sync/notify.hpp"
#include "webrtc/src/sctp_transport/sctp_transport.hpp"

namespace webrtc::detail {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = util::log::get("webrtc::sctp_transport");
  return log;
}

// The streams waiting for their first whole message, oldest first.
using PendingOpens = std::deque<std::shared_ptr<sctp::Stream>>;

// Reports an accepted channel to the handler (then counts it, and lists it until it is Closed)
// and opens it.
util::awaitable<void> report(data::DataChannel dc, AcceptSink sink, std::weak_ptr<sctp::Association> association) {
  // The peer chose the stream: the handler sees the channel with its id.
  auto ch = std::make_shared<RTCDataChannel>(parameters_of(dc.config(), dc.stream_identifier()), sink.setting_engine,
                                             dc.stream_identifier());
  if (*sink.handler) {
    co_await sink.handler->call(ch);
    ++*sink.accepted;
    list_data_channel(sink.channels, ch);
  }
  co_await ch->handle_open(dc, std::move(association));
}

// Ends a pending open: the stream is closed, its read ends, and the peer sees the stream reset.
util::awaitable<void> give_up(std::shared_ptr<sctp::Stream> stream) {
  (void)co_await stream->shutdown(sctp::Shutdown::Both);
}

util::awaitable<void> open_deadline(std::shared_ptr<sctp::Stream> stream, std::shared_ptr<util::Clock> clock) {
  co_await clock->sleep(kPendingOpenTimeLimit);
  logger()->debug("The peer's channel on stream {} did not open within {} s: closing the stream",
                  stream->stream_identifier(), kPendingOpenTimeLimit.count());
  co_await give_up(stream);
}

// Waits for one stream's DATA_CHANNEL_OPEN within the time limit, then reports the channel.
util::awaitable<void> await_open(std::shared_ptr<sctp::Stream> stream, AcceptSink sink,
                                 std::shared_ptr<PendingOpens> pending, std::weak_ptr<sctp::Association> association) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto clock = sink.setting_engine && sink.setting_engine->clock ? sink.setting_engine->clock : util::system_clock();
  util::sync::CancellationToken done;
  util::sync::spawn_until(ex, open_deadline(stream, clock), done, "sctp transport open deadline");
  const data::DataChannelConfig defaults;
  auto dc = co_await data::DataChannel::server(stream, defaults);
  done.cancel();
  if (auto it = std::find(pending->begin(), pending->end(), stream); it != pending->end()) pending->erase(it);
  if (!dc) {
    logger()->debug("Failed to accept data channel on stream {}: {}", stream->stream_identifier(), dc.error().message());
    co_return;
  }
  co_await report(std::move(*dc), std::move(sink), std::move(association));
}

}  // namespace

util::awaitable<void> accept_peer_channels(std::shared_ptr<sctp::Association> association, AcceptSink sink) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The channels that already own a stream, as the loop starts: a stream of the same id is theirs
  // while they are not Closed (a Closed channel has let its stream go). Weak: the loop keeps
  // none of them.
  std::vector<std::weak_ptr<RTCDataChannel>> existing;
  for (const auto& ch : *sink.channels) {
    if (ch->data_channel()) existing.push_back(ch);
  }
  auto pending = std::make_shared<PendingOpens>();
  // Named: g++ 12 mishandles an argument converted inside a co_await expression.
  const std::weak_ptr<sctp::Association> weak_association = association;
  // A named configuration: g++ 12 copies a temporary handed to a coroutine's by-value
  // parameter byte for byte, leaving its strings pointing into this frame.
  const data::DataChannelConfig defaults;
  while (true) {
    auto stream = co_await association->accept_stream();
    // The association has ended, as every session does at its close: no stream comes any more.
    if (!stream) break;
    std::erase_if(existing, [](const std::weak_ptr<RTCDataChannel>& w) {
      auto ch = w.lock();
      return !ch || !ch->data_channel();
    });
    auto own = std::find_if(existing.begin(), existing.end(), [&](const std::weak_ptr<RTCDataChannel>& w) {
      return w.lock()->data_channel()->stream_identifier() == stream->stream_identifier();
    });
    if (own != existing.end()) {
      auto dc = *own->lock()->data_channel();
      dc.stream()->set_default_payload_type(static_cast<uint32_t>(sctp::PayloadProtocolIdentifier::Binary));
      co_await report(std::move(dc), sink, weak_association);
      continue;
    }
    stream->set_default_payload_type(static_cast<uint32_t>(sctp::PayloadProtocolIdentifier::Binary));
    if (stream->readable()) {
      // The first message is whole (the usual case): the channel opens now, in arrival order.
      auto dc = co_await data::DataChannel::server(stream, defaults);
      if (!dc) {
        logger()->debug("Failed to accept data channel on stream {}: {}", stream->stream_identifier(),
                        dc.error().message());
        continue;
      }
      co_await report(std::move(*dc), sink, weak_association);
      continue;
    }
    // Its first message is still on the way: it is awaited aside, so that it holds up no later
    // channel; the oldest of too many such streams gives way.
    if (pending->size() >= kMaxPendingOpens) {
      auto oldest = pending->front();
      pending->pop_front();
      logger()->debug("Too many of the peer's channels are opening: closing stream {}", oldest->stream_identifier());
      co_await give_up(oldest);
    }
    pending->push_back(stream);
    util::spawn(ex, await_open(stream, sink, pending, weak_association), "sctp transport channel open");
  }
  // Whatever still waits ends with the association's streams.
}

}  // namespace webrtc::detail
