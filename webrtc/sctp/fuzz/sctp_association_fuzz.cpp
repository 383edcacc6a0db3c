// Fuzz target: an established association fed packets on virtual time. Two associations
// connect over an in-memory link and one stream carries a message; then each input record goes to
// association `a`, followed by a byte of 0-255 ms to let pass. A record is one of:
//  - a packet (a 2-byte big-endian length and that many bytes) as if from a's peer;
//  - 0xFF and a byte: an application step on a's side (see Application::Step): accepting the
//    streams the peer made, reading one message of a stream, shutting a stream's halves or
//    forgetting it;
//  - 0xFE and two bytes: a writer step on a's side (see Application::WriterStep), through the
//    public API only: opening a stream on one of a few identifiers (so that an identifier is often
//    opened again while its last use is still being reset), writing a message of one chunk or of
//    several fragments on a held stream, setting a held stream's reliability and ordering, or
//    making the real peer deaf to a: a's packets to it are lost until the input says otherwise, so
//    that a's DATA and stream reset requests are answered by the input alone (b would answer them
//    at once otherwise, a reset request "performed"). A shorter record at the end of the input
//    ends it.
// For a packet the verification tag (except on an INIT) and the checksum are put right first, and
// the TSNs of DATA, SACK, SHUTDOWN and FORWARD TSN chunks, the request sequence numbers and last
// TSN of a RECONFIG's requests, the request sequence number a RECONFIG's response answers, and a
// reset request's response sequence number when it is not 0 (1: our first request), are read as
// distances from the association's own numbers (which are random), so that the chunks reach the
// association's handlers and its queues. `a` has a small receive window (8 KiB), so that a few
// packets reach its limits. Its receive accounting and its streams' lifecycle are checked after
// every packet, and once both ends closed, the application let its streams go and the streams it
// still queued for acceptance are gone, nothing may stay counted.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "sctp/fuzz/association_pair.hpp"
#include "sctp/src/detail/test_access.hpp"
#include "util/src/byteorder.hpp"
#include "util/src/crc32c.hpp"

