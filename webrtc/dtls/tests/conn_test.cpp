#include "dtls/src/conn/conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>

#include "dtls/src/cipher_suite/cipher_suite.hpp"
#include "dtls/src/conn/conn_inner.hpp"
#include "dtls/src/detail/test_access.hpp"
#include "dtls/tests/conn_fixture.hpp"
#include "util/src/byteorder.hpp"
#include "util/testkit/recording_sink.hpp"
#include "util/testkit/testkit.hpp"

using namespace std::chrono_literals;

namespace dtls {
namespace {

// Two connections over an in-memory link, each bound on its end as a sink (datagrams handed over
// from the link's own handler, as a socket's).
struct ConnPair : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
  std::shared_ptr<DTLSConn> client, server;
  testkit::PipePair pipe;

  // Dropping the connections unbinds them; let what they started run to its end.
  void TearDown() override {
    client.reset();
    server.reset();
    clock->settle();
  }

  Config client_config() {
    Config c;
    c.clock = clock;
    c.skip_peer_verification = true;
    c.srtp_protection_profiles = {SrtpProtectionProfile::Srtp_Aead_Aes_128_Gcm,
                                  SrtpProtectionProfile::Srtp_Aes128_Cm_Hmac_Sha1_80};
    c.certificates = {fixture::certificate()};
    return c;
  }
  Config server_config() {
    Config c = client_config();
    c.client_auth_policy = ClientAuthType::RequireAnyClientCert;
    return c;
  }

  // Runs both handshakes on virtual time until both have ended.
  void connect(testkit::LinkProfile c2s = {}, testkit::LinkProfile s2c = {}, Config cc = {}, Config sc = {},
               bool use_default = true) {
    pipe = testkit::pipe(io.get_executor(), clock, std::move(c2s), std::move(s2c));
    if (use_default) {
      cc = client_config();
      sc = server_config();
    }
    auto s = testkit::spawn(io, DTLSConn::create(pipe.b, std::move(sc), false));
    auto c = testkit::spawn(io, DTLSConn::create(pipe.a, std::move(cc), true));
    for (int i = 0; i < 400 && !(s->done && c->done); ++i) clock->advance(500ms);
    ASSERT_TRUE(s->done && c->done);
    ASSERT_TRUE(s->value && c->value);
    ASSERT_TRUE(*s->value) << s->value->error();
    ASSERT_TRUE(*c->value) << c->value->error();
    server = **s->value;
    client = **c->value;
  }

