// A scripted TURN server on the far end of an in-memory link, for the client's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "stun/src/stun.hpp"
#include "turn/src/client/client.hpp"
#include "turn/src/client/relay_conn.hpp"
#include "turn/src/proto/attributes.hpp"
#include "turn/src/proto/channel_data.hpp"
#include "util/src/net.hpp"
#include "util/testkit/testkit.hpp"

namespace turn_test {

using namespace turn;
using util::awaitable;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Credentials shared by the client config in start() and by the server's long-term key in
// FakeServer::integrity, so changing one without the others makes every signed request fail its
// check.
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kPass = "pass";
inline constexpr std::string_view kRealm = "example.org";

// make_address throws on text that is not an IP literal, so pass only numeric addresses here.
inline util::SocketAddr addr(const char* ip, uint16_t port) { return {util::asio::ip::make_address(ip), port}; }

// The client's side of the link, able to report a forged sender for chosen datagrams.
class SpoofConn final : public util::Conn {
 public:
  explicit SpoofConn(std::shared_ptr<util::Conn> inner) : inner_(std::move(inner)) {}
  // Taken and cleared by the next packet delivered upward, so one forged sender covers exactly one
  // datagram.
  std::optional<util::SocketAddr> spoof_next;
  // Outgoing datagrams with the clock time, from send_to and try_send_to only; plain send() is not
  // recorded.
  std::vector<std::pair<util::Instant, Bytes>> sent;
  // Dereferenced on every recorded send, so it must be set before the client sends; start() sets
  // it right after construction.
  std::shared_ptr<util::Clock> clock;
  // Sends fail while this is set.
  bool fail_sends = false;

  awaitable<util::Result<void>> connect(util::SocketAddr a) override { return inner_->connect(a); }
  awaitable<util::Result<size_t>> recv(std::span<uint8_t> b) override { return inner_->recv(b); }
  awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t> b) override {
    return inner_->recv_from(b);
  }
  // One sink, fed through the link's own with the forged sender.
  bool add_sink(util::PacketSink* sink) override {
    // Only one upper sink is allowed; the link gets the internal spoofer instead of the caller's
    // sink, and the call fails on a null sink, on a second sink, or when the link refuses.
    if (!sink || upper_ || !inner_->add_sink(&spoofer_)) return false;
    upper_ = sink;
    return true;
  }
  void remove_sink(util::PacketSink* sink) override {
    // A sink that was never added is ignored, so the spoofer stays on the link.
    if (!sink || sink != upper_) return;
    inner_->remove_sink(&spoofer_);
    upper_ = nullptr;
  }
  awaitable<util::Result<size_t>> send(std::span<const uint8_t> d) override { return inner_->send(d); }
  awaitable<util::Result<size_t>> send_to(std::span<const uint8_t> d, util::SocketAddr t) override {
    // Refused sends return before recording, so `sent` holds only datagrams that reached the link.
    if (fail_sends) co_return std::unexpected(util::Error::io(util::IoKind::ConnectionRefused, "refused"));
    sent.emplace_back(clock->now(), Bytes(d.begin(), d.end()));
    co_return co_await inner_->send_to(d, t);
  }
  std::optional<util::Result<size_t>> try_send_to(std::span<const uint8_t> d, util::SocketAddr t) override {
    if (fail_sends) return util::Result<size_t>(std::unexpected(util::Error::io(util::IoKind::ConnectionRefused, "refused")));
    auto r = inner_->try_send_to(d, t);
    // Only an answered attempt is recorded; a nullopt (would block) is not, while an answered
    // error still is.
    if (r) sent.emplace_back(clock->now(), Bytes(d.begin(), d.end()));
    return r;
  }
  awaitable<util::Result<void>> writable() override { return inner_->writable(); }
  util::Result<util::SocketAddr> local_addr() const override { return inner_->local_addr(); }
  // No fixed remote is reported, so callers must address every datagram themselves.
  std::optional<util::SocketAddr> remote_addr() const override { return std::nullopt; }
  awaitable<util::Result<void>> close() override { return inner_->close(); }

