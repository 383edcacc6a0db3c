// During the handshake the peer's address is all that vouches for a datagram: one forged
// datagram, sent from that address while one end waits for the other's next flight, must
// neither end the handshake nor stall it (RFC 6347 4.1.2.7), and a burst of them must not make
// the receiving end hold more than its fragment buffer's bound.
#include <gtest/gtest.h>

#include <functional>

#include "dtls/src/conn/conn.hpp"
#include "dtls/src/conn/conn_inner.hpp"
#include "dtls/src/detail/test_access.hpp"
#include "dtls/tests/conn_fixture.hpp"
#include "util/src/byteorder.hpp"
#include "util/testkit/heap.hpp"
#include "util/testkit/testkit.hpp"

using namespace std::chrono_literals;

namespace dtls {
namespace {

using Datagram = std::vector<uint8_t>;
using Datagrams = std::vector<Datagram>;

constexpr uint64_t kTopSequence = 0xFFFFFFFFFFFF;

// One plaintext record.
Datagram record(uint8_t content_type, std::span<const uint8_t> body, uint64_t sequence) {
  Datagram d{content_type, 0xfe, 0xfd, 0, 0};
  d.resize(13);
  util::store_be48(d.data() + 5, sequence);
  util::store_be16(d.data() + 11, static_cast<uint16_t>(body.size()));
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

// A handshake fragment: its 12-byte header and `fragment_length` bytes of 0x5a.
void append_fragment(Datagram& body, uint8_t type, uint32_t length, uint16_t message_sequence, uint32_t offset,
                     uint32_t fragment_length) {
  HandshakeHeader h{handshake_type_from(type), length, message_sequence, offset, fragment_length};
  h.marshal(body);
  body.insert(body.end(), fragment_length, 0x5a);
}

// The message sequence the peer sends next: one past the highest in its plaintext handshake
// records so far.
uint16_t next_message_of(const Datagrams& sent) {
  int highest = -1;
  for (const auto& d : sent) {
    for (size_t off = 0; off + 25 <= d.size(); off += 13 + util::load_be16(d.data() + off + 11)) {
      if (d[off] == 22 && util::load_be16(d.data() + off + 3) == 0) {
        highest = std::max<int>(highest, util::load_be16(d.data() + off + 13 + 4));
      }
    }
  }
  return static_cast<uint16_t>(highest + 1);
}

// Two ends over an in-memory link with a one-way delay, the virtual clock driving both.
struct StrayFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
  testkit::PipePair pipe;
  std::shared_ptr<DTLSConn> client, server;
  Result<std::shared_ptr<DTLSConn>> client_result = fail(Error::Kind::ErrConnClosed);
  Result<std::shared_ptr<DTLSConn>> server_result = fail(Error::Kind::ErrConnClosed);

  void TearDown() override {
    client.reset();
    server.reset();
    client_result = fail(Error::Kind::ErrConnClosed);
    server_result = fail(Error::Kind::ErrConnClosed);
    clock->settle();
  }

  static Config config(std::shared_ptr<util::Clock> clock, bool is_server, size_t mtu = 0) {
    Config c;
    c.clock = std::move(clock);
    c.mtu = mtu;
    c.skip_peer_verification = true;
    c.srtp_protection_profiles = {SrtpProtectionProfile::Srtp_Aead_Aes_128_Gcm};
    c.certificates = {fixture::certificate()};
    if (is_server) c.client_auth_policy = ClientAuthType::RequireAnyClientCert;
    return c;
  }

  // Runs both handshakes until both have ended (or 200 s of virtual time have passed).
  void run(testkit::LinkProfile c2s, testkit::LinkProfile s2c) {
    c2s.delay = s2c.delay = 10ms;
    pipe = testkit::pipe(io.get_executor(), clock, std::move(c2s), std::move(s2c));
    auto s = testkit::spawn(io, DTLSConn::create(pipe.b, config(clock, true), false));
    auto c = testkit::spawn(io, DTLSConn::create(pipe.a, config(clock, false), true));
    for (int i = 0; i < 2000 && !(s->done && c->done); ++i) clock->advance(100ms);
    ASSERT_TRUE(s->done && c->done);
    server_result = std::move(*s->value);
    client_result = std::move(*c->value);
    if (server_result) server = *server_result;
    if (client_result) client = *client_result;
  }

  // Runs both handshakes in steps of 10 ms until both have ended (or 200 s of virtual time have
  // passed); gives the virtual time each took, server first.
  std::pair<util::Duration, util::Duration> run_timed(testkit::LinkProfile c2s, testkit::LinkProfile s2c,
                                                      size_t mtu) {
    c2s.delay = s2c.delay = 10ms;
    pipe = testkit::pipe(io.get_executor(), clock, std::move(c2s), std::move(s2c));
    auto s = testkit::spawn(io, DTLSConn::create(pipe.b, config(clock, true, mtu), false));
    auto c = testkit::spawn(io, DTLSConn::create(pipe.a, config(clock, false, mtu), true));
    util::Duration took_s{}, took_c{};
    for (int i = 1; i <= 20000 && !(s->done && c->done); ++i) {
      clock->advance(10ms);
      if (s->done && took_s == util::Duration{}) took_s = i * 10ms;
      if (c->done && took_c == util::Duration{}) took_c = i * 10ms;
    }
    EXPECT_TRUE(s->done && c->done);
    if (s->done) server_result = std::move(*s->value);
    if (c->done) client_result = std::move(*c->value);
    if (server_result) server = *server_result;
    if (client_result) client = *client_result;
    return {took_s, took_c};
  }

  // The end that forged datagrams are aimed at (the other sends them, as far as it can tell).
  std::shared_ptr<util::Conn> from_peer_of(bool target_is_server) { return target_is_server ? pipe.a : pipe.b; }

  void expect_data_both_ways() {
    ASSERT_TRUE(client && server);
    for (auto [from, to] : {std::pair{client, server}, std::pair{server, client}}) {
      auto got = testkit::spawn(io, [to]() -> awaitable<std::string> {
        std::vector<uint8_t> buf(100);
        auto n = co_await to->read(buf);
        co_return n ? std::string(buf.begin(), buf.begin() + static_cast<long>(*n)) : "";
      });
      const std::string text = "after the handshake";
      auto sent = testkit::spawn(io, from->write(std::span<const uint8_t>(
                                         reinterpret_cast<const uint8_t*>(text.data()), text.size())));
      for (int i = 0; i < 50 && !(got->done && sent->done); ++i) clock->advance(100ms);
      ASSERT_TRUE(got->done);
      EXPECT_EQ(*got->value, text);
    }
  }
};

// One forged datagram, built from what the target's peer has sent so far.
struct Stray {
  const char* what;
  std::function<Datagram(const Datagrams& peer_sent)> make;
};

Datagram plain(uint8_t content_type, std::vector<uint8_t> body) { return record(content_type, body, 1000); }

// A one-byte early fragment of the peer's next message that disagrees with the real one.
Datagram early_fragment(const Datagrams& peer_sent, uint8_t type, uint32_t length) {
  Datagram body;
  append_fragment(body, type, length, next_message_of(peer_sent), 0, 1);
  return record(22, body, 2000);
}

const Stray kStrays[] = {
    {"application data in epoch 0", [](const Datagrams&) { return plain(23, {1, 2, 3}); }},
    {"content type 25", [](const Datagrams&) { return plain(25, {1}); }},
    {"ChangeCipherSpec whose body is 2", [](const Datagrams&) { return plain(20, {2}); }},
    {"alert of one byte", [](const Datagrams&) { return plain(21, {2}); }},
    {"the peer's last handshake record again, numbered 2^48-1",
     [](const Datagrams& peer_sent) {
       if (peer_sent.empty()) return Datagram{};
       const auto& d = peer_sent.back();
       Datagram r(d.begin(), d.begin() + 13 + util::load_be16(d.data() + 11));
       util::store_be48(r.data() + 5, kTopSequence);
       return r;
     }},
    {"an early fragment of a 5000-byte Certificate for the peer's next message",
     [](const Datagrams& peer_sent) { return early_fragment(peer_sent, 11, 5000); }},
    {"an early plaintext fragment of a Finished for the peer's next message",
     [](const Datagrams& peer_sent) { return early_fragment(peer_sent, 20, 12); }},
};

// Each end in turn is sent the forged datagram each time it has sent a flight and waits for the
// other's next one: both handshakes complete and carry data.
TEST_F(StrayFixture, AStrayOrSpoofedDatagramNeitherEndsNorStallsTheHandshake) {
  for (bool target_is_server : {true, false}) {
    for (const auto& stray : kStrays) {
      SCOPED_TRACE(std::string(stray.what) + (target_is_server ? ", aimed at the server" : ", aimed at the client"));
      auto peer_sent = std::make_shared<Datagrams>();
      auto injected = std::make_shared<int>(0);
      auto injecting = std::make_shared<bool>(false);
      testkit::LinkProfile to_target, from_target;
      to_target.filter = [peer_sent, injecting](std::span<const uint8_t> d) {
        if (!*injecting) peer_sent->emplace_back(d.begin(), d.end());
        return true;
      };
      from_target.filter = [this, &stray, peer_sent, injected, injecting, target_is_server](std::span<const uint8_t>) {
        asio::post(io, [this, &stray, peer_sent, injected, injecting, target_is_server] {
          auto d = stray.make(*peer_sent);
          if (d.empty()) return;
          ++*injected;
          *injecting = true;
          (void)from_peer_of(target_is_server)->try_send(d);
          *injecting = false;
        });
        return true;
      };
      if (target_is_server) {
        run(to_target, from_target);
      } else {
        run(from_target, to_target);
      }
      if (HasFatalFailure()) return;
      EXPECT_GE(*injected, 2);
      EXPECT_TRUE(server_result) << server_result.error();
      EXPECT_TRUE(client_result) << client_result.error();
      if (server_result && client_result) expect_data_both_ways();
      TearDown();
    }
  }
}

// A well-formed fatal alert is still the end: the end that gets it stops its handshake.
TEST_F(StrayFixture, AWellFormedFatalAlertStillEndsTheHandshake) {
  for (bool target_is_server : {true, false}) {
    SCOPED_TRACE(target_is_server ? "aimed at the server" : "aimed at the client");
    auto sent = std::make_shared<bool>(false);
    testkit::LinkProfile from_target;
    from_target.filter = [this, sent, target_is_server](std::span<const uint8_t>) {
      if (!std::exchange(*sent, true)) {
        asio::post(io, [this, target_is_server] {
          const uint8_t alert[] = {2, 40};
          (void)from_peer_of(target_is_server)->try_send(record(21, alert, 1000));
        });
      }
      return true;
    };
    if (target_is_server) {
      run({}, from_target);
    } else {
      run(from_target, {});
    }
    if (HasFatalFailure()) return;
    const auto& r = target_is_server ? server_result : client_result;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::Kind::ErrAlertFatalOrClose);
    TearDown();
  }
}

// The client that answers an alert while it waits for the server's last flight does so in
// epoch 1, protected: the server, which has finished, opens it.
TEST_F(StrayFixture, AnAlertTheClientSendsInEpochOneIsProtected) {
  testkit::LinkProfile s2c;
  auto client_waits = std::make_shared<bool>(false);
  s2c.filter = [this, client_waits](std::span<const uint8_t> d) {
    // The server's last flight (it starts with its ChangeCipherSpec) never arrives; instead a
    // close_notify comes, which the client answers.
    if (d[0] != 20) return true;
    if (!std::exchange(*client_waits, true)) {
      asio::post(io, [this] {
        const uint8_t close_notify[] = {1, 0};
        (void)pipe.b->try_send(record(21, close_notify, 1000));
      });
    }
    return false;
  };
  auto c2s_records = std::make_shared<Datagrams>();
  testkit::LinkProfile c2s;
  c2s.filter = [c2s_records](std::span<const uint8_t> d) {
    for (size_t off = 0; off + 13 <= d.size(); off += 13 + util::load_be16(d.data() + off + 11)) {
      c2s_records->emplace_back(d.begin() + static_cast<long>(off),
                                d.begin() + static_cast<long>(off + 13 + util::load_be16(d.data() + off + 11)));
    }
    return true;
  };
  run(c2s, s2c);
  ASSERT_TRUE(*client_waits);
  ASSERT_FALSE(client_result);
  ASSERT_TRUE(server_result) << server_result.error();
  ASSERT_FALSE(c2s_records->empty());
  const auto& last = c2s_records->back();
  EXPECT_EQ(last[0], 21);
  EXPECT_EQ(util::load_be16(last.data() + 3), 1);  // epoch 1
  EXPECT_TRUE(detail::TestAccess::inner(*server).close_notify_received);
}

// 1,690 forged datagrams of 1,200 bytes, each one record of one-byte fragments of the peer's
// next messages, come while the target waits for the peer's next flight (its first sending is
// lost): the target holds no more than its fragment buffer's bound, and takes the flight sent
// again.
TEST_F(StrayFixture, ABurstOfOneByteFragmentsStaysWithinTheBoundAndTheHandshakeCompletes) {
  for (bool target_is_server : {true, false}) {
    SCOPED_TRACE(target_is_server ? "aimed at the server" : "aimed at the client");
    auto peer_sent = std::make_shared<Datagrams>();
    struct Burst {
      bool sent = false;
      util::Instant at{};
      size_t heap_before = 0;
      std::optional<size_t> heap_growth;
    };
    auto burst = std::make_shared<Burst>();
    auto injecting = std::make_shared<bool>(false);
    testkit::LinkProfile to_target, from_target;
    to_target.filter = [this, peer_sent, burst, injecting](std::span<const uint8_t> d) {
      if (*injecting) return true;
      if (!burst->sent) {
        peer_sent->emplace_back(d.begin(), d.end());
        return true;
      }
      if (clock->now() < burst->at + 500ms) return false;  // the peer's next flight is lost
      if (!burst->heap_growth) {
        const size_t now = testkit::heap_in_use();
        burst->heap_growth = now > burst->heap_before ? now - burst->heap_before : 0;
      }
      return true;
    };
    from_target.filter = [this, peer_sent, burst, injecting, target_is_server](std::span<const uint8_t> d) {
      // The server waits for the client's flight 5 once it has sent its ServerHello; the client
      // for the server's flight 4 once it has sent its ClientHello with the cookie.
      const bool waits = d.size() > 25 && d[0] == 22 &&
                         (target_is_server ? d[13] == 2 : d[13] == 1 && util::load_be16(d.data() + 17) == 1);
      if (!waits || burst->sent) return true;
      burst->sent = true;
      burst->at = clock->now();
      asio::post(io, [this, peer_sent, burst, injecting, target_is_server] {
        const uint16_t next = next_message_of(*peer_sent);
        burst->heap_before = testkit::heap_in_use();
        *injecting = true;
        uint32_t n = 0;
        for (uint64_t i = 0; i < 1690; ++i) {
          Datagram body;
          for (int k = 0; k < 91; ++k, ++n) {
            append_fragment(body, 11, 0xFFFFFF, static_cast<uint16_t>(next + n % 8), 2 * (n / 8), 1);
          }
          auto d = record(22, body, 5000 + i);
          (void)from_peer_of(target_is_server)->try_send(d);
        }
        *injecting = false;
      });
      return true;
    };
    if (target_is_server) {
      run(to_target, from_target);
    } else {
      run(from_target, to_target);
    }
    if (HasFatalFailure()) return;
    ASSERT_TRUE(burst->sent);
    ASSERT_TRUE(burst->heap_growth);
    EXPECT_LE(*burst->heap_growth, kFragmentBufferMaxSize + 256 * 1024);
    ASSERT_TRUE(server_result) << server_result.error();
    ASSERT_TRUE(client_result) << client_result.error();
    expect_data_both_ways();
    EXPECT_EQ(detail::TestAccess::inner(target_is_server ? *server : *client).fragments.size(), 0u);
    TearDown();
  }
}

// Where a forged datagram reaches the target among its peer's datagrams: right after or right
// before the first datagram from the peer that `at` picks (those the peer sends with it at the
// same moment come after the forged one).
struct Slip {
  const char* what;
  std::function<bool(std::span<const uint8_t>)> at;
  bool before;
};

// A datagram holds a handshake record of epoch 1 (the peer's Finished).
bool carries_protected_handshake(std::span<const uint8_t> d) {
  for (size_t off = 0; off + 13 <= d.size(); off += 13 + util::load_be16(d.data() + off + 11)) {
    if (d[off] == 22 && util::load_be16(d.data() + off + 3) == 1) return true;
  }
  return false;
}

// A datagram holds a fragment of a Certificate at offset 0 that does not hold all of it.
bool carries_certificate_start(std::span<const uint8_t> d) {
  for (size_t off = 0; off + 25 <= d.size(); off += 13 + util::load_be16(d.data() + off + 11)) {
    const uint8_t* h = d.data() + off + 13;
    if (d[off] == 22 && util::load_be16(d.data() + off + 3) == 0 && h[0] == 11 && util::load_be24(h + 6) == 0 &&
        util::load_be24(h + 9) < util::load_be24(h + 1)) {
      return true;
    }
  }
  return false;
}

// The datagrams from the peer to the target pass as they are, save that `forged` (when it
// gives one) is slipped in at `slip`, once.
testkit::LinkProfile slipping(const Slip& slip, std::function<Datagram()> forged, asio::io_context& io,
                              std::function<void(const Datagram&)> send, std::shared_ptr<int> injected) {
  struct State {
    int phase = 0;  // 0: watching, 1: holding back what follows the slip point, 2: done
    bool resending = false;
    Datagrams held;
  };
  auto st = std::make_shared<State>();
  testkit::LinkProfile p;
  p.filter = [st, slip, forged, &io, send, injected](std::span<const uint8_t> d) {
    if (st->resending || st->phase == 2) return true;
    if (st->phase == 1) {
      st->held.emplace_back(d.begin(), d.end());
      return false;
    }
    if (!slip.at(d)) return true;
    st->phase = 1;
    if (slip.before) st->held.emplace_back(d.begin(), d.end());
    asio::post(io, [st, forged, send, injected] {
      st->resending = true;
      if (auto f = forged(); !f.empty()) {
        send(f);
        ++*injected;
      }
      for (auto& h : st->held) send(h);
      st->held.clear();
      st->resending = false;
      st->phase = 2;
    });
    return !slip.before;
  };
  return p;
}

// A complete plaintext Finished (type 20, length 12) of the sequence of the Finished the target
// waits for: 5 for the client's (a ClientHello, the one with the cookie, Certificate,
// ClientKeyExchange, CertificateVerify before it), 6 for the server's (after a
// HelloVerifyRequest and the five messages of its hello flight).
Datagram plaintext_finished(uint16_t message_sequence, uint64_t record_sequence) {
  Datagram body;
  HandshakeHeader h{HandshakeType::Finished, 12, message_sequence, 0, 12};
  h.marshal(body);
  body.insert(body.end(), 12, 0xa5);
  return record(22, body, record_sequence);
}

// One forged plaintext Finished of the sequence the target's peer gives its own, right after
// the peer's first flight or right before its Finished: both handshakes complete in the time they
// take without it, whatever the forged record's number.
TEST_F(StrayFixture, AForgedPlaintextFinishedNeitherEndsNorDelaysTheHandshake) {
  const Slip slips[] = {
      {"right after the peer's first flight", [](std::span<const uint8_t>) { return true; }, false},
      {"right before the peer's Finished", carries_protected_handshake, true},
  };
  for (bool target_is_server : {true, false}) {
    for (const auto& slip : slips) {
      for (uint64_t number : {uint64_t{7}, uint64_t{1000}, kTopSequence}) {
        SCOPED_TRACE(std::string(slip.what) + (target_is_server ? ", aimed at the server" : ", aimed at the client") +
                     ", record number " + std::to_string(number));
        std::pair<util::Duration, util::Duration> took[2];
        for (bool forge : {false, true}) {
          auto injected = std::make_shared<int>(0);
          auto send = [this, target_is_server](const Datagram& d) {
            (void)from_peer_of(target_is_server)->try_send(d);
          };
          auto forged = [forge, target_is_server, number] {
            return forge ? plaintext_finished(target_is_server ? 5 : 6, number) : Datagram{};
          };
          auto to_target = slipping(slip, forged, io, send, injected);
          took[forge] = target_is_server ? run_timed(to_target, {}, 0) : run_timed({}, to_target, 0);
          EXPECT_EQ(*injected, forge ? 1 : 0);
          EXPECT_TRUE(server_result) << server_result.error();
          EXPECT_TRUE(client_result) << client_result.error();
          if (forge && server_result && client_result) expect_data_both_ways();
          TearDown();
        }
        EXPECT_EQ(took[1].first, took[0].first);
        EXPECT_EQ(took[1].second, took[0].second);
      }
    }
  }
}

// A Certificate that spans records (an MTU of 200 bytes) with, between its first record and the
// next, a forged one-byte fragment of the same message that claims 1,999,900 bytes and ends
// there: the Certificate is whole when its last record comes, and both handshakes complete in
// the time they take without the forged fragment.
TEST_F(StrayFixture, AForgedFarFragmentBetweenTheRecordsOfAMessageDoesNotDelayIt) {
  const Slip slip{"right after the first record of the peer's Certificate", carries_certificate_start, false};
  for (bool target_is_server : {true, false}) {
    SCOPED_TRACE(target_is_server ? "aimed at the server" : "aimed at the client");
    std::pair<util::Duration, util::Duration> took[2];
    for (bool forge : {false, true}) {
      auto injected = std::make_shared<int>(0);
      auto send = [this, target_is_server](const Datagram& d) { (void)from_peer_of(target_is_server)->try_send(d); };
      auto forged = [forge] {
        if (!forge) return Datagram{};
        constexpr uint32_t kClaimed = 1'999'900;
        Datagram body;
        append_fragment(body, 11, kClaimed, 2, kClaimed - 1, 1);
        return record(22, body, 3000);
      };
      auto to_target = slipping(slip, forged, io, send, injected);
      took[forge] = target_is_server ? run_timed(to_target, {}, 200) : run_timed({}, to_target, 200);
      EXPECT_EQ(*injected, forge ? 1 : 0);
      EXPECT_TRUE(server_result) << server_result.error();
      EXPECT_TRUE(client_result) << client_result.error();
      TearDown();
    }
    EXPECT_EQ(took[1].first, took[0].first);
    EXPECT_EQ(took[1].second, took[0].second);
  }
}

}  // namespace
}  // namespace dtls