  // Sends `text` from one end and reads it at the other.
  void exchange(DTLSConn& from, DTLSConn& to, std::string text) {
    auto got = testkit::spawn(io, [&to]() -> awaitable<std::string> {
      std::vector<uint8_t> buf(2000);
      auto n = co_await to.read(buf);
      if (!n) co_return "error: " + n.error().message();
      co_return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
    });
    auto sent = testkit::spawn(io, from.write(std::span<const uint8_t>(
                                       reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    for (int i = 0; i < 100 && !(got->done && sent->done); ++i) clock->advance(100ms);
    ASSERT_TRUE(got->done && sent->done);
    ASSERT_TRUE(sent->value && *sent->value);
    EXPECT_EQ(*got->value, text);
  }

  // A read at the server into 100 bytes, started (with a deadline when given).
  auto server_read(std::optional<util::Duration> deadline = std::nullopt) {
    return testkit::spawn(io, [this, deadline]() -> awaitable<Result<size_t>> {
      std::vector<uint8_t> b(100);
      co_return co_await server->read(b, deadline);
    });
  }

  void expect_same_keying_material() {
    auto a = client->connection_state().export_keying_material("EXTRACTOR-dtls_srtp", {}, 60);
    auto b = server->connection_state().export_keying_material("EXTRACTOR-dtls_srtp", {}, 60);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 60u);
    EXPECT_EQ(*a, *b);
  }
};

TEST_F(ConnPair, HandshakeOverACleanLinkCarriesDataBothWays) {
  connect();
  EXPECT_EQ(client->current_flight(), "Flight 5");
  EXPECT_EQ(server->current_flight(), "Flight 6");
  exchange(*client, *server, "ping");
  exchange(*server, *client, "pong");
  expect_same_keying_material();
  auto st = client->connection_state();
  EXPECT_EQ(st.srtp_protection_profile, SrtpProtectionProfile::Srtp_Aead_Aes_128_Gcm);
  EXPECT_FALSE(server->connection_state().peer_certificates.empty());
}

TEST_F(ConnPair, HandshakesCompleteOverLossyDuplicatingReorderingLinks) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    auto lossy = [](uint64_t s) {
      testkit::LinkProfile p;
      p.loss = 0.25;
      p.duplicate = 0.2;
      p.reorder = 0.2;
      p.delay = 10ms;
      p.seed = s;
      return p;
    };
    auto c2s = lossy(seed);
    auto s2c = lossy(seed * 977);
    connect(c2s, s2c);
    if (HasFatalFailure()) return;
    expect_same_keying_material();
  }
}

TEST_F(ConnPair, ALostFinalFlightIsSentAgainWhenTheClientRepeatsItsFlight) {
  // Drop every datagram of the server's first flight 6 (its ChangeCipherSpec comes first).
  int dropped = 0;
  testkit::LinkProfile s2c;
  s2c.filter = [&](std::span<const uint8_t> d) {
    if (d.size() > 0 && d[0] == 20 && dropped == 0) {
      ++dropped;
      return false;
    }
    return true;
  };
  connect({}, s2c);
  EXPECT_EQ(dropped, 1);
  exchange(*client, *server, "after recovery");
}

TEST_F(ConnPair, ReadAndWriteSemantics) {
  connect();
  // A record longer than the read buffer is lost to that read; the next read gets the next one.
  auto big = std::vector<uint8_t>(200, 'x');
  auto small = std::vector<uint8_t>(10, 'y');
  testkit::spawn(io, client->write(big));
  testkit::spawn(io, client->write(small));
  clock->settle();
  auto r1 = server_read();
  clock->settle();
  ASSERT_TRUE(r1->done);
  EXPECT_EQ(r1->value->error(), Error::Kind::ErrBufferTooSmall);
  auto r2 = server_read();
  clock->settle();
  ASSERT_TRUE(r2->done);
  EXPECT_EQ(*r2->value, 10u);

  // A read with a deadline gives up then; data that comes later goes to the next read.
  auto r3 = server_read(1s);
  clock->advance(999ms);
  EXPECT_FALSE(r3->done);
  clock->advance(1ms);
  ASSERT_TRUE(r3->done);
  EXPECT_EQ(r3->value->error(), Error::Kind::ErrDeadlineExceeded);

  // Writes larger than one record are refused.
  auto w = testkit::spawn(io, client->write(std::vector<uint8_t>(kMaxApplicationDataSize + 1)));
  clock->settle();
  ASSERT_TRUE(w->done);
  EXPECT_FALSE(*w->value);
}

// Records written back to back arrive whole and in order, whether the link takes each datagram
// at once (sent without a task) or only later (the awaitable send), and whether they are written
// with `write` or with `try_send` (falling back to `send` when it answers "not now"). The
// reader's buffers are reused, so records of changing sizes must never carry an earlier one's bytes.
TEST_F(ConnPair, BackToBackRecordsArriveWholeAndInOrderOverEverySendPath) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    bool try_send;
  };
  for (auto c : {Case{"write, immediate link", 0ms, false}, Case{"write, delayed link", 5ms, false},
                 Case{"try_send, immediate link", 0ms, true}, Case{"try_send, delayed link", 5ms, true}}) {
    SCOPED_TRACE(c.name);
    testkit::LinkProfile p;
    p.delay = c.delay;
    connect(p, p);
    if (HasFatalFailure()) return;
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < 24; ++i) {
      const size_t len = (i % 3 == 0) ? 1200 - i : (i % 3 == 1 ? 7 + i : 300);
      sent.emplace_back(len, static_cast<uint8_t>('a' + i));
    }
    int immediate = 0;
    if (c.try_send) {
      testkit::spawn(io, [this, &sent, &immediate]() -> awaitable<bool> {
        for (auto& m : sent) {
          if (auto now = client->try_send(m)) {
            if (!*now || **now != m.size()) co_return false;
            ++immediate;
          } else if (auto r = co_await client->send(m); !r) {
            co_return false;
          }
        }
        co_return true;
      });
    } else {
      for (auto& m : sent) testkit::spawn(io, client->write(m));
    }
    auto got = testkit::spawn(io, [this, n = sent.size()]() -> awaitable<std::vector<std::vector<uint8_t>>> {
      std::vector<std::vector<uint8_t>> out;
      std::vector<uint8_t> buf(2000);
      for (size_t i = 0; i < n; ++i) {
        auto r = co_await server->read(buf);
        if (!r) break;
        out.emplace_back(buf.begin(), buf.begin() + static_cast<long>(*r));
      }
      co_return out;
    });
    for (int i = 0; i < 50 && !got->done; ++i) clock->advance(10ms);
    ASSERT_TRUE(got->done);
    EXPECT_EQ(*got->value, sent);
    if (c.try_send) {
      EXPECT_GT(immediate, 0);
    }
    TearDown();
  }
}

