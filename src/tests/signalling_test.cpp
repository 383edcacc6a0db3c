// WebSocket signalling against a real WebSocket server (python3-websockets) on 127.0.0.1.
#include "bin/ferrylink/signalling.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "bin/ferrylink/console.hpp"
#include "lib/codec.hpp"
#include "lib/timed_message.hpp"
#include "support.hpp"
#include <fmt/format.h>

namespace signalling_test {
namespace {

using namespace ferrylink;
using namespace std::chrono_literals;

// Interpreter used both for the module check and to run the per-test WebSocket server script.
const std::string kPython = "/usr/bin/python3";
const std::string kServer = std::string(FL_TEST_DIR) + "/ws_server.py";
// The first limit is the read time-out and the second the largest accepted message in bytes, 1 <<
// 20 = 1048576. Later tests add a third value that bounds the close.
const WsLimits kLimits{std::chrono::milliseconds(3000), 1 << 20};

bool have_websockets() {
  // The static local makes the import check run once per test process. Exit status 0 means the
  // websockets module imports, and otherwise every fixture test is skipped.
  static const bool ok = fltest::run_process({kPython, "-c", "import websockets"}).status == 0;
  return ok;
}

// The endpoint in one mode, with the text it sends.
struct Endpoint {
  fltest::TempDir dir;
  std::unique_ptr<fltest::Background> proc;
  uint16_t port = 0;

  // Builds the payload file first, then starts the server with the mode and that file's path,
  // followed by any TLS certificate and key paths. The server's first line must be "PORT n":
  // substr(5) drops "PORT ", so "PORT 40123" gives port 40123. Any other line, or none within the
  // start-up time, leaves port at 0. Since dir is declared before proc, the process handle is
  // destroyed before the temporary directory.
  Endpoint(const std::string& mode, const std::string& payload, const std::vector<std::string>& tls = {}) {
    std::vector<std::string> argv{kPython, kServer, mode, dir.write("payload", payload)};
    argv.insert(argv.end(), tls.begin(), tls.end());
    proc = std::make_unique<fltest::Background>(argv);
    auto line = proc->read_line(fltest::kStartUpSeconds);
    if (line && line->starts_with("PORT ")) port = static_cast<uint16_t>(std::stoi(line->substr(5)));
  }
  std::string url(const std::string& scheme = "ws", const std::string& host = "127.0.0.1") const {
    return fmt::format("{}://{}:{}/signal?room=1", scheme, host, port);
  }
};

// A minimal description with SDP "v=0\r\n". The type can be switched to Answer so a correctly
// signed but wrong-typed message can be built.
std::string offer_text(webrtc::RTCSdpType type = webrtc::RTCSdpType::Offer) {
  return encode_description({type, "v=0\r\n", nullptr});
}

// The default time point is evaluated on each call, so each envelope is stamped when it is made.
// The result of signing is dereferenced without a check.
std::string envelope(const std::string& psk, const std::string& message,
                     std::chrono::system_clock::time_point when = std::chrono::system_clock::now()) {
  return sign_timed_message(TimedMessage::create(message, when), psk)->to_json();
}

// Baseline parameters shared by the tests. peer_psk matches the key envelope() signs with in the
// passing cases, and the user and password yield the Basic header the server reports. Tests change
// single fields from here.
ConnectionParameters params(const std::string& url) {
  ConnectionParameters p;
  p.type = "UDP";
  p.webrtc_mode = "Accept";
  p.publish = true;
  p.publish_type = "ws";
  p.publish_endpoint = url;
  p.publish_auth_user = "alice";
  p.publish_auth_pass = "wonder";
  p.peer_auth_type = "PSK";
  p.peer_psk = "shared-key";
  return p;
}

class WsSignalling : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_websockets()) GTEST_SKIP() << "python3-websockets is not installed (scripts/setup.sh installs it)";
  }
};

