// A peer that keeps its receive window closed: one DATA chunk at a time probes the window, the
// probes a peer that keeps acknowledging leaves unanswered do not end the association (RFC 9260
// 6.1 A), a peer that falls silent still does, and so does one that shows room now and then but
// acknowledges nothing; the data queued meanwhile goes out once the window opens.
#include <gtest/gtest.h>

#include <set>

#include "sctp/tests/harness.hpp"

using namespace sctp;
using namespace sctp_test;

namespace {

constexpr auto kSackInterval = 250ms;
constexpr size_t kMessageSize = 200;

// A receiver answering with a SACK every 250 ms, as a peer does whose application is not
// reading: while its window is closed it drops the DATA it gets (RFC 9260 6.2) or, if
// `takes_probes`, takes the next chunk in sequence and still advertises no room.
struct WindowPeer {
  Harness h;
  testkit::PipePair link = h.link();
  std::unique_ptr<RawPeer> peer;
  std::shared_ptr<Association> assoc;
  std::shared_ptr<Stream> out;
  // TSNs as offsets from the one before the association's first.
  Tsn base;
  uint32_t cum = 0;           // the last taken in sequence
  std::set<uint32_t> beyond;  // taken beyond it
  bool open = true;
  bool takes_probes = false;
  bool sacks = true;  // answers at all
  bool takes_nothing = false;  // drops every DATA chunk, whatever its window says
  size_t open_every = 0;       // when not 0: only every open_every-th SACK advertises room
  size_t sacks_sent = 0;
  size_t data_seen = 0;  // DATA chunks that arrived
  size_t taken = 0;
  // The DATA chunks that arrived while the window was closed: when, and whether each was the
  // next TSN in sequence (a probe, never a second chunk beside one).
  std::vector<util::Instant> closed_arrivals;
  size_t closed_out_of_sequence = 0;

  void establish() {
    peer = std::make_unique<RawPeer>(h, link.b);
    assoc = peer->connect(h.config(link.a, "zw"));
    ASSERT_TRUE(assoc);
    auto s = assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
    ASSERT_TRUE(s);
    out = *s;
    base = internal(*assoc).my_next_tsn - 1;
  }
  Tsn cum_tsn() const { return base + cum; }
  void write(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      testkit::spawn(h.io, out->write_message(util::Bytes(std::vector<uint8_t>(kMessageSize, 7)),
                                              PayloadProtocolIdentifier::Binary));
    }
  }
  // Takes (or drops) the DATA received so far.
  void take() {
    while (!peer->received.empty()) {
      for (auto& c : peer->received.front().chunks) {
        auto* d = c->as<ChunkPayloadData>();
        if (!d) continue;
        ++data_seen;
        if (takes_nothing) continue;
        const uint32_t off = Tsn::forward_distance(base, d->tsn);
        const bool next = off == cum + 1;
        if (!open) {
          closed_arrivals.push_back(h.clock->now());
          if (!next) ++closed_out_of_sequence;
          if (!(next && takes_probes)) continue;
        }
        if (off > cum && beyond.insert(off).second) ++taken;
      }
      peer->received.pop_front();
      while (!beyond.empty() && *beyond.begin() == cum + 1) {
        beyond.erase(beyond.begin());
        ++cum;
      }
    }
  }
  void sack() {
    if (open_every > 0) open = sacks_sent % open_every == 0;
    ++sacks_sent;
    auto s = std::make_unique<ChunkSelectiveAck>();
    s->cumulative_tsn_ack = cum_tsn();
    s->advertised_receiver_window_credit = open ? 1u << 20 : 0;
    for (auto off : beyond) {
      const auto gap = static_cast<uint16_t>(off - cum);
      auto& gaps = s->gap_ack_blocks;
      if (!gaps.empty() && gaps.back().end + 1 == gap) {
        gaps.back().end = gap;
      } else {
        gaps.push_back({gap, gap});
      }
    }
    peer->send(peer->packet(std::move(s)));
  }
  // Lets `d` of virtual time pass, taking DATA as it arrives and acknowledging every 250 ms,
  // until `done` holds (checked at each SACK). Returns done().
  bool run(util::Duration d, const std::function<bool()>& done = [] { return false; }) {
    const auto end = h.clock->now() + d;
    while (h.clock->now() < end) {
      if (assoc->close_error()) return done();
      h.run_until(
          [&] {
            take();
            return false;
          },
          std::min<util::Duration>(kSackInterval, end - h.clock->now()));
      take();
      if (sacks) sack();
      if (done()) return true;
    }
    return done();
  }
  // The first message taken, then the window closed by the SACK for it: the peer's window is 0
  // with nothing in flight.
  void close_window() {
    write(1);
    ASSERT_TRUE(run(1s, [&] { return taken == 1; }));
    open = false;
    sack();
  }
  bool all_acknowledged(size_t messages) const { return taken == messages && out->buffered_amount() == 0; }
};

