// The media path over SRTP sessions keyed directly (no handshake): the DTLS transport's remote
// streams and RTCP writer, the SRTP writer before and after SRTP is ready (its output checked
// with libsrtp2 as an independent peer), the sender's RTCP read waiting for SRTP, and a
// receiver reading RTP through the interceptor chain with the codec of the payload type.
#include <gtest/gtest.h>

#include <cstring>

#include "interceptor/src/chain.hpp"
#include "rtcp/src/compound.hpp"
#include "rtcp/src/reports.hpp"
#include "srtp/src/session/session.hpp"
#include "util/src/byteorder.hpp"
#include "util/testkit/testkit.hpp"
#include "webrtc/src/dtls_transport/dtls_transport.hpp"
#include "webrtc/testkit/dtls_transport_access.hpp"
#include "webrtc/src/peer_connection/detail/internal.hpp"
#include "webrtc/src/rtp_transceiver/rtp_transceiver.hpp"

#ifdef FL_HAVE_LIBSRTP2
#include <srtp2/srtp.h>
#endif

namespace webrtc {
namespace {

namespace asio = util::asio;
using util::awaitable;
using Access = detail::DtlsTransportTestAccess;
using Bytes = std::vector<uint8_t>;

// Each parameterised test runs once with each of these two profiles; libsrtp_unprotect turns each
// of them into the matching libsrtp policy.
constexpr auto kCm = srtp::ProtectionProfile::AesCmHmacSha1Tag80;
constexpr auto kGcm = srtp::ProtectionProfile::AeadAesGcm128;

// Builds a 16-byte key whose byte i is seed*31 + i, mod 256. Seed 1 gives 31, 32, …, 46 and seed 2
// gives 62, …, 77, so the two directions never share a key.
Bytes key_of(uint8_t seed) {
  Bytes k(16);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 31 + i);
  return k;
}
// The salt is 12 bytes for GCM and 14 for AES-CM, with byte i = seed*17 + 3*i. For seed 1 that is
// 17, 20, 23, and so on.
Bytes salt_of(srtp::ProtectionProfile p, uint8_t seed) {
  Bytes s(p == kGcm ? 12 : 14);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(seed * 17 + 3 * i);
  return s;
}
// Ours sends with seed 1, the peer with seed 2.
srtp::Config config(srtp::ProtectionProfile p, bool ours) {
  // The first key/salt pair comes from this side's own seed and the second from the other side's.
  // The peer's config is therefore the mirror image of ours, and each side can decrypt what the
  // other sends.
  srtp::Config c;
  c.profile = p;
  const uint8_t mine = ours ? 1 : 2, theirs = ours ? 2 : 1;
  c.keys = {key_of(mine), salt_of(p, mine), key_of(theirs), salt_of(p, theirs)};
  return c;
}

// Builds a 12-byte RTP header: version 2 (0x80), or 0x90 with the extension bit set; the marker
// bit is clear; the timestamp is seq*960 (seq 8 gives 7680). The payload is then appended with
// byte i = seq + i, truncated to 8 bits.
Bytes rtp_bytes(uint32_t ssrc, uint16_t seq, uint8_t pt, size_t payload_len, bool extension = false) {
  Bytes p(12);
  p[0] = extension ? 0x90 : 0x80;
  p[1] = pt;
  util::store_be16(p.data() + 2, seq);
  util::store_be32(p.data() + 4, uint32_t{seq} * 960);
  util::store_be32(p.data() + 8, ssrc);
  if (extension) {
    // One-byte profile, one element (id 3, 2 bytes) and padding.
    const Bytes ext{0xBE, 0xDE, 0x00, 0x01, 0x31, 0xAA, 0xBB, 0x00};
    p.insert(p.end(), ext.begin(), ext.end());
  }
  for (size_t i = 0; i < payload_len; ++i) p.push_back(static_cast<uint8_t>(seq + i));
  return p;
}
// Parses the bytes back into a packet and assumes the parse succeeds, so every caller gets a
// well-formed header and payload.
rtp::Packet rtp_packet(uint32_t ssrc, uint16_t seq, uint8_t pt, size_t payload_len, bool extension = false) {
  return rtp::Packet::unmarshal(util::Bytes(rtp_bytes(ssrc, seq, pt, payload_len, extension))).value();
}

// Our transport's two sessions over one in-memory link each, and the peer's two facing them.
struct Link {
  // The transport starts with no SRTP sessions; until ready() runs, its writes and stream opens
  // report that it is not ready.
  std::shared_ptr<RTCDtlsTransport> transport = RTCDtlsTransport::create_default();
  std::shared_ptr<srtp::Session> srtp, srtcp;            // ours
  std::shared_ptr<srtp::Session> peer_srtp, peer_srtcp;  // the peer's
  // Raw peer ends of both pipes. They are kept even when no peer sessions are built, so a test can
  // recv ciphertext directly.
  std::shared_ptr<util::Conn> peer_srtp_conn, peer_srtcp_conn;