// From the cases: a missing type behaves as Basic and a missing password still yields a header.
// Bearer sends the user as its token and ignores the password. Type names are matched
// case-sensitively, so "bearer" and "Digest" give no header at all. A missing user is refused with
// one fixed text both by default and with Bearer.
TEST(AuthorizationHeader, ByAuthType) {
  struct Case {
    std::optional<std::string> type, user, pass;
    std::optional<std::string> header;  // none: no header
    bool refused = false;
  };
  const Case cases[] = {
      {std::nullopt, "alice", std::nullopt, "Basic YWxpY2U6"},
      {"Basic", "alice", "wonder", "Basic YWxpY2U6d29uZGVy"},
      {"Bearer", "tok.en", "ignored", "Bearer tok.en"},
      {"bearer", "alice", std::nullopt, std::nullopt},
      {"Digest", std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      {"Bearer", std::nullopt, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    ConnectionParameters p;
    p.publish_auth_type = c.type;
    p.publish_auth_user = c.user;
    p.publish_auth_pass = c.pass;
    auto h = authorization_header(p);
    if (c.refused) {
      ASSERT_FALSE(h.has_value());
      EXPECT_EQ(h.error().message(), "No user specified for WS(S) basic auth.");
    } else {
      ASSERT_TRUE(h.has_value());
      EXPECT_EQ(*h, c.header);
    }
  }
}

TEST_F(WsSignalling, ReceivesAVerifiedOfferWithTheAuthorizationHeader) {
  // "text" sends the envelope as one frame and "fragments" splits it. Both must come back as the
  // same offer text, so fragments are reassembled before verification.
  for (const char* mode : {"text", "fragments"}) {
    SCOPED_TRACE(mode);
    Endpoint ep(mode, envelope("shared-key", offer_text()));
    ASSERT_NE(ep.port, 0);
    auto r = receive_offer_ws(params(ep.url()), kLimits);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, offer_text());
    EXPECT_EQ(ep.proc->read_line(), "AUTH Basic YWxpY2U6d29uZGVy");
    EXPECT_EQ(ep.proc->read_line(), "PATH /signal?room=1");
  }
  // Credentials in the URL replace the configured ones.
  Endpoint ep("text", envelope("shared-key", offer_text()));
  // The scheme is accepted in upper case, and the user and password in the URL are used instead of
  // the configured alice/wonder, giving a different Basic header.
  auto r = receive_offer_ws(params(fmt::format("WS://bob:pw@127.0.0.1:{}/", ep.port)), kLimits);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(ep.proc->read_line(), "AUTH Basic Ym9iOnB3");
}

TEST_F(WsSignalling, RefusalsCarryTheirFixedTexts) {
  using std::chrono::system_clock;
  struct Case {
    const char* name;
    std::function<std::string()> payload;  // made just before it is sent
    std::string error;                     // the message begins with it
  };
  // Payloads are lambdas so the timestamps are taken just before each send, not when the table is
  // built. A message 16 s old and one 60 s ahead both fall outside the freshness window. A
  // correctly signed answer is still refused, because only an offer is accepted here.
  const Case cases[] = {
      {"bad MAC", [] { return envelope("other-key", offer_text()); },
       "An error occured while deserializing.: MAC tag mismatch"},
      {"stale", [] { return envelope("shared-key", offer_text(), system_clock::now() - 16s); },
       "Authentication error.: Message too old or new"},
      {"from the future", [] { return envelope("shared-key", offer_text(), system_clock::now() + 60s); },
       "Authentication error.: Message too old or new"},
      {"reflected answer", [] { return envelope("shared-key", offer_text(webrtc::RTCSdpType::Answer)); },
       "Authentication error.: a signed description of type answer is not an offer"},
      {"not an envelope", [] { return std::string(R"({"MAC":"00"})"); },
       "Deserialization error.: missing field `MessageWithTime`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint ep("text", c.payload());
    // Each case gets its own server, since one server serves one payload.
    auto r = receive_offer_ws(params(ep.url()), kLimits);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

TEST_F(WsSignalling, NonTextFirstMessageYieldsNoOffer) {
  // Each of these first frames gives success with an empty optional rather than an error. The 30 s
  // read time-out set against a 10 s bound shows that the first frame ends the read.
  for (const char* mode : {"binary", "ping", "close"}) {
    SCOPED_TRACE(mode);
    Endpoint ep(mode, envelope("shared-key", offer_text()));
    // The first frame decides at once, not at the end of the read time-out.
    auto start = std::chrono::steady_clock::now();
    auto r = receive_offer_ws(params(ep.url()), WsLimits{std::chrono::milliseconds(30000), 1 << 20});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(r->has_value());
  }
  // Another peer authentication type: connected, nothing read, no offer.
  Endpoint ep("text", envelope("shared-key", offer_text()));
  auto p = params(ep.url());
  // "psk" differs from "PSK" only in case, yet it is not treated as the PSK type. The call
  // connects but reads nothing.
  p.peer_auth_type = "psk";
  auto r = receive_offer_ws(p, kLimits);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST_F(WsSignalling, ConnectionRefusalsAndLimits) {
  // Port 1 is never reached, because the scheme is rejected first. After the endpoint is cleared
  // the endpoint error shows. Once the user is also cleared the user error wins, so the
  // authorization check runs before the endpoint check.
  auto p = params("http://127.0.0.1:1/");
  EXPECT_EQ(receive_offer_ws(p, kLimits).error().message(),
            "Unsupported URL scheme: http (only ws and wss are served)");
  p.publish_endpoint.reset();
  EXPECT_EQ(receive_offer_ws(p, kLimits).error().message(), "No WS(S) endpoint specified.");
  p.publish_auth_user.reset();
  EXPECT_EQ(receive_offer_ws(p, kLimits).error().message(), "No user specified for WS(S) basic auth.");

  // A silent endpoint ends the read at the time-out; an oversized message is refused.
  Endpoint silent("silent", "");
  auto r = receive_offer_ws(params(silent.url()), WsLimits{300ms, 1 << 20});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("WS: Unable to receive.: ")) << r.error().message();
  // A 5000-character offer wrapped in a signed envelope exceeds the 1000-byte limit set just
  // below.
  Endpoint big("text", envelope("shared-key", std::string(5000, 'A')));
  r = receive_offer_ws(params(big.url()), WsLimits{3000ms, 1000});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("WS: Unable to receive.: ")) << r.error().message();
}

TEST_F(WsSignalling, AnswerIsSignedSentAndClosedWithTheHandshake) {
  // In "receive" mode the server reads one message and reports it as "RECV <text>", then reports
  // the close code. The "-" payload is never sent.
  Endpoint ep("receive", "-");
  auto p = params(ep.url());
  // With Bearer the configured user alice becomes the token, as the AUTH line below shows.
  p.publish_auth_type = "Bearer";
  p.peer_auth_type.reset();  // absent: signed as with "PSK"
  webrtc::RTCSessionDescription answer{webrtc::RTCSdpType::Answer, "v=0\r\n", nullptr};
  ASSERT_TRUE(send_answer_ws_checked(p, answer, kLimits).has_value());
  EXPECT_EQ(ep.proc->read_line(), "AUTH Bearer alice");
  EXPECT_EQ(ep.proc->read_line(), "PATH /signal?room=1");
  auto recv = ep.proc->read_line();
  ASSERT_TRUE(recv && recv->starts_with("RECV ")) << recv.value_or("");
  // The test checks the sent answer the way a peer would: parse the envelope, verify its MAC with
  // the shared key, then check freshness to obtain the encoded description.
  auto env = HashAuthenticatedMessage::from_json(recv->substr(5));
  ASSERT_TRUE(env.has_value());
  auto timed = verify_hash_authenticated_message(*env, std::string("shared-key"));
  ASSERT_TRUE(timed.has_value());
  EXPECT_EQ(*check_message_freshness(*timed), encode_description(answer));
  // 1000 is the WebSocket normal-closure code, so the client completed the closing handshake.
  EXPECT_EQ(ep.proc->read_line(), "CLOSE 1000");
}

// Once the answer has gone out, the endpoint may drop the connection or never answer the close:
// the answer is delivered all the same, and the close waits no longer than its limit.
TEST_F(WsSignalling, AnswerSentIsASuccessWhateverTheCloseBecomes) {
  webrtc::RTCSessionDescription answer{webrtc::RTCSdpType::Answer, "v=0\r\n", nullptr};
  for (const std::string mode : {"receive-drop", "receive-hold"}) {
    SCOPED_TRACE(mode);
    Endpoint ep(mode, "-");
    const auto started = std::chrono::steady_clock::now();
    // The third limit, 300 ms, bounds only the close. The 20 s read limit is irrelevant here, and
    // the 10 s check proves the close did not wait for it.
    auto r = send_answer_ws_checked(params(ep.url()), answer, WsLimits{20s, 1 << 20, 300ms});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the close is bounded by its own limit";
    (void)ep.proc->read_line();  // AUTH
    (void)ep.proc->read_line();  // PATH
    auto recv = ep.proc->read_line();
    EXPECT_TRUE(recv && recv->starts_with("RECV ")) << recv.value_or("");
  }
}

// The publication runs off the runtime's thread: tasks on the runtime go on while the endpoint
// keeps the close waiting.
TEST_F(WsSignalling, PublicationLeavesTheRuntimeServing) {
  // Both coroutines share the single thread that io.run() drives, and run() returns once both have
  // finished. tick wakes every 10 ms until published is set.
  Endpoint ep("receive-hold", "-");
  boost::asio::io_context io;
  int ticks = 0;
  bool published = false;
  std::optional<Result<void>> result;
  auto tick = [&]() -> util::awaitable<void> {
    while (!published) {
      boost::asio::steady_timer t(io, 10ms);
      co_await t.async_wait(boost::asio::use_awaitable);
      ++ticks;
    }
  };
  auto publish = [&]() -> util::awaitable<void> {
    webrtc::RTCSessionDescription answer{webrtc::RTCSdpType::Answer, "v=0\r\n", nullptr};
    // A 1000 ms close limit against a server that never answers the close gives about 100 ticks if
    // the runtime stays free. The check below asks for only 20.
    const WsLimits limits{20s, 1 << 20, 1000ms};
    auto p = params(ep.url());
    auto r = co_await publish_answer_ws(std::move(p), std::move(answer), limits);
    result = std::move(r);
    published = true;
  };
  boost::asio::co_spawn(io, tick, boost::asio::detached);
  boost::asio::co_spawn(io, publish, boost::asio::detached);
  io.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << result->error().message();
  // The close alone waits a second; a held runtime would not have ticked at all meanwhile.
  EXPECT_GE(ticks, 20);
}

// TLS with a test CA made by the openssl command line, trusted through SSL_CERT_FILE.
TEST_F(WsSignalling, SecureEndpointIsVerifiedAgainstTheTrustStoreAndHostName) {
  // Creates a self-signed P-256 CA, then a server key and certificate request for CN localhost.
  // The request is signed by the CA with a subjectAltName of DNS:localhost, so only that host name
  // verifies.
  fltest::TempDir pki;
  const std::string d = pki.path();
  auto run = [&](std::vector<std::string> argv) {
    auto r = fltest::run_process(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=ferrylink test CA"});
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/srv.key",
       "-out", d + "/srv.csr", "-subj", "/CN=localhost"});
  pki.write("ext", "subjectAltName=DNS:localhost\n");
  run({"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
       "-CAcreateserial", "-out", d + "/srv.pem", "-days", "2", "-extfile", d + "/ext"});

  // The previous value is saved so the variable can be restored or unset at the end.
  const char* old = std::getenv("SSL_CERT_FILE");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  {
    Endpoint ep("text", envelope("shared-key", offer_text()), {d + "/srv.pem", d + "/srv.key"});
    auto r = receive_offer_ws(params(ep.url("wss", "localhost")), kLimits);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, offer_text());
  }
  {
    // The certificate names localhost, not 127.0.0.1.
    Endpoint ep("text", envelope("shared-key", offer_text()), {d + "/srv.pem", d + "/srv.key"});
    // The same trusted server, reached by IP address, must fail host-name verification.
    auto r = receive_offer_ws(params(ep.url("wss", "127.0.0.1")), kLimits);
    ASSERT_FALSE(r.has_value());
  }
  ::setenv("SSL_CERT_FILE", (d + "/srv.pem").c_str(), 1);  // a trust store without the CA
  {
    // With only the leaf certificate as the trust store the chain cannot be built, and the TLS
    // error text reaches the message.
    Endpoint ep("text", envelope("shared-key", offer_text()), {d + "/srv.pem", d + "/srv.key"});
    auto r = receive_offer_ws(params(ep.url("wss", "localhost")), kLimits);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos) << r.error().message();
  }
  // Restores SSL_CERT_FILE if it existed, otherwise removes it.
  saved ? (void)::setenv("SSL_CERT_FILE", saved->c_str(), 1) : (void)::unsetenv("SSL_CERT_FILE");
}

}  // namespace