// A peer that keeps its window closed for minutes but acknowledges every 250 ms keeps the
// association: its probes go one at a time, the first TSN not yet taken, at intervals that back
// off up to RTO.max (60 s) and stay there; whatever it answers, its unanswered probes are no
// errors. Once its window opens, everything queued meanwhile is delivered within seconds, the
// probe the peer dropped included (no wait for the backed-off timer).
TEST(ZeroWindow, ProbesThatAnAcknowledgingPeerDropsKeepTheAssociationAndTheDataGoesOutOnceItOpens) {
  struct Case {
    const char* name;
    util::Duration closed_for;
    size_t messages;  // queued while the window is closed
    bool takes_probes;
  };
  const std::vector<Case> cases = {
      {"closed 6 minutes, every probe dropped", 6min, 10, false},
      {"closed 2 minutes, the probe the only message queued", 2min, 1, false},
      {"closed 6 minutes, every probe taken and the window still 0", 6min, 1500, true},
  };
  auto check = [](const Case& c) {
    SCOPED_TRACE(c.name);
    WindowPeer f;
    f.takes_probes = c.takes_probes;
    f.establish();
    ASSERT_TRUE(f.assoc);
    f.close_window();
    f.write(c.messages);
    const auto closed_at = f.h.clock->now();
    f.run(c.closed_for);
    ASSERT_FALSE(f.assoc->close_error())
        << f.assoc->close_error()->message() << ", "
        << std::chrono::duration_cast<std::chrono::seconds>(f.h.clock->now() - closed_at).count()
        << " s after the window closed";
    EXPECT_EQ(f.assoc->state(), AssociationState::Established);

    // One chunk at a time, always the next TSN in sequence, and the probing still going on when
    // the window opens. A probe that is taken lets the next go with the SACK for it; one that is
    // dropped goes again when the timer ends, each interval twice the one before, up to 60 s.
    EXPECT_EQ(f.closed_out_of_sequence, 0u);
    ASSERT_FALSE(f.closed_arrivals.empty());
    EXPECT_EQ(f.closed_arrivals.front(), closed_at);
    util::Duration last_gap{0};
    for (size_t k = 1; k < f.closed_arrivals.size(); ++k) {
      const util::Duration gap = f.closed_arrivals[k] - f.closed_arrivals[k - 1];
      if (c.takes_probes) {
        EXPECT_EQ(gap, kSackInterval) << "probe " << k;
      } else {
        EXPECT_GE(gap, std::min<util::Duration>(2 * last_gap, 60s)) << "probe " << k;
        EXPECT_LE(gap, 60s) << "probe " << k;
      }
      last_gap = gap;
    }
    EXPECT_LE(f.h.clock->now() - f.closed_arrivals.back(), 60s);

    f.open = true;
    f.sack();
    const auto opened_at = f.h.clock->now();
    EXPECT_TRUE(f.run(30s, [&] { return f.all_acknowledged(c.messages + 1); }))
        << "taken " << f.taken << " of " << c.messages + 1;
    EXPECT_LE(f.h.clock->now() - opened_at, 3s);
    f.h.close(f.assoc);
  };
  for (const auto& c : cases) check(c);
}

