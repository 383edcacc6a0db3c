// Fuzz target: the SCTP transport's accept path. Two associations connect over an in-memory link
// on virtual time and one of them accepts the other's channels. Each input record puts one DATA
// chunk (or a stream reset) on a stream of the opening side, whatever its content:
//   stream id (1 byte), flags (1 byte: 0x01 beginning, 0x02 ending, 0x04 unordered, 0x30 the
//   payload protocol identifier: DCEP, DCEP, binary, empty text; 0x80 reset the stream instead;
//   0x08 the next record is queued in the same turn, and what both queue leaves together),
//   length - 1 (1 byte) and that many payload bytes, then the time to let pass (1 byte, in
//   quarter seconds; none after a record with 0x08).
// Fragments that never complete, unknown messages and resets reach the accept path's reads,
// its time limit and its bound on opens waiting at once; an open, its messages and the stream's
// reset queued together arrive together.
#include <map>

#include "sctp/fuzz/association_pair.hpp"
#include "sctp/src/detail/test_access.hpp"
#include "webrtc/src/sctp_transport/detail/accept.hpp"

namespace {

constexpr sctp::PayloadProtocolIdentifier kPpis[] = {
    sctp::PayloadProtocolIdentifier::Dcep, sctp::PayloadProtocolIdentifier::Dcep,
    sctp::PayloadProtocolIdentifier::Binary, sctp::PayloadProtocolIdentifier::StringEmpty};

// The stream is kept until its reset is queued (the harness forgets it at once).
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
  sctp_fuzz::AssociationPair pair("peer", "ours");
  auto& [io, clock, link, peer, ours] = pair;

  auto se = webrtc::SettingEngine::create_default();
  se->clock = clock;
  auto channels = std::make_shared<std::vector<std::shared_ptr<webrtc::RTCDataChannel>>>();
  auto handler = std::make_shared<util::sync::HandlerSlot<std::shared_ptr<webrtc::RTCDataChannel>>>();
  handler->set(on_channel);
  webrtc::detail::AcceptSink sink{channels, handler, std::make_shared<uint32_t>(0), se};
  (void)testkit::spawn(io, webrtc::detail::accept_peer_channels(ours, sink));

  auto& in = sctp::detail::TestAccess::internal(*peer);
  std::map<uint16_t, std::shared_ptr<sctp::Stream>> streams;
  std::map<uint16_t, uint16_t> ssns;
  std::span<const uint8_t> rest(data, size);
  while (rest.size() >= 3 && !in.closed) {
    const uint16_t id = rest[0];
    const uint8_t flags = rest[1];
    const size_t n = std::min<size_t>(size_t{rest[2]} + 1, rest.size() - 3);
    auto payload = rest.subspan(3, n);
    rest = rest.subspan(3 + n);
    auto& st = streams[id];
    if (!st) {
      if (auto s = peer->open_stream(id, sctp::PayloadProtocolIdentifier::Binary)) st = *s;
    }
    if (flags & 0x80) {
      if (st) (void)testkit::spawn(io, reset_stream(st));
      streams.erase(id);
    } else if (!payload.empty()) {
      sctp::ChunkPayloadData c;
      c.stream_identifier = id;
      c.stream_sequence_number = sctp::Ssn(ssns[id]);
      c.beginning_fragment = flags & 0x01;
      c.ending_fragment = flags & 0x02;
      c.unordered = flags & 0x04;
      c.payload_type = kPpis[(flags >> 4) & 3];
      c.user_data = util::Bytes::copy_from(payload);
      c.flags = std::make_shared<sctp::MessageFlags>();
      c.since = clock->now();
      if (c.ending_fragment && !c.unordered) ++ssns[id];
      (void)testkit::spawn(io, in.shared->pending_queue.push(std::move(c)));
      if (!(flags & 0x08)) in.request_flush();
    }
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