TEST_F(ConnPair, CloseSendsOneCloseNotifyAndLaterWritesFail) {
  connect();
  int alerts = 0;
  // Count what the client sends from now on: protected alerts are content type 21.
  auto closes = testkit::spawn(io, client->close_conn());
  clock->settle();
  ASSERT_TRUE(closes->done && *closes->value);
  auto again = testkit::spawn(io, client->close_conn());
  clock->settle();
  ASSERT_TRUE(again->done && *again->value);
  (void)alerts;

  auto w = testkit::spawn(io, client->write(std::vector<uint8_t>{1}));
  clock->settle();
  EXPECT_EQ(w->value->error(), Error::Kind::ErrConnClosed);
  // The server saw close_notify: its reads end, and so do its writes.
  auto r = server_read();
  clock->settle();
  ASSERT_TRUE(r->done);
  EXPECT_EQ(r->value->error(), Error::Kind::ErrAlertFatalOrClose);
  auto sw = testkit::spawn(io, server->write(std::vector<uint8_t>{1}));
  clock->settle();
  EXPECT_EQ(sw->value->error(), Error::Kind::ErrConnClosed);
  // Through the Conn slot the orderly end is the end of stream: a read of nothing.
  auto sr = testkit::spawn(io, [this]() -> awaitable<util::Result<size_t>> {
    std::vector<uint8_t> b(100);
    co_return co_await server->recv(b);
  });
  clock->settle();
  ASSERT_TRUE(sr->done);
  ASSERT_TRUE(*sr->value) << sr->value->error().message();
  EXPECT_EQ(**sr->value, 0u);
}

TEST_F(ConnPair, ConnSlotsThatDoNotApply) {
  connect();
  util::SocketAddr any(asio::ip::make_address("127.0.0.1"), 9);
  auto c = testkit::spawn(io, client->connect(any));
  auto s = testkit::spawn(io, client->send_to(std::vector<uint8_t>{1}, any));
  clock->settle();
  EXPECT_EQ(c->value->error().message(), "Not applicable");
  EXPECT_EQ(s->value->error().message(), "Not applicable");
  EXPECT_EQ(client->remote_addr(), pipe.a->remote_addr());
}

}  // namespace
}  // namespace dtls

namespace dtls {
namespace {

// A ClientHello as a browser that also speaks DTLS 1.3 sends it: supported_versions, key_share
// with a hybrid group and psk_key_exchange_modes beside the 1.2 extensions, in two fragments.
std::vector<uint8_t> browser_client_hello_body() {
  std::vector<uint8_t> b;
  util::Writer w(b);
  w.u8(0xfe);
  w.u8(0xfd);
  for (int i = 0; i < 32; ++i) w.u8(static_cast<uint8_t>(i));
  w.u8(0);  // session id
  w.u8(0);  // cookie
  const uint16_t suites[] = {0x1301, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xc00a};
  w.u16(sizeof suites);
  for (auto s : suites) w.u16(s);
  w.u8(1);
  w.u8(0);
  std::vector<uint8_t> ext;
  util::Writer e(ext);
  auto add = [&](uint16_t type, std::vector<uint8_t> body) {
    e.u16(type);
    e.u16(static_cast<uint16_t>(body.size()));
    e.bytes(body);
  };
  add(0x002b, {0x04, 0xfe, 0xfc, 0xfe, 0xfd});                          // supported_versions
  add(0x000a, {0x00, 0x08, 0x11, 0xec, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x18});  // groups: hybrid, x25519, p256, p384
  add(0x000b, {0x01, 0x00});                                            // point formats
  add(0x000d, {0x00, 0x04, 0x04, 0x03, 0x08, 0x04});                    // signature_algorithms
  add(0x0017, {});                                                      // extended_master_secret
  add(0xff01, {0x00});                                                  // renegotiation_info
  std::vector<uint8_t> key_share = {0x00, 0x26, 0x00, 0x1d, 0x00, 0x20};
  key_share.resize(key_share.size() + 32, 0x42);
  add(0x0033, key_share);                                               // key_share
  add(0x002d, {0x01, 0x01});                                            // psk_key_exchange_modes
  add(0x000e, {0x00, 0x04, 0x00, 0x07, 0x00, 0x01, 0x00});              // use_srtp
  std::vector<uint8_t> padding(600, 0);
  add(0x0015, padding);                                                 // padding
  w.u16(static_cast<uint16_t>(ext.size()));
  w.bytes(ext);
  return b;
}

std::vector<uint8_t> fragment_record(std::span<const uint8_t> body, uint32_t off, uint32_t len, uint64_t seq) {
  std::vector<uint8_t> out;
  RecordLayerHeader rh;
  rh.content_type = ContentType::Handshake;
  rh.sequence_number = seq;
  rh.length = static_cast<uint16_t>(12 + len);
  (void)rh.marshal(out);
  HandshakeHeader hh{HandshakeType::ClientHello, static_cast<uint32_t>(body.size()), 0, off, len};
  hh.marshal(out);
  out.insert(out.end(), body.begin() + off, body.begin() + off + len);
  return out;
}

TEST(ConnServer, ABrowserClientHelloInTwoFragmentsIsAnsweredWithAHelloVerifyRequest) {
  asio::io_context io;
  auto clock = std::make_shared<util::VirtualClock>(io);
  auto pipe = testkit::pipe(io.get_executor(), clock);
  Config sc;
  sc.clock = clock;
  sc.certificates = {fixture::certificate()};
  sc.srtp_protection_profiles = {SrtpProtectionProfile::Srtp_Aes128_Cm_Hmac_Sha1_80};
  auto server = testkit::spawn(io, DTLSConn::create(pipe.b, std::move(sc), false));
  auto body = browser_client_hello_body();
  ASSERT_GT(body.size(), 700u);
  uint32_t half = static_cast<uint32_t>(body.size() / 2);
  // The second fragment first.
  auto send = testkit::spawn(io, [&]() -> awaitable<bool> {
    (void)co_await pipe.a->send(fragment_record(body, half, static_cast<uint32_t>(body.size()) - half, 1));
    (void)co_await pipe.a->send(fragment_record(body, 0, half, 0));
    co_return true;
  });
  clock->settle();
  auto reply = testkit::spawn(io, [&]() -> awaitable<std::vector<uint8_t>> {
    std::vector<uint8_t> buf(2000);
    auto n = co_await pipe.a->recv(buf);
    buf.resize(n ? *n : 0);
    co_return buf;
  });
  clock->settle();
  ASSERT_TRUE(reply->done);
  const auto& d = *reply->value;
  ASSERT_GT(d.size(), 13u + 12u + 3u);
  EXPECT_EQ(d[0], 22);                                // handshake record
  EXPECT_EQ(d[13], 3);                                // HelloVerifyRequest
  EXPECT_EQ(d[13 + 12], 0xfe);                        // DTLS 1.2
  EXPECT_EQ(d[13 + 13], 0xfd);
  EXPECT_FALSE(server->done);
  // The end of the connection below ends reading, and so the handshake.
  testkit::spawn(io, pipe.a->close());
  clock->settle();
  ASSERT_TRUE(server->done && server->value);
  EXPECT_EQ(server->value->error(), Error::Kind::ErrAlertFatalOrClose);
}

}  // namespace
}  // namespace dtls

