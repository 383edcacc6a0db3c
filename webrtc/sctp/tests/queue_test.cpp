// Queues, streams and timer arithmetic.
#include <gtest/gtest.h>

#include "sctp/src/association/detail/association_internal.hpp"
#include "sctp/src/queue/payload_queue.hpp"
#include "sctp/src/queue/pending_queue.hpp"
#include "sctp/src/queue/reassembly_queue.hpp"
#include "sctp/src/detail/test_access.hpp"
#include "sctp/src/stream/stream.hpp"
#include "util/testkit/testkit.hpp"

using namespace sctp;
using namespace sctp::detail;
using util::awaitable;

namespace {

// Builds a DATA chunk for the queue tests. Its payload is `len` bytes, each the low byte of the
// TSN, so the default of 10 bytes is why reads below report "10", or "30" for three fragments.
// Each chunk gets its own MessageFlags.
ChunkPayloadData chunk(uint32_t tsn, bool b, bool e, bool unordered = false, uint16_t ssn = 0, size_t len = 10,
                       uint16_t si = 0) {
  ChunkPayloadData c;
  c.tsn = Tsn(tsn);
  c.beginning_fragment = b;
  c.ending_fragment = e;
  c.unordered = unordered;
  c.stream_sequence_number = Ssn(ssn);
  c.stream_identifier = si;
  c.payload_type = PayloadProtocolIdentifier::Binary;
  c.user_data = util::Bytes(std::vector<uint8_t>(len, static_cast<uint8_t>(tsn)));
  c.flags = std::make_shared<MessageFlags>();
  return c;
}

// Spawned coroutines only make progress when the io_context runs, so each test calls
// clock->settle() after spawning and before checking.
struct QueueTest : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
};

// pop's two arguments say whether a beginning fragment and whether an unordered chunk may be
// taken, as StreamTest passes them from peek(). The queue offers the waiting unordered chunk
// first, but pop(false, false) selects neither, so nothing leaves and the length stays 4.
TEST_F(QueueTest, PendingQueueServesUnorderedFirstAndKeepsMessagesTogether) {
  PendingQueue q;
  PendingQueue::Fragments msg = {chunk(0, true, false), chunk(0, false, false), chunk(0, false, true)};
  testkit::spawn(io, q.append(msg));
  testkit::spawn(io, q.push(chunk(0, true, true, true)));
  clock->settle();
  ASSERT_EQ(q.len(), 4u);
  EXPECT_TRUE(q.peek()->unordered);
  EXPECT_FALSE(q.pop(false, false));  // nothing selected, not a beginning
  EXPECT_EQ(q.len(), 4u);
  auto first = q.pop(true, false);  // the ordered message's first fragment
  ASSERT_TRUE(first && first->beginning_fragment && !first->unordered);
  // Its remaining fragments come next, ahead of the waiting unordered chunk.
  EXPECT_FALSE(q.peek()->unordered);
  // Once the ordered message has started, its next fragment comes out even though the call selects
  // unordered, so a message is never interleaved with another.
  EXPECT_FALSE(q.pop(true, true)->unordered);
  EXPECT_TRUE(q.pop(false, false)->ending_fragment);
  EXPECT_TRUE(q.peek()->unordered);
}

// The budget is 1000 bytes. A 600-byte message fits, but a second one would make 1200, so its
// append waits until a pop frees room.
TEST_F(QueueTest, PendingQueueWaitsForBudgetAndPassesLargeMessagesChunkByChunk) {
  PendingQueue q(1000);
  testkit::spawn(io, q.append({chunk(0, true, true, false, 0, 600)}));
  clock->settle();
  auto blocked = testkit::spawn(io, q.append({chunk(0, true, true, false, 0, 600)}));
  clock->settle();
  EXPECT_FALSE(blocked->done);
  q.pop(true, false);
  clock->settle();
  EXPECT_TRUE(blocked->done);
  q.pop(true, false);
  // 900 bytes (at least two thirds of the budget) while 200 are held: chunk by chunk.
  testkit::spawn(io, q.append({chunk(0, true, true, false, 0, 200)}));
  clock->settle();
  // With the 200-byte message held, the whole 900-byte message would make 1100. Its first half
  // fits (200 + 450 = 650), the second waits. Popping the 200 bytes leaves 450 + 450 = 900, so the
  // append completes.
  auto large = testkit::spawn(io, q.append({chunk(0, true, false, false, 0, 450), chunk(0, false, true, false, 0, 450)}));
  clock->settle();
  EXPECT_FALSE(large->done);
  EXPECT_EQ(q.len(), 2u);  // the first half is already visible
  q.pop(true, false);
  clock->settle();
  EXPECT_TRUE(large->done);
  // Closing refuses waiting writers.
  auto waiting = testkit::spawn(io, q.append({chunk(0, true, true, false, 0, 900)}));
  clock->settle();
  q.close();
  clock->settle();
  ASSERT_TRUE(waiting->done);
  EXPECT_FALSE(*waiting->value);
}