  // Raw conns for the peer: the test reads what we sent as bytes.
  awaitable<void> build(srtp::ProtectionProfile p, bool peer_sessions = true) {
    // Both pipes are made on the coroutine's own executor, so every later read and write is driven
    // by the same io_context the test polls.
    auto pipe_ex = co_await asio::this_coro::executor;
    // There are two separate in-memory links, one for RTP and one for RTCP. End a is ours and end
    // b is the peer's.
    auto rtp_pipe = testkit::pipe(pipe_ex, util::system_clock());
    auto rtcp_pipe = testkit::pipe(pipe_ex, util::system_clock());
    // Each session takes its config by move, so every session needs its own copy.
    auto ours_rtp = config(p, true), ours_rtcp = config(p, true);
    // The third argument is true for the session on the RTP link and false for the one on the RTCP
    // link. value() assumes the creation succeeds.
    auto made = co_await srtp::Session::create(rtp_pipe.a, std::move(ours_rtp), true);
    srtp = made.value();
    made = co_await srtp::Session::create(rtcp_pipe.a, std::move(ours_rtcp), false);
    srtcp = made.value();
    peer_srtp_conn = rtp_pipe.b;
    peer_srtcp_conn = rtcp_pipe.b;
    // With peer_sessions false, nothing else reads the peer ends, so peer_unprotect is the only
    // one receiving those datagrams.
    if (peer_sessions) {
      auto theirs_rtp = config(p, false), theirs_rtcp = config(p, false);
      made = co_await srtp::Session::create(rtp_pipe.b, std::move(theirs_rtp), true);
      peer_srtp = made.value();
      made = co_await srtp::Session::create(rtcp_pipe.b, std::move(theirs_rtcp), false);
      peer_srtcp = made.value();
    }
  }
  // Installs our two sessions into the transport through the test access. From this point the
  // transport behaves as if SRTP were set up.
  void ready() { Access::install(*transport, srtp, srtcp); }
  // The peer sessions stay null when build ran with peer_sessions false, so each pointer is
  // checked before it is closed.
  void close() {
    for (auto* s : {&srtp, &srtcp, &peer_srtp, &peer_srtcp})
      if (*s) (*s)->close();
  }
};

// An interceptor that counts the packets read through every remote stream it binds.
struct CountingInterceptor final : interceptor::Interceptor {
  // Wraps the parent reader and records the sequence number of every successful read. It returns
  // the result unchanged, errors included.
  struct Reader final : interceptor::RTPReader {
    Reader(std::shared_ptr<interceptor::RTPReader> parent, std::shared_ptr<std::vector<uint16_t>> seen)
        : parent(std::move(parent)), seen(std::move(seen)) {}
    awaitable<interceptor::Result<std::pair<rtp::Packet, interceptor::Attributes>>> read(
        std::span<uint8_t> buf, const interceptor::Attributes& a) override {
      auto r = co_await parent->read(buf, a);
      if (r) seen->push_back(r->first.header.sequence_number);
      co_return r;
    }
    std::shared_ptr<interceptor::RTPReader> parent;
    std::shared_ptr<std::vector<uint16_t>> seen;
  };
  // One vector shared by the interceptor and every Reader it creates, so reads on all bound
  // streams land in a single ordered record.
  std::shared_ptr<std::vector<uint16_t>> seen = std::make_shared<std::vector<uint16_t>>();
  // SSRCs in the order bind_remote_stream and unbind_remote_stream were called. Tests compare
  // these lists to check both the binding order and the count.
  std::vector<uint32_t> bound, unbound;