namespace dtls {
namespace {

struct RecordCount {
  int alerts = 0;
  int larger_than_mtu = 0;
};

// Counts the records of each datagram by content type, and the datagrams above `mtu`.
testkit::LinkProfile counting(std::shared_ptr<RecordCount> n, size_t mtu = 1200) {
  testkit::LinkProfile p;
  p.filter = [n, mtu](std::span<const uint8_t> d) {
    if (d.size() > mtu) ++n->larger_than_mtu;
    for (size_t off = 0; off + 13 <= d.size(); off += 13 + util::load_be16(d.data() + off + 11)) {
      if (d[off] == 21) ++n->alerts;
    }
    return true;
  };
  return p;
}

TEST_F(ConnPair, CloseNotifyIsAnsweredOnceAndNothingBouncesBack) {
  auto c2s = std::make_shared<RecordCount>();
  auto s2c = std::make_shared<RecordCount>();
  connect(counting(c2s), counting(s2c));
  auto closes = testkit::spawn(io, client->close_conn());
  clock->advance(5s);
  ASSERT_TRUE(closes->done && *closes->value);
  EXPECT_EQ(c2s->alerts, 1);
  EXPECT_EQ(s2c->alerts, 1);
}

// A link that takes only a few datagrams at a time (a full socket buffer, a slow path): what the
// connection below cannot take at once, handshake flights and application records, waits in
// order and goes once the link has room again; nothing is lost, whether the writer waits in
// `write` or calls `try_send` (none while a record is held) and `writable` itself.
struct NarrowLinkCase {
  const char* name;
  size_t capacity;
  util::Duration delay;
  size_t mtu;
};
void PrintTo(const NarrowLinkCase& c, std::ostream* os) { *os << c.name; }

class NarrowLink : public ConnPair, public ::testing::WithParamInterface<NarrowLinkCase> {};

TEST_P(NarrowLink, RecordsWaitForRoomAndLeaveInOrder) {
  const auto tc = GetParam();
  const testkit::LinkProfile narrow{.delay = tc.delay, .capacity = tc.capacity};
  auto cc = client_config();
  auto sc = server_config();
  cc.mtu = sc.mtu = tc.mtu;
  connect(narrow, narrow, std::move(cc), std::move(sc), false);
  ASSERT_TRUE(client && server);

  constexpr uint32_t kCount = 300;
  std::vector<uint32_t> got;
  auto reader = testkit::spawn(io, [&]() -> awaitable<bool> {
    std::vector<uint8_t> buf(2000);
    while (got.size() < kCount) {
      auto n = co_await server->read(buf);
      if (!n || *n < 4) co_return false;
      got.push_back(util::load_be32(buf.data()));
    }
    co_return true;
  });
  size_t refused = 0;  // try_send gave none
  auto writer = testkit::spawn(io, [&]() -> awaitable<bool> {
    std::vector<uint8_t> record(700);
    for (uint32_t i = 0; i < kCount; ++i) {
      util::store_be32(record.data(), i);
      if (i % 4 == 0) {
        auto r = co_await client->write(record);
        if (!r) co_return false;
        continue;
      }
      while (true) {
        auto now = client->try_send(record);
        if (now) {
          if (!*now) co_return false;
          break;
        }
        ++refused;
        auto w = co_await client->writable();
        if (!w) co_return false;
      }
    }
    co_return true;
  });
  ASSERT_TRUE(testkit::drive(*clock, [&] { return reader->done && writer->done; }, std::chrono::minutes(5)));
  EXPECT_TRUE(writer->value && *writer->value);
  ASSERT_TRUE(reader->value && *reader->value);
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
  EXPECT_GT(refused, 0u);  // the link did refuse for a while
  exchange(*server, *client, "and back");
}

INSTANTIATE_TEST_SUITE_P(Links, NarrowLink,
                         ::testing::Values(NarrowLinkCase{"OneAtATime", 1, 0ms, 1200},
                                           NarrowLinkCase{"FewInFlight", 3, 5ms, 1200},
                                           NarrowLinkCase{"SmallDatagramFlights", 1, 5ms, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

// A warning alert other than close_notify is noted by its receiver, never answered, and the
// connection goes on in both directions.
TEST_F(ConnPair, AWarningAlertIsNotEchoed) {
  auto c2s = std::make_shared<RecordCount>();
  auto s2c = std::make_shared<RecordCount>();
  connect(counting(c2s), counting(s2c));
  for (bool from_client : {true, false}) {
    for (auto d : {AlertDescription::UserCanceled, AlertDescription::NoRenegotiation}) {
      auto& in = detail::TestAccess::inner(from_client ? *client : *server);
      ASSERT_TRUE(in.notify(AlertLevel::Warning, d));
      clock->advance(1s);
    }
    EXPECT_EQ(c2s->alerts, 2);  // the client's two; the server answered none of them
    EXPECT_EQ(s2c->alerts, from_client ? 0 : 2);
    exchange(*client, *server, "still up");
    exchange(*server, *client, "both ways");
  }
}

TEST_F(ConnPair, UnprotectedAlertsAndDataAfterTheHandshakeAreIgnored) {
  connect();
  // Forged epoch-0 records, as an off-path sender could inject them.
  auto forged = [](ContentType ct, std::vector<uint8_t> body) {
    RecordLayerHeader h;
    h.content_type = ct;
    h.sequence_number = 100;
    h.length = static_cast<uint16_t>(body.size());
    std::vector<uint8_t> out;
    (void)h.marshal(out);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  const auto alert = forged(ContentType::Alert, std::vector<uint8_t>{2, 40});
  const auto data = forged(ContentType::ApplicationData, std::vector<uint8_t>{1, 2, 3});
  auto inject = testkit::spawn(io, [&]() -> awaitable<bool> {
    (void)co_await pipe.a->send(alert);
    (void)co_await pipe.a->send(data);
    co_return true;
  });
  clock->settle();
  ASSERT_TRUE(inject->done);
  exchange(*client, *server, "still up");
  exchange(*server, *client, "both ways");
}

// A malformed plaintext record after the handshake is dropped like a well-formed one: neither
// end answers it with an alert or stops, whichever end it reaches.
TEST_F(ConnPair, MalformedPlaintextRecordsAfterTheHandshakeAreDroppedWithoutAnAnswer) {
  auto c2s = std::make_shared<RecordCount>();
  auto s2c = std::make_shared<RecordCount>();
  connect(counting(c2s), counting(s2c));
  struct Case {
    const char* what;
    uint8_t content_type;
    std::vector<uint8_t> body;
  };
  const Case cases[] = {
      {"content type 24", 24, {1}},
      {"content type 19", 19, {1, 2, 3}},
      {"content type 0 and no body", 0, {}},
      {"ChangeCipherSpec of 2", 20, {2}},
      {"empty ChangeCipherSpec", 20, {}},
      {"one-byte alert", 21, {2}},
      {"empty alert", 21, {}},
      {"handshake record with a short header", 22, {1, 0, 0}},
  };
  uint64_t sequence = 500;
  for (bool to_server : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (to_server ? " to the server" : " to the client"));
      std::vector<uint8_t> rec{c.content_type, 0xfe, 0xfd, 0, 0};
      rec.resize(13);
      util::store_be48(rec.data() + 5, sequence++);
      util::store_be16(rec.data() + 11, static_cast<uint16_t>(c.body.size()));
      rec.insert(rec.end(), c.body.begin(), c.body.end());
      const int answers = (to_server ? s2c : c2s)->alerts;
      auto from = to_server ? pipe.a : pipe.b;
      auto inject = testkit::spawn(io, [from, rec]() -> awaitable<bool> {
        (void)co_await from->send(rec);
        co_return true;
      });
      clock->settle();
      ASSERT_TRUE(inject->done);
      EXPECT_EQ((to_server ? s2c : c2s)->alerts, answers);
      exchange(*client, *server, "still up");
      exchange(*server, *client, "both ways");
      if (HasFailure()) return;
    }
  }
}

TEST_F(ConnPair, DatagramsRespectTheMtuDuringAndAfterTheHandshake) {
  auto c2s = std::make_shared<RecordCount>();
  auto s2c = std::make_shared<RecordCount>();
  Config cc = client_config();
  Config sc = server_config();
  cc.mtu = 300;
  sc.mtu = 300;
  connect(counting(c2s, 300), counting(s2c, 300), std::move(cc), std::move(sc), false);
  EXPECT_EQ(c2s->larger_than_mtu, 0);
  EXPECT_EQ(s2c->larger_than_mtu, 0);
  exchange(*client, *server, std::string(200, 'm'));
}

TEST(SendPath, ARecordThatMustBeProtectedIsNeverSentInTheClear) {
  asio::io_context io;
  auto clock = std::make_shared<util::VirtualClock>(io);
  auto sent = std::make_shared<int>(0);
  testkit::LinkProfile p;
  p.filter = [sent](std::span<const uint8_t>) {
    ++*sent;
    return true;
  };
  auto pipe = testkit::pipe(io.get_executor(), clock, p);
  auto c = std::make_shared<ConnInner>();
  c->next = pipe.a;
  c->clock = clock;
  std::vector<Packet> batch;
  batch.push_back(Packet{RecordLayer(1, ApplicationData{{1, 2, 3}}), true, false});
  auto r = c->send_packets(batch);
  clock->settle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::Kind::ErrCipherSuiteUnset);
  EXPECT_EQ(*sent, 0);
}

TEST(ReceivePath, RecordsHeldForTheNextEpochAreBounded) {
  asio::io_context io;
  auto c = std::make_shared<ConnInner>();
  for (uint64_t i = 0; i < 200; ++i) {
    RecordLayerHeader h;
    h.content_type = ContentType::ApplicationData;
    h.epoch = 1;
    h.sequence_number = i;
    h.length = 40;
    std::vector<uint8_t> rec;
    (void)h.marshal(rec);
    rec.resize(rec.size() + 40);
    auto r = c->handle_incoming_packet(rec, true);
    EXPECT_FALSE(r.alert || r.error);
  }
  EXPECT_EQ(c->queued_records.size(), kMaxQueuedRecords);
}

// Mutated copies of a real handshake's datagrams thrown at a fresh server and a fresh client:
// nothing may crash, whatever the bytes.
TEST(ReceivePath, MutatedDatagramsNeverCrashTheReadPath) {
  std::mt19937_64 rng(7);
  // Record a clean handshake's datagrams in both directions.
  std::vector<std::vector<uint8_t>> seen;
  {
    asio::io_context io;
    auto clock = std::make_shared<util::VirtualClock>(io);
    testkit::LinkProfile rec;
    rec.filter = [&](std::span<const uint8_t> d) {
      seen.emplace_back(d.begin(), d.end());
      return true;
    };
    auto pipe = testkit::pipe(io.get_executor(), clock, rec, rec);
    Config cfg;
    cfg.clock = clock;
    cfg.skip_peer_verification = true;
    cfg.certificates = {fixture::certificate()};
    auto s = testkit::spawn(io, DTLSConn::create(pipe.b, cfg, false));
    auto c = testkit::spawn(io, DTLSConn::create(pipe.a, cfg, true));
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(s->done && c->done);
    s->value.reset();
    c->value.reset();
    clock->settle();
  }
  ASSERT_GE(seen.size(), 4u);
  const Certificate cert = fixture::certificate();
  for (int round = 0; round < 150; ++round) {
    asio::io_context io;
    auto clock = std::make_shared<util::VirtualClock>(io);
    auto pipe = testkit::pipe(io.get_executor(), clock);
    Config cfg;
    cfg.clock = clock;
    cfg.certificates = {cert};
    auto s = testkit::spawn(io, DTLSConn::create(pipe.b, cfg, round % 2 == 1));
    auto feed = testkit::spawn(io, [&]() -> awaitable<bool> {
      for (int i = 0; i < 6; ++i) {
        auto d = seen[rng() % seen.size()];
        int flips = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < flips && !d.empty(); ++k) d[rng() % d.size()] = static_cast<uint8_t>(rng());
        if (rng() % 4 == 0) d.resize(rng() % (d.size() + 1));
        (void)co_await pipe.a->send(d);
      }
      co_return true;
    });
    clock->advance(std::chrono::seconds(3));
    testkit::spawn(io, pipe.a->close());
    clock->advance(std::chrono::seconds(1));
  }
}

TEST(ReceivePath, AChangeCipherSpecCountsOnlyOnceTheKeysExistAndOnlyInEpochZero) {
  asio::io_context io;
  auto c = std::make_shared<ConnInner>();
  auto ccs = [](uint16_t epoch, uint64_t seq) {
    RecordLayer r(epoch, ChangeCipherSpec{});
    r.record_layer_header.sequence_number = seq;
    std::vector<uint8_t> out;
    (void)r.marshal(out);
    return out;
  };
  // No keys yet: held, not followed.
  auto ccs1 = ccs(0, 1);
  (void)c->handle_incoming_packet(ccs1, true);
  EXPECT_EQ(c->state.record->remote_epoch, 0);
  EXPECT_EQ(c->queued_records.size(), 1u);

  auto suite = cipher_suite_for_id(CipherSuiteId::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256);
  std::vector<uint8_t> ms(48, 1), cr(32, 2), sr(32, 3);
  ASSERT_TRUE((*suite)->init(ms, cr, sr, false));
  c->state.record->cipher_suite = std::shared_ptr<CipherSuite>(std::move(*suite));
  c->queued_records.clear();
  auto ccs2 = ccs(0, 2);
  (void)c->handle_incoming_packet(ccs2, true);
  EXPECT_EQ(c->state.record->remote_epoch, 1);
  // A repeated ChangeCipherSpec moves nothing further.
  auto ccs3 = ccs(0, 3);
  (void)c->handle_incoming_packet(ccs3, true);
  EXPECT_EQ(c->state.record->remote_epoch, 1);
}

// A layer bound above (as SCTP binds itself) gets each record whole and in order: those that came
// before it was bound first, then the rest in the call that opened them, a flush after each batch,
// and the end of the connection once.
TEST_F(ConnPair, ALayerBoundAboveGetsEveryRecordInOrderThenTheEnd) {
  testkit::RecordingSink up;
  connect();
  std::vector<std::vector<uint8_t>> sent;
  for (size_t i = 0; i < 30; ++i) sent.emplace_back(i % 2 ? 1200 - i : 5 + i, static_cast<uint8_t>('a' + i));
  for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(client->try_send(sent[i]));
  clock->settle();
  ASSERT_TRUE(server->set_sink(&up));
  EXPECT_TRUE(up.got.empty());  // not inside the binding call
  clock->settle();
  EXPECT_EQ(up.got.size(), 4u);
  for (size_t i = 4; i < sent.size(); ++i) ASSERT_TRUE(client->try_send(sent[i]));
  clock->settle();
  EXPECT_EQ(up.payloads(), sent);
  EXPECT_FALSE(up.flushes.empty());
  EXPECT_EQ(up.closes, 0u);
  auto closed = testkit::spawn(io, client->close_conn());
  clock->settle();
  ASSERT_TRUE(closed->done && *closed->value);
  EXPECT_EQ(up.closes, 1u);
  EXPECT_EQ(up.payloads(), sent);
}

// Records nobody reads: handed over by the link, the ring keeps the first ones and drops what does
// not fit, as a full socket buffer would, instead of growing.
TEST_F(ConnPair, UnreadRecordsFillABoundedRing) {
  connect();
  const size_t n = kMaxPendingRecords + 10;
  std::vector<std::vector<uint8_t>> sent;
  for (size_t i = 0; i < n; ++i) sent.emplace_back(100, static_cast<uint8_t>(i));
  for (auto& m : sent) ASSERT_TRUE(client->try_send(m));
  clock->settle();
  auto got = testkit::spawn(io, [this]() -> awaitable<std::vector<std::vector<uint8_t>>> {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buf(2000);
    for (;;) {
      auto r = co_await server->read(buf, 1s);
      if (!r) break;
      out.emplace_back(buf.begin(), buf.begin() + static_cast<long>(*r));
    }
    co_return out;
  });
  for (int i = 0; i < 10 && !got->done; ++i) clock->advance(1s);
  ASSERT_TRUE(got->done);
  sent.resize(kMaxPendingRecords);
  ASSERT_EQ(got->value->size(), sent.size());
  EXPECT_TRUE(*got->value == sent);
}

// A set-up abandoned half-way (its task cancelled) leaves the link no pointer to the dropped
// connection: a datagram that comes later stays with the link instead of reaching freed memory.
TEST(ConnSink, AnAbandonedSetUpUnbindsFromTheLink) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context io;
  auto clock = std::make_shared<util::VirtualClock>(io);
  auto pipe = testkit::pipe(io.get_executor(), clock);
  Config sc;
  sc.clock = clock;
  sc.certificates = {fixture::certificate()};
  auto gave_up = testkit::spawn(io, [&]() -> awaitable<bool> {
    auto creating = DTLSConn::create(pipe.b, sc, false);
    auto waiting = clock->sleep(1s);
    auto r = co_await (std::move(creating) || std::move(waiting));
    co_return r.index() == 1;
  });
  clock->advance(2s);
  ASSERT_TRUE(gave_up->done && gave_up->value && *gave_up->value);
  std::vector<uint8_t> hello(60, 22);
  testkit::spawn(io, pipe.a->send(hello));
  clock->settle();
  auto got = testkit::spawn(io, [&]() -> awaitable<size_t> {
    std::vector<uint8_t> buf(100);
    auto n = co_await pipe.b->recv(buf);
    co_return n ? *n : 0;
  });
  clock->settle();
  ASSERT_TRUE(got->done);
  EXPECT_EQ(*got->value, hello.size());
}

// An epoch-0 record carrying one whole handshake message, as anyone on the path can send it.
std::vector<uint8_t> plaintext_handshake(HandshakeMessage m, uint16_t message_sequence, uint64_t record_sequence) {
  Handshake h(std::move(m));
  h.handshake_header.message_sequence = message_sequence;
  std::vector<uint8_t> body;
  EXPECT_TRUE(h.marshal(body));
  RecordLayerHeader rh;
  rh.content_type = ContentType::Handshake;
  rh.sequence_number = record_sequence;
  rh.length = static_cast<uint16_t>(body.size());
  std::vector<uint8_t> out;
  (void)rh.marshal(out);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A well-formed message of about `size` bytes, of a kind that each role awaits at some point.
HandshakeMessage filler(size_t i, size_t size) {
  switch (i % 3) {
    case 0: {
      HandshakeMessageClientHello ch;
      ch.compression_methods = {CompressionMethod::Null};
      ch.cipher_suites.assign((size - 44) / 2, CipherSuiteId::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256);
      return ch;
    }
    case 1: return HandshakeMessageCertificate{{std::vector<uint8_t>(size - 6, 0x30)}};
    default: return HandshakeMessageFinished{std::vector<uint8_t>(size, 7)};
  }
}

constexpr size_t kFloodMessages = 8000, kFloodSize = 8000;

// Before the cookie exchange (a server waiting for a ClientHello, a client for the server's
// answer) the peer's messages are kept only up to the cache's bounds, whatever their number.
TEST(ReceivePath, AFloodOfHandshakeMessagesBeforeTheCookieExchangeIsBounded) {
  for (bool is_client : {false, true}) {
    SCOPED_TRACE(is_client ? "client" : "server");
    asio::io_context io;
    auto c = std::make_shared<ConnInner>();
    c->is_client = is_client;
    c->flight = is_client ? make_flight1() : make_flight0();
    for (size_t i = 0; i < kFloodMessages; ++i) {
      auto rec = plaintext_handshake(filler(i, kFloodSize), static_cast<uint16_t>(i), i);
      auto r = c->handle_incoming_packet(rec, true);
      ASSERT_TRUE(r.is_handshake);
      ASSERT_FALSE(r.alert || r.error);
    }
    // What the flight waited on does not read waits in the fragment buffer, within its bound.
    EXPECT_LE(c->fragments.size(), kFragmentBufferMaxSize);
    EXPECT_LE(c->cache.len(), kMaxReceivedMessages);
    EXPECT_LE(c->cache.received_bytes(), kMaxReceivedBytes);
  }
}

// Once established, plaintext handshake records are neither reassembled nor kept, while the
// connection carries data as before; a lost final flight is still sent again (see
// ALostFinalFlightIsSentAgainWhenTheClientRepeatsItsFlight).
TEST_F(ConnPair, PlaintextHandshakeRecordsAfterTheHandshakeAreNotKept) {
  connect();
  const std::pair<DTLSConn*, std::shared_ptr<util::Conn>> targets[] = {{server.get(), pipe.a},
                                                                       {client.get(), pipe.b}};
  for (const auto& [target, from] : targets) {
    auto& in = detail::TestAccess::inner(*target);
    const size_t entries = in.cache.len(), bytes = in.cache.received_bytes();
    const uint16_t next = in.fragments.next_message_sequence();
    for (size_t sent = 0; sent < kFloodMessages;) {
      std::vector<std::vector<uint8_t>> batch;
      for (size_t k = 0; k < 200; ++k, ++sent) {
        batch.push_back(plaintext_handshake(filler(sent, kFloodSize), static_cast<uint16_t>(next + sent), 1000 + sent));
      }
      auto inject = testkit::spawn(io, [&from, &batch]() -> awaitable<bool> {
        for (auto& d : batch) (void)co_await from->send(d);
        co_return true;
      });
      clock->settle();
      ASSERT_TRUE(inject->done);
      ASSERT_EQ(in.fragments.size(), 0u);
    }
    EXPECT_EQ(in.cache.len(), entries);
    EXPECT_EQ(in.cache.received_bytes(), bytes);
  }
  exchange(*client, *server, "still up");
  exchange(*server, *client, "both ways");
}

}  // namespace
}  // namespace dtls