// TSNs are compared across the 2^32 wrap, so 4294967294 is the front and 1 the back. mark_as_acked
// returns the bytes newly acknowledged: 10 the first time, 0 when repeated or for an absent TSN.
// That leaves 40 - 10 = 30 bytes counted.
TEST(PayloadQueue, OrderAcrossTheWrapAndAcks) {
  PayloadQueue q;
  for (uint32_t t : {4294967294u, 4294967295u, 0u, 1u}) q.push_no_check(chunk(t, true, true));
  EXPECT_EQ(q.len(), 4u);
  EXPECT_EQ(q.front_tsn(), Tsn(4294967294u));
  EXPECT_EQ(q.back_tsn(), Tsn(1));
  EXPECT_FALSE(q.pop(Tsn(0)));  // not the oldest
  EXPECT_EQ(q.mark_as_acked(Tsn(0)), 10u);
  EXPECT_EQ(q.mark_as_acked(Tsn(0)), 0u);
  EXPECT_EQ(q.mark_as_acked(Tsn(77)), 0u);
  EXPECT_EQ(q.n_bytes(), 30u);
  // Replacing a TSN does not count it twice.
  q.push_no_check(chunk(1, true, true));
  EXPECT_EQ(q.len(), 4u);
  EXPECT_EQ(q.n_bytes(), 30u);
  EXPECT_TRUE(q.pop(Tsn(4294967294u)));
  EXPECT_TRUE(q.pop(Tsn(4294967295u)));
  EXPECT_TRUE(q.pop(Tsn(0)));
  EXPECT_TRUE(q.pop(Tsn(1)));
  EXPECT_TRUE(q.is_empty());
}

// push(tsn, cumulative) reports whether the TSN is new and beyond the cumulative TSN. TSN 10
// (equal to it) and the second 12 are recorded as duplicates. 11 and 12 form one run: pop_run from
// its first TSN 11 returns its last, 12, while 12, inside the run, yields nothing.
TEST(ReceivedTsns, DuplicatesAndOldTsnsAreRecorded) {
  ReceivedTsns r;
  EXPECT_FALSE(r.push(Tsn(10), Tsn(10)));
  EXPECT_TRUE(r.push(Tsn(12), Tsn(10)));
  EXPECT_FALSE(r.push(Tsn(12), Tsn(10)));
  EXPECT_TRUE(r.push(Tsn(11), Tsn(10)));
  EXPECT_EQ(r.dup_tsn(), (std::vector<Tsn>{Tsn(10), Tsn(12)}));
  EXPECT_EQ(r.pop_run(Tsn(12)), std::nullopt);
  EXPECT_EQ(r.pop_run(Tsn(11)), Tsn(12));
  EXPECT_TRUE(r.empty());
  r.push(Tsn(20), Tsn(10));
  r.push(Tsn(25), Tsn(10));
  r.drop_through(Tsn(22));
  EXPECT_EQ(r.len(), 1u);
  EXPECT_EQ(r.lowest(), Tsn(25));
  // Forgetting through the middle of a run keeps the rest of it.
  for (uint32_t t : {26u, 27u, 30u}) r.push(Tsn(t), Tsn(22));
  // 25, 26 and 27 form one run and 30 another. Dropping through 26 trims the first run to 27..27
  // instead of removing it whole.
  r.drop_through(Tsn(26));
  EXPECT_EQ(r.runs(), (std::vector<ReceivedTsns::Run>{{Tsn(27), Tsn(27)}, {Tsn(30), Tsn(30)}}));
  EXPECT_EQ(r.len(), 2u);
}

// Returns the byte count read into a `cap`-byte buffer as text, or the error's debug text, so
// tests compare results as strings.
std::string read_text(ReassemblyQueue& q, size_t cap = 100) {
  std::vector<uint8_t> buf(cap);
  auto r = q.read(buf);
  if (!r) return r.error().debug();
  return std::to_string(r->first);
}