 private:
  // Sits between the link and the upper sink and rewrites the sender when spoof_next is set.
  struct Spoofer final : util::PacketSink {
    explicit Spoofer(SpoofConn& c) : conn(c) {}
    SpoofConn& conn;
    void on_packet(util::Instant now, std::span<uint8_t> b, util::PacketAddrs addrs) override {
      const auto spoofed = std::exchange(conn.spoof_next, std::nullopt);
      // addrs.from points into the local optional, so the forged address is valid only during the
      // upper call below.
      if (spoofed) addrs.from = &*spoofed;
      // upper_ is not checked here: the spoofer is on the link only while an upper sink is set,
      // because add_sink and remove_sink change both together.
      conn.upper_->on_packet(now, b, addrs);
    }
    void flush(util::Instant now) override {
      if (conn.upper_) conn.upper_->flush(now);
    }
  };
  std::shared_ptr<util::Conn> inner_;
  util::PacketSink* upper_ = nullptr;
  // Declared last, so it is built after inner_ and upper_ and can hold a reference to this object.
  Spoofer spoofer_{*this};
};

// What the server received.
struct Received {
  // Taken from the shared virtual clock when run() reads the datagram.
  util::Instant at;
  Bytes raw;
  std::optional<stun::Message> msg;  // when it was STUN
};

struct FakeServer {
  std::shared_ptr<util::Conn> conn;
  std::shared_ptr<util::Clock> clock;
  // Every datagram in arrival order, STUN or not; of() and channel_data() return pointers into it,
  // which a later push_back may invalidate.
  std::vector<Received> got;
  // Answers a STUN request; an empty result sends nothing. Defaults to a well-behaved server.
  std::function<std::optional<Bytes>(const stun::Message&)> answer;
  // Signs replies and checks incoming requests; built from the same credentials the client is
  // given.
  stun::MessageIntegrity integrity = stun::MessageIntegrity::new_long_term(kUser, kRealm, kPass);
  // Sent with each 401 challenge; the client is expected to echo it in its signed retry.
  std::string nonce = "nonce-1";
  // Lifetime granted on Allocate success; Refresh echoes the client's value instead.
  uint32_t lifetime_s = 600;
  util::SocketAddr relayed = addr("198.51.100.7", 49152);

  std::vector<const Received*> of(stun::Method m) const {
    std::vector<const Received*> out;
    for (const auto& r : got) {
      if (r.msg && r.msg->typ.method == m) out.push_back(&r);
    }
    return out;
  }
  std::vector<const Received*> channel_data() const {
    std::vector<const Received*> out;
    for (const auto& r : got) {
      // Anything that did not decode as STUN lands here, so malformed STUN is counted with
      // ChannelData frames.
      if (!r.msg) out.push_back(&r);
    }
    return out;
  }

  // A response with the request's id; signed with the long-term key when `sign`.
  Bytes reply(const stun::Message& req, stun::MessageClass klass, std::vector<const stun::Setter*> extra,
              bool sign = true) const {
    stun::Message m;
    const stun::MessageType t(req.typ.method, klass);
    // The request as a setter supplies the transaction id, so the response matches the client's
    // pending transaction.
    std::vector<const stun::Setter*> setters{&t, &req};
    setters.insert(setters.end(), extra.begin(), extra.end());
    // Integrity goes after the extras and the fingerprint comes last, because MESSAGE-INTEGRITY
    // covers the attributes before it and FINGERPRINT must be the final attribute.
    if (sign) setters.push_back(&integrity);
    setters.push_back(&stun::kFingerprint);
    EXPECT_TRUE(m.build(setters));
    return m.raw;
  }
  Bytes error_reply(const stun::Message& req, int code, std::string_view reason, std::vector<const stun::Setter*> extra,
                    bool sign) const {
    struct Code final : stun::Setter {
      int code;
      std::string reason;
      stun::Result<void> add_to(stun::Message& m) const override {
        // ERROR-CODE value: two zero bytes, then class and number, e.g. 401 gives 0, 0, 4, 1,
        // followed by the reason text.
        Bytes v{0, 0, static_cast<uint8_t>(code / 100), static_cast<uint8_t>(code % 100)};
        v.insert(v.end(), reason.begin(), reason.end());
        m.add(stun::kAttrErrorCode, v);
        return {};
      }
    } c;
    c.code = code;
    c.reason = std::string(reason);
    // Put first so ERROR-CODE comes before extras such as REALM and NONCE.
    extra.insert(extra.begin(), &c);
    return reply(req, stun::kClassErrorResponse, extra, sign);
  }