  // RTCP readers and writers and the local streams pass through untouched; only remote RTP streams
  // are counted.
  awaitable<std::shared_ptr<interceptor::RTCPReader>> bind_rtcp_reader(std::shared_ptr<interceptor::RTCPReader> r) override {
    co_return r;
  }
  awaitable<std::shared_ptr<interceptor::RTCPWriter>> bind_rtcp_writer(std::shared_ptr<interceptor::RTCPWriter> w) override {
    co_return w;
  }
  awaitable<std::shared_ptr<interceptor::RTPWriter>> bind_local_stream(const interceptor::StreamInfo&,
                                                                       std::shared_ptr<interceptor::RTPWriter> w) override {
    co_return w;
  }
  awaitable<void> unbind_local_stream(const interceptor::StreamInfo&) override { co_return; }
  // Records the stream's SSRC and inserts a counting Reader in front of the reader the chain
  // supplied.
  awaitable<std::shared_ptr<interceptor::RTPReader>> bind_remote_stream(
      const interceptor::StreamInfo& info, std::shared_ptr<interceptor::RTPReader> r) override {
    bound.push_back(info.ssrc);
    co_return std::make_shared<Reader>(std::move(r), seen);
  }
  awaitable<void> unbind_remote_stream(const interceptor::StreamInfo& info) override {
    unbound.push_back(info.ssrc);
    co_return;
  }
  // Closing always succeeds, so stopping a receiver is never failed by this interceptor.
  awaitable<interceptor::Result<void>> close() override { co_return interceptor::Result<void>{}; }
};

// Registers the default codecs and pushes every audio and video codec as negotiated. The tests
// then expect payload types 111, 0 and 96 to resolve to opus, PCMU and VP8.
std::shared_ptr<MediaEngine> negotiated_engine() {
  auto e = std::make_shared<MediaEngine>();
  EXPECT_TRUE(e->register_default_codecs());
  e->push_codecs(e->codecs_by_kind(RTPCodecType::Audio), RTPCodecType::Audio);
  e->push_codecs(e->codecs_by_kind(RTPCodecType::Video), RTPCodecType::Video);
  return e;
}

#ifdef FL_HAVE_LIBSRTP2
// libsrtp2 unprotecting what we sent, keyed with our sending key.
Bytes libsrtp_unprotect(srtp::ProtectionProfile p, std::span<const uint8_t> in, bool rtp) {
  // srtp_init runs once per process because of the function-local static. Its result is still
  // checked on every call.
  static const bool initialised = srtp_init() == srtp_err_status_ok;
  EXPECT_TRUE(initialised);
  // libsrtp takes the master key followed by the salt in one buffer: 16+14 = 30 bytes for AES-CM
  // and 16+12 = 28 for GCM. Seed 1 is our sending key.
  Bytes key = key_of(1);
  auto salt = salt_of(p, 1);
  key.insert(key.end(), salt.begin(), salt.end());
  srtp_policy_t policy;
  // Zeroing the policy leaves every field not set below at zero, including the pointer to a next
  // policy.
  std::memset(&policy, 0, sizeof policy);
  if (p == kCm) {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  }
  // Accepting any inbound SSRC means the test does not need to know the sender's randomly chosen
  // SSRC.
  policy.ssrc.type = ssrc_any_inbound;
  policy.key = key.data();
  policy.window_size = 128;
  // A fresh libsrtp session is made for each packet and freed straight after. No replay state
  // carries from one call to the next.
  srtp_t session = nullptr;
  EXPECT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
  Bytes buf(in.begin(), in.end());
  // len goes in as the ciphertext length; on success libsrtp lowers it to the plaintext length,
  // with the tag removed.
  int len = static_cast<int>(buf.size());
  auto st = rtp ? srtp_unprotect(session, buf.data(), &len) : srtp_unprotect_rtcp(session, buf.data(), &len);
  srtp_dealloc(session);
  EXPECT_EQ(st, srtp_err_status_ok);
  // An empty result makes the caller's comparison with the expected plaintext fail as well, on top
  // of the EXPECT above.
  if (st != srtp_err_status_ok) return {};
  buf.resize(static_cast<size_t>(len));
  return buf;
}

// Receives one datagram on the peer's end of the link, `sent` bytes long as our side reported,
// and gives what libsrtp decrypts of it (empty when nothing came).
awaitable<Bytes> peer_unprotect(util::Conn& conn, srtp::ProtectionProfile profile, bool rtp, size_t sent) {
  // 2000 bytes exceeds every datagram these tests send; the largest is a 1212-byte RTP packet plus
  // its tag.
  Bytes wire(2000);
  const std::span<uint8_t> wire_span(wire);
  auto got = co_await conn.recv(wire_span);
  EXPECT_TRUE(got);
  if (!got) co_return Bytes{};
  // The byte count our writer returned must equal the datagram length on the wire, so it counts
  // ciphertext, not plaintext.
  EXPECT_EQ(*got, sent);
  wire.resize(*got);
  co_return libsrtp_unprotect(profile, wire, rtp);
}
#endif

// The fixture adds nothing; it only carries the profile as its parameter.
class MediaPath : public ::testing::TestWithParam<srtp::ProtectionProfile> {};
INSTANTIATE_TEST_SUITE_P(Profiles, MediaPath, ::testing::Values(kCm, kGcm),
                         [](const auto& info) { return info.param == kCm ? std::string("AesCm") : std::string("Gcm"); });

TEST_P(MediaPath, SrtpWriterRefusesBeforeReadyThenSendsWhatLibsrtpDecrypts) {
#ifndef FL_HAVE_LIBSRTP2
  GTEST_SKIP() << "libsrtp2 is not installed";
#else
  const auto profile = GetParam();
  asio::io_context io;
  testkit::run(io, [profile]() -> awaitable<void> {
    Link link;
    // No peer sessions are built, so the test itself receives the raw datagrams and hands them to
    // libsrtp.
    co_await link.build(profile, false);
    auto sender = co_await RTCRtpSender::create(1460, link.transport, negotiated_engine(), nullptr);
    // Attaching the SRTP writer to the track writer makes later track writes go through the
    // interceptor chain down to SRTP.
    auto writer = sender->srtp_writer();
    sender->track_writer()->set_writer(writer);
    const auto first = rtp_packet(sender->ssrc(), 7, 111, 160);

    // Not ready: refused as such, through the chain too, and nothing reaches the link.
    auto early = co_await writer->write_rtp(first);
    // Written directly, the refusal keeps its own error kind.
    EXPECT_EQ(early.error(), Error(ErrorKind::ErrSRTPNotReady));
    auto through_track = co_await sender->track_writer()->write_rtp(first);
    // The same refusal seen through the track writer comes back wrapped, with the Interceptor
    // kind.
    EXPECT_EQ(through_track.error().kind(), ErrorKind::Interceptor);

    link.ready();
    // A paused sender drops at the track writer without an error.
    sender->set_paused(true);
    auto paused = co_await sender->track_writer()->write_rtp(first);
    // value_or(99) turns an error into 99, so this passes only for a success that reports 0 bytes.
    EXPECT_EQ(paused.value_or(99), 0u);
    sender->set_paused(false);

    // Sequence number 8 with a 1200-byte payload gives a 1212-byte plaintext packet.
    const auto raw = rtp_bytes(sender->ssrc(), 8, 111, 1200);
    const std::span<const uint8_t> raw_span(raw);
    // The raw write parses the bytes as RTP before protecting them; the 11-byte case below depends
    // on that.
    auto sent = co_await sender->track_writer()->write(raw_span);
    EXPECT_TRUE(sent);
    if (sent) {
      auto plain = co_await peer_unprotect(*link.peer_srtp_conn, profile, true, *sent);
      // The decrypted bytes must match the input exactly, header included, so the writer sent the
      // packet unaltered.
      EXPECT_EQ(plain, raw);
    }
    // Bytes that are no RTP packet.
    const auto short_span = raw_span.first(11);
    auto bad = co_await sender->track_writer()->write(short_span);
    EXPECT_EQ(bad.error().kind(), ErrorKind::Util);
    link.close();
  });
#endif
}

TEST_P(MediaPath, TransportWritesRtcpAsOneCompoundDatagramOnlyOnceItHasASession) {
#ifndef FL_HAVE_LIBSRTP2
  GTEST_SKIP() << "libsrtp2 is not installed";
#else
  const auto profile = GetParam();
  asio::io_context io;
  testkit::run(io, [profile]() -> awaitable<void> {
    Link link;
    co_await link.build(profile, false);
    // Both packets are receiver reports; only their SSRCs differ.
    auto rr = std::make_shared<rtcp::ReceiverReport>();
    rr->ssrc = 0x11223344;
    auto pli = std::make_shared<rtcp::ReceiverReport>();
    pli->ssrc = 0x55667788;
    const rtcp::Packets two{rr, pli};

    // With no session installed, the write neither sends nor fails; it reports 0 bytes.
    auto before = co_await link.transport->write_rtcp(two);
    EXPECT_EQ(before.value_or(99), 0u);
    link.ready();
    const rtcp::Packets none;
    // Once ready, an empty packet list also sends nothing and reports 0.
    auto empty = co_await link.transport->write_rtcp(none);
    EXPECT_EQ(empty.value_or(99), 0u);
    // Through the interceptor chain's writer interface.
    const interceptor::Attributes attributes;
    auto n = co_await link.transport->write(two, attributes);
    EXPECT_TRUE(n);
    // Exactly one datagram went out: the compound one.
    if (n) {
      // A single recv must yield a datagram whose length equals the write's count. That datagram
      // must decrypt to the marshalled pair, which proves both packets went out together as one
      // compound packet.
      auto plain = co_await peer_unprotect(*link.peer_srtcp_conn, profile, false, *n);
      auto expected = rtcp::marshal(two).value();
      EXPECT_EQ(plain, Bytes(expected.begin(), expected.end()));
    }
    link.close();
  });
#endif
}

TEST_P(MediaPath, SenderRtcpReadWaitsForSrtpThenReadsItsSsrc) {
  const auto profile = GetParam();
  asio::io_context io;
  // The link is shared, because several separate run calls use it and the spawned read outlives
  // the first one.
  auto link = std::make_shared<Link>();
  testkit::run(io, [link, profile]() -> awaitable<void> { co_await link->build(profile); });
  auto sender = testkit::run(io, [link]() -> awaitable<std::shared_ptr<RTCRtpSender>> {
    co_return co_await RTCRtpSender::create(1460, link->transport, negotiated_engine(), nullptr);
  });
  // spawn starts the read without waiting for it. done and value are then watched as the
  // io_context is polled.
  auto read = testkit::spawn(io, [sender]() -> awaitable<interceptor::Result<std::pair<rtcp::Packets, interceptor::Attributes>>> {
    std::vector<uint8_t> storage(1500);
    const std::span<uint8_t> buf(storage);
    const interceptor::Attributes attributes;
    co_return co_await sender->rtcp_interceptor()->read(buf, attributes);
  });
  // Twenty polls run every handler that is ready. A read still pending after them is parked
  // waiting for SRTCP rather than looping.
  for (int i = 0; i < 20; ++i) io.poll();
  EXPECT_FALSE(read->done);  // waits; it neither fails nor spins

  link->ready();
  // The peer reports on our sender's SSRC; the SRTCP session routes it to the sender's stream.
  testkit::run(io, [link, sender]() -> awaitable<void> {
    rtcp::ReceiverReport rr;
    rr.ssrc = 0xCAFE;
    rtcp::ReceptionReport block;
    // The report block names our sender's SSRC; that SSRC is what routes the packet to the
    // sender's RTCP stream.
    block.ssrc = sender->ssrc();
    block.fraction_lost = 3;
    rr.reports.push_back(block);
    auto bytes = rr.marshal().value();
    const std::span<const uint8_t> bytes_span(bytes);
    // The peer's own SRTCP session encrypts the report, so our session must decrypt it before the
    // read completes.
    auto n = co_await link->peer_srtcp->write(bytes_span, false);
    EXPECT_TRUE(n);
  });
  testkit::run_until(io, [&] { return read->done; });
  ASSERT_TRUE(read->value && *read->value);
  const auto& packets = (*read->value)->first;
  ASSERT_EQ(packets.size(), 1u);
  // as<> yields null for any other packet type, which the ASSERT below catches.
  const auto* got = packets[0]->as<rtcp::ReceiverReport>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->ssrc, 0xCAFEu);
  EXPECT_EQ(got->reports.at(0).fraction_lost, 3);
  link->close();
  // A final poll lets the handlers queued by closing the sessions run before the io_context is
  // destroyed.
  io.poll();
}