namespace {

// The most packets of a's that b gets in one run (the inputs of the corpus make at most 70). A
// packet of the input can make a and b disagree on which of a's streams b has reset: each then
// takes the other's reset requests for a use it has not seen, answers them and resets its own
// direction back, which the other again takes for such a use, and so on for ever, at one instant
// of virtual time on this link without delay. It takes a third party speaking as b (the input)
// beside b itself: a peer of ours is the only one that can speak to us inside its DTLS
// connection, and it gets one request back for each of its own. Past this many packets b hears a
// no more, and a's timers end the exchange.
constexpr size_t kPacketsToB = 500;

struct Numbers {
  uint32_t tag;       // ours, which the peer puts in its packets
  uint32_t peer_tsn;  // the peer's last TSN we have taken in order
  uint32_t our_tsn;   // our next TSN
  uint32_t our_rsn;   // the request sequence number of our first stream reset request
};

// The parameters of a RECONFIG chunk at [off, end): the request sequence number of each request
// kind (outgoing and incoming reset, SSN/TSN reset, adding streams) counts from the peer's first
// (its initial TSN), an outgoing request's last TSN from the peer's last TSN taken in order, and
// the request a response answers from our first, as does an outgoing request's response sequence
// number when it is not 0 (1 is our first).
void fix_up_reset_requests(std::vector<uint8_t>& p, size_t off, size_t end, const Numbers& n) {
  for (size_t at = off + 4; at + 4 <= end;) {
    const uint16_t type = util::load_be16(p.data() + at);
    const size_t len = util::load_be16(p.data() + at + 2);
    const bool request = type == 13 || type == 14 || type == 15 || type == 17 || type == 18;
    if (request && len >= 8 && at + 8 <= end) {
      util::store_be32(p.data() + at + 4, n.peer_tsn + 1 + util::load_be32(p.data() + at + 4));
    }
    if (type == 16 && len >= 8 && at + 8 <= end) {
      util::store_be32(p.data() + at + 4, n.our_rsn + util::load_be32(p.data() + at + 4));
    }
    if (type == 13 && len >= 16 && at + 16 <= end) {
      util::store_be32(p.data() + at + 12, n.peer_tsn + util::load_be32(p.data() + at + 12));
      // The request of ours it says it has seen: 0 stays 0 (none), k is our k-th.
      if (const uint32_t seen = util::load_be32(p.data() + at + 8); seen != 0) util::store_be32(p.data() + at + 8, n.our_rsn + seen - 1);
    }
    if (len < 4) break;
    at += (len + 3) & ~size_t{3};
  }
}

void fix_up(std::vector<uint8_t>& p, const Numbers& n) {
  if (p.size() < 12) return;
  const bool init = p.size() > 12 && p[12] == 1;
  if (!init) util::store_be32(p.data() + 4, n.tag);
  for (size_t off = 12; off + 8 <= p.size();) {
    const uint8_t type = p[off];
    const size_t len = util::load_be16(p.data() + off + 2);
    uint32_t base = 0;
    if (type == 0 || type == 192) base = n.peer_tsn;  // DATA, FORWARD TSN
    if (type == 3 || type == 7) base = n.our_tsn - 1;  // SACK's, SHUTDOWN's cumulative TSN ack
    if (base != 0) util::store_be32(p.data() + off + 4, base + util::load_be32(p.data() + off + 4));
    if (type == 130) fix_up_reset_requests(p, off, std::min(off + len, p.size()), n);
    if (len < 4) break;
    off += (len + 3) & ~size_t{3};
  }
  std::fill(p.begin() + 8, p.begin() + 12, 0);
  const uint32_t crc = util::crc32c(p);
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(crc >> (8 * i));  // little-endian
}

// The application on a's side: the streams it holds (first the one it opened, until it forgets
// it, then those it accepted or opened, in turn), each with at most one read in progress, and at
// most one accept in progress. A step's byte picks the operation (byte % 7) and the stream it
// applies to ((byte / 7) % count; none while it holds none). An input that forgets stream 0 first
// (0xFF 0x06 then 0 ms) has the application of the inputs before there were steps, which held
// nothing.
//
// A writer step's first byte picks the operation (byte % 4), its second (`arg`) what it applies
// to, a held stream ((arg / 4) % count for a write, (arg / 6) % count for reliability; none while
// it holds none):
//  - Open: opens identifier arg % 8 and holds the stream (refused while the identifier is in use
//    or its last use is not reset both ways yet);
//  - Write: writes a message of kMessageSizes[arg % 4] bytes (one chunk, or several fragments);
//  - Reliability: reliable (arg % 3 == 0), at most 0 retransmissions (1) or a lifetime of
//    kLifetimeMs (2); unordered when (arg / 3) % 2 is 1; for the messages written from then on;
//  - PeerDeaf: a's packets no longer reach b when arg is odd, and reach it again when it is even.
struct Application {
  enum Step : uint8_t { Accept, Read, ReadShort, ShutRead, ShutWrite, ShutBoth, Forget, kSteps };
  enum WriterStep : uint8_t { Open, Write, Reliability, PeerDeaf, kWriterSteps };
  static constexpr uint16_t kIdentifiers = 8;
  static constexpr size_t kMessageSizes[] = {16, 1000, 3000, 20000};
  static constexpr uint32_t kLifetimeMs = 100;
  struct Held {
    std::shared_ptr<sctp::Stream> stream;
    std::shared_ptr<bool> reading = std::make_shared<bool>(false);
  };
  boost::asio::io_context& io;
  std::shared_ptr<sctp::Association> a;
  // Read by the link's filter of a's datagrams to b: while set, they are lost.
  std::shared_ptr<bool> peer_deaf;
  std::vector<Held> streams;
  std::shared_ptr<testkit::Spawned<std::shared_ptr<sctp::Stream>>> accepting;

  // Reads one message (or the end, or an error) of `s` into a buffer of `size` bytes: 64 KiB, or 8,
  // which a longer message does not fit (it is dropped).
  static util::awaitable<void> read_one(std::shared_ptr<sctp::Stream> s, std::shared_ptr<bool> reading, size_t size) {
    std::vector<uint8_t> buf(size);
    (void)co_await s->read_message(buf);
    *reading = false;
  }