  // The default behaviour: long-term authentication and success for everything.
  std::optional<Bytes> standard(const stun::Message& req) const {
    const stun::TextAttribute realm(stun::kAttrRealm, std::string(kRealm));
    const stun::TextAttribute n(stun::kAttrNonce, nonce);
    // An unsigned request gets an unsigned 401 that carries REALM and NONCE, which lets the client
    // derive its key and retry with integrity.
    if (!req.contains(stun::kAttrMessageIntegrity)) return error_reply(req, 401, "Unauthorized", {&realm, &n}, false);
    // A bad signature fails the test but still gets answered, so the client side keeps running.
    EXPECT_TRUE(integrity.check(req)) << req.to_string();
    if (req.typ.method == stun::kMethodAllocate) {
      struct Relayed final : stun::Setter {
        util::SocketAddr a;
        stun::Result<void> add_to(stun::Message& m) const override {
          return stun::XorMappedAddress(a).add_to_as(m, stun::kAttrXorRelayedAddress);
        }
      } rel;
      rel.a = relayed;
      const Lifetime lt{std::chrono::seconds(lifetime_s)};
      return reply(req, stun::kClassSuccessResponse, {&rel, &lt});
    }
    if (req.typ.method == stun::kMethodRefresh) {
      // Echoes the requested lifetime, e.g. a Refresh asking for 0 seconds gets 0 back; a Refresh
      // without LIFETIME is not handled.
      const Lifetime lt(*Lifetime::get_from(req));
      return reply(req, stun::kClassSuccessResponse, {&lt});
    }
    // Any other method gets a bare signed success.
    return reply(req, stun::kClassSuccessResponse, {});
  }

  // Takes the shared_ptr so the server lives as long as the loop; it returns once a receive fails,
  // which happens when TearDown closes the link.
  static awaitable<bool> run(std::shared_ptr<FakeServer> s) {
    // 65535 bytes covers the largest UDP datagram.
    std::vector<uint8_t> buf(65535);
    while (true) {
      auto r = co_await s->conn->recv_from(buf);
      if (!r) co_return true;
      Received rec{s->clock->now(), Bytes(buf.begin(), buf.begin() + r->first), std::nullopt};
      stun::Message m;
      // is_message screens the bytes first; if either step fails, msg stays empty and the datagram
      // counts as non-STUN.
      if (stun::is_message(rec.raw) && m.decode_from(rec.raw)) rec.msg = m;
      s->got.push_back(rec);
      // Only requests are answered; indications and responses are just recorded.
      if (!rec.msg || rec.msg->typ.klass != stun::kClassRequest) continue;
      // A custom answer replaces standard(); returning nullopt drops the request, e.g. to make the
      // client retransmit.
      auto out = s->answer ? s->answer(*rec.msg) : s->standard(*rec.msg);
      // Replies go back to the address recv_from reported.
      if (out) co_await s->conn->send_to(*out, r->second);
    }
  }

  // Sends something to the client.
  awaitable<void> push(Bytes b) { co_await conn->send_to(b, addr("10.0.0.1", 5000)); }
  // Built with a fresh random id and only a fingerprint, with no integrity attribute.
  Bytes data_indication(const util::SocketAddr& peer, Bytes payload) const {
    stun::Message m;
    const auto id = stun::TransactionId::random();
    const stun::MessageType t(stun::kMethodData, stun::kClassIndication);
    const XorPeerAddress p(peer);
    const Data d(std::move(payload));
    EXPECT_TRUE(m.build({&id, &t, &p, &d, &stun::kFingerprint}));
    return m.raw;
  }
};

// A client on one end of a pipe and the fake server on the other, on virtual time.
class ClientFixture : public testing::Test {
 protected:
  util::asio::io_context io;
  // Virtual time moves only when settle() or advance() is called, driving the io_context as it
  // goes.
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
  std::shared_ptr<SpoofConn> conn;
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::shared_ptr<Client> client;

