// Our client against `openssl s_server -dtls1_2` and our server against `openssl s_client
// -dtls1_2`, on loopback: the handshake completes, application data flows both ways, and the
// exported SRTP keying material equals openssl's.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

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