TEST(SrtpWriter, RtcpReadWithoutSrtcpEndsForGoodInsteadOfSpinning) {
  // Three ways a pending RTCP read can end: the sender stops, the transport stops, or the
  // transport becomes ready with null sessions.
  enum class End { SenderStops, TransportStops, ReadyWithoutSrtcp };
  for (End end : {End::SenderStops, End::TransportStops, End::ReadyWithoutSrtcp}) {
    // The label is the enum's index (0, 1 or 2), so a failure message names the case.
    const auto label = std::to_string(static_cast<int>(end));
    asio::io_context io;
    auto transport = RTCDtlsTransport::create_default();
    auto sender = testkit::run(io, [transport]() -> awaitable<std::shared_ptr<RTCRtpSender>> {
      // The sender is created with no media engine and no interceptor; only its RTCP read is
      // exercised.
      co_return co_await RTCRtpSender::create(1460, transport, nullptr, nullptr);
    });
    auto read = testkit::spawn(io, [sender]() -> awaitable<interceptor::Result<std::pair<rtcp::Packets, interceptor::Attributes>>> {
      std::vector<uint8_t> storage(1500);
      const std::span<uint8_t> buf(storage);
      const interceptor::Attributes attributes;
      co_return co_await sender->rtcp_interceptor()->read(buf, attributes);
    });
    io.poll();
    EXPECT_FALSE(read->done) << label;
    switch (end) {
      case End::SenderStops: sender->stop(); break;
      case End::TransportStops:
        testkit::run(io, [transport]() -> awaitable<void> { (void)co_await transport->stop(); });
        break;
      // Installs null sessions: the transport counts as ready but has no SRTCP session to read
      // from.
      case End::ReadyWithoutSrtcp: Access::install(*transport, nullptr, nullptr); break;
    }
    testkit::run_until(io, [&] { return read->done; });
    ASSERT_TRUE(read->value) << label;
    // The read completed, but with an error rather than packets.
    ASSERT_FALSE(*read->value) << label;
    // The chain's Util error holding ours.
    EXPECT_EQ(read->value->error().kind(), interceptor::ErrorKind::Util) << label;
    // The message is the one shown, in every one of the three cases.
    EXPECT_EQ(read->value->error().message(), "DataChannel is not opened") << label;
    // A later read fails as well, without waiting.
    auto again = testkit::run(io, [sender]() -> awaitable<bool> {
      std::vector<uint8_t> storage(1500);
      const std::span<uint8_t> buf(storage);
      const interceptor::Attributes attributes;
      auto r = co_await sender->rtcp_interceptor()->read(buf, attributes);
      co_return r.has_value();
    });
    EXPECT_FALSE(again) << label;
  }
}

