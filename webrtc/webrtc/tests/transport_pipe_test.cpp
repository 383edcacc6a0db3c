// The same stacks over an impaired in-memory link on virtual time (the ICE agents replaced by
// the link under the multiplexers): DTLS and SCTP recover from loss and reordering.
#include "transport_fixture.hpp"

namespace {

using namespace transport_test;

// One link profile: the name becomes the test suffix, and loss and reorder are fractions applied
// to both directions.
struct PipeCase {
  const char* name;
  double loss;
  double reorder;
};

class ImpairedLink : public ::testing::TestWithParam<PipeCase> {};

// Each message is 64 bytes filled with the low byte of its index. The first four bytes are then
// overwritten with the index, big-endian, so the receiver can check order: index 258 fills with
// 0x02 and starts 00 00 01 02. The writer stops at the first failed send, and `written` counts the
// accepted sends for the failure message.
awaitable<void> write_all(std::shared_ptr<RTCDataChannel> ch, uint32_t count, std::shared_ptr<uint32_t> written) {
  for (uint32_t i = 0; i < count; ++i) {
    Bytes m(64, static_cast<uint8_t>(i));
    util::store_be32(m.data(), i);
    auto r = co_await ch->send(util::Bytes(std::move(m)));
    if (!r) co_return;
    ++*written;
  }
}

TEST_P(ImpairedLink, ReliableChannelDeliversTenThousandMessagesInOrder) {
  const auto& c = GetParam();
  boost::asio::io_context io;
  // Time only advances when `drive` moves this clock, so retransmission timers fire without real
  // waiting.
  auto clock = std::make_shared<util::VirtualClock>(io);
  // Both directions get the same loss, reorder and 5 ms figure.
  testkit::LinkProfile ab{c.loss, 0, c.reorder, std::chrono::milliseconds(5), 7, {}};
  testkit::LinkProfile ba{c.loss, 0, c.reorder, std::chrono::milliseconds(5), 11, {}};
  auto link = testkit::pipe(io.get_executor(), clock, ab, ba);
  Side a, b;
  // The clock is set on each setting engine before `build`, so the stack's timers run on virtual
  // time.
  for (Side* s : {&a, &b}) {
    s->se->clock = clock;
    ASSERT_TRUE(s->build());
  }
  // The ICE agents are bypassed: each side's transport is started directly on one end of the link.
  // A is controlling and so becomes the DTLS server.
  webrtc::detail::TransportTestAccess::start_over(*a.ice, io.get_executor(), link.a, RTCIceRole::Controlling);
  webrtc::detail::TransportTestAccess::start_over(*b.ice, io.get_executor(), link.b, RTCIceRole::Controlled);

  // Each side starts DTLS with the other side's parameters, so each one can check the fingerprint
  // of the certificate it receives.
  const auto for_a = b.dtls_parameters_for_peer();
  const auto for_b = a.dtls_parameters_for_peer();
  auto da = testkit::spawn(io, a.dtls->start(for_a));
  auto db = testkit::spawn(io, b.dtls->start(for_b));
  ASSERT_TRUE(testkit::drive(*clock, [&] { return da->done && db->done; }));
  ASSERT_TRUE(*da->value) << da->value->error().message();
  ASSERT_TRUE(*db->value) << db->value->error().message();
  // SCTP is started only after both DTLS handshakes have succeeded, since it runs over the DTLS
  // connections.
  auto sa = testkit::spawn(io, a.sctp->start());
  auto sb = testkit::spawn(io, b.sctp->start());
  ASSERT_TRUE(testkit::drive(*clock, [&] { return sa->done && sb->done; }));
  ASSERT_TRUE(*sa->value) << sa->value->error().message();
  ASSERT_TRUE(*sb->value) << sb->value->error().message();

  // Label "data", protocol "raw", no identifier yet, lifetime 0, retransmits 0, ordered: by the
  // channel type rules this is a reliable ordered channel.
  auto ch = std::make_shared<RTCDataChannel>(RTCDataChannelParameters{"data", "raw", {}, 0, 0, true}, a.se);
  a.sctp->add_data_channel(ch);
  auto opened = testkit::spawn(io, ch->open(a.sctp));
  // Waits both for A's open to finish and for B's accept path to hand over the peer channel.
  ASSERT_TRUE(testkit::drive(*clock, [&] { return opened->done && b.accepted.size() == 1; }));
  ASSERT_TRUE(*opened->value);
  auto inbox = collect(*b.accepted[0]);

  constexpr uint32_t kCount = 10'000;
  auto written = std::make_shared<uint32_t>(0);
  // The writer runs unawaited; progress is seen only through `written` and B's inbox.
  testkit::spawn(io, write_all(ch, kCount, written));
  // On timeout the message reports how many arrived against how many were accepted for sending.
  ASSERT_TRUE(testkit::drive(*clock, [&] { return inbox->messages.size() >= kCount; }))
      << c.name << ": " << inbox->messages.size() << " of " << *written << " written";
  ASSERT_EQ(inbox->messages.size(), kCount);
  uint32_t expect = 0;
  // A reliable ordered channel over the lossy, reordering link must deliver every message whole
  // and in index order.
  for (const auto& m : inbox->messages) {
    ASSERT_EQ(m.data.size(), 64u);
    ASSERT_EQ(util::load_be32(m.data.data()), expect) << c.name;
    ++expect;
  }
  EXPECT_EQ(inbox->errors, 0);
  // The impaired link did make the sender repair losses.
  const auto& st = a.sctp->association()->stats();
  // Under loss, the repairs must show up as fast retransmits or T3 timeouts; the clean profile
  // checks no count.
  if (c.loss > 0) {
    EXPECT_GT(st.n_fast_retrans + st.n_t3_timeouts, 0u);
  }

  // Each side is stopped in layer order, SCTP, then DTLS, then the demultiplexer, one side at a
  // time.
  for (Side* s : {&a, &b}) {
    auto side = s;
    auto stopped = testkit::spawn(io, [side]() -> awaitable<bool> {
      (void)co_await side->sctp->stop();
      (void)co_await side->dtls->stop();
      side->ice->demux()->close();
      co_return true;
    });
    testkit::drive(*clock, [&] { return stopped->done; });
  }
  (void)testkit::spawn(io, link.a->close());
  (void)testkit::spawn(io, link.b->close());
  // Let every timer still armed run out, so no task is left waiting.
  testkit::drive(*clock, [] { return false; }, std::chrono::minutes(5));
}

// One clean run and one with 5% loss and 5% reordering each way; each name becomes the instance
// suffix.
INSTANTIATE_TEST_SUITE_P(Profiles, ImpairedLink,
                         ::testing::Values(PipeCase{"clean", 0, 0}, PipeCase{"loss5_reorder5", 0.05, 0.05}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

using namespace transport_test;

// A DTLS peer that offers no SRTP profile: a data-only session completes, one with media fails.
TEST(DtlsTransportSrtp, ProfileRequiredOnlyWhenMediaIsNegotiated) {
  // A fresh io_context and link for each round, so nothing from the data-only run leaks into the
  // media run.
  for (bool media : {false, true}) {
    boost::asio::io_context io;
    // This link runs on the system clock, so `run_until` rather than `drive` moves it along.
    auto link = testkit::pipe(io.get_executor(), util::system_clock());
    Side a;
    ASSERT_TRUE(a.build());
    webrtc::detail::TransportTestAccess::start_over(*a.ice, io.get_executor(), link.a, RTCIceRole::Controlling);
    // The peer is a bare DTLS connection with its own certificate, not a whole stack.
    auto peer_cert = RTCCertificate::generate();
    ASSERT_TRUE(peer_cert);
    dtls::Config peer_cfg;
    peer_cfg.certificates = {peer_cert->certificate()};
    // The peer skips checking A's certificate, so only A's side decides the outcome.
    peer_cfg.skip_peer_verification = true;  // no use_srtp offered: srtp_protection_profiles stays empty
    // The peer's own fingerprints let A's fingerprint check pass; the last field says whether
    // media was negotiated.
    const DTLSParameters params{DTLSRole::Auto, peer_cert->get_fingerprints(), media};
    auto ours = testkit::spawn(io, a.dtls->start(params));  // server: ICE controlling
    auto theirs = testkit::spawn(io, dtls::DTLSConn::create(link.b, std::move(peer_cfg), true));
    testkit::run_until(io, [&] { return ours->done && theirs->done; });
    ASSERT_TRUE(ours->value);
    if (!media) {
      // On failure, the peer's own error is printed alongside A's to tell which end refused.
      ASSERT_TRUE(*ours->value) << ours->value->error().debug() << " peer: " << (theirs->value && !*theirs->value ? theirs->value->error().debug() : "ok");
      EXPECT_EQ(a.dtls->state(), RTCDtlsTransportState::Connected);
      // No profile was agreed, so the session is not keyed for SRTP, yet the DTLS connection
      // exists.
      EXPECT_FALSE(a.dtls->srtp_protection_profile());
      EXPECT_FALSE(a.dtls->srtp_ready());
      EXPECT_TRUE(a.dtls->conn());
    } else {
      ASSERT_FALSE(*ours->value);
      // With media, a finished handshake without an agreed profile fails the transport.
      EXPECT_EQ(ours->value->error().message(), "DTLS Handshake completed and no SRTP Protection Profile was chosen");
      EXPECT_EQ(a.dtls->state(), RTCDtlsTransportState::Failed);
    }
    // Cleanup: A's DTLS stops and its demultiplexer closes; the peer is closed only if its
    // connection was created.
    auto done = testkit::spawn(io, [&]() -> awaitable<bool> {
      (void)co_await a.dtls->stop();
      a.ice->demux()->close();
      if (theirs->value && *theirs->value) (void)co_await (**theirs->value)->close();
      co_return true;
    });
    testkit::run_until(io, [&] { return done->done; });
    // Restart and poll to run handlers still queued before the io_context is destroyed at the end
    // of the round.
    io.restart();
    io.poll();
  }
}

}  // namespace
