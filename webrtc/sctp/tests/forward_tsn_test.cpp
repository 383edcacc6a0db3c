// Our FORWARD-TSN: when a stream identifier carries a second use, the peer applies each entry to
// the use its new cumulative TSN falls in, so an entry names the sequence number of that use's
// last message given up, never an earlier use's, and the peer skips only what was given up and
// reads every other message of the new use. However many streams gave messages up, each
// FORWARD-TSN fits a packet of the MTU, and the ones after it name the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "sctp/tests/harness.hpp"

namespace forward_tsn_test {
namespace {

using namespace sctp;
using namespace sctp_test;

// What the link does to our two ends' packets, and what it saw of them.
struct LinkState {
  bool drop_sacks = false;                          // b to a: packets with a SACK
  std::set<std::pair<uint16_t, uint16_t>> drop_data;  // a to b: packets with DATA of (stream, SSN)
  // a to b: FORWARD-TSNs are dropped while they end before this TSN (none: all pass).
  std::optional<Tsn> forward_passes_from;
  bool drop_forward = false;  // a to b: every FORWARD-TSN
  std::map<std::pair<uint16_t, uint16_t>, Tsn> tsn_of;  // a to b: the TSN of DATA (stream, SSN), the last seen
  std::vector<ChunkForwardTsn> forwards;               // a to b: the FORWARD-TSNs that went through
  std::optional<Tsn> request_last;  // a to b: the Sender's Last TSN of a's last reset request
  // Called for each FORWARD-TSN that goes through.
  std::function<void(const ChunkForwardTsn&)> on_forward;
  // What b read: (stream, first word of the message), in the order read.
  std::vector<std::pair<uint16_t, std::string>> read;
  size_t aborts = 0;  // either way