TEST_P(MediaPath, ReceiverReadsRtpThroughTheChainWithTheCodecOfItsPayloadType) {
  const auto profile = GetParam();
  asio::io_context io;
  auto link = std::make_shared<Link>();
  auto chain = std::make_shared<CountingInterceptor>();
  auto engine = negotiated_engine();
  testkit::run(io, [link, profile]() -> awaitable<void> { co_await link->build(profile); });
  // This receiver is created before ready(), but it is only started after it.
  auto receiver = std::make_shared<RTCRtpReceiver>(1460, RTPCodecType::Audio, link->transport, engine, chain);

  // Before SRTP: the receive fails as the transport has no sessions (and the start logs it).
  auto early = std::make_shared<RTCRtpReceiver>(1460, RTPCodecType::Audio, link->transport, engine, chain);
  auto refused = testkit::run(io, [early]() -> awaitable<Result<void>> {
    const std::vector<RTCRtpDecodingParameters> enc{{"", 4242, 0}};
    co_return co_await early->receive(enc);
  });
  EXPECT_EQ(refused.error(), Error(ErrorKind::ErrDtlsTransportNotStarted));

  link->ready();
  constexpr uint32_t kSsrc = 0xA0A0A0A0;
  TrackDetails details;
  details.kind = RTPCodecType::Audio;
  details.stream_id = "stream";
  details.id = "track";
  details.ssrcs = {kSsrc};
  // start opens the remote streams for the single SSRC in details, binding them through the chain,
  // and creates one track from the ids.
  testkit::run(io, [receiver, details]() -> awaitable<void> { co_await receiver->start(details); });
  ASSERT_EQ(receiver->state(), RTPReceiverState::Started);
  auto tracks = receiver->tracks();
  ASSERT_EQ(tracks.size(), 1u);
  auto track = tracks[0];
  EXPECT_EQ(track->id(), "track");
  EXPECT_EQ(track->stream_id(), "stream");
  EXPECT_EQ(track->ssrc(), kSsrc);
  // Exactly one remote stream was bound, for kSsrc.
  EXPECT_EQ(chain->bound, std::vector<uint32_t>{kSsrc});

  // The peer sends: opus (111) with a header extension, then PCMU (0) plain.
  testkit::run(io, [link]() -> awaitable<void> {
    // Packet 1 uses payload type 111 with the header extension; packet 2 uses payload type 0 with
    // no extension.
    auto a = rtp_packet(kSsrc, 1, 111, 100, true);
    auto b = rtp_packet(kSsrc, 2, 0, 100);
    {
      auto ok_ = co_await link->peer_srtp->write_rtp(a);
      EXPECT_TRUE(ok_);
    }
    {
      auto ok_ = co_await link->peer_srtp->write_rtp(b);
      EXPECT_TRUE(ok_);
    }
  });
  auto first = testkit::run(io, [track]() -> awaitable<Result<std::pair<rtp::Packet, interceptor::Attributes>>> {
    std::vector<uint8_t> storage(1460);
    const std::span<uint8_t> buf(storage);
    // The peek leaves the packet for the first read.
    auto peeked = co_await track->peek(buf);
    if (!peeked) co_return peeked;
    co_return co_await track->read(buf);
  });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.header.sequence_number, 1);
  EXPECT_EQ(first->first.header.payload_type, 111);
  EXPECT_EQ(track->payload_type(), 111);
  EXPECT_EQ(track->codec().capability.mime_type, "audio/opus");
  EXPECT_EQ(track->kind(), RTPCodecType::Audio);
  auto second = testkit::run(io, [track]() -> awaitable<Result<std::pair<rtp::Packet, interceptor::Attributes>>> {
    std::vector<uint8_t> storage(1460);
    const std::span<uint8_t> buf(storage);
    co_return co_await track->read(buf);
  });
  ASSERT_TRUE(second);
  // The track's payload type and codec follow each packet as it is read: 111 and opus first, then
  // 0 and PCMU.
  EXPECT_EQ(track->payload_type(), 0);
  EXPECT_EQ(track->codec().capability.mime_type, "audio/PCMU");
  // The chain saw each packet once (the peeked one is not read again).
  EXPECT_EQ(*chain->seen, (std::vector<uint16_t>{1, 2}));

  // A read blocked on the stream ends with ErrClosedPipe when the receiver stops.
  auto blocked = testkit::spawn(io, [track]() -> awaitable<Result<std::pair<rtp::Packet, interceptor::Attributes>>> {
    std::vector<uint8_t> storage(1460);
    const std::span<uint8_t> buf(storage);
    co_return co_await track->read(buf);
  });
  // One poll parks the read on the stream, where no packet is waiting.
  io.poll();
  EXPECT_FALSE(blocked->done);
  auto stopped = testkit::run(io, [receiver]() -> awaitable<Result<void>> { co_return co_await receiver->stop(); });
  EXPECT_TRUE(stopped);
  testkit::run_until(io, [&] { return blocked->done; });
  ASSERT_TRUE(blocked->value);
  // Stopping closes the stream underneath, so the parked read ends with ErrClosedPipe.
  EXPECT_EQ(blocked->value->error(), Error(ErrorKind::ErrClosedPipe));
  // Stopping unbinds the one remote stream that start bound.
  EXPECT_EQ(chain->unbound, std::vector<uint32_t>{kSsrc});
  link->close();
  io.poll();
}