// push reports a completed message. SSN 1 is complete yet unreadable until SSN 0 arrives, and the
// two reads return them in SSN order.
TEST(ReassemblyQueue, OrderedMessagesWaitForTheirTurn) {
  ReassemblyQueue q(0);
  EXPECT_TRUE(q.push(chunk(2, true, true, false, 1)));
  EXPECT_FALSE(q.is_readable());
  EXPECT_EQ(read_text(q), "ErrTryAgain");
  EXPECT_TRUE(q.push(chunk(1, true, true, false, 0)));
  EXPECT_TRUE(q.is_readable());
  EXPECT_EQ(read_text(q), "10");
  EXPECT_EQ(read_text(q), "10");
  // SSN 2 is next: an SSN 1 again is old and dropped, SSN 2 is read at once.
  EXPECT_FALSE(q.push(chunk(3, true, true, false, 1)));
  EXPECT_TRUE(q.push(chunk(4, true, true, false, 2)));
  EXPECT_EQ(read_text(q), "10");
  EXPECT_EQ(q.n_bytes(), 0u);
}

// Ordered fragments arrive end, beginning, middle; the message completes only with the middle one
// and reads as 3 x 10 = 30 bytes. The unordered run of TSNs 5 to 7 does the same.
TEST(ReassemblyQueue, FragmentsInAnyOrderAndUnorderedRuns) {
  ReassemblyQueue q(0);
  EXPECT_FALSE(q.push(chunk(9, false, true)));
  EXPECT_FALSE(q.push(chunk(7, true, false)));
  EXPECT_TRUE(q.push(chunk(8, false, false)));
  EXPECT_EQ(read_text(q), "30");
  EXPECT_FALSE(q.push(chunk(5, true, false, true)));
  EXPECT_FALSE(q.push(chunk(7, false, true, true)));
  EXPECT_TRUE(q.push(chunk(6, false, false, true)));
  EXPECT_EQ(read_text(q), "30");
  // A run broken by a new beginning restarts there.
  EXPECT_FALSE(q.push(chunk(20, true, false, true)));
  EXPECT_TRUE(q.push(chunk(21, true, true, true)));
  EXPECT_EQ(read_text(q), "10");
  EXPECT_EQ(q.n_bytes(), 10u);
}

// Fragments arriving newest first, or interleaved from both ends, must not cost quadratic time.
TEST(ReassemblyQueue, ManyFragmentsInAnyOrderReassemble) {
  // Each fragment is 1 byte at TSN 100 + k. For unordered, even i take k from the low end and odd
  // i from the high end: i = 0, 1, 2, 3 give k = 0, 65535, 1, 65534. Either way the message
  // completes only on the last push.
  constexpr uint32_t kFragments = 65536;
  for (bool unordered : {false, true}) {
    ReassemblyQueue q(0);
    for (uint32_t i = 0; i < kFragments; ++i) {
      // Newest first for ordered; alternately from the two ends for unordered.
      const uint32_t k = unordered ? (i % 2 ? kFragments - 1 - i / 2 : i / 2) : kFragments - 1 - i;
      const bool done = q.push(chunk(100 + k, k == 0, k == kFragments - 1, unordered, 0, 1));
      EXPECT_EQ(done, i == kFragments - 1);
    }
    EXPECT_EQ(read_text(q, kFragments), std::to_string(kFragments));
    EXPECT_EQ(q.n_bytes(), 0u);
  }
}

// A 3000-byte message cannot fit a 1000-byte buffer. The read fails with the buffer size, yet the
// message is removed and its bytes uncounted.
TEST(ReassemblyQueue, ShortBufferConsumesTheMessage) {
  ReassemblyQueue q(0);
  q.push(chunk(1, true, false, false, 0, 1500));
  q.push(chunk(2, false, true, false, 0, 1500));
  EXPECT_EQ(read_text(q, 1000), "ErrShortBuffer { size: 1000 }");
  EXPECT_FALSE(q.is_readable());
  EXPECT_EQ(q.n_bytes(), 0u);
}