  std::vector<std::string> read_on(uint16_t stream, char prefix) const {
    std::vector<std::string> out;
    for (auto& [s, text] : read) {
      if (s == stream && !text.empty() && text[0] == prefix) out.push_back(text);
    }
    return out;
  }
};

std::optional<Packet> parse(std::span<const uint8_t> bytes) {
  auto p = Packet::unmarshal(util::Bytes::copy_from(bytes));
  if (!p) return std::nullopt;
  return std::move(*p);
}

bool a_to_b(LinkState& st, std::span<const uint8_t> bytes) {
  auto p = parse(bytes);
  if (!p) return true;
  bool pass = true;
  for (auto& c : p->chunks) {
    if (auto* d = c->as<ChunkPayloadData>()) {
      const std::pair<uint16_t, uint16_t> key{d->stream_identifier, d->stream_sequence_number.value()};
      st.tsn_of[key] = d->tsn;
      if (st.drop_data.contains(key)) pass = false;
    } else if (auto* f = c->as<ChunkForwardTsn>()) {
      if (st.drop_forward || (st.forward_passes_from && f->new_cumulative_tsn < *st.forward_passes_from)) {
        pass = false;
      } else {
        st.forwards.push_back(*f);
        if (st.on_forward) st.on_forward(*f);
      }
    } else if (auto* rc = c->as<ChunkReconfig>()) {
      for (const Param* prm : {rc->param_a.get(), rc->param_b.get()}) {
        if (auto* req = prm ? prm->as<ParamOutgoingResetRequest>() : nullptr) st.request_last = req->sender_last_tsn;
      }
    } else if (c->as<ChunkAbort>()) {
      ++st.aborts;
    }
  }
  return pass;
}

bool b_to_a(LinkState& st, std::span<const uint8_t> bytes) {
  auto p = parse(bytes);
  if (!p) return true;
  bool sack = false;
  for (auto& c : p->chunks) {
    if (c->as<ChunkAbort>()) ++st.aborts;
    sack = sack || c->as<ChunkSelectiveAck>() != nullptr;
  }
  return !(st.drop_sacks && sack);
}

awaitable<bool> read_all(std::shared_ptr<LinkState> st, std::shared_ptr<Stream> s) {
  std::vector<uint8_t> buf(2000);
  while (true) {
    auto r = co_await s->read_message(buf);
    if (!r || r->first == 0) co_return true;
    std::string text(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->first));
    st->read.emplace_back(s->stream_identifier(), text.substr(0, text.find(' ')));
  }
}

awaitable<bool> accept_all(asio::io_context& io, std::shared_ptr<LinkState> st, std::shared_ptr<Association> b) {
  while (auto s = co_await b->accept_stream()) testkit::spawn(io, read_all(st, s));
  co_return true;
}

// Our two ends over a link of 5 ms each way whose packets go through `st`'s filters, b reading
// every stream into `st`; both end with the test, and b's reader with them.
struct TwoEnds {
  Harness& h;
  std::shared_ptr<Association> a, b;
  TwoEnds(Harness& harness, const std::shared_ptr<LinkState>& st) : h(harness) {
    testkit::LinkProfile ab{.delay = 5ms};
    testkit::LinkProfile ba{.delay = 5ms};
    ab.filter = [st](std::span<const uint8_t> bytes) { return a_to_b(*st, bytes); };
    ba.filter = [st](std::span<const uint8_t> bytes) { return b_to_a(*st, bytes); };
    std::tie(a, b) = h.connect(ab, ba);
    if (a && b) testkit::spawn(h.io, accept_all(h.io, st, b));
  }
  ~TwoEnds() {
    if (a) h.close(a);
    if (b) h.close(b);
  }
  // a's stream `id`, whose messages are never retransmitted (null when it cannot be opened).
  std::shared_ptr<Stream> open_unreliable(uint16_t id) {
    auto s = a->open_stream(id, PayloadProtocolIdentifier::Binary);
    if (!s) return nullptr;
    (*s)->set_reliability_params(false, ReliabilityType::Rexmit, 0);
    return *s;
  }
  // Writes a message of 100 bytes that begins with `text`.
  void write(const std::shared_ptr<Stream>& s, const std::string& text) {
    testkit::spawn(h.io, s->write_message(ResetFixture::message(text, 100), PayloadProtocolIdentifier::Binary));
  }
};

// How the first use's last message was given up.
enum class GivenUp {
  // b took it, its SACK was lost (and every SACK until the new use's FORWARD-TSN): a's
  // FORWARD-TSN after the new use's loss spans both uses.
  ItsSackLost,
  // It was lost; our reset of the use waits until the FORWARD-TSN that passes it is acknowledged.
  // A message of another stream that left meanwhile is given up after the request left, as of
  // that acknowledgement: the FORWARD-TSN that passes it goes beyond the reset, and b applies it
  // to the next use.
  BeyondTheReset,
};
struct Case {
  const char* name;
  GivenUp how;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ForwardTsnAcrossUses : public ::testing::TestWithParam<Case> {};

// Partially reliable stream 3 (no retransmission): the first use's m5 is given up, a closes 3,
// both directions are reset, a opens 3 again. b reads every message of the new use that was not
// given up, and the FORWARD-TSN that reaches b after the reset names no skip of the first use.
TEST_P(ForwardTsnAcrossUses, NamesOnlyTheUseThePeerAppliesItTo) {
  const Case tc = GetParam();
  Harness h;
  auto st = std::make_shared<LinkState>();
  TwoEnds ends(h, st);
  auto a = ends.a, b = ends.b;
  ASSERT_TRUE(a && b);
  auto open = [&](uint16_t id) {
    auto s = a->open_stream(id, PayloadProtocolIdentifier::Binary);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return std::shared_ptr<Stream>();
    (*s)->set_reliability_params(false, ReliabilityType::Rexmit, 0);
    return *s;
  };
  auto write = [&](const std::shared_ptr<Stream>& s, const std::string& text) {
    return testkit::spawn(h.io, s->write_message(ResetFixture::message(text, 100), PayloadProtocolIdentifier::Binary));
  };
  auto all_acknowledged = [&] { return a->inflight_queue_length() == 0 && internal(*a).shared->pending_queue.empty(); };
  auto both_reset = [&](uint16_t id) {
    return !a->has_stream(id) && internal(*a).lifecycle.is_free(id) && internal(*a).lifecycle.settled() &&
           internal(*b).lifecycle.settled();
  };

  auto first = open(3);
  auto other = open(4);
  ASSERT_TRUE(first && other);
  for (int k = 0; k < 5; ++k) write(first, "m" + std::to_string(k));
  write(other, "x0");
  ASSERT_TRUE(h.run_until([&] { return st->read.size() == 6 && all_acknowledged(); }, 10s));

  // m5 is given up at its first retransmission.
  if (tc.how == GivenUp::ItsSackLost) {
    st->drop_sacks = true;
  } else {
    st->drop_data.insert({3, 5});
    st->drop_forward = true;
  }
  const size_t forwards_before = st->forwards.size();
  write(first, "m5");
  ASSERT_TRUE(h.run_until([&] { return internal(*a).advanced_peer_tsn_ack_point >= st->tsn_of.at({3, 5}); }, 30s));

  testkit::spawn(h.io, first->shutdown(Shutdown::Both));
  // Our reset waits for the acknowledgement of m5 (b's SACK, or of the FORWARD-TSN that passes it).
  h.run_until([] { return false; }, 2s);
  EXPECT_FALSE(internal(*a).lifecycle.outstanding());
  st->drop_sacks = false;
  if (tc.how == GivenUp::BeyondTheReset) {
    // x1 leaves with m5's FORWARD-TSN, ahead of its acknowledgement, and is lost.
    st->drop_data.insert({4, 1});
    st->on_forward = [&, written = false](const ChunkForwardTsn&) mutable {
      if (!std::exchange(written, true)) write(other, "x1");
    };
    st->drop_forward = false;
  }
  ASSERT_TRUE(h.run_until([&] { return both_reset(3); }, 60s)) << internal(*a).lifecycle.describe(3) << " / "
                                                              << internal(*b).lifecycle.describe(3);
  st->on_forward = nullptr;
  if (tc.how == GivenUp::BeyondTheReset) {
    ASSERT_TRUE(st->request_last && st->tsn_of.contains({4, 1}));
    EXPECT_EQ(*st->request_last, st->tsn_of.at({3, 5}));
    EXPECT_GT(st->tsn_of.at({4, 1}), *st->request_last);
  }

  st->drop_data.clear();
  auto second = open(3);
  ASSERT_TRUE(second);
  write(second, "n0");
  EXPECT_TRUE(h.run_until([&] { return !st->read_on(3, 'n').empty(); }, 10s));
  if (tc.how == GivenUp::ItsSackLost) {
    // n1 is lost and given up: a's FORWARD-TSN passes n0 and n1.
    st->drop_data.insert({3, 1});
    write(second, "n1");
    h.clock->settle();
    ASSERT_TRUE(st->tsn_of.contains({3, 1}));
    st->forward_passes_from = st->tsn_of.at({3, 1});
  } else {
    write(second, "n1");
  }
  ASSERT_TRUE(h.run_until(all_acknowledged, 60s));
  for (int k = 2; k <= 6; ++k) write(second, "n" + std::to_string(k));
  const size_t expected = tc.how == GivenUp::ItsSackLost ? 6 : 7;
  h.run_until([&] { return all_acknowledged() && st->read_on(3, 'n').size() == expected; }, 30s);
  h.run_until([] { return false; }, 1s);

  // The FORWARD-TSN that reached b after our reset of the first use was sent names the second
  // use's skip (n1) or none for stream 3, never m5's.
  ASSERT_GT(st->forwards.size(), forwards_before);
  const ChunkForwardTsn& last = st->forwards.back();
  std::vector<std::pair<uint16_t, uint16_t>> entries;
  for (auto& e : last.streams) entries.emplace_back(e.identifier, e.sequence.value());
  if (tc.how == GivenUp::ItsSackLost) {
    EXPECT_EQ(entries, (std::vector<std::pair<uint16_t, uint16_t>>{{3, 1}}));
    EXPECT_EQ(st->read_on(3, 'n'), (std::vector<std::string>{"n0", "n2", "n3", "n4", "n5", "n6"}));
  } else {
    EXPECT_EQ(entries, (std::vector<std::pair<uint16_t, uint16_t>>{{4, 1}}));
    EXPECT_EQ(st->read_on(3, 'n'), (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4", "n5", "n6"}));
  }
  EXPECT_EQ(a->state(), AssociationState::Established);
  EXPECT_EQ(b->state(), AssociationState::Established);
}

INSTANTIATE_TEST_SUITE_P(Losses, ForwardTsnAcrossUses,
                         ::testing::Values(Case{"ItsSackLost", GivenUp::ItsSackLost},
                                           Case{"BeyondTheReset", GivenUp::BeyondTheReset}),
                         [](const auto& info) { return std::string(info.param.name); });

// Partially reliable stream 3: m5 is lost and m6 arrives; a closes 3. Its reset waits until m5 is
// given up and the FORWARD-TSN that passes it acknowledged: that FORWARD-TSN names the old use's
// skip (otherwise m6, which the link delivered, would wait behind m5 until the reset ends the
// stream, and b would never read it), and b performs the reset at once, never keeping it waiting.
TEST(ForwardTsnBeforeOurReset, NamesTheOldUsesSkip) {
  Harness h;
  auto st = std::make_shared<LinkState>();
  TwoEnds ends(h, st);
  auto a = ends.a, b = ends.b;
  ASSERT_TRUE(a && b);
  auto s = ends.open_unreliable(3);
  ASSERT_TRUE(s);
  auto write = [&](const std::string& text) { ends.write(s, text); };
  for (int k = 0; k < 5; ++k) write("m" + std::to_string(k));
  ASSERT_TRUE(h.run_until([&] { return st->read.size() == 5 && a->inflight_queue_length() == 0; }, 10s));
  st->drop_data.insert({3, 5});
  write("m5");
  h.clock->settle();  // m5 and m6 in packets of their own
  ASSERT_TRUE(st->tsn_of.contains({3, 5}));
  write("m6");
  testkit::spawn(h.io, s->shutdown(Shutdown::Both));
  size_t waited_at_b = 0;
  ASSERT_TRUE(h.run_until([&] {
    waited_at_b = std::max(waited_at_b, internal(*b).lifecycle.deferred());
    return !st->forwards.empty();
  }, 30s));
  EXPECT_FALSE(internal(*a).lifecycle.outstanding());
  const auto& forward = st->forwards.front();
  EXPECT_LE(forward.new_cumulative_tsn, st->tsn_of.at({3, 6}));
  ASSERT_EQ(forward.streams.size(), 1u);
  EXPECT_EQ(forward.streams[0].identifier, 3);
  EXPECT_EQ(forward.streams[0].sequence, Ssn(5));
  EXPECT_TRUE(h.run_until([&] {
    waited_at_b = std::max(waited_at_b, internal(*b).lifecycle.deferred());
    return internal(*a).lifecycle.is_free(3) && internal(*b).lifecycle.is_free(3);
  }, 30s));
  EXPECT_EQ(waited_at_b, 0u);
  h.run_until([] { return false; }, 1s);
  EXPECT_EQ(st->read_on(3, 'm'), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m6"}));
}

// 400 streams each give up their first message before it is sent (a lifetime of 0): the
// FORWARD-TSNs that skip them fit the MTU (302 entries each at most), and together name every
// stream, so each one's next message is read.
TEST(ForwardTsnOfManyStreams, FitsTheMtuAndNamesEveryStream) {
  constexpr uint16_t kStreams = 400;
  Harness h;
  auto st = std::make_shared<LinkState>();
  size_t largest = 0;
  st->on_forward = [&largest](const ChunkForwardTsn& f) {
    largest = std::max(largest, Packet::kCommonHeaderSize + 4 + f.value_length());
  };
  TwoEnds ends(h, st);
  auto a = ends.a, b = ends.b;
  ASSERT_TRUE(a && b);
  std::vector<std::shared_ptr<Stream>> streams;
  for (uint16_t id = 0; id < kStreams; ++id) {
    auto s = a->open_stream(id, PayloadProtocolIdentifier::Binary);
    ASSERT_TRUE(s);
    (*s)->set_reliability_params(false, ReliabilityType::Timed, 0);
    testkit::spawn(h.io, (*s)->write_message(ResetFixture::message("gone", 100), PayloadProtocolIdentifier::Binary));
    streams.push_back(*s);
  }
  h.clock->settle();
  for (auto& s : streams) {
    s->set_reliability_params(false, ReliabilityType::Reliable, 0);
    testkit::spawn(h.io, s->write_message(ResetFixture::message("kept", 100), PayloadProtocolIdentifier::Binary));
  }
  h.run_until([&] { return st->read.size() == kStreams && a->inflight_queue_length() == 0; }, 60s);
  EXPECT_EQ(st->read.size(), size_t{kStreams});
  std::set<uint16_t> named;
  for (auto& f : st->forwards) {
    for (auto& e : f.streams) named.insert(e.identifier);
  }
  EXPECT_EQ(named.size(), size_t{kStreams});
  EXPECT_GE(st->forwards.size(), 2u);
  EXPECT_LE(largest, internal(*a).mtu);
  for (auto& [id, text] : st->read) EXPECT_EQ(text, "kept") << id;
}

// Partially reliable stream 3 (no retransmission): m1 is lost and m2 arrives; then a closes its
// association with m1 in flight (its SHUTDOWN waits for everything to be acknowledged), or b
// closes its own and a, which receives the SHUTDOWN, owes its SHUTDOWN-ACK until then. m1 is given
// up at its retransmission time-out while a is shutting down: a's FORWARD-TSN passes it, b reads
// m2, and the association ends in order within the close's wait, with no ABORT either way.
enum class Closer { Us, ThePeer };
struct CloserCase {
  const char* name;
  Closer closer;
};
void PrintTo(const CloserCase& c, std::ostream* os) { *os << c.name; }
class AMessageGivenUpWhileShuttingDown : public ::testing::TestWithParam<CloserCase> {};

TEST_P(AMessageGivenUpWhileShuttingDown, IsPassedByAForwardTsnAndTheEndIsOrderly) {
  Harness h;
  auto st = std::make_shared<LinkState>();
  TwoEnds ends(h, st);
  auto a = ends.a, b = ends.b;
  ASSERT_TRUE(a && b);
  auto s = ends.open_unreliable(3);
  ASSERT_TRUE(s);
  auto write = [&](const std::string& text) { ends.write(s, text); };
  write("m0");
  ASSERT_TRUE(h.run_until([&] { return st->read.size() == 1 && a->inflight_queue_length() == 0; }, 10s));
  st->drop_data.insert({3, 1});
  write("m1");
  h.clock->settle();  // m1 and m2 in packets of their own
  write("m2");
  h.clock->settle();
  ASSERT_TRUE(st->tsn_of.contains({3, 2}));
  ASSERT_TRUE(st->forwards.empty());
  const bool ours = GetParam().closer == Closer::Us;
  auto closed = testkit::spawn(h.io, (ours ? a : b)->close());
  ASSERT_TRUE(h.run_until([&] { return ours ? a->state() == AssociationState::ShutdownPending
                                            : a->state() == AssociationState::ShutdownReceived; },
                          1s));
  ASSERT_TRUE(h.run_until([&] { return closed->done && a->unbound() && b->unbound(); }, 10s));
  // (The other side may see the closing side's connection end before its SHUTDOWN-COMPLETE, which
  // the link still delays.)
  EXPECT_FALSE((ours ? a : b)->close_error()) << (ours ? a : b)->close_error()->message();
  EXPECT_EQ(st->read_on(3, 'm'), (std::vector<std::string>{"m0", "m2"}));
  EXPECT_EQ(st->aborts, 0u);
  ASSERT_EQ(st->forwards.size(), 1u);
  EXPECT_EQ(st->forwards[0].new_cumulative_tsn, st->tsn_of.at({3, 1}));
}

INSTANTIATE_TEST_SUITE_P(Closers, AMessageGivenUpWhileShuttingDown,
                         ::testing::Values(CloserCase{"Us", Closer::Us}, CloserCase{"ThePeer", Closer::ThePeer}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the peer's FORWARD-TSN across its reset

// The peer, as an RFC 3758 sender: its use 1 of stream 3 sends m0..m4; m5 is given up; the peer
// resets 3 as of m5's TSN and gives up x0 of stream 7 just after (or x0..x4). A FORWARD-TSN that
// passes them all names 3:5 and 7:0 (or 7:4; its advanced point moves over every abandoned
// chunk): the skip is use 1's, whose chunks it passes. It comes once, before the reset is
// performed; or the first FORWARD-TSN passes m5 alone and the one that passes the x names 3:5
// again after both resets are over (the use it skips in is over). Our application may open 3
// itself before the peer's use 2 comes. Use 2 sends n0..n6: every one is read. Use 2, which
// begins after the reset, could have sent at most one message per TSN the FORWARD-TSN passes
// after it: five, one fewer than SSN 5 needs.
struct AcrossCase {
  const char* name;
  bool after_resets;  // the FORWARD-TSN naming 3:5 and 7 comes after both resets are over
  bool open_first;    // our application opens 3 before use 2's DATA comes
  uint16_t given_up_after_reset = 1;  // messages of stream 7 given up after the reset
};
void PrintTo(const AcrossCase& c, std::ostream* os) { *os << c.name; }
class ThePeersForwardTsnAcrossItsReset : public ResetFixture, public ::testing::WithParamInterface<AcrossCase> {};

TEST_P(ThePeersForwardTsnAcrossItsReset, SkipsInTheUseItPassesAndNeverInTheNext) {
  const auto tc = GetParam();
  for (uint16_t k = 0; k < 5; ++k) peer->send(peer->packet(peer->data(3, k, "m" + std::to_string(k))));
  auto use1 = accept_one();
  ASSERT_TRUE(use1);
  const uint32_t m5 = peer->next_tsn++;  // given up
  const uint32_t rsn = peer->next_rsn++;
  peer->send(reset_request(rsn, m5, {3}));
  peer->next_tsn += tc.given_up_after_reset;  // stream 7, given up
  const uint32_t x_last = peer->next_tsn - 1;
  const ChunkForwardTsnStream x_skip{7, Ssn(static_cast<uint16_t>(tc.given_up_after_reset - 1))};
  if (tc.after_resets) {
    send_forward_tsn(Tsn(m5), {{3, Ssn(5)}});
  } else {
    send_forward_tsn(Tsn(x_last), {{3, Ssn(5)}, x_skip});
  }
  auto got = reconfigs_within(std::chrono::milliseconds(50));
  EXPECT_EQ(got.results_of(rsn), (std::vector<ReconfigResult>{ReconfigResult::InProgress, ReconfigResult::SuccessPerformed}));
  ASSERT_EQ(got.resetting(3), 1u);
  peer->send(response(got.requests[0].reconfig_request_sequence_number, ReconfigResult::SuccessPerformed));
  for (uint16_t k = 0; k < 5; ++k) EXPECT_EQ(read_one(use1), "m" + std::to_string(k));
  EXPECT_EQ(read_one(use1), "<end>");
  EXPECT_TRUE(internal(*assoc).lifecycle.settled());

  std::shared_ptr<Stream> use2;
  if (tc.open_first) {
    auto s = assoc->open_stream(3, PayloadProtocolIdentifier::Binary);
    ASSERT_TRUE(s) << s.error().message() << " " << internal(*assoc).lifecycle.describe(3);
    use2 = *s;
  }
  if (tc.after_resets) send_forward_tsn(Tsn(x_last), {{3, Ssn(5)}, x_skip});
  for (uint16_t k = 0; k < 7; ++k) peer->send(peer->packet(peer->data(3, k, "n" + std::to_string(k))));
  if (!use2) use2 = accept_one();
  ASSERT_TRUE(use2);
  std::vector<std::string> read;
  for (int k = 0; k < 7; ++k) read.push_back(read_one(use2));
  EXPECT_EQ(read, (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4", "n5", "n6"}));
  EXPECT_EQ(internal(*assoc).peer_last_tsn, Tsn(peer->next_tsn - 1));
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

INSTANTIATE_TEST_SUITE_P(Orders, ThePeersForwardTsnAcrossItsReset,
                         ::testing::Values(AcrossCase{"Once", false, false}, AcrossCase{"OnceOurOpenFirst", false, true},
                                           AcrossCase{"AgainAfterTheResets", true, false},
                                           AcrossCase{"AgainAfterTheResetsOurOpenFirst", true, true},
                                           AcrossCase{"OnceOneMessageBeyondTheNextUse", false, false, 5},
                                           AcrossCase{"AgainAfterTheResetsOneMessageBeyondTheNextUse", true, false, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// The peer resets its use 1 of stream 3 as of m4 (our reset back is answered later) and begins
// use 2, whose first six messages n0..n5 are given up before any leaves: its FORWARD-TSN to n5's
// TSN names 3:5. The six TSNs after use 1's reset hold exactly as many messages as SSN 5 needs,
// so the skip is use 2's, and n6 is read once use 2 is handed out, not held waiting for n0.
TEST_F(ResetFixture, ANextUsesSkipThatExactlyFitsTheTsnsAfterTheResetIsKept) {
  for (uint16_t k = 0; k < 5; ++k) peer->send(peer->packet(peer->data(3, k, "m" + std::to_string(k))));
  auto use1 = accept_one();
  ASSERT_TRUE(use1);
  peer->reset({3});
  auto got = reconfigs_within(std::chrono::milliseconds(50));
  ASSERT_EQ(got.resetting(3), 1u);
  peer->next_tsn += 6;  // n0..n5, given up
  send_forward_tsn(Tsn(peer->next_tsn - 1), {{3, Ssn(5)}});
  peer->send(peer->packet(peer->data(3, 6, "n6")));
  peer->send(response(got.requests[0].reconfig_request_sequence_number, ReconfigResult::SuccessPerformed));
  for (uint16_t k = 0; k < 5; ++k) EXPECT_EQ(read_one(use1), "m" + std::to_string(k));
  EXPECT_EQ(read_one(use1), "<end>");
  auto use2 = accept_one();
  ASSERT_TRUE(use2) << internal(*assoc).lifecycle.describe(3);
  EXPECT_EQ(read_one(use2), "n6");
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

}  // namespace
}  // namespace forward_tsn_test