TEST_P(MediaPath, PausedReceiverDropsWhatArrivesAndUnknownPayloadTypesAreRefused) {
  const auto profile = GetParam();
  asio::io_context io;
  auto link = std::make_shared<Link>();
  auto engine = negotiated_engine();
  testkit::run(io, [link, profile]() -> awaitable<void> { co_await link->build(profile); });
  link->ready();
  // A chain that adds nothing, so only the receiver's own behaviour is observed.
  auto chain = std::make_shared<interceptor::NoOp>();
  auto receiver = std::make_shared<RTCRtpReceiver>(1460, RTPCodecType::Video, link->transport, engine, chain);
  constexpr uint32_t kSsrc = 0xB1B1;
  auto ok = testkit::run(io, [receiver]() -> awaitable<Result<void>> {
    const std::vector<RTCRtpDecodingParameters> enc{{"", kSsrc, 0}};
    co_return co_await receiver->receive(enc);
  });
  ASSERT_TRUE(ok);
  auto track = receiver->tracks().at(0);
  // The read is spawned before the pause and stays parked throughout it.
  auto reading = testkit::spawn(io, [track]() -> awaitable<Result<std::pair<rtp::Packet, interceptor::Attributes>>> {
    std::vector<uint8_t> storage(1460);
    const std::span<uint8_t> buf(storage);
    co_return co_await track->read(buf);
  });
  testkit::run(io, [receiver]() -> awaitable<void> { (void)co_await receiver->pause(); });
  // Sent while paused: dropped. Sent after the resume: read. 
  testkit::run(io, [link]() -> awaitable<void> {
    // Packet 10 arrives while the receiver is paused.
    auto p = rtp_packet(kSsrc, 10, 96, 50);
    {
      auto ok_ = co_await link->peer_srtp->write_rtp(p);
      EXPECT_TRUE(ok_);
    }
  });
  // After twenty polls the read is still pending, so packet 10 was not delivered.
  for (int i = 0; i < 20; ++i) io.poll();
  EXPECT_FALSE(reading->done);
  testkit::run(io, [receiver, link]() -> awaitable<void> {
    (void)co_await receiver->resume();
    auto p = rtp_packet(kSsrc, 11, 96, 50);
    {
      auto ok_ = co_await link->peer_srtp->write_rtp(p);
      EXPECT_TRUE(ok_);
    }
  });
  testkit::run_until(io, [&] { return reading->done; });
  ASSERT_TRUE(reading->value && *reading->value);
  // The read yields 11, not 10, which confirms the packet sent during the pause was dropped rather
  // than queued.
  EXPECT_EQ((*reading->value)->first.header.sequence_number, 11);
  EXPECT_EQ(track->codec().capability.mime_type, "video/VP8");

  // A payload type nobody negotiated: refused, the track keeps its codec.
  testkit::run(io, [link]() -> awaitable<void> {
    // Payload type 77 is not among the negotiated codecs.
    auto p = rtp_packet(kSsrc, 12, 77, 50);
    {
      auto ok_ = co_await link->peer_srtp->write_rtp(p);
      EXPECT_TRUE(ok_);
    }
  });
  auto unknown = testkit::run(io, [track]() -> awaitable<Result<std::pair<rtp::Packet, interceptor::Attributes>>> {
    std::vector<uint8_t> storage(1460);
    const std::span<uint8_t> buf(storage);
    co_return co_await track->read(buf);
  });
  EXPECT_EQ(unknown.error(), Error(ErrorKind::ErrCodecNotFound));
  // The failed read leaves the payload type at 96, learnt from packet 11, and the codec unchanged.
  EXPECT_EQ(track->payload_type(), 96);
  testkit::run(io, [receiver]() -> awaitable<void> { (void)co_await receiver->stop(); });
  link->close();
  io.poll();
}

