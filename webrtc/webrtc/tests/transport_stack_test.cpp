// Whole stacks facing each other over loopback UDP: ICE (controlling and controlled), DTLS by
// role with the fingerprint check, SCTP and data channels opened from each side.
#include "transport_fixture.hpp"

namespace {

using namespace transport_test;

TEST_F(UdpPair, ChannelsFromEachSideEchoEveryMessageSizeBothWaysAndCloseOnReset) {
  connect_ice();
  testkit::run_until(io, [&] { return a.ice->state() == RTCIceTransportState::Connected; });
  EXPECT_EQ(a.ice->role(), RTCIceRole::Controlling);
  EXPECT_EQ(b.ice->role(), RTCIceRole::Controlled);

  const auto for_a = b.dtls_parameters_for_peer();
  const auto for_b = a.dtls_parameters_for_peer();
  auto da = testkit::spawn(io, a.dtls->start(for_a));
  auto db = testkit::spawn(io, b.dtls->start(for_b));
  testkit::run_until(io, [&] { return da->done && db->done; });
  ASSERT_TRUE(*da->value) << da->value->error().message();
  ASSERT_TRUE(*db->value) << db->value->error().message();
  EXPECT_EQ(a.dtls->role(), DTLSRole::Server);  // ICE controlling
  EXPECT_EQ(b.dtls->role(), DTLSRole::Client);
  EXPECT_EQ(a.dtls->state(), RTCDtlsTransportState::Connected);
  EXPECT_EQ(b.dtls->remote_certificate(), a.cert->certificate().certificate[0]);
  // Both offer SRTP profiles, so one is agreed and the sessions are keyed.
  EXPECT_TRUE(a.dtls->srtp_ready() && b.dtls->srtp_ready());

  auto sa = testkit::spawn(io, a.sctp->start());
  auto sb = testkit::spawn(io, b.sctp->start());
  testkit::run_until(io, [&] { return sa->done && sb->done; });
  ASSERT_TRUE(*sa->value) << sa->value->error().message();
  ASSERT_TRUE(*sb->value) << sb->value->error().message();

  // "data" (reliable, ordered) from A; "raw" (unordered, no limits) from B.
  auto data_ch = std::make_shared<RTCDataChannel>(RTCDataChannelParameters{"data", "raw", {}, 0, 0, true}, a.se);
  auto raw_ch = std::make_shared<RTCDataChannel>(RTCDataChannelParameters{"raw", "", {}, 0, 0, false}, b.se);
  a.sctp->add_data_channel(data_ch);
  b.sctp->add_data_channel(raw_ch);
  auto inbox_a = collect(*data_ch);
  auto inbox_b = collect(*raw_ch);
  int opened = 0;
  for (auto& ch : {data_ch, raw_ch}) {
    ch->on_open([&opened]() -> awaitable<void> {
      ++opened;
      co_return;
    });
  }
  ASSERT_TRUE(testkit::run(io, data_ch->open(a.sctp)));
  ASSERT_TRUE(testkit::run(io, raw_ch->open(b.sctp)));
  ASSERT_TRUE(testkit::run(io, data_ch->open(a.sctp))) << "a second open does nothing";
  EXPECT_EQ(data_ch->id(), std::optional<uint16_t>(1));  // DTLS server: odd identifiers
  EXPECT_EQ(raw_ch->id(), std::optional<uint16_t>(0));   // DTLS client: even, from 0
  testkit::run_until(io, [&] { return a.accepted.size() == 1 && b.accepted.size() == 1 && opened == 2; });

  // The peer's channels arrive through the accept path with what was announced.
  auto& b_data = b.accepted[0];
  auto& a_raw = a.accepted[0];
  EXPECT_EQ(b_data->label(), "data");
  EXPECT_EQ(b_data->protocol(), "raw");
  EXPECT_TRUE(b_data->ordered());
  EXPECT_EQ(b_data->id(), std::optional<uint16_t>(1));
  EXPECT_EQ(a_raw->label(), "raw");
  EXPECT_FALSE(a_raw->ordered());
  EXPECT_EQ(a_raw->data_channel()->config().channel_type, data::ChannelType::ReliableUnordered);
  EXPECT_EQ(b.sctp->data_channels_accepted(), 1u);
  EXPECT_EQ(b_data->ready_state(), RTCDataChannelState::Open);
  echo(b_data);
  echo(a_raw);

  const size_t sizes[] = {0, 1, 1200, 2040, 65536};
  for (auto [ch, inbox, seed] : {std::tuple{data_ch, inbox_a, uint8_t{1}}, std::tuple{raw_ch, inbox_b, uint8_t{2}}}) {
    for (size_t n : sizes) {
      const util::Bytes payload(pattern(n, seed));
      auto sent = testkit::run(io, ch->send(payload));
      ASSERT_TRUE(sent) << ch->label() << " " << n << ": " << sent.error().message();
      EXPECT_EQ(*sent, n);
    }
    testkit::run_until(io, [&] { return inbox->messages.size() == std::size(sizes); });
    // The ordered channel keeps the order; the unordered one may not, so match by size.
    std::vector<size_t> got;
    for (const auto& m : inbox->messages) {
      EXPECT_FALSE(m.is_string);
      got.push_back(m.data.size());
      EXPECT_EQ(Bytes(m.data.begin(), m.data.end()), pattern(m.data.size(), seed)) << ch->label() << " " << m.data.size();
    }
    if (ch->ordered()) {
      EXPECT_EQ(got, std::vector<size_t>(std::begin(sizes), std::end(sizes)));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, std::vector<size_t>(std::begin(sizes), std::end(sizes))) << ch->label();
  }

  // A text message keeps its kind.
  const std::string hello = "hello";
  auto text = testkit::run(io, data_ch->send_text(hello));
  ASSERT_TRUE(text);
  testkit::run_until(io, [&] { return inbox_a->messages.size() == std::size(sizes) + 1; });
  EXPECT_FALSE(inbox_a->messages.back().is_string) << "echoed as binary";
  EXPECT_EQ(std::string(inbox_a->messages.back().data.begin(), inbox_a->messages.back().data.end()), "hello");

  // A local close reaches Closed with one close handler call; the peer's channel closes on the
  // stream reset, without an error.
  auto inbox_peer = collect(*b_data);
  ASSERT_TRUE(testkit::run(io, data_ch->close()));
  testkit::run_until(io, [&] {
    return data_ch->ready_state() == RTCDataChannelState::Closed && inbox_peer->closes == 1;
  });
  EXPECT_EQ(inbox_a->closes, 1);
  EXPECT_EQ(inbox_peer->errors, 0);
  EXPECT_EQ(b_data->ready_state(), RTCDataChannelState::Closed);
  ASSERT_TRUE(testkit::run(io, data_ch->close()));
  EXPECT_EQ(inbox_a->closes, 1) << "the close handler runs once";
  const util::Bytes one(Bytes{1});
  auto refused = testkit::run(io, data_ch->send(one));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ErrClosedPipe);
  // The other channel is untouched.
  EXPECT_EQ(raw_ch->ready_state(), RTCDataChannelState::Open);