namespace {

// "WS" in upper case is not taken as a supported publish type. The offer text stays empty, and
// parsing it fails at column 0.
TEST(ObtainOffer, UnsupportedPublishTypeLeavesAnEmptyOfferText) {
  ferrylink::ConnectionParameters p;
  p.publish = true;
  p.publish_type = "WS";
  auto r = ferrylink::obtain_offer_checked(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Error parsing the offer!: EOF while parsing a value at line 1 column 0");
}

TEST_F(WsSignalling, ObtainOfferDecodesTheSignedOffer) {
  Endpoint ep("text", envelope("shared-key", offer_text()));
  // With the lower-case "ws" type from params, the signed offer is fetched, verified and decoded
  // into its type and SDP.
  auto r = ferrylink::obtain_offer_checked(params(ep.url()));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->sdp_type, webrtc::RTCSdpType::Offer);
  EXPECT_EQ(r->sdp, "v=0\r\n");
}

TEST(ObtainOffer, IcePasswordsAreMaskedForTheLog) {
  // Every ice-pwd value is replaced by eight asterisks whatever its length. The ufrag and other
  // lines are untouched, and both "\r\n" and bare "\n" line ends are kept.
  EXPECT_EQ(ferrylink::redact_ice_passwords("v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:s3cretPassword123\r\na=x\r\n"),
            "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:********\r\na=x\r\n");
  EXPECT_EQ(ferrylink::redact_ice_passwords("a=ice-pwd:p\na=ice-pwd:q"), "a=ice-pwd:********\na=ice-pwd:********");
}

}  // namespace
}  // namespace signalling_test