TEST(ReassemblyQueue, OldOrderedChunksAndForwardTsn) {
  ReassemblyQueue q(0);
  q.push(chunk(1, true, true, false, 0));
  q.push(chunk(2, true, true, false, 1));
  read_text(q);
  read_text(q);
  // SSN 65535 lies just before 2 in 16-bit serial order, so the chunk is old.
  EXPECT_FALSE(q.push(chunk(3, true, true, false, 65535)));  // before next_ssn (2)
  // Incomplete 2 and 4, complete 3: forwarding to SSN 4 keeps 3 only.
  q.push(chunk(10, true, false, false, 2));
  q.push(chunk(11, true, true, false, 3));
  q.push(chunk(12, false, true, false, 4));
  // Forwarding to SSN 4 drops the incomplete messages 2 and 4 and makes SSN 5 the next expected;
  // the complete SSN 3 stays readable.
  q.forward_tsn_for_ordered(Ssn(4));
  EXPECT_TRUE(q.is_readable());
  EXPECT_EQ(read_text(q), "10");
  EXPECT_EQ(q.n_bytes(), 0u);
  // SSN 5 is next: an SSN 4 now is old and dropped, SSN 5 is read at once.
  EXPECT_FALSE(q.push(chunk(13, true, true, false, 4)));
  EXPECT_TRUE(q.push(chunk(14, true, true, false, 5)));
  EXPECT_EQ(read_text(q), "10");
  EXPECT_EQ(q.n_bytes(), 0u);
  // TSN 98 begins an unordered message. Forwarding to TSN 100 drops 98 to 100, leaving only TSN
  // 101's 10 bytes.
  for (uint32_t t : {98u, 99u, 100u, 101u}) q.push(chunk(t, t == 98, false, true));
  q.forward_tsn_for_unordered(Tsn(100));
  EXPECT_EQ(q.n_bytes(), 10u);
}

// Each retransmission doubles the interval, capped at 60 s: 3000 x 2^5 = 96000 becomes 60000.
// Large counts such as 31 and 40 still yield the cap.
TEST(Timers, BackoffIntervalsAndRto) {
  std::vector<uint64_t> got;
  for (uint32_t n = 0; n < 7; ++n) got.push_back(rtx_interval_ms(3000, n));
  EXPECT_EQ(got, (std::vector<uint64_t>{3000, 6000, 12000, 24000, 48000, 60000, 60000}));
  EXPECT_EQ(rtx_interval_ms(1000, 6), 60000u);
  EXPECT_EQ(rtx_interval_ms(1000, 31), 60000u);
  EXPECT_EQ(rtx_interval_ms(1000, 40), 60000u);
  // RTT samples in turn and the time-out after each: srtt + 4 rttvar, at least 400 ms, at most 60 s.
  struct RtoCase {
    std::vector<uint64_t> samples;
    uint64_t srtt;
    double rttvar;
    uint64_t rto;
  };
  // First sample r: srtt = r, rttvar = r/2, rto = 3r, raised to 400 (r = 1 or 100) or capped at
  // 60000 (r = 20000). A second sample of 300 after 100 gives rttvar = 0.75 x 50 + 0.25 x 200 =
  // 87.5, srtt = 0.875 x 100 + 0.125 x 300 = 125, rto = 125 + 4 x 87.5 = 475.
  for (const auto& rc : {RtoCase{{1}, 1, 0.5, 400}, RtoCase{{100}, 100, 50.0, 400},
                         RtoCase{{100, 300}, 125, 87.5, 475}, RtoCase{{20000}, 20000, 10000.0, 60000}}) {
    // Labels each case by sample count and last sample; {100, 300} shows as 200300.
    SCOPED_TRACE(rc.samples.size() * 100000 + rc.samples.back());
    RtoManager m;
    for (auto r : rc.samples) m.update_rto(r);
    EXPECT_EQ(m.srtt, rc.srtt);
    EXPECT_EQ(m.rttvar, rc.rttvar);
    EXPECT_EQ(m.rto, rc.rto);
  }
  RtxTimer t(RtxTimerId::T3Rtx, 10);
  // Starting a timer that is already running returns false and keeps its first rto.
  EXPECT_TRUE(t.start(util::Instant{}, 1000));
  EXPECT_FALSE(t.start(util::Instant{}, 5));
  EXPECT_EQ(t.rto, 1000u);
}

// A stream with identifier 1 over shared association state set to Established. write spawns
// write_message, settles, then returns the finished result.
struct StreamTest : QueueTest {
  std::shared_ptr<AssociationShared> shared = [this] {
    auto s = std::make_shared<AssociationShared>();
    s->clock = clock;
    s->state = AssociationState::Established;
    return s;
  }();
  Stream stream{1, shared};

  Result<size_t> write(size_t len, PayloadProtocolIdentifier ppi = PayloadProtocolIdentifier::Binary) {
    auto r = testkit::spawn(io, stream.write_message(util::Bytes(std::vector<uint8_t>(len, 1)), ppi));
    clock->settle();
    return *r->value;
  }
};