  void step(uint8_t b) {
    const auto op = static_cast<Step>(b % kSteps);
    if (op == Accept) {
      if (!accepting) accepting = testkit::spawn(io, a->accept_stream());
      return;
    }
    if (streams.empty()) return;
    const size_t at = (b / kSteps) % streams.size();
    auto& held = streams[at];
    switch (op) {
      case Read:
      case ReadShort:
        if (*held.reading) break;
        *held.reading = true;
        (void)testkit::spawn(io, read_one(held.stream, held.reading, op == Read ? 65536 : 8));
        break;
      case ShutRead: (void)testkit::spawn(io, held.stream->shutdown(sctp::Shutdown::Read)); break;
      case ShutWrite: (void)testkit::spawn(io, held.stream->shutdown(sctp::Shutdown::Write)); break;
      case ShutBoth: (void)testkit::spawn(io, held.stream->shutdown(sctp::Shutdown::Both)); break;
      case Forget: streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(at)); break;
      default: break;
    }
  }
  void write_step(uint8_t b, uint8_t arg) {
    const auto op = static_cast<WriterStep>(b % kWriterSteps);
    if (op == Open) {
      if (auto st = a->open_stream(arg % kIdentifiers, sctp::PayloadProtocolIdentifier::Binary)) streams.push_back(Held{*st});
      return;
    }
    if (op == PeerDeaf) {
      *peer_deaf = arg % 2 == 1;
      return;
    }
    if (streams.empty()) return;
    if (op == Write) {
      auto& held = streams[(arg / 4) % streams.size()];
      util::Bytes msg(std::vector<uint8_t>(kMessageSizes[arg % 4], arg));
      (void)testkit::spawn(io, held.stream->write_message(std::move(msg), sctp::PayloadProtocolIdentifier::Binary));
    } else if (op == Reliability) {
      auto& held = streams[(arg / 6) % streams.size()];
      const auto type = static_cast<sctp::ReliabilityType>(arg % 3);
      held.stream->set_reliability_params((arg / 3) % 2 == 1, type, type == sctp::ReliabilityType::Timed ? kLifetimeMs : 0);
    }
  }
  // Takes the stream an accept in progress got.
  void collect() {
    if (!accepting || !accepting->done) return;
    if (accepting->value && *accepting->value) streams.push_back(Held{*accepting->value});
    accepting.reset();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto peer_deaf = std::make_shared<bool>(false);
  auto to_b_left = std::make_shared<size_t>(kPacketsToB);
  testkit::LinkProfile to_b;
  to_b.filter = [peer_deaf, to_b_left](std::span<const uint8_t>) {
    if (*to_b_left == 0) return false;
    --*to_b_left;
    return !*peer_deaf;
  };
  sctp_fuzz::AssociationPair pair("a", "b", 8 * 1024, std::move(to_b));
  auto& [io, clock, link, a, b] = pair;
  Application app{io, a, peer_deaf, {}, nullptr};
  if (auto st = a->open_stream(1, sctp::PayloadProtocolIdentifier::Binary)) {
    util::Bytes msg(std::vector<uint8_t>(3000, 7));
    (void)testkit::spawn(io, (*st)->write_message(std::move(msg), sctp::PayloadProtocolIdentifier::Binary));
    app.streams.push_back(Application::Held{*st});
  }
  clock->settle();
  const auto& ai = sctp::detail::TestAccess::internal(*a);
  const Numbers numbers{ai.my_verification_tag, ai.peer_last_tsn.value(), ai.my_next_tsn.value(), ai.lifecycle.my_next_rsn()};

  std::span<const uint8_t> in(data, size);
  while (in.size() >= 2) {
    std::vector<uint8_t> packet;  // sent by a task: it lives until the task ran
    if (in[0] == 0xFF) {
      app.step(in[1]);
      in = in.subspan(2);
    } else if (in[0] == 0xFE) {
      if (in.size() < 3) break;
      app.write_step(in[1], in[2]);
      in = in.subspan(3);
    } else {
      const size_t n = std::min<size_t>((size_t{in[0]} << 8) | in[1], in.size() - 2);
      packet.assign(in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(n));
      in = in.subspan(2 + n);
      fix_up(packet, numbers);
      (void)testkit::spawn(io, link.b->send(packet));
    }
    clock->settle();
    app.collect();
    if (!in.empty()) {
      clock->advance(std::chrono::milliseconds(in[0]));
      in = in.subspan(1);
    }
  }
  pair.close();
  // Everything is released once the application let its streams go (its reads ended with the
  // association) and the streams the peer made, still queued for acceptance, go (the association
  // dropped the rest when it closed): nothing may stay counted, and the window is whole again.
  // (Inbound packets were checked one by one: kCheckAccounting.)
  app.collect();
  app.streams.clear();
  while (true) {
    auto next = testkit::spawn(io, a->accept_stream());
    clock->settle();
    if (!next->done || !next->value || !*next->value) break;
  }
  clock->settle();
  const auto& shared = *ai.shared;
  shared.check_accounting();
  if (shared.reassembly_bytes != 0 || shared.reassembly_held != 0 || ai.receive_window_credit() != ai.max_receive_buffer_size) {
    std::fprintf(stderr, "everything released, yet %zu bytes costing %zu stay counted and the window offers %u of %u\n",
                 shared.reassembly_bytes, shared.reassembly_held, ai.receive_window_credit(), ai.max_receive_buffer_size);
    std::abort();
  }
  return 0;
}