  void start(uint16_t rto_ms = 0) {
    auto link = testkit::pipe(io.get_executor(), clock);
    // Kept so TearDown can close the server's end and stop run().
    links_.push_back(link.b);
    conn = std::make_shared<SpoofConn>(link.a);
    conn->clock = clock;
    server->conn = link.b;
    server->clock = clock;
    TurnClientConfig cfg;
    cfg.turn_server = "10.0.0.2:5000";
    cfg.username = std::string(kUser);
    cfg.password = std::string(kPass);
    cfg.rto_ms = rto_ms;
    cfg.conn = conn;
    cfg.net = std::make_shared<util::Net>(std::vector<util::Interface>{});
    cfg.clock = clock;
    // Creating and listening must finish without time passing, or run_now throws.
    auto made = run_now(Client::create(cfg));
    ASSERT_TRUE(made) << made.error().message();
    client = *made;
    ASSERT_TRUE(run_now(client->listen()));
    // The server is spawned after listen, and settle() lets it reach its first recv before the
    // test acts.
    testkit::spawn(io, FakeServer::run(server));
    clock->settle();
  }

  void TearDown() override {
    // The client is closed before the links so its close can still reach the server; closing the
    // links then makes every run() loop return.
    if (client) run_now(client->close());
    for (auto& l : links_) run_now(l->close());  // ends every fake server
    // Moves time forward so timers left by closed objects fire and finish.
    clock->advance(10s);
  }
  std::vector<std::shared_ptr<util::Conn>> links_;

  // Runs a task to its end while time stands still (it must not need time to pass).
  template <class T>
  T run_now(awaitable<T> task) {
    auto s = testkit::spawn(io, std::move(task));
    // settle() runs all work that is ready at the current instant without advancing the clock, so
    // a task blocked on a timer stays unfinished.
    clock->settle();
    if (!s->done) throw std::runtime_error("the task waits for something");
    if (s->error) std::rethrow_exception(s->error);
    return std::move(*s->value);
  }
  // Runs a task, advancing time in steps until it ends.
  template <class T>
  T run_timed(awaitable<T> task, util::Duration limit = 60s) {
    auto s = testkit::spawn(io, std::move(task));
    clock->settle();
    // Steps of 10ms, up to 6000 steps at the default 60s limit; a timer fires within 10ms of its
    // deadline.
    for (util::Duration t{}; !s->done && t < limit; t += 10ms) clock->advance(10ms);
    if (!s->done) throw std::runtime_error("the task did not end in time");
    if (s->error) std::rethrow_exception(s->error);
    return std::move(*s->value);
  }

  std::shared_ptr<RelayConn> allocate() {
    auto r = run_now(client->allocate());
    EXPECT_TRUE(r) << r.error().message();
    // A failure is recorded as a test failure and yields nullptr.
    return r ? *r : nullptr;
  }

  util::Result<size_t> send(const std::shared_ptr<RelayConn>& relay, Bytes payload, util::SocketAddr to) {
    // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns
    // its copies after this function returns.
    auto task = [](std::shared_ptr<RelayConn> relay, Bytes payload, util::SocketAddr to) -> awaitable<util::Result<size_t>> {
      co_return co_await relay->send_to(payload, to);
    };
    return run_now(task(relay, std::move(payload), to));
  }
  util::Result<std::pair<size_t, util::SocketAddr>> recv(const std::shared_ptr<RelayConn>& relay, Bytes& buf) {
    // The buffer goes in as a pointer; this is sound only because run_now finishes the task before
    // recv returns.
    auto task = [](std::shared_ptr<RelayConn> relay, Bytes* buf) -> awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> {
      co_return co_await relay->recv_from(*buf);
    };
    return run_now(task(relay, &buf));
  }
  void push(Bytes b) {
    // Wrapped so the task yields a bool, which gives run_now a value to return.
    run_now([](std::shared_ptr<FakeServer> s, Bytes b) -> awaitable<bool> {
      co_await s->push(std::move(b));
      co_return true;
    }(server, std::move(b)));
  }
};

}  // namespace turn_test