TEST_P(MediaPath, RemoteStreamsOfOneSsrcAreTheSessionsOwnEachTime) {
  const auto profile = GetParam();
  asio::io_context io;
  auto link = std::make_shared<Link>();
  // No peer sessions are needed; only the streams on our side are opened.
  testkit::run(io, [link, profile]() -> awaitable<void> { co_await link->build(profile, false); });
  auto chain = std::make_shared<interceptor::NoOp>();
  interceptor::StreamInfo info;
  info.ssrc = 5;
  auto before = testkit::run(io, [link, chain, info]() -> awaitable<Result<RemoteStreams>> {
    co_return co_await link->transport->open_remote_streams(5, info, chain);
  });
  // Before ready(), opening fails with this message.
  EXPECT_EQ(before.error().message(), "the DTLS transport has not started yet");
  link->ready();
  auto open = [&] {
    return testkit::run(io, [link, chain, info]() -> awaitable<Result<RemoteStreams>> {
      co_return co_await link->transport->open_remote_streams(5, info, chain);
    });
  };
  // Two opens for the same SSRC, 5, on one chain.
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  // Both calls return the same stream objects, so the session hands back its existing streams
  // instead of creating new ones.
  EXPECT_EQ(a->rtp_read_stream, b->rtp_read_stream);
  EXPECT_EQ(a->rtcp_read_stream, b->rtcp_read_stream);
  // The RTP stream comes from the RTP session and the RTCP stream from the RTCP session.
  EXPECT_TRUE(a->rtp_read_stream->is_rtp());
  EXPECT_FALSE(a->rtcp_read_stream->is_rtp());
  link->close();
  io.poll();
}

TEST(ReceiverStartTask, AnnouncesATrackOnlyOnceItsFirstPacketNamesANegotiatedCodec) {
  struct Case {
    const char* name;
    // With no payload type, the receiver is stopped before any packet is sent.
    std::optional<uint8_t> first_pt;  // none: the receiver stops before any packet
    bool announced;
  };
  const std::vector<Case> cases{{"negotiated payload type", 111, true},
                                {"payload type nobody negotiated", 77, false},
                                {"receiver stopped first", std::nullopt, false}};
  for (const auto& c : cases) {
    asio::io_context io;
    auto link = std::make_shared<Link>();
    testkit::run(io, [link]() -> awaitable<void> { co_await link->build(kCm); });
    link->ready();
    auto engine = negotiated_engine();
    auto chain = std::make_shared<interceptor::NoOp>();
    auto receiver = std::make_shared<RTCRtpReceiver>(1460, RTPCodecType::Audio, link->transport, engine, chain);
    // A receive-only audio transceiver, passed to the start task together with the receiver.
    auto transceiver = RTCRtpTransceiver::create(receiver, nullptr, RTCRtpTransceiverDirection::Recvonly,
                                                 RTPCodecType::Audio, {}, engine);
    constexpr uint32_t kSsrc = 0x0D0D;
    auto ok = testkit::run(io, [receiver]() -> awaitable<Result<void>> {
      const std::vector<RTCRtpDecodingParameters> enc{{"", kSsrc, 0}};
      co_return co_await receiver->receive(enc);
    });
    ASSERT_TRUE(ok);
    auto slot = std::make_shared<detail::OnTrackSlot>();
    auto announced = std::make_shared<std::vector<std::shared_ptr<TrackRemote>>>();
    // The handler records every track announced to the slot, so the test can count announcements.
    slot->slot.set([announced](std::shared_ptr<TrackRemote> t, std::shared_ptr<RTCRtpReceiver>,
                               std::shared_ptr<RTCRtpTransceiver>) -> awaitable<void> {
      announced->push_back(std::move(t));
      co_return;
    });
    auto track = receiver->tracks().at(0);
    // The start task waits for the track's first packet before it decides whether to announce the
    // track.
    detail::spawn_receiver_start_task(io.get_executor(), track, slot, receiver, transceiver, 1460);
    for (int i = 0; i < 20; ++i) io.poll();
    // Twenty polls with no packet sent produce no announcement.
    EXPECT_TRUE(announced->empty()) << c.name;  // nothing before a packet
    if (c.first_pt) {
      const uint8_t pt = *c.first_pt;
      testkit::run(io, [link, pt]() -> awaitable<void> {
        auto p = rtp_packet(kSsrc, 40, pt, 80);
        auto sent = co_await link->peer_srtp->write_rtp(p);
        EXPECT_TRUE(sent);
      });
    } else {
      testkit::run(io, [receiver]() -> awaitable<void> { (void)co_await receiver->stop(); });
    }
    // Fifty polls give the task time to read the packet, resolve its codec and call the handler.
    for (int i = 0; i < 50; ++i) io.poll();
    // Exactly one announcement for payload type 111; none for 77 or for a receiver stopped before
    // any packet.
    ASSERT_EQ(announced->size(), c.announced ? 1u : 0u) << c.name;
    if (c.announced) {
      EXPECT_EQ(announced->at(0), track);
      EXPECT_EQ(track->codec().capability.mime_type, "audio/opus");
      // The application's first read returns the packet that announced the track.
      auto first = testkit::run(io, [track]() -> awaitable<Result<std::pair<rtp::Packet, interceptor::Attributes>>> {
        std::vector<uint8_t> storage(1460);
        const std::span<uint8_t> buf(storage);
        co_return co_await track->read(buf);
      });
      ASSERT_TRUE(first);
      // The first read returns sequence number 40, so the packet used to learn the codec is kept
      // for the application rather than consumed.
      EXPECT_EQ(first->first.header.sequence_number, 40);
    }
    testkit::run(io, [receiver]() -> awaitable<void> { (void)co_await receiver->stop(); });
    link->close();
    io.poll();
  }
}

