// Closing an association ends it the way the peer expects: data already queued is delivered,
// then the SHUTDOWN sequence runs, and when the peer never answers it an ABORT ends it.
#include <gtest/gtest.h>

#include "sctp/tests/harness.hpp"

using namespace sctp;
using namespace sctp_test;

namespace {

struct CloseCase {
  const char* name;
  int queued_messages;  // written just before the close
};

class OrderlyClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(OrderlyClose, ThePeerSeesAShutdownAfterEveryQueuedMessage) {
  const auto& c = GetParam();
  Harness h;
  auto [a, b] = h.connect();
  ASSERT_TRUE(a && b);
  auto out = a->open_stream(1, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(out);
  for (int i = 0; i < c.queued_messages; ++i) {
    testkit::spawn(h.io, (*out)->write_message(util::Bytes(std::vector<uint8_t>(3000, static_cast<uint8_t>(i))),
                                               PayloadProtocolIdentifier::Binary));
  }
  auto closed = testkit::spawn(h.io, a->close());
  ASSERT_TRUE(h.run_until([&] { return closed->done && b->unbound(); }, std::chrono::seconds(10)));
  // An orderly end on both sides: no failure recorded, and nothing was aborted.
  EXPECT_EQ(b->state(), AssociationState::Closed);
  EXPECT_FALSE(b->close_error()) << b->close_error()->message();
  EXPECT_FALSE(a->close_error()) << a->close_error()->message();
  EXPECT_TRUE(a->unbound());
  // Everything written before the close arrived.
  if (c.queued_messages > 0) {
    auto s = testkit::spawn(h.io, b->accept_stream());
    ASSERT_TRUE(h.run_until([&] { return s->done; }));
    ASSERT_TRUE(*s->value);
    auto buf = std::make_shared<std::vector<uint8_t>>(4000);
    for (int i = 0; i < c.queued_messages; ++i) {
      auto r = testkit::spawn(h.io, (*s->value)->read_message(*buf));
      ASSERT_TRUE(h.run_until([&] { return r->done; }));
      ASSERT_TRUE(r->value && *r->value) << i;
      EXPECT_EQ((**r->value).first, 3000u);
      EXPECT_EQ((*buf)[0], static_cast<uint8_t>(i));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OrderlyClose,
                         ::testing::Values(CloseCase{"Idle", 0}, CloseCase{"DataQueued", 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that never answers the SHUTDOWN: the close still ends within its bound, and the peer
// gets an ABORT saying its user ended the association.
TEST(OrderlyClose, APeerThatNeverAnswersIsAborted) {
  Harness h;
  auto link = testkit::pipe(h.io.get_executor(), h.clock);
  RawPeer peer(h, link.b);
  auto assoc = peer.connect(h.config(link.a, "x"));
  ASSERT_TRUE(assoc);

  const auto start = h.clock->now();
  auto closed = testkit::spawn(h.io, assoc->close());
  ASSERT_TRUE(peer.wait_for<ChunkShutdown>());
  ASSERT_TRUE(h.run_until([&] { return closed->done; }, std::chrono::seconds(10)));
  EXPECT_LE(h.clock->now() - start, std::chrono::milliseconds(detail::kCloseWaitMaxMs));
  auto* abort = peer.wait_for<ChunkAbort>();
  ASSERT_TRUE(abort);
  ASSERT_EQ(abort->error_causes.size(), 1u);
  EXPECT_EQ(abort->error_causes[0].code, ErrorCauseCode::UserInitiatedAbort);
  EXPECT_EQ(peer.received.front().verification_tag, peer.my_tag);
  EXPECT_EQ(assoc->state(), AssociationState::Closed);
}

// Once the association has ended (here the peer aborted it), no stream is opened any more:
// nothing would end it, and a reader of it would wait for ever.
TEST(OrderlyClose, AnEndedAssociationOpensNoStream) {
  Harness h;
  auto link = testkit::pipe(h.io.get_executor(), h.clock);
  RawPeer peer(h, link.b);
  auto assoc = peer.connect(h.config(link.a, "x"));
  ASSERT_TRUE(assoc);
  peer.send(peer.packet(std::make_unique<ChunkAbort>()));
  ASSERT_TRUE(h.run_until([&] { return assoc->unbound(); }, std::chrono::seconds(1)));
  auto s = assoc->open_stream(2, PayloadProtocolIdentifier::Binary);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), Error::Kind::ErrStreamCreateFailed);
}

}  // namespace
