// Fuzz target: the SCTP transport's accept path. Two associations connect over an in-memory link
// on virtual time and one of them ("ours") accepts the channels of the other ("peer"), which
// writes on its streams as an application does, through Stream::write_message: whole messages
// of any content, fragmented and numbered by its association. Each input record:
//   stream id (1 byte), flags (1 byte), length - 1 (1 byte) and that many payload bytes, then the
//   time to let pass (1 byte, in quarter seconds; none after a record with 0x08).
// Flags:
//   0x80 reset the stream (both halves) instead of writing;
//   0x30 the payload protocol identifier: DCEP, DCEP, binary, empty text;
//   0x04 the stream sends unordered (a DCEP message stays ordered, as the writer keeps it);
//   0x02 the stream is partially reliable: its chunks are never resent, a lost one is abandoned
//        (DCEP messages stay reliable, as the association keeps them);
//   0x01 the message is the payload padded with its last byte to kLargeMessage bytes, which
//        leave in several packets;
//   0x40 the link loses the first packet the peer sends after this record;
//   0x08 the next record is queued in the same turn, and what both queue leaves together.
// A first message in several packets reaches the accept path incomplete while the rest is on its
// way, resent after a loss, or never (abandoned on a partially reliable stream): its reads, its
// time limit and its bound on opens waiting at once. Unknown messages and resets reach it too,
// and an open, its messages and the stream's reset queued together arrive together.
#include <cstdlib>
#include <map>

#include "sctp/fuzz/association_pair.hpp"
#include "webrtc/src/sctp_transport/detail/accept.hpp"

namespace {

constexpr sctp::PayloadProtocolIdentifier kPpis[] = {
    sctp::PayloadProtocolIdentifier::Dcep, sctp::PayloadProtocolIdentifier::Dcep,
    sctp::PayloadProtocolIdentifier::Binary, sctp::PayloadProtocolIdentifier::StringEmpty};

// Larger than the initial congestion window: such a message leaves over several round trips.
constexpr size_t kLargeMessage = 8192;

// A link from the peer to ours that loses as many of the peer's packets as `to_lose` says.
testkit::LinkProfile losing(std::shared_ptr<size_t> to_lose) {
  testkit::LinkProfile p;
  p.filter = [lose = std::move(to_lose)](std::span<const uint8_t>) {
    if (*lose == 0) return true;
    --*lose;
    return false;
  };
  return p;
}

// The two associations: the peer (a) opens the channels, ours (b) accepts them.
struct Pair {
  std::shared_ptr<size_t> to_lose = std::make_shared<size_t>(0);  // the peer's next packets lost
  sctp_fuzz::AssociationPair assoc{"peer", "ours", 0, losing(to_lose)};
  boost::asio::io_context& io = assoc.io;
  std::shared_ptr<util::VirtualClock>& clock = assoc.clock;
  std::shared_ptr<sctp::Association>& peer = assoc.a;
  std::shared_ptr<sctp::Association>& ours = assoc.b;

  void close() { assoc.close(); }
};

// The record's payload, or (large) the payload padded with its last byte to kLargeMessage bytes.
util::Bytes message_of(std::span<const uint8_t> payload, bool large) {
  if (!large || payload.size() >= kLargeMessage) return util::Bytes::copy_from(payload);
  std::vector<uint8_t> m(payload.begin(), payload.end());
  m.resize(kLargeMessage, payload.back());
  return util::Bytes(std::move(m));
}

// One message, sent as the stream's settings at this point say.
util::awaitable<void> write(std::shared_ptr<sctp::Stream> s, util::Bytes message, sctp::PayloadProtocolIdentifier ppi,
                            bool unordered, sctp::ReliabilityType reliability) {
  s->set_reliability_params(unordered, reliability, 0);
  (void)co_await s->write_message(std::move(message), ppi);
}

// The stream is kept until its reset is queued (the loop forgets it at once).
util::awaitable<void> reset_stream(std::shared_ptr<sctp::Stream> s) { (void)co_await s->shutdown(sctp::Shutdown::Both); }

// Every channel answers what it receives, so that the opened ones carry traffic too.
util::awaitable<void> echo(std::weak_ptr<webrtc::RTCDataChannel> weak, webrtc::DataChannelMessage m) {
  if (auto c = weak.lock()) (void)co_await c->send(m.data);
}

util::awaitable<void> on_channel(std::shared_ptr<webrtc::RTCDataChannel> ch) {
  std::weak_ptr<webrtc::RTCDataChannel> weak = ch;
  ch->on_message([weak](webrtc::DataChannelMessage m) { return echo(weak, std::move(m)); });
  co_return;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pair pair;
  auto& io = pair.io;
  auto& clock = pair.clock;

  auto se = webrtc::SettingEngine::create_default();
  se->clock = clock;
  auto channels = std::make_shared<std::vector<std::shared_ptr<webrtc::RTCDataChannel>>>();
  auto handler = std::make_shared<util::sync::HandlerSlot<std::shared_ptr<webrtc::RTCDataChannel>>>();
  handler->set(on_channel);
  webrtc::detail::AcceptSink sink{channels, handler, std::make_shared<uint32_t>(0), se};
  (void)testkit::spawn(io, webrtc::detail::accept_peer_channels(pair.ours, sink));

  std::map<uint16_t, std::shared_ptr<sctp::Stream>> streams;
  std::span<const uint8_t> rest(data, size);
  while (rest.size() >= 3 && pair.peer->state() != sctp::AssociationState::Closed) {
    const uint16_t id = rest[0];
    const uint8_t flags = rest[1];
    const size_t n = std::min<size_t>(size_t{rest[2]} + 1, rest.size() - 3);
    auto payload = rest.subspan(3, n);
    rest = rest.subspan(3 + n);
    auto& st = streams[id];
    if (!st) {
      if (auto s = pair.peer->open_stream(id, sctp::PayloadProtocolIdentifier::Binary)) st = *s;
    }
    if (flags & 0x80) {
      if (st) (void)testkit::spawn(io, reset_stream(st));
      streams.erase(id);
    } else if (st && !payload.empty()) {
      auto message = message_of(payload, flags & 0x01);
      const auto reliability = flags & 0x02 ? sctp::ReliabilityType::Rexmit : sctp::ReliabilityType::Reliable;
      (void)testkit::spawn(io, write(st, std::move(message), kPpis[(flags >> 4) & 3], flags & 0x04, reliability));
    }
    if (flags & 0x40) ++*pair.to_lose;
    if (flags & 0x08) continue;
    clock->settle();
    if (!rest.empty()) {
      clock->advance(std::chrono::milliseconds(250 * rest[0]));
      rest = rest.subspan(1);
    }
  }
  // Past every time limit, then both ends close.
  clock->advance(webrtc::detail::kPendingOpenTimeLimit + std::chrono::seconds(1));
  pair.close();
  return 0;
}