// 2500 bytes leave as 1200, 1200 and 100 byte fragments, all numbered SSN 0, with B on the first
// and E on the last; the stream's counter then moves to 1. 65536 bytes are accepted and one byte
// more is refused.
TEST_F(StreamTest, WritesFragmentAndNumberMessages) {
  ASSERT_TRUE(write(2500));
  std::vector<size_t> sizes;
  while (auto* p = shared->pending_queue.peek()) {
    auto c = shared->pending_queue.pop(p->beginning_fragment, p->unordered);
    sizes.push_back(c->user_data.size());
    EXPECT_EQ(c->stream_sequence_number, Ssn(0));
    EXPECT_EQ(c->beginning_fragment, sizes.size() == 1);
    EXPECT_EQ(c->ending_fragment, sizes.size() == 3);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1200, 1200, 100}));
  EXPECT_EQ(stream.sequence_number(), Ssn(1));
  stream.set_reliability_params(true, ReliabilityType::Reliable, 0);
  ASSERT_TRUE(write(10));
  EXPECT_EQ(stream.sequence_number(), Ssn(1));  // unordered: no number used
  ASSERT_TRUE(write(10, PayloadProtocolIdentifier::Dcep));
  EXPECT_EQ(stream.sequence_number(), Ssn(2));  // establishment messages always go ordered
  EXPECT_EQ(write(65536).value(), 65536u);
  EXPECT_EQ(write(65537).error(), Error::Kind::ErrOutboundPacketTooLarge);
}

// Every refused write leaves the sequence number and buffered amount untouched. A zero-length
// write in Established succeeds with 0 and uses no number.
TEST_F(StreamTest, NothingIsNumberedOrCountedWhenTheAssociationIsNotEstablished) {
  shared->state = AssociationState::CookieEchoed;
  EXPECT_EQ(write(10).error(), Error::Kind::ErrPayloadDataStateNotExist);
  // Our own close refuses new messages as the stream's close does; the peer's SHUTDOWN as a state
  // that sends no new data.
  for (auto [state, refusal] : {std::pair{AssociationState::ShutdownPending, Error::Kind::ErrStreamClosed},
                                std::pair{AssociationState::ShutdownSent, Error::Kind::ErrStreamClosed},
                                std::pair{AssociationState::ShutdownReceived, Error::Kind::ErrPayloadDataStateNotExist},
                                std::pair{AssociationState::ShutdownAckSent, Error::Kind::ErrPayloadDataStateNotExist}}) {
    shared->state = state;
    EXPECT_EQ(write(10).error(), refusal) << association_state_name(state);
  }
  EXPECT_EQ(stream.sequence_number(), Ssn(0));
  EXPECT_EQ(stream.buffered_amount(), 0u);
  shared->state = AssociationState::Established;
  EXPECT_EQ(write(0).value(), 0u);
  EXPECT_EQ(stream.sequence_number(), Ssn(0));
}

// From 1000 buffered, releasing 500 reaches the 500 threshold and reports true. Falling further to
// 400, or clamping to 0, stays below it, so neither reports.
TEST_F(StreamTest, BufferedAmountLowFiresOnlyWhenCrossing) {
  write(1000);
  stream.set_buffered_amount_low_threshold(500);
  EXPECT_TRUE(TestAccess::release_buffer(stream, 500));
  EXPECT_FALSE(TestAccess::release_buffer(stream, 100));
  EXPECT_FALSE(TestAccess::release_buffer(stream, 1000));  // more than buffered: clamps to 0
  EXPECT_EQ(stream.buffered_amount(), 0u);
}

// Shutting the read half ends the waiting read with 0 bytes. on_stream_closed fires only once both
// halves are shut.
TEST_F(StreamTest, ShutdownEndsReadsAndAsksForAReset) {
  std::vector<const Stream*> closed;
  shared->on_stream_closed = [&](const Stream& s) { closed.push_back(&s); };
  std::vector<uint8_t> buf(10);
  auto reader = testkit::spawn(io, stream.read_message(buf));
  clock->settle();
  EXPECT_FALSE(reader->done);
  testkit::spawn(io, stream.shutdown(Shutdown::Read));
  clock->settle();
  ASSERT_TRUE(reader->done);
  EXPECT_EQ((*reader->value)->first, 0u);
  EXPECT_TRUE(write(5));  // the write half still works
  EXPECT_TRUE(closed.empty());
  testkit::spawn(io, stream.shutdown(Shutdown::Write));
  clock->settle();
  EXPECT_EQ(write(5).error(), Error::Kind::ErrStreamClosed);
  // Both halves shut: the association is asked to reset the stream, once; nothing is queued for
  // it behind the data already queued.
  EXPECT_EQ(closed, std::vector<const Stream*>{&stream});
  // The one queued chunk is the earlier 5-byte write.
  EXPECT_EQ(shared->pending_queue.len(), 1u);
  testkit::spawn(io, stream.shutdown(Shutdown::Both));
  clock->settle();
  // A further shutdown of both halves does not notify a second time.
  EXPECT_EQ(closed.size(), 1u);
}

}  // namespace