// A peer that sends nothing at all still ends the association after the retransmissions
// allowed, whether it fell silent with data outstanding or while its window was closed: its
// probes are errors again from its last SACK on.
TEST(ZeroWindow, APeerThatFallsSilentStillEndsTheAssociationAfterItsRetransmissions) {
  struct Case {
    const char* name;
    std::optional<util::Duration> closed_for;  // with SACKs, before the silence
  };
  const std::vector<Case> cases = {
      {"silent with data outstanding", std::nullopt},
      {"silent after 3 minutes of a closed window", 3min},
  };
  auto check = [](const Case& c) {
    SCOPED_TRACE(c.name);
    WindowPeer f;
    f.establish();
    ASSERT_TRUE(f.assoc);
    auto& in = internal(*f.assoc);
    if (c.closed_for) {
      f.close_window();
      f.write(3);
      f.run(*c.closed_for);
      ASSERT_FALSE(f.assoc->close_error());
    }
    f.sacks = false;
    const auto silent_at = f.h.clock->now();
    const uint64_t rto = in.rto_mgr.rto;
    const uint64_t timeouts_before = f.assoc->stats().n_t3_timeouts;
    if (!c.closed_for) f.write(1);
    EXPECT_TRUE(f.run(1h, [&] { return f.assoc->close_error().has_value(); }));
    ASSERT_TRUE(f.assoc->close_error());
    EXPECT_EQ(f.assoc->close_error()->message(), "retransmission failure: T3-rtx (DATA)");
    EXPECT_EQ(f.assoc->stats().n_t3_timeouts - timeouts_before, detail::kMaxAssocRetrans);
    const auto silent_for = f.h.clock->now() - silent_at;
    if (!c.closed_for) {
      // The failure is the expiry after the last retransmission, each interval doubled from the
      // RTO up to 60 s.
      uint64_t total_ms = 0;
      for (uint32_t k = 0; k <= detail::kMaxAssocRetrans; ++k) total_ms += rtx_interval_ms(rto, k);
      // (measured at the SACK ticks of the scripted peer)
      EXPECT_GE(silent_for, std::chrono::milliseconds(total_ms));
      EXPECT_LT(silent_for, std::chrono::milliseconds(total_ms) + kSackInterval);
    } else {
      // The timer had backed off to 60 s: ten more expiries, then the failure.
      EXPECT_GT(silent_for, 10min);
      EXPECT_LE(silent_for, 11min + kSackInterval);
    }
  };
  for (const auto& c : cases) check(c);
}

// A peer that acknowledges nothing while its SACKs show room now and then is no receiver with a
// closed window: a chunk sent while it had room, or that it was shown to have room for, and left
// unacknowledged is an error, whatever its window says later. Such a peer ends the association as
// a dead one does, after the expiries allowed, with a bounded number of retransmissions (at most
// one resend when the window opens after a probe, beside each expiry's).
TEST(ZeroWindow, APeerThatShowsRoomButAcknowledgesNothingEndsTheAssociation) {
  struct Case {
    const char* name;
    size_t open_every;  // of its SACKs (every 250 ms), every n-th shows room
  };
  const std::vector<Case> cases = {
      {"room at every SACK", 1},
      {"room at every second SACK", 2},
      {"room at every fourth SACK", 4},
      {"room every 10 s", 40},
  };
  auto check = [](const Case& c) {
    SCOPED_TRACE(c.name);
    WindowPeer f;
    f.establish();
    ASSERT_TRUE(f.assoc);
    f.takes_nothing = true;
    f.open_every = c.open_every;
    const auto start = f.h.clock->now();
    f.write(1);
    EXPECT_TRUE(f.run(30min, [&] { return f.assoc->close_error().has_value(); }))
        << "after 30 min: " << f.data_seen << " DATA chunks sent, " << f.assoc->stats().n_t3_timeouts
        << " T3 expiries";
    ASSERT_TRUE(f.assoc->close_error());
    EXPECT_EQ(f.assoc->close_error()->message(), "retransmission failure: T3-rtx (DATA)");
    EXPECT_GE(f.assoc->stats().n_t3_timeouts, detail::kMaxAssocRetrans);
    EXPECT_LE(f.data_seen, 1 + 2 * (detail::kMaxAssocRetrans + 1));
    EXPECT_LT(f.h.clock->now() - start, 15min);
  };
  for (const auto& c : cases) check(c);
}

// A SACK that acknowledges nothing new but opens the peer's window (a window update) sends the
// data that waited for the room at once, not at the next event that happens to flush.
TEST(ZeroWindow, AWindowUpdateAloneSendsTheDataThatWaitedForIt) {
  WindowPeer f;
  f.establish();
  ASSERT_TRUE(f.assoc);
  f.write(1);
  ASSERT_EQ(f.peer->data_within(10ms).size(), 1u);
  // Not acknowledged yet, and room for little more than it: the next messages wait.
  f.open = false;
  auto small = std::make_unique<ChunkSelectiveAck>();
  small->cumulative_tsn_ack = f.cum_tsn();
  small->advertised_receiver_window_credit = kMessageSize + 50;
  f.peer->send(f.peer->packet(std::move(small)));
  f.write(3);
  EXPECT_TRUE(f.peer->data_within(10ms).empty());
  auto update = std::make_unique<ChunkSelectiveAck>();
  update->cumulative_tsn_ack = f.cum_tsn();
  update->advertised_receiver_window_credit = 1u << 20;
  f.peer->send(f.peer->packet(std::move(update)));
  EXPECT_EQ(f.peer->data_within(10ms).size(), 3u);
  f.h.close(f.assoc);
}

}  // namespace