  // The association's end closes the accept path: the accept loops end.
  ASSERT_TRUE(testkit::run(io, a.sctp->stop()));
  testkit::run_until(io, [&] { return !a.sctp->accept_loop_running() && !b.sctp->accept_loop_running(); });
  EXPECT_EQ(a.sctp->state(), RTCSctpTransportState::Closed);
}

TEST_F(UdpPair, TamperedFingerprintFailsTheDtlsTransport) {
  connect_ice();
  auto wrong = a.dtls_parameters_for_peer();
  auto& v = wrong.fingerprints[0].value;
  v[0] = v[0] == '0' ? '1' : '0';
  auto seen = std::make_shared<std::vector<RTCDtlsTransportState>>();
  b.dtls->on_state_change([seen](RTCDtlsTransportState s) -> awaitable<void> {
    seen->push_back(s);
    co_return;
  });
  const auto for_a = b.dtls_parameters_for_peer();
  auto da = testkit::spawn(io, a.dtls->start(for_a));
  auto db = testkit::spawn(io, b.dtls->start(wrong));
  testkit::run_until(io, [&] { return db->done; });
  ASSERT_TRUE(db->value);
  ASSERT_FALSE(*db->value);
  EXPECT_EQ(db->value->error().kind(), ErrorKind::ErrNoMatchingCertificateFingerprint);
  EXPECT_EQ(db->value->error().message(), "remote certificate does not match any fingerprint");
  EXPECT_EQ(b.dtls->state(), RTCDtlsTransportState::Failed);
  EXPECT_EQ(*seen, (std::vector{RTCDtlsTransportState::Connecting, RTCDtlsTransportState::Failed}));
  EXPECT_FALSE(b.dtls->conn());
  // Nothing to carry SCTP over.
  auto s = testkit::run(io, b.sctp->start());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::ErrSCTPTransportDTLS);
  auto again = testkit::run(io, b.dtls->start(wrong));
  EXPECT_EQ(again.error().kind(), ErrorKind::ErrInvalidDTLSStart);
  testkit::run_until(io, [&] { return da->done; });
}

}  // namespace
