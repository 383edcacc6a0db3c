// Our client against `openssl s_server -dtls1_2` and our server against `openssl s_client
// -dtls1_2`, on loopback: the handshake completes, application data flows both ways, and the
// exported SRTP keying material equals openssl's. Then the same through a relay that reorders
// and drops datagrams, at openssl's smallest MTU, with a certificate chain that spans dozens of
// records.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>

#include "dtls/src/conn/conn.hpp"
#include "dtls/tests/conn_fixture.hpp"
#include "dtls/tests/interop_peer.hpp"
#include "util/src/host_udp_conn.hpp"
#include "util/testkit/testkit.hpp"
#include <boost/asio/steady_timer.hpp>

using namespace std::chrono_literals;

namespace dtls {
namespace {

using util::awaitable;
namespace asio = boost::asio;

constexpr const char* kPskHex = "0102030405060708090a0b0c0d0e0f10";

struct Case {
  const char* name;
  const char* openssl_cipher;
  uint16_t suite;
  const char* cert = "ec";  // openssl's certificate: ec, p384 or rsa
  std::vector<std::string> extra = {};  // more openssl arguments
  bool psk = false;
  bool ems = true;
  size_t mtu = 0;
  bool client_cert = false;  // the client presents a certificate
  bool our_srtp = true;      // we offer (client) or accept (server) SRTP profiles
};

std::vector<Case> client_cases() {
  return {
      {"ecdsa-gcm x25519", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, "ec", {}},
      {"ecdsa-gcm p256", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, "ec", {"-groups", "P-256"}},
      {"ecdsa-gcm p384 key and curve", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, "p384", {"-groups", "P-384"}},
      {"ecdsa-cbc", "ECDHE-ECDSA-AES256-SHA", 0xc00a, "ec", {}},
      {"ecdsa-ccm", "ECDHE-ECDSA-AES128-CCM", 0xc0ac, "ec", {}},
      {"ecdsa-ccm8", "ECDHE-ECDSA-AES128-CCM8", 0xc0ae, "ec", {}},
      {"rsa-gcm", "ECDHE-RSA-AES128-GCM-SHA256", 0xc02f, "rsa", {}},
      {"rsa-cbc", "ECDHE-RSA-AES256-SHA", 0xc014, "rsa", {}},
      {"psk-gcm", "PSK-AES128-GCM-SHA256", 0x00a8, "", {}, true},
      {"psk-ccm", "PSK-AES128-CCM", 0xc0a4, "", {}, true},
      {"psk-ccm8", "PSK-AES128-CCM8", 0xc0a8, "", {}, true},
      {"no extended master secret", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, "ec", {}, false, false},
      {"mtu 300 both ways", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, "ec", {"-mtu", "300"}, false, true, 300},
      {"client certificate", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, "ec", {"-Verify", "1"}, false, true, 0, true},
  };
}

std::vector<Case> server_cases() {
  return {
      {"ecdsa-gcm x25519", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, "ec", {}},
      {"ecdsa-gcm p256", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, "ec", {"-groups", "P-256"}},
      // The client's first group is taken; P-256 stays listed for our P-256 certificate.
      {"ecdsa-gcm p384 first", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, "ec", {"-groups", "P-384:P-256"}},
      {"ecdsa-cbc", "ECDHE-ECDSA-AES256-SHA", 0xc00a, "ec", {}},
      {"ecdsa-ccm", "ECDHE-ECDSA-AES128-CCM", 0xc0ac, "ec", {}},
      {"ecdsa-ccm8", "ECDHE-ECDSA-AES128-CCM8", 0xc0ae, "ec", {}},
      {"psk-gcm", "PSK-AES128-GCM-SHA256", 0x00a8, "", {}, true},
      {"psk-ccm", "PSK-AES128-CCM", 0xc0a4, "", {}, true},
      {"psk-ccm8", "PSK-AES128-CCM8", 0xc0a8, "", {}, true},
      {"no extended master secret", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, "ec", {}, false, false},
      {"mtu 300 both ways", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, "ec", {"-mtu", "300"}, false, true, 300},
      {"client certificate", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, "ec", {}, false, true, 0, true},
      // The client offers use_srtp; a server without SRTP profiles declines it and goes on.
      {"srtp offered, none here", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, "ec", {}, false, true, 0, false, false},
  };
}

Config our_config(const Case& c) {
  Config cfg;
  cfg.cipher_suites = {c.suite};
  if (c.our_srtp) {
    cfg.srtp_protection_profiles = {SrtpProtectionProfile::Srtp_Aes128_Cm_Hmac_Sha1_80,
                                    SrtpProtectionProfile::Srtp_Aead_Aes_128_Gcm};
  }
  cfg.skip_peer_verification = true;
  cfg.server_name = "test";
  cfg.mtu = c.mtu;
  cfg.extended_master_secret = c.ems ? ExtendedMasterSecretType::Request : ExtendedMasterSecretType::Disable;
  if (c.psk) {
    cfg.psk_callback = [](std::span<const uint8_t>) -> Result<std::vector<uint8_t>> {
      std::vector<uint8_t> key;
      std::string hex = kPskHex;
      for (size_t i = 0; i < hex.size(); i += 2) key.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      return key;
    };
    cfg.psk_identity_hint = std::vector<uint8_t>{'f', 'l'};
  }
  return cfg;
}

std::vector<std::string> common_args(const Case& c) {
  std::vector<std::string> a = {"-cipher", c.openssl_cipher, "-use_srtp", "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM",
                                "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"};
  if (c.psk) {
    a.insert(a.end(), {"-psk", kPskHex});
  }
  a.insert(a.end(), c.extra.begin(), c.extra.end());
  return a;
}

std::string hex_upper(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (auto b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits until openssl printed `text`, for at most `limit`.
awaitable<bool> wait_for(const interop::Process& p, std::string text, std::chrono::milliseconds limit = 5000ms) {
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    if (p.contains(text)) co_return true;
    co_await pause(10ms);
  }
  co_return p.contains(text);
}

// Application data both ways and the exporter, once the connection is up.
awaitable<void> check_session(interop::Process& peer, std::shared_ptr<DTLSConn> conn) {
  std::string ours = "hello from ferrylink\n";
  auto w = co_await conn->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ours.data()), ours.size()));
  EXPECT_TRUE(w) << w.error();
  EXPECT_TRUE(co_await wait_for(peer, "hello from ferrylink"));
  peer.write("hello from openssl\n");
  std::vector<uint8_t> buf(2048);
  auto r = co_await conn->read(buf, std::chrono::seconds(5));
  EXPECT_TRUE(r) << r.error();
  if (r) {
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*r)), "hello from openssl\n");
  }
  auto km = conn->connection_state().export_keying_material("EXTRACTOR-dtls_srtp", {}, 60);
  EXPECT_TRUE(km);
  EXPECT_TRUE(co_await wait_for(peer, "Keying material: "));
  if (km) {
    EXPECT_EQ(interop::keying_material(peer.output()), hex_upper(*km));
  }
  (void)co_await conn->close_conn();
}


