// Two DTLS ends on a virtual clock over an in-memory link, and the means to slip forged
// datagrams among those one end sends the other: the fixture of the tests of what stray or
// spoofed datagrams do to a handshake.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dtls/src/conn/conn.hpp"
#include "dtls/src/conn/conn_inner.hpp"
#include "dtls/src/detail/test_access.hpp"
#include "dtls/tests/conn_fixture.hpp"
#include "util/src/byteorder.hpp"
#include "util/testkit/testkit.hpp"

namespace dtls::stray {

using namespace std::chrono_literals;


using Datagram = std::vector<uint8_t>;
using Datagrams = std::vector<Datagram>;

inline constexpr uint64_t kTopSequence = 0xFFFFFFFFFFFF;

// One plaintext record.
inline Datagram record(uint8_t content_type, std::span<const uint8_t> body, uint64_t sequence) {
  Datagram d{content_type, 0xfe, 0xfd, 0, 0};
  d.resize(13);
  util::store_be48(d.data() + 5, sequence);
  util::store_be16(d.data() + 11, static_cast<uint16_t>(body.size()));
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

// A handshake fragment: its 12-byte header and `fragment_length` bytes of 0x5a.
inline void append_fragment(Datagram& body, uint8_t type, uint32_t length, uint16_t message_sequence, uint32_t offset,
                     uint32_t fragment_length) {
  HandshakeHeader h{handshake_type_from(type), length, message_sequence, offset, fragment_length};
  h.marshal(body);
  body.insert(body.end(), fragment_length, 0x5a);
}

// The message sequence the peer sends next: one past the highest in its plaintext handshake
// records so far.
inline uint16_t next_message_of(const Datagrams& sent) {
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
  // `server_config` adjusts the server's configuration.
  std::pair<util::Duration, util::Duration> run_timed(testkit::LinkProfile c2s, testkit::LinkProfile s2c,
                                                      size_t mtu,
                                                      const std::function<void(Config&)>& server_config = {}) {
    c2s.delay = s2c.delay = 10ms;
    pipe = testkit::pipe(io.get_executor(), clock, std::move(c2s), std::move(s2c));
    auto sc = config(clock, true, mtu);
    if (server_config) server_config(sc);
    auto s = testkit::spawn(io, DTLSConn::create(pipe.b, std::move(sc), false));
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

  // Runs the handshakes without the forgery and with it (`run_once(forge)` gives the time each
  // took): both complete both times, carry data after the forgery, and take the same time.
  void expect_unaffected(const std::function<std::pair<util::Duration, util::Duration>(bool forge)>& run_once) {
    std::pair<util::Duration, util::Duration> took[2];
    for (bool forge : {false, true}) {
      took[forge] = run_once(forge);
      EXPECT_TRUE(server_result) << server_result.error();
      EXPECT_TRUE(client_result) << client_result.error();
      if (forge && server_result && client_result) expect_data_both_ways();
      TearDown();
    }
    EXPECT_EQ(took[1].first, took[0].first);
    EXPECT_EQ(took[1].second, took[0].second);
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

inline Datagram plain(uint8_t content_type, std::vector<uint8_t> body) { return record(content_type, body, 1000); }

// A one-byte early fragment of the peer's next message that disagrees with the real one.
inline Datagram early_fragment(const Datagrams& peer_sent, uint8_t type, uint32_t length) {
  Datagram body;
  append_fragment(body, type, length, next_message_of(peer_sent), 0, 1);
  return record(22, body, 2000);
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
inline bool carries_protected_handshake(std::span<const uint8_t> d) {
  for (size_t off = 0; off + 13 <= d.size(); off += 13 + util::load_be16(d.data() + off + 11)) {
    if (d[off] == 22 && util::load_be16(d.data() + off + 3) == 1) return true;
  }
  return false;
}

// A datagram holds a fragment of a Certificate at offset 0 that does not hold all of it.
inline bool carries_certificate_start(std::span<const uint8_t> d) {
  for (size_t off = 0; off + 25 <= d.size(); off += 13 + util::load_be16(d.data() + off + 11)) {
    const uint8_t* h = d.data() + off + 13;
    if (d[off] == 22 && util::load_be16(d.data() + off + 3) == 0 && h[0] == 11 && util::load_be24(h + 6) == 0 &&
        util::load_be24(h + 9) < util::load_be24(h + 1)) {
      return true;
    }
  }
  return false;
}

// The datagrams from the peer to the target pass as they are, save that those `forged` gives
// are slipped in at `slip`, once, back to back.
inline testkit::LinkProfile slipping(const Slip& slip, std::function<Datagrams()> forged, asio::io_context& io,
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
      for (const auto& f : forged()) {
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

// The same with one forged datagram, when `forged` gives one.
inline testkit::LinkProfile slipping(const Slip& slip, std::function<Datagram()> forged, asio::io_context& io,
                              std::function<void(const Datagram&)> send, std::shared_ptr<int> injected) {
  return slipping(
      slip,
      [forged]() {
        Datagrams all;
        if (auto f = forged(); !f.empty()) all.push_back(std::move(f));
        return all;
      },
      io, std::move(send), std::move(injected));
}

// A complete plaintext Finished (type 20, length 12) of the sequence of the Finished the target
// waits for: 5 for the client's (a ClientHello, the one with the cookie, Certificate,
// ClientKeyExchange, CertificateVerify before it), 6 for the server's (after a
// HelloVerifyRequest and the five messages of its hello flight).
inline Datagram plaintext_finished(uint16_t message_sequence, uint64_t record_sequence) {
  Datagram body;
  HandshakeHeader h{HandshakeType::Finished, 12, message_sequence, 0, 12};
  h.marshal(body);
  body.insert(body.end(), 12, 0xa5);
  return record(22, body, record_sequence);
}

}  // namespace dtls::stray