TEST(MediaRepair, RepairStreamIsDrainedThroughTheChainUntilTheReceiverStops) {
  asio::io_context io;
  auto link = std::make_shared<Link>();
  testkit::run(io, [link]() -> awaitable<void> { co_await link->build(kGcm); });
  link->ready();
  auto chain = std::make_shared<CountingInterceptor>();
  auto receiver = std::make_shared<RTCRtpReceiver>(1460, RTPCodecType::Video, link->transport, negotiated_engine(), chain);
  constexpr uint32_t kMedia = 0x1111, kRepair = 0x2222;
  TrackDetails details;
  details.kind = RTPCodecType::Video;
  details.ssrcs = {kMedia};
  // A repair SSRC in the details makes start bind a second remote stream next to the media stream.
  details.repair_ssrc = kRepair;
  testkit::run(io, [receiver, details]() -> awaitable<void> { co_await receiver->start(details); });
  // The media stream is bound first, then the repair stream.
  EXPECT_EQ(chain->bound, (std::vector<uint32_t>{kMedia, kRepair}));
  auto streams = receiver->track_streams();
  ASSERT_EQ(streams.size(), 1u);
  // The repair stream's info is optional; here it must be present and carry kRepair.
  ASSERT_TRUE(streams[0].repair_stream.stream_info);
  EXPECT_EQ(streams[0].repair_stream.stream_info->ssrc, kRepair);
  // Nobody reads the track: the repair packets still pass the chain.
  testkit::run(io, [link]() -> awaitable<void> {
    for (uint16_t seq : {500, 501}) {
      // Payload type 97 on the repair SSRC; no one ever reads these packets from the track.
      auto p = rtp_packet(kRepair, seq, 97, 40);
      auto sent = co_await link->peer_srtp->write_rtp(p);
      EXPECT_TRUE(sent);
    }
  });
  // Both packets reach the chain without any track read, so the receiver drains the repair stream
  // itself.
  testkit::run_until(io, [&] { return chain->seen->size() == 2; });
  EXPECT_EQ(*chain->seen, (std::vector<uint16_t>{500, 501}));
  auto stopped = testkit::run(io, [receiver]() -> awaitable<Result<void>> { co_return co_await receiver->stop(); });
  EXPECT_TRUE(stopped);
  // Stopping unbinds both streams, in the order they were bound.
  EXPECT_EQ(chain->unbound, (std::vector<uint32_t>{kMedia, kRepair}));
  link->close();
  io.poll();
}

TEST(TrackRemote, UpdateCodecAsksTheEngineOnlyForANewPayloadType) {
  struct Case {
    uint8_t pt;
    bool ok;
    const char* mime;  // the track's codec afterwards
  };
  // In order, on one track: 0 is the starting payload type (no engine needed), 111 is learnt,
  // 111 again needs nothing, 55 is unknown (nothing changes), 96 is learnt.
  const std::vector<Case> cases{{0, true, ""}, {111, true, "audio/opus"}, {111, true, "audio/opus"},
                                {55, false, "audio/opus"}, {96, true, "video/VP8"}};
  auto engine = negotiated_engine();
  // The case table treats payload type 0 as this track's stored value, with no codec set yet.
  TrackRemote track(1460, RTPCodecType::Audio, 1, "", {}, engine, nullptr);
  for (const auto& c : cases) {
    // Every case sends a packet with the header extension; only its payload type changes.
    auto r = track.update_codec(rtp_packet(1, 1, c.pt, 10, true));
    EXPECT_EQ(r.has_value(), c.ok) << int(c.pt);
    if (!c.ok) {
      EXPECT_EQ(r.error(), Error(ErrorKind::ErrCodecNotFound));
    }
    EXPECT_EQ(track.codec().capability.mime_type, c.mime) << int(c.pt);
    // 111 is hard-coded for the failing case because the only failure, 55, comes right after 111:
    // on failure the payload type stays as the last one learnt.
    EXPECT_EQ(track.payload_type(), c.ok ? c.pt : 111) << int(c.pt);
  }
  // Without a media engine only the stored payload type passes.
  TrackRemote bare(1460, RTPCodecType::Audio, 1, "", {}, nullptr, nullptr);
  // With no engine, payload type 0 passes because it matches the stored value; 8 does not match,
  // so it is refused with ErrCodecNotFound.
  EXPECT_TRUE(bare.update_codec(rtp_packet(1, 1, 0, 10)));
  EXPECT_EQ(bare.update_codec(rtp_packet(1, 1, 8, 10)).error(), Error(ErrorKind::ErrCodecNotFound));
}

}  // namespace
}  // namespace webrtc