const std::string& cert_path(const Case& c, bool key) {
  const auto& k = interop::Keys::get();
  std::string_view kind = c.cert;
  if (kind == "p384") return key ? k.p384_key : k.p384_cert;
  if (kind == "rsa") return key ? k.rsa_key : k.rsa_cert;
  return key ? k.ec_key : k.ec_cert;
}

TEST(InteropOpenssl, OurClientAgainstOpensslServer) {
  if (!interop::have_openssl()) GTEST_SKIP() << "the openssl command line is not installed";
  for (const auto& c : client_cases()) {
    SCOPED_TRACE(c.name);
    uint16_t port = interop::free_udp_port();
    std::vector<std::string> args = {"openssl", "s_server", "-dtls1_2", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-naccept", "1", "-no_ticket"};
    if (c.psk) {
      args.push_back("-nocert");
      args.insert(args.end(), {"-psk_hint", "fl"});
    } else {
      args.insert(args.end(), {"-cert", cert_path(c, false), "-key", cert_path(c, true)});
    }
    auto extra = common_args(c);
    args.insert(args.end(), extra.begin(), extra.end());
    interop::Process server(args);

    asio::io_context io;
    testkit::run(
        io,
        [&]() -> awaitable<bool> {
          EXPECT_TRUE(co_await wait_for(server, "ACCEPT"));
          auto udp = util::HostUdpConn::bind(co_await asio::this_coro::executor,
                                             util::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
          EXPECT_TRUE(udp);
          if (!udp) co_return false;
          (void)co_await (*udp)->connect(util::SocketAddr(asio::ip::make_address("127.0.0.1"), port));
          Config cfg = our_config(c);
          if (c.client_cert) cfg.certificates = {fixture::certificate()};
          auto conn = co_await DTLSConn::create(*udp, std::move(cfg), true);
          EXPECT_TRUE(conn) << conn.error() << "\n" << server.output();
          if (!conn) co_return false;
          co_await check_session(server, *conn);
          co_return true;
        },
        20s);
  }
}

TEST(InteropOpenssl, OurServerAgainstOpensslClient) {
  if (!interop::have_openssl()) GTEST_SKIP() << "the openssl command line is not installed";
  const auto& keys = interop::Keys::get();
  for (const auto& c : server_cases()) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    testkit::run(
        io,
        [&]() -> awaitable<bool> {
          auto udp = util::HostUdpConn::bind(co_await asio::this_coro::executor,
                                             util::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
          EXPECT_TRUE(udp);
          if (!udp) co_return false;
          uint16_t our_port = (*udp)->local_addr()->port();
          uint16_t their_port = interop::free_udp_port();
          (void)co_await (*udp)->connect(util::SocketAddr(asio::ip::make_address("127.0.0.1"), their_port));
          std::vector<std::string> args = {"openssl", "s_client", "-dtls1_2", "-connect",
                                           "127.0.0.1:" + std::to_string(our_port), "-bind",
                                           "127.0.0.1:" + std::to_string(their_port)};
          if (c.psk) args.insert(args.end(), {"-psk_identity", "fl"});
          if (c.client_cert) args.insert(args.end(), {"-cert", keys.ec_cert, "-key", keys.ec_key});
          auto extra = common_args(c);
          args.insert(args.end(), extra.begin(), extra.end());
          Config cfg = our_config(c);
          if (!c.psk) cfg.certificates = {fixture::certificate()};
          if (c.client_cert) cfg.client_auth_policy = ClientAuthType::RequireAnyClientCert;
          auto pending = testkit::spawn(io, DTLSConn::create(*udp, std::move(cfg), false));
          interop::Process client(args);
          for (int i = 0; i < 1000 && !pending->done; ++i) co_await pause(10ms);
          EXPECT_TRUE(pending->done) << client.output();
          if (!pending->done || !pending->value) co_return false;
          auto& conn = *pending->value;
          EXPECT_TRUE(conn) << conn.error() << "\n" << client.output();
          if (!conn) co_return false;
          if (!c.our_srtp) {
            EXPECT_EQ((*conn)->connection_state().srtp_protection_profile, SrtpProtectionProfile::Unsupported);
          }
          co_await check_session(client, *conn);
          co_return true;
        },
        20s);
  }
}

// The rows through a Relay: both directions hold each datagram a random time of up to 25 ms,
// which reorders the datagrams of a flight, and drop the given share. openssl runs at its
// smallest MTU, 256 bytes on the link (228 of UDP payload, which ours is set to as well).
struct PathRow {
  const char* name;
  bool our_client;  // our client against s_server, else our server against s_client
  // openssl presents the RSA chain (as the server, or as the client); else an ECDSA
  // certificate as the server, none as the client.
  bool rsa_chain;
  double loss;  // per direction
  uint64_t seed;
};

constexpr auto kPathMaxDelay = 25ms;
// A handshake that takes a few retransmission rounds (1, 2, 4, 8 s apart) still finishes well
// within this on a busy machine; one that has lost a flight for good does not.
constexpr auto kPathDeadline = 60s;
constexpr const char* kOpensslMtu = "256";
constexpr size_t kOurMtu = 228;

// The reordering rows' seed brings the last datagrams of openssl's flights out of order: with
// the RSA chain, the client's Finished 22 ms before its ChangeCipherSpec (see
// fixtures/rsa_chain/make.sh). The lossy rows' seed loses records of openssl's flight with the
// chain; our server then has to keep protected records that came before the ChangeCipherSpec.
std::vector<PathRow> path_rows() {
  return {
      {"our client, ecdsa, reordered", true, false, 0, 9},
      {"our client, rsa chain, reordered", true, true, 0, 9},
      {"our client, rsa chain, 10 % loss", true, true, 0.10, 26},
      {"our server, ecdsa, reordered", false, false, 0, 9},
      {"our server, rsa chain of the client, reordered", false, true, 0, 9},
      {"our server, rsa chain of the client, 10 % loss", false, true, 0.10, 26},
  };
}

// The RSA chain (fixtures/rsa_chain/make.sh): a 2048-bit leaf under three 4096-bit
// intermediates and a 4096-bit root, about 6.7 KB in a Certificate message.
std::string rsa_chain_file(const char* name) { return std::string(FL_TEST_DIR) + "/fixtures/rsa_chain/" + name; }

// How a row went: our handshake's time and what each side sent, counted at the relay.
struct PathOutcome {
  bool completed = false;            // both ends finished the handshake in time
  std::chrono::milliseconds ours{};  // our handshake, from its start
  size_t certificate_records = 0;    // openssl's first Certificate, in records
  // Our flights' transmissions beyond the first, those of them that no new transmission of
  // the openssl flight they answer asked for (our own timer's), and openssl's beyond the first.
  size_t our_resent = 0;
  size_t our_unprompted = 0;
  size_t their_resent = 0;
  // Our flights sent again on our timer although the relay had passed us all of openssl's
  // answer to them (each record at least once) well before: an answer received and not used.
  size_t our_needless = 0;
  std::string counts;    // the transmissions of each flight
  std::string timeline;  // the handshake records of both sides
};

// When the relay had passed on every byte of openssl's flight that holds its plaintext
// handshake messages numbered `first` to `last` and, with `protected_end`, a ChangeCipherSpec
// and a protected handshake record (the Finished): the time the last of them went; none while
// something was never passed.
std::optional<std::chrono::microseconds> flight_passed(const std::vector<interop::SeenRecord>& seen, uint16_t first,
                                                       uint16_t last, bool protected_end) {
  std::vector<const interop::SeenRecord*> theirs;
  for (const auto& r : seen)
    if (!r.from_ours && !r.dropped) theirs.push_back(&r);
  std::ranges::sort(theirs, {}, [](const interop::SeenRecord* r) { return r->at + r->delay; });
  std::chrono::microseconds done{0};
  auto first_passed = [&](auto pred) -> std::optional<std::chrono::microseconds> {
    for (const auto* r : theirs)
      if (pred(*r)) return r->at + r->delay;
    return std::nullopt;
  };
  for (uint32_t seq = first; seq <= last; ++seq) {
    // The bytes of the message passed so far, in the order the relay passed its fragments.
    std::vector<bool> have;
    size_t missing = 0;
    std::optional<std::chrono::microseconds> complete;
    for (const auto* r : theirs) {
      if (!r->msg_type || r->message_seq != seq) continue;
      if (have.empty()) have.assign(r->message_length, false), missing = r->message_length;
      for (uint32_t i = r->fragment_offset; i < r->fragment_offset + r->fragment_length && i < have.size(); ++i)
        if (!have[i]) have[i] = true, --missing;
      if (missing == 0) {
        complete = r->at + r->delay;
        break;
      }
    }
    if (!complete) return std::nullopt;
    done = std::max(done, *complete);
  }
  if (protected_end) {
    auto ccs = first_passed([](const interop::SeenRecord& r) { return r.content_type == 20; });
    auto fin = first_passed([](const interop::SeenRecord& r) { return r.content_type == 22 && r.epoch == 1; });
    if (!ccs || !fin) return std::nullopt;
    done = std::max({done, *ccs, *fin});
  }
  return done;
}

// Our flights sent again more than `slack` after openssl's answer to them had all been passed.
size_t needless_resends(const interop::Relay& relay, bool our_client) {
  constexpr auto kSlack = std::chrono::milliseconds(100);
  const auto& seen = relay.seen();
  uint16_t their_last = 0;  // openssl's last plaintext handshake message
  for (const auto& r : seen)
    if (!r.from_ours && r.msg_type) their_last = std::max(their_last, r.message_seq);
  struct Ours {
    std::function<bool(const interop::SeenRecord&)> starts;  // the record a transmission starts with
    std::optional<std::chrono::microseconds> answered;
  };
  std::vector<Ours> flights;
  auto first_of = [](uint8_t type, uint16_t seq) {
    return [=](const interop::SeenRecord& r) {
      return r.msg_type == type && r.message_seq == seq && r.fragment_offset == 0;
    };
  };
  if (our_client) {
    flights = {{first_of(1, 0), flight_passed(seen, 0, 0, false)},
               {first_of(1, 1), flight_passed(seen, 1, their_last, false)},
               {[](const interop::SeenRecord& r) { return r.content_type == 20; }, flight_passed(seen, 1, 0, true)}};
  } else {
    flights = {{first_of(2, 1), flight_passed(seen, 2, their_last, true)}};
  }
  size_t n = 0;
  for (const auto& f : flights) {
    bool first = true;
    for (const auto& r : seen) {
      if (!r.from_ours || !f.starts(r)) continue;
      if (!first && f.answered && r.at > *f.answered + kSlack) ++n;
      first = false;
    }
  }
  return n;
}

// Counts each side's flights through the relay. A transmission of a flight shows as the first
// fragment of its first message (the ChangeCipherSpec for the last flights). One of our
// flights answers an openssl flight, which may come more than once: each transmission of it
// may be answered (our client's first ClientHello answers nothing: one).
void count_flights(const interop::Relay& relay, bool our_client, PathOutcome& out) {
  constexpr uint8_t kClientHello = 1, kServerHello = 2, kHelloVerifyRequest = 3, kCertificate = 11;
  struct Flight {
    const char* name;
    size_t sent;
    size_t answers;  // transmissions of the openssl flight it answers
  };
  size_t theirs[3];
  std::vector<Flight> ours;
  if (our_client) {
    theirs[0] = relay.sent_messages(false, kHelloVerifyRequest);
    theirs[1] = relay.sent_messages(false, kServerHello);
    theirs[2] = relay.sent_change_cipher_specs(false);
    ours = {{"ClientHello", relay.sent_messages(true, kClientHello, 0), 1},
            {"ClientHello with cookie", relay.sent_messages(true, kClientHello, 1), theirs[0]},
            {"flight 5", relay.sent_change_cipher_specs(true), theirs[1]}};
  } else {
    theirs[0] = relay.sent_messages(false, kClientHello, 0);
    theirs[1] = relay.sent_messages(false, kClientHello, 1);
    theirs[2] = relay.sent_change_cipher_specs(false);
    ours = {{"HelloVerifyRequest", relay.sent_messages(true, kHelloVerifyRequest), theirs[0]},
            {"flight 4", relay.sent_messages(true, kServerHello), theirs[1]},
            {"flight 6", relay.sent_change_cipher_specs(true), theirs[2]}};
  }
  out.counts = "ours:";
  for (const auto& f : ours) {
    out.our_resent += f.sent > 1 ? f.sent - 1 : 0;
    out.our_unprompted += f.sent > f.answers ? f.sent - f.answers : 0;
    out.counts += fmt::format(" {} x{}", f.name, f.sent);
  }
  out.counts += fmt::format("; openssl's flights x{} x{} x{}", theirs[0], theirs[1], theirs[2]);
  for (size_t n : theirs) out.their_resent += n > 1 ? n - 1 : 0;
  out.our_needless = needless_resends(relay, our_client);
  if (out.our_needless > 0) out.counts += fmt::format("; ours sent again after openssl's answer x{}", out.our_needless);
  // openssl's first Certificate: its records up to the next message.
  for (const auto& r : relay.seen()) {
    if (r.from_ours || !r.msg_type) continue;
    if (*r.msg_type == kCertificate) {
      if (r.fragment_offset == 0 && out.certificate_records > 0) break;
      ++out.certificate_records;
    } else if (out.certificate_records > 0) {
      break;
    }
  }
  out.timeline = relay.timeline();
}

// Runs one row with `seed` for the relay: the handshake, then (the path healed of loss)
// application data both ways and the exporter.
PathOutcome run_path_row(const PathRow& row, uint64_t seed) {
  SCOPED_TRACE(fmt::format("{}, seed {}", row.name, seed));
  PathOutcome out;
  const Case c = row.rsa_chain && row.our_client ? Case{"", "ECDHE-RSA-AES128-GCM-SHA256", 0xc02f}
                                                 : Case{"", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b};
  std::vector<std::string> args;
  const std::vector<std::string> chain = {"-cert",       rsa_chain_file("leaf.pem"), "-key",
                                          rsa_chain_file("leaf.key"), "-cert_chain", rsa_chain_file("chain.pem")};
  if (row.our_client) {
    args = {"openssl", "s_server", "-dtls1_2", "-naccept", "1", "-no_ticket"};
    if (row.rsa_chain) {
      args.insert(args.end(), chain.begin(), chain.end());
    } else {
      args.insert(args.end(), {"-cert", cert_path(c, false), "-key", cert_path(c, true)});
    }
  } else {
    // X25519 keeps the client's flight 5 as the chain's fixture expects; P-256 stays listed
    // for our certificate.
    args = {"openssl", "s_client", "-dtls1_2", "-groups", "X25519:P-256"};
    if (row.rsa_chain) args.insert(args.end(), chain.begin(), chain.end());
  }
  auto common = common_args(c);
  args.insert(args.end(), common.begin(), common.end());
  args.insert(args.end(), {"-mtu", kOpensslMtu});

  Config cfg = our_config(c);
  cfg.mtu = kOurMtu;
  if (!row.our_client) {
    cfg.certificates = {fixture::certificate()};
    if (row.rsa_chain) cfg.client_auth_policy = ClientAuthType::RequireAnyClientCert;
  }
  const interop::PathProfile profile{.loss = row.loss, .max_delay = kPathMaxDelay};

  asio::io_context io;
  std::unique_ptr<interop::Process> peer;
  std::shared_ptr<interop::Relay> relay;
  testkit::run(
      io,
      [&]() -> awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        const auto loopback = asio::ip::make_address("127.0.0.1");
        auto udp = util::HostUdpConn::bind(ex, util::SocketAddr(loopback, 0));
        EXPECT_TRUE(udp);
        if (!udp) co_return false;
        const uint16_t their_port = interop::free_udp_port();
        if (row.our_client) {
          args.insert(args.end(), {"-accept", "127.0.0.1:" + std::to_string(their_port)});
          peer = std::make_unique<interop::Process>(args);
          EXPECT_TRUE(co_await wait_for(*peer, "ACCEPT")) << peer->output();
        }
        relay = interop::Relay::start(ex, *(*udp)->local_addr(), util::SocketAddr(loopback, their_port), seed,
                                      profile, profile);
        (void)co_await (*udp)->connect(relay->for_ours());
        const auto started = std::chrono::steady_clock::now();
        auto pending = testkit::spawn(io, DTLSConn::create(*udp, std::move(cfg), row.our_client));
        if (!row.our_client) {
          args.insert(args.end(), {"-connect", fmt::format("127.0.0.1:{}", relay->for_theirs().port()), "-bind",
                                   "127.0.0.1:" + std::to_string(their_port)});
          peer = std::make_unique<interop::Process>(args);
        }
        // Both ends finished, ours failed, or the deadline.
        auto ours_ok = [&] { return pending->done && pending->value && *pending->value; };
        while (std::chrono::steady_clock::now() < started + kPathDeadline) {
          const auto now = std::chrono::steady_clock::now();
          if (pending->done && out.ours == 0ms) {
            out.ours = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
          }
          if (pending->done && (!ours_ok() || peer->contains("Keying material: "))) break;
          co_await pause(5ms);
        }
        out.completed = ours_ok() && peer->contains("Keying material: ");
        count_flights(*relay, row.our_client, out);
        std::string why;
        if (!pending->done) {
          why = "our handshake did not finish in time";
        } else if (!ours_ok()) {
          why = "ours failed: " + (pending->value ? pending->value->error().message() : std::string("an exception"));
        } else if (!out.completed) {
          why = "openssl's handshake did not finish in time";
        }
        EXPECT_TRUE(out.completed) << why << "; " << out.counts << "\nopenssl printed:\n"
                                   << peer->output() << "\nthe relay saw:\n"
                                   << out.timeline;
        if (!out.completed) co_return false;
        relay->heal();
        co_await check_session(*peer, **pending->value);
        co_return true;
      },
      kPathDeadline + 30s);
  if (relay) relay->stop();
  return out;
}

// Through the relay the handshake completes in both roles, with the datagrams of each flight
// reordered and with loss, at openssl's smallest MTU, where the RSA chain's Certificate spans
// 34 records. Our side never sends a flight again once all of openssl's answer to it has come;
// and without loss, not unless openssl sent the flight it answers again (which only a stall of
// the machine past openssl's 1 s timer does).
// With FL_INTEROP_SEEDS=n each row runs with the seeds 1 to n instead of its own and the
// figures are printed (FL_INTEROP_ROW=text keeps the rows whose name holds the text), to see
// how a row fares over many seeds.
TEST(InteropOpensslPath, HandshakesThroughAReorderingLossyRelay) {
  if (!interop::have_openssl()) GTEST_SKIP() << "the openssl command line is not installed";
  const char* seeds_env = std::getenv("FL_INTEROP_SEEDS");
  const char* row_env = std::getenv("FL_INTEROP_ROW");
  const uint64_t seeds = seeds_env ? std::strtoull(seeds_env, nullptr, 10) : 0;
  for (const auto& row : path_rows()) {
    if (row_env && !std::string_view(row.name).contains(row_env)) continue;
    std::vector<long> ms;
    size_t completed = 0, our_resent = 0, our_unprompted = 0, needless = 0, their_resent = 0;
    for (uint64_t seed = seeds ? 1 : row.seed; seed <= (seeds ? seeds : row.seed); ++seed) {
      auto out = run_path_row(row, seed);
      if (seeds) {
        std::cout << fmt::format("{}, seed {}: {} {} ms; {}\n", row.name, seed, out.completed ? "ok" : "FAILED",
                                 out.ours.count(), out.counts);
      }
      if (!out.completed) continue;
      ++completed;
      ms.push_back(out.ours.count());
      our_resent += out.our_resent > 0;
      our_unprompted += out.our_unprompted > 0;
      needless += out.our_needless > 0;
      their_resent += out.their_resent > 0;
      if (row.rsa_chain) {
        EXPECT_GE(out.certificate_records, 30u) << row.name;
      }
      EXPECT_EQ(out.our_needless, 0u) << row.name << ", seed " << seed
                                      << ": we sent a flight again after openssl's answer to it had come; "
                                      << out.counts << "\nthe relay saw:\n"
                                      << out.timeline;
      if (row.loss == 0) {
        EXPECT_EQ(out.our_unprompted, 0u) << row.name << ", seed " << seed << ": we sent a flight again of our own; "
                                          << out.counts << "\nthe relay saw:\n"
                                          << out.timeline;
      }
    }
    if (!seeds) continue;
    std::ranges::sort(ms);
    std::cout << fmt::format(
        "== {}: {} of {} completed, ours in {}-{} ms (median {}); seeds where we sent a flight again {}, of our own "
        "{}, after openssl's answer had come {}; where openssl did {}\n",
        row.name, completed, seeds, ms.empty() ? 0 : ms.front(), ms.empty() ? 0 : ms.back(),
        ms.empty() ? 0 : ms[ms.size() / 2], our_resent, our_unprompted, needless, their_resent);
  }
}

// Writing to a peer that has closed its input (or ended) fails the test with what the peer
// printed: the write gives EPIPE (a process that starts children ignores SIGPIPE) instead of
// ending the test program without a word.
TEST(InteropPeer, WriteToAPeerThatClosedItsInputFailsTheTest) {
  interop::Process peer({"sh", "-c", "exec 0<&-; echo closed; exec sleep 30"});
  for (int i = 0; i < 1000 && !peer.contains("closed"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(peer.contains("closed")) << peer.output();
  EXPECT_NONFATAL_FAILURE((void)peer.write("hello\n"),
                          "cannot write to `sh -c exec 0<&-; echo closed; exec sleep 30`: Broken pipe; it printed:\nclosed");
}

}  // namespace
}  // namespace dtls
