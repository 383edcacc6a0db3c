// What a peer can make the association hold: DATA that is never read counts against the window we
// advertise by what keeping it really costs (records per chunk, the datagram a small payload
// would keep alive), so the heap it takes stays within a small multiple of that window.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "sctp/tests/harness.hpp"
#include "util/testkit/heap.hpp"

using namespace sctp;
using namespace sctp_test;

namespace {

// Whether the peer's direction of `id`'s current use is reset on `a`'s side (the stream's reading
// has ended), or the identifier has no use at all.
inline bool peer_reset_done(const sctp::Association& a, uint16_t id) {
  const auto* uses = internal(a).lifecycle.uses(id);
  return !uses || uses->empty() || uses->front().in == sctp::detail::InState::Reset;
}


constexpr uint32_t kWindow = 32 * 1024;

struct HoldCase {
  const char* name;
  size_t datagrams;
  size_t chunks_per_datagram;  // 1-byte first fragments of messages that never complete
  size_t padding;              // value bytes of a skippable chunk of unknown type in each datagram
  bool unordered;
};

class HeldMemory : public ::testing::TestWithParam<HoldCase> {};

TEST_P(HeldMemory, StaysWithinASmallMultipleOfTheWindowAndTheRestIsRefused) {
  const auto& c = GetParam();
  Harness h;
  auto link = testkit::pipe(h.io.get_executor(), h.clock);
  RawPeer peer(h, link.b);
  auto cfg = h.config(link.a, "x");
  cfg.max_receive_buffer_size = kWindow;
  auto assoc = peer.connect(cfg);
  ASSERT_TRUE(assoc);
  auto& in = internal(*assoc);

  const size_t before = testkit::heap_in_use();
  const Tsn first = in.peer_last_tsn;
  uint16_t ssn = 0;
  for (size_t i = 0; i < c.datagrams; ++i) {
    Packet p = peer.packet(nullptr);
    p.chunks.clear();
    for (size_t k = 0; k < c.chunks_per_datagram; ++k) {
      auto d = peer.data(static_cast<uint16_t>(1 + k % 4), ssn++, "x", c.unordered);
      d->ending_fragment = false;
      p.chunks.push_back(std::move(d));
    }
    if (c.padding > 0) {
      auto pad = std::make_unique<ChunkUnknown>();
      pad->hdr = {static_cast<ChunkType>(0xBF), 0, static_cast<uint16_t>(c.padding)};  // upper bits 10: skip
      pad->value = util::Bytes(std::vector<uint8_t>(c.padding, 0));
      p.chunks.push_back(std::move(pad));
    }
    peer.send(std::move(p));
    peer.received.clear();
  }
  h.clock->settle();
  const size_t held = testkit::heap_in_use() - std::min(testkit::heap_in_use(), before);
  const size_t sent = c.datagrams * c.chunks_per_datagram;

  EXPECT_LE(held, 8 * kWindow) << "held " << held << " bytes for " << sent << " bytes of user data";
  // The window is closed, and the DATA beyond it was dropped without acknowledgement.
  EXPECT_EQ(in.receive_window_credit(), 0u);
  EXPECT_LT(Tsn::forward_distance(first, in.peer_last_tsn), sent);
  EXPECT_EQ(assoc->state(), AssociationState::Established);
  peer.received.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HeldMemory,
    ::testing::Values(HoldCase{"OneByteFragmentsPaddedTo16KiB", 400, 1, 16 * 1024, false},
                      HoldCase{"OneByteFragmentsPaddedTo60KiB", 200, 1, 60 * 1024, false},
                      HoldCase{"UnorderedOneByteFragmentsPaddedTo16KiB", 400, 1, 16 * 1024, true},
                      HoldCase{"OneByteFragmentsAlone", 6000, 1, 0, false},
                      HoldCase{"SixtyOneByteFragmentsPerDatagram", 100, 60, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Two associations connected on virtual time, a with its stream 1 open; b receives.
class HeldMemoryOfStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(a, b) = h.connect();
    ASSERT_TRUE(a && b);
    auto s = a->open_stream(1, PayloadProtocolIdentifier::Binary);
    ASSERT_TRUE(s);
    one = *s;
  }

  // A message of `size` bytes of `fill` on a's stream s.
  void write(const std::shared_ptr<Stream>& s, size_t size, uint8_t fill) {
    testkit::spawn(h.io, s->write_message(util::Bytes(std::vector<uint8_t>(size, fill)), PayloadProtocolIdentifier::Binary));
  }
  // The next stream b accepts (null when none comes).
  std::shared_ptr<Stream> accept() {
    auto s = testkit::spawn(h.io, b->accept_stream());
    if (!h.run_until([&] { return s->done; }) || !s->value) return nullptr;
    return *s->value;
  }
  // The size of the next message read on b's stream s (nothing when the read fails or never ends).
  std::optional<size_t> read(const std::shared_ptr<Stream>& s) {
    auto r = testkit::spawn(h.io, s->read_message(buf));
    if (!h.run_until([&] { return r->done; }) || !r->value || !*r->value) return std::nullopt;
    return (**r->value).first;
  }

  std::vector<uint8_t> buf = std::vector<uint8_t>(4096);  // outlives the harness's last tasks
  Harness h;
  std::shared_ptr<Association> a;
  std::shared_ptr<Association> b;
  std::shared_ptr<Stream> one;
};

// Messages that arrive whole and are read keep nothing: the window reopens in full.
TEST_F(HeldMemoryOfStreams, ReadMessagesGiveTheirWholeCostBack) {
  const size_t sizes[] = {1, 100, 1200, 3000};
  for (size_t size : sizes) write(one, size, 7);
  auto& in = internal(*b);
  ASSERT_TRUE(h.run_until([&] { return in.shared->reassembly_bytes == 1 + 100 + 1200 + 3000; }));
  EXPECT_GT(in.shared->reassembly_held, in.shared->reassembly_bytes);
  auto s = accept();
  ASSERT_TRUE(s);
  for (size_t size : sizes) ASSERT_EQ(read(s), size);
  EXPECT_EQ(in.shared->reassembly_bytes, 0u);
  EXPECT_EQ(in.shared->reassembly_held, 0u);
  EXPECT_EQ(in.receive_window_credit(), in.max_receive_buffer_size);
}

// A stream the peer resets counts what it still holds until that is read, and leaves the window
// once: reading it afterwards does not take it off a second time, at the cost of the other
// streams' share.
TEST_F(HeldMemoryOfStreams, AResetStreamLeavesTheWindowOnce) {
  auto two = a->open_stream(2, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(two);
  write(one, 1000, 1);
  write(*two, 300, 2);
  auto& in = internal(*b);
  ASSERT_TRUE(h.run_until([&] { return in.shared->reassembly_bytes == 1300; }));
  auto s1 = accept();
  ASSERT_TRUE(s1);
  ASSERT_EQ(s1->stream_identifier(), 1);
  testkit::spawn(h.io, one->shutdown(Shutdown::Both));
  ASSERT_TRUE(h.run_until([&] { return peer_reset_done(*b, 1); }));
  EXPECT_EQ(in.shared->reassembly_bytes, 1300u);
  const size_t held = in.shared->reassembly_held - detail::TestAccess::held_cost(*s1);
  EXPECT_GT(held, 0u);
  ASSERT_EQ(read(s1), 1000u);
  EXPECT_EQ(in.shared->reassembly_bytes, 300u);
  EXPECT_EQ(in.shared->reassembly_held, held);
}

// Once the peer resets a stream no chunk comes to it any more: only what can still be read stays
// (for the reader to drain); fragments of messages that will never be whole, and messages behind
// them, are let go.
TEST_F(HeldMemoryOfStreams, AResetStreamKeepsOnlyWhatCanStillBeRead) {
  write(one, 300, 1);
  // The first fragment of a message whose rest never comes, then a whole message behind it.
  for (uint16_t ssn : {1, 2}) {
    ChunkPayloadData c;
    c.stream_identifier = 1;
    c.stream_sequence_number = Ssn(ssn);
    c.payload_type = PayloadProtocolIdentifier::Binary;
    c.beginning_fragment = true;
    c.ending_fragment = ssn == 2;
    c.user_data = util::Bytes(std::vector<uint8_t>(ssn == 1 ? 500 : 200, 2));
    c.since = h.clock->now();
    testkit::spawn(h.io, detail::TestAccess::queue_fragment(one, std::move(c)));
  }
  auto& in = internal(*b);
  ASSERT_TRUE(h.run_until([&] { return in.shared->reassembly_bytes == 1000; }));
  auto s1 = accept();
  ASSERT_TRUE(s1);
  testkit::spawn(h.io, one->shutdown(Shutdown::Both));
  ASSERT_TRUE(h.run_until([&] { return peer_reset_done(*b, 1); }));
  EXPECT_EQ(detail::TestAccess::reassembly_queue(*s1).n_bytes(), 300u);
  for (size_t want : {300u, 0u}) ASSERT_EQ(read(s1), want);
  EXPECT_EQ(detail::TestAccess::reassembly_queue(*s1).held_bytes(), 0u);
}

// ---------------------------------------------------------------- the peer's resets and gaps

// Our association against a scripted peer, with the largest memory its streams held noted.
struct ScriptedPeer {
  std::vector<uint8_t> buf = std::vector<uint8_t>(256 * 1024);  // outlives the harness's last tasks
  Harness h;
  testkit::PipePair link = testkit::pipe(h.io.get_executor(), h.clock);
  RawPeer peer{h, link.b};
  std::shared_ptr<Association> assoc;
  size_t heap_before = 0;
  size_t most_heap = 0;  // of the whole program, since the association was established
  size_t most_held = 0;  // what the association counts its streams' chunks cost

  explicit ScriptedPeer(uint32_t window) {
    auto cfg = h.config(link.a, "x");
    cfg.max_receive_buffer_size = window;
    assoc = peer.connect(cfg);
    heap_before = testkit::heap_in_use();
  }
  detail::AssociationInternal& in() { return internal(*assoc); }
  uint32_t window() { return in().max_receive_buffer_size; }
  void note_memory() {
    const size_t now = testkit::heap_in_use();
    most_heap = std::max(most_heap, now - std::min(now, heap_before));
    most_held = std::max(most_held, in().shared->reassembly_held);
  }
  // What the association counted and what the heap grew by (in every build: the heap's count
  // leaves out what the block caches keep, see testkit::heap_in_use) stayed within `bound`.
  void expect_memory_within(size_t bound) {
    EXPECT_LE(most_held, bound);
    EXPECT_LE(most_heap, bound);
  }
  std::shared_ptr<Stream> accept() {
    auto s = testkit::spawn(h.io, assoc->accept_stream());
    if (!h.run_until([&] { return s->done; }, 1s) || !s->value) return nullptr;
    return *s->value;
  }
  // Reads up to `most` messages of s (those there are, until its end); how many it read.
  size_t read(const std::shared_ptr<Stream>& s, size_t most) {
    auto count = std::make_shared<size_t>(0);
    auto r = testkit::spawn(h.io, [](std::shared_ptr<Stream> s, std::vector<uint8_t>& buf, size_t most,
                                     std::shared_ptr<size_t> count) -> awaitable<bool> {
      while (*count < most) {
        auto m = co_await s->read_message(buf);
        if (!m || m->first == 0) break;
        ++*count;
      }
      co_return true;
    }(s, buf, most, count));
    h.run_until([&] { return r->done; }, 1s);
    return *count;
  }
  void send_each(std::vector<std::unique_ptr<ChunkPayloadData>> chunks) {
    std::vector<Packet> ps;
    for (auto& c : chunks) ps.push_back(peer.packet(std::move(c)));
    peer.send_batch(std::move(ps));
  }
};

struct UndeliverableCase {
  const char* name;
  std::function<std::vector<std::unique_ptr<ChunkPayloadData>>(RawPeer&)> chunks;  // of 1,000 bytes, stream 1
  size_t readable;  // whole messages the reset leaves to read
};
void PrintTo(const UndeliverableCase& c, std::ostream* os) { *os << c.name; }

class ResetByThePeer : public ::testing::TestWithParam<UndeliverableCase> {};

// What a stream the peer resets can never deliver leaves the window with the reset (fragments of
// messages that will never be whole, messages behind them); what is whole stays counted until it
// is read, and then the window is whole again.
TEST_P(ResetByThePeer, WhatCanNeverBeReadLeavesTheWindow) {
  ScriptedPeer f(64 * 1024);
  ASSERT_TRUE(f.assoc);
  f.send_each(GetParam().chunks(f.peer));
  auto s = f.accept();
  ASSERT_TRUE(s);
  f.peer.reset({1});
  ASSERT_TRUE(peer_reset_done(*f.assoc, 1));
  EXPECT_EQ(f.in().shared->reassembly_bytes, GetParam().readable * 1000);
  EXPECT_EQ(f.read(s, SIZE_MAX), GetParam().readable);
  EXPECT_EQ(f.in().shared->reassembly_bytes, 0u);
  EXPECT_EQ(f.in().shared->reassembly_held, 0u);
  EXPECT_EQ(f.in().receive_window_credit(), f.window());
}

using Chunks = std::vector<std::unique_ptr<ChunkPayloadData>>;
INSTANTIATE_TEST_SUITE_P(
    Shapes, ResetByThePeer,
    ::testing::Values(UndeliverableCase{"AnOrderedMessageNeverFinished",
                                        [](RawPeer& p) {
                                          Chunks c;
                                          for (int i = 0; i < 20; ++i) c.push_back(p.fragment(1, 0, 1000, i == 0, false));
                                          return c;
                                        },
                                        0},
                      UndeliverableCase{"UnorderedFragmentsNeverFinished",
                                        [](RawPeer& p) {
                                          Chunks c;
                                          for (int i = 0; i < 20; ++i) c.push_back(p.fragment(1, 0, 1000, i == 0, false, true));
                                          return c;
                                        },
                                        0},
                      UndeliverableCase{"WholeMessagesBehindOneNeverFinished",
                                        [](RawPeer& p) {
                                          Chunks c;
                                          c.push_back(p.fragment(1, 0, 1000, true, false));
                                          for (uint16_t m = 1; m <= 10; ++m) c.push_back(p.fragment(1, m, 1000, true, true));
                                          return c;
                                        },
                                        0},
                      UndeliverableCase{"WholeMessagesAheadOfOneNeverFinished",
                                        [](RawPeer& p) {
                                          Chunks c;
                                          for (uint16_t m = 0; m < 5; ++m) c.push_back(p.fragment(1, m, 1000, true, true));
                                          for (int i = 0; i < 10; ++i) c.push_back(p.fragment(1, 5, 1000, i == 0, false));
                                          return c;
                                        },
                                        5}),
    [](const auto& info) { return std::string(info.param.name); });

// Round after round the peer opens a stream, sends up to half a window of whole and unfinished
// messages on it and resets it, while the application reads some streams to their end, closes
// others (a list of channels keeps the last 16 a while), and forgets the rest: the association
// and its streams hold no more than a small multiple of the window, no reset stream stays in its
// table, and the window is whole again once everything was read or let go.
TEST(HeldMemoryOfResets, RoundsOfOpenSendAndResetLeaveNothingBehind) {
  constexpr uint32_t kWin = 64 * 1024;
  ScriptedPeer f(kWin);
  ASSERT_TRUE(f.assoc);
  auto& peer = f.peer;
  std::deque<std::shared_ptr<Stream>> kept;
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE(round);
    const uint16_t id = static_cast<uint16_t>(1 + round % 8);
    Chunks c;
    switch (round % 4) {
      case 0:  // whole messages
        for (uint16_t m = 0; m < 30; ++m) c.push_back(peer.fragment(id, m, 1000, true, true));
        break;
      case 1:  // whole messages, then one never finished
        for (uint16_t m = 0; m < 10; ++m) c.push_back(peer.fragment(id, m, 1000, true, true));
        for (int i = 0; i < 15; ++i) c.push_back(peer.fragment(id, 10, 1000, i == 0, false));
        break;
      case 2:  // whole messages behind one never finished
        c.push_back(peer.fragment(id, 0, 1000, true, false));
        for (uint16_t m = 1; m <= 10; ++m) c.push_back(peer.fragment(id, m, 1000, true, true));
        break;
      default:  // unordered: whole messages and fragments of one never finished
        for (int m = 0; m < 10; ++m) c.push_back(peer.fragment(id, 0, 1000, true, true, true));
        for (int i = 0; i < 10; ++i) c.push_back(peer.fragment(id, 0, 1000, i == 0, false, true));
        break;
    }
    f.send_each(std::move(c));
    f.note_memory();
    auto s = f.accept();
    ASSERT_TRUE(s) << f.in().lifecycle.describe(id);
    const int app = round % 5;
    if (app == 1) {  // closed before the peer's reset
      testkit::spawn(f.h.io, s->shutdown(Shutdown::Both));
      kept.push_back(s);
    } else if (app == 4) {  // one message read, then forgotten
      f.read(s, 1);
      s.reset();
    }
    f.h.clock->settle();
    peer.answer_resets();
    peer.reset({id});
    ASSERT_TRUE(peer_reset_done(*f.assoc, id));
    if (app == 0) {  // read to its end
      f.read(s, SIZE_MAX);
    } else if (app == 3) {  // closed after the peer's reset, unread
      testkit::spawn(f.h.io, s->shutdown(Shutdown::Both));
      kept.push_back(s);
    }
    s.reset();  // forgotten (app 2), or kept in the list
    if (kept.size() > 16) kept.pop_front();
    f.h.clock->settle();
    f.note_memory();
    // Our reset back is performed: the identifier is free for the peer's next use of it.
    peer.answer_resets();
    f.h.clock->settle();
  }
  // Our reset of the last stream, answered: every use is over.
  peer.answer_resets();
  kept.clear();
  f.h.clock->settle();
  f.expect_memory_within(4 * kWin);
  EXPECT_TRUE(f.in().lifecycle.empty());
  EXPECT_EQ(f.in().shared->reassembly_bytes, 0u);
  EXPECT_EQ(f.in().shared->reassembly_held, 0u);
  EXPECT_EQ(f.in().receive_window_credit(), kWin);
}

struct GapCase {
  const char* name;
  size_t missing;  // fragments of message 0, lost at first
  size_t size;     // bytes each
};
void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

class GapFill : public ::testing::TestWithParam<GapCase> {};

// The first message of an ordered stream is lost at first; the peer sends one-chunk messages of
// 1,200 bytes beyond it until one is refused, then resends what is missing, lowest TSN first,
// while the application reads all the time. The chunks that hold the cumulative TSN back are
// taken in that one round (however full the window is), everything is read, and the window is
// whole again; what the streams held stayed within a small multiple of the window.
TEST_P(GapFill, TheChunksThatHoldTheCumulativeTsnBackAreTakenInOneResendRound) {
  const auto& c = GetParam();
  ScriptedPeer f(0);  // the default window
  ASSERT_TRUE(f.assoc);
  auto& peer = f.peer;
  auto& in = f.in();
  Chunks lost;
  for (size_t i = 0; i < c.missing; ++i) lost.push_back(peer.fragment(1, 0, c.size, i == 0, i + 1 == c.missing));
  std::shared_ptr<Stream> s;
  auto read = std::make_shared<size_t>(0);
  std::unique_ptr<ChunkPayloadData> refused;
  uint16_t messages = 1;
  while (!refused && messages < 4000) {
    auto d = peer.fragment(1, messages++, 1200, true, true);
    auto copy = std::make_unique<ChunkPayloadData>(*d);
    const uint64_t refusals = in.stats.n_refused_datas;
    peer.send(peer.packet(std::move(d)));
    if (!s) {
      s = f.accept();
      ASSERT_TRUE(s);
      testkit::spawn(f.h.io, [](std::shared_ptr<Stream> s, std::vector<uint8_t>& buf, std::shared_ptr<size_t> read) -> awaitable<bool> {
        while (true) {
          auto m = co_await s->read_message(buf);
          if (!m || m->first == 0) co_return true;
          ++*read;
        }
      }(s, f.buf, read));
    }
    if (in.stats.n_refused_datas != refusals) refused = std::move(copy);
    if (messages % 64 == 0) f.note_memory();
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(*read, 0u);
  EXPECT_GT(in.shared->reassembly_bytes, in.max_receive_buffer_size - 4 * 1200);
  f.note_memory();

  const uint64_t refusals = in.stats.n_refused_datas;
  lost.push_back(std::move(refused));
  for (auto& d : lost) {
    peer.send(peer.packet(std::move(d)));
    f.note_memory();
  }
  EXPECT_EQ(in.stats.n_refused_datas, refusals);
  EXPECT_EQ(in.peer_last_tsn.value(), peer.next_tsn - 1);
  EXPECT_TRUE(f.h.run_until([&] { return *read == messages; }, 1s)) << *read << " of " << messages << " read";
  EXPECT_EQ(in.receive_window_credit(), in.max_receive_buffer_size);
  f.expect_memory_within(4 * size_t{in.max_receive_buffer_size});
}

INSTANTIATE_TEST_SUITE_P(Gaps, GapFill,
                         ::testing::Values(GapCase{"FourFragmentsOf1200Bytes", 4, 1200},
                                           GapCase{"EightFragmentsOf1200Bytes", 8, 1200},
                                           GapCase{"TwoFragmentsOf60000Bytes", 2, 60000}),
                         [](const auto& info) { return std::string(info.param.name); });


struct AllowanceCase {
  const char* name;
  size_t size;  // bytes of each chunk that fills the gap
};
void PrintTo(const AllowanceCase& c, std::ostream* os) { *os << c.name; }

class GapFillAllowance : public ::testing::TestWithParam<AllowanceCase> {};

// The peer holds a chunk far ahead, then sends the TSNs up to it one after another, each the next
// in sequence, as fragments of one message that never completes: nothing can be read. Each fills
// the gap, so each is taken beyond the window, but only within the allowance: at most twice the
// window in user data (large chunks, which cost little more than their data, reach that first)
// and four times its size in memory (tiny chunks, whose records cost more than their data, reach
// that first); the rest is refused.
TEST_P(GapFillAllowance, IsBoundedInUserDataAndInMemory) {
  constexpr uint32_t kWin = 64 * 1024;
  ScriptedPeer f(kWin);
  ASSERT_TRUE(f.assoc);
  auto& peer = f.peer;
  auto& in = f.in();
  const uint32_t base = peer.next_tsn;
  constexpr uint32_t kAhead = 2000;
  peer.next_tsn = base + kAhead;
  peer.send(peer.packet(peer.fragment(2, 0, 100, true, true, true)));
  peer.next_tsn = base;
  uint64_t refusals = in.stats.n_refused_datas;
  size_t sent = 0;
  while (in.stats.n_refused_datas == refusals && peer.next_tsn < base + kAhead) {
    peer.send(peer.packet(peer.fragment(1, 0, GetParam().size, peer.next_tsn == base, false)));
    peer.received.clear();
    ++sent;
    if (sent % 16 == 0) f.note_memory();
  }
  f.note_memory();
  EXPECT_GT(in.stats.n_refused_datas, refusals) << "all " << sent << " chunks taken";
  EXPECT_GT(in.shared->reassembly_bytes + in.shared->reassembly_held / 3, size_t{kWin}) << "the allowance was not used";
  EXPECT_LE(in.shared->reassembly_bytes, 2 * size_t{kWin});
  f.expect_memory_within(4 * size_t{kWin});
  EXPECT_EQ(in.receive_window_credit(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, GapFillAllowance,
                         ::testing::Values(AllowanceCase{"ChunksOf8000Bytes", 8000}, AllowanceCase{"ChunksOf1Byte", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream whose read half the application shut keeps nothing that arrives for it later: the
// chunks' TSNs are acknowledged, and the window stays whole.
TEST(HeldMemoryOfShutStreams, AStreamWhoseReadHalfIsShutKeepsNothingThatArrivesLater) {
  constexpr uint32_t kWin = 64 * 1024;
  ScriptedPeer f(kWin);
  ASSERT_TRUE(f.assoc);
  auto& peer = f.peer;
  peer.send(peer.packet(peer.fragment(1, 0, 1000, true, true)));
  auto s = f.accept();
  ASSERT_TRUE(s);
  ASSERT_EQ(f.read(s, 1), 1u);
  testkit::spawn(f.h.io, s->shutdown(Shutdown::Read));
  f.h.clock->settle();
  Chunks later;
  for (uint16_t m = 1; m <= 10; ++m) later.push_back(peer.fragment(1, m, 1000, true, true));
  later.push_back(peer.fragment(1, 11, 1000, true, false));
  f.send_each(std::move(later));
  EXPECT_EQ(f.in().peer_last_tsn.value(), peer.next_tsn - 1);
  EXPECT_EQ(f.in().shared->reassembly_bytes, 0u);
  EXPECT_EQ(f.in().shared->reassembly_held, 0u);
  EXPECT_EQ(f.in().receive_window_credit(), kWin);
}

struct SpreadCase {
  const char* name;
  bool stream_per_chunk;  // each message on a stream of its own, else all on stream 1
  size_t size;
};
void PrintTo(const SpreadCase& c, std::ostream* os) { *os << c.name; }

class HeldMemoryOfManyStreams : public ::testing::TestWithParam<SpreadCase> {};

// The peer sends whole messages that nobody accepts or reads until the window is closed, then as
// many again beyond it; spread over a stream each, every stream costs its object and what it
// allocates, which counts against the window as the chunks do: the memory stays within the same
// small multiple of the window as on one stream, and a refused chunk makes no stream.
TEST_P(HeldMemoryOfManyStreams, StaysWithinTheBoundOfOneStream) {
  constexpr uint32_t kWin = 64 * 1024;
  const auto& c = GetParam();
  ScriptedPeer f(kWin);
  ASSERT_TRUE(f.assoc);
  auto& peer = f.peer;
  auto& in = f.in();
  uint16_t n = 0;
  auto send = [&] {
    ++n;
    peer.send(peer.packet(c.stream_per_chunk ? peer.fragment(n, 0, c.size, true, true) : peer.fragment(1, n - 1, c.size, true, true)));
    peer.received.clear();
    if (n % 16 == 0) f.note_memory();
  };
  while (in.stats.n_refused_datas == 0 && n < 60000) send();
  ASSERT_GT(in.stats.n_refused_datas, 0u);
  const uint16_t taken = n - 1;
  for (uint16_t i = 0; i < taken; ++i) send();
  f.note_memory();
  EXPECT_EQ(in.receive_window_credit(), 0u);
  f.expect_memory_within(4 * size_t{kWin});
  EXPECT_LE(in.lifecycle.size(), c.stream_per_chunk ? size_t{taken} : 1u);
}

INSTANTIATE_TEST_SUITE_P(Spreads, HeldMemoryOfManyStreams,
                         ::testing::Values(SpreadCase{"OneStream100Bytes", false, 100},
                                           SpreadCase{"StreamPerChunk100Bytes", true, 100},
                                           SpreadCase{"StreamPerChunk1Byte", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The window's totals drift from what the streams hold (a fault of the accounting): the check
// after the next packet aborts, naming the association and both figures.
TEST(ReceiveAccountingDeathTest, TotalsThatDriftFromTheStreamsAbortAfterThePacket) {
  if (!detail::kCheckAccounting) GTEST_SKIP() << "a build without the accounting checks";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ScriptedPeer f(64 * 1024);
        if (!f.assoc) std::abort();
        f.peer.send(f.peer.packet(f.peer.fragment(1, 0, 1000, true, true)));
        f.in().shared->reassembly_bytes += 1;
        f.peer.send(f.peer.packet(f.peer.fragment(1, 1, 1000, true, true)));
      },
      "receive accounting out of balance: the totals are 2001 user-data bytes .* the 1 live streams hold 2000");
}

// ---------------------------------------------------------------- window updates

struct ClosedWindowCase {
  const char* name;
  bool gap;  // the first message is lost at first: the window is held at 0 by the gap allowance
};
void PrintTo(const ClosedWindowCase& c, std::ostream* os) { *os << c.name; }

class WindowUpdate : public ::testing::TestWithParam<ClosedWindowCase> {};

// The window the peer last saw is 0, so it sends nothing (but for its probe, seconds later). Once
// the application read enough to open the window by one MTU, a SACK announces it at once; a read
// that grows it by less than what the peer already saw then sends nothing of its own.
TEST_P(WindowUpdate, AnnouncesAWindowOpenedByOneMtuAtOnce) {
  constexpr uint32_t kWin = 64 * 1024;
  ScriptedPeer f(kWin);
  ASSERT_TRUE(f.assoc);
  auto& peer = f.peer;
  auto& in = f.in();
  std::unique_ptr<ChunkPayloadData> lost;
  if (GetParam().gap) lost = peer.fragment(1, 0, 1200, true, true);
  uint16_t messages = GetParam().gap ? 1 : 0;
  while (in.stats.n_refused_datas == 0 && messages < 1000) peer.send(peer.packet(peer.fragment(1, messages++, 1200, true, true)));
  ASSERT_GT(in.stats.n_refused_datas, 0u);
  if (lost) peer.send(peer.packet(std::move(lost)));
  f.h.run_until([] { return false; }, 500ms);  // any delayed SACK has left
  ASSERT_EQ(in.last_advertised_rwnd, 0u);
  ASSERT_EQ(in.receive_window_credit(), 0u);
  peer.received.clear();

  // The newest window a SACK announced within `d` (none: nothing was announced).
  auto announced_within = [&](util::Duration d) {
    std::optional<uint32_t> window;
    f.h.run_until(
        [&] {
          for (auto& p : peer.received) {
            for (auto& ch : p.chunks) {
              if (auto* sack = ch->as<ChunkSelectiveAck>()) window = sack->advertised_receiver_window_credit;
            }
          }
          peer.received.clear();
          return window.has_value();
        },
        d);
    return window;
  };
  auto s = f.accept();
  ASSERT_TRUE(s);
  size_t reads = 0;
  while (in.receive_window_credit() < in.mtu && reads < 100) {
    EXPECT_EQ(announced_within(0ms), std::nullopt) << "announced " << in.receive_window_credit() << " after " << reads << " reads";
    ASSERT_EQ(f.read(s, 1), 1u);
    ++reads;
  }
  const uint32_t open = in.receive_window_credit();
  ASSERT_GE(open, in.mtu);
  ASSERT_LT(open, kWin / 2);
  EXPECT_EQ(announced_within(5ms), open) << "after " << reads << " reads";
  ASSERT_EQ(f.read(s, 1), 1u);
  EXPECT_LT(in.receive_window_credit(), 2 * open);
  EXPECT_EQ(announced_within(5ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Closings, WindowUpdate,
                         ::testing::Values(ClosedWindowCase{"FilledInOrder", false}, ClosedWindowCase{"HeldByTheGapAllowance", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
