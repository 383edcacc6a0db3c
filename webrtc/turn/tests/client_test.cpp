// The TURN client and its relay connection against a scripted server, on virtual time.
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <map>
#include <set>

#include "fake_server.hpp"
#include "util/src/host_udp_conn.hpp"
#include "util/src/log.hpp"
#include "util/testkit/recording_sink.hpp"

namespace turn_test {
namespace {

awaitable<Result<TransactionOutcome>> transact(std::shared_ptr<Client> c, stun::Message m, bool ignore) {
  auto guard = co_await c->lock().lock();
  co_return co_await c->perform_transaction(m, c->turn_server_addr(), ignore);
}

stun::Message binding_request() {
  stun::Message m;
  const auto id = stun::TransactionId::random();
  EXPECT_TRUE(m.build({&id, &stun::kBindingRequest}));
  return m;
}

std::vector<int64_t> offsets_ms(const std::vector<std::pair<util::Instant, Bytes>>& sent, util::Instant start) {
  std::vector<int64_t> out;
  for (const auto& [at, b] : sent) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count());
  return out;
}

class TurnTransactions : public ClientFixture {};

TEST_F(TurnTransactions, RetransmitOnScheduleAndFailAtTheSeventhExpiry) {
  struct Case {
    uint16_t rto_ms;
    std::vector<int64_t> sends;
    int64_t fails_at;
  };
  for (const auto& c : {Case{0, {0, 200, 600, 1400, 3000, 4600, 6200}, 7800},
                        Case{1000, {0, 1000, 2600, 4200, 5800, 7400, 9000}, 10600}}) {
    SCOPED_TRACE(c.rto_ms);
    server = std::make_shared<FakeServer>();
    server->answer = [](const stun::Message&) { return std::nullopt; };
    start(c.rto_ms);
    const auto begin = clock->now();
    const auto req = binding_request();
    auto s = testkit::spawn(io, transact(client, req, false));
    clock->settle();
    clock->advance(std::chrono::milliseconds(c.fails_at - 1));
    EXPECT_FALSE(s->done);
    clock->advance(1ms);
    ASSERT_TRUE(s->done);
    EXPECT_EQ(offsets_ms(conn->sent, begin), c.sends);
    ASSERT_FALSE(*s->value);
    EXPECT_EQ(s->value->error().message(), "ErrAllRetransmissionsFailed " + req.transaction_id.to_base64());
    EXPECT_EQ(req.transaction_id.to_base64().size(), 16u);
    EXPECT_EQ(client->pending_transactions(), 0u);
    run_now(client->close());
  }
}

TEST_F(TurnTransactions, IgnoredOutcomeReturnsAtOnceButIsStillRetransmitted) {
  int answered = 0;
  server->answer = [&](const stun::Message& req) -> std::optional<Bytes> {
    if (server->got.size() < 3) return std::nullopt;  // the third copy gets the answer
    ++answered;
    return server->reply(req, stun::kClassSuccessResponse, {}, false);
  };
  start();
  auto r = run_now(transact(client, binding_request(), true));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->from);
  clock->advance(10s);
  EXPECT_EQ(server->got.size(), 3u);
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(client->pending_transactions(), 0u);
}

TEST_F(TurnTransactions, ResponsesCountOnlyFromTheServerAndSignedWithTheKey) {
  // Each forged answer is dropped; the genuine one, sent with the next copy, completes it.
  struct Case {
    const char* name;
    std::function<Bytes(FakeServer&, const stun::Message&)> forge;
    bool spoof_sender;
  };
  const stun::MessageIntegrity wrong = stun::MessageIntegrity::new_long_term("user", "example.org", "guess");
  const Case cases[] = {
      {"other_sender",
       [](FakeServer& s, const stun::Message& req) { return s.reply(req, stun::kClassSuccessResponse, {}); }, true},
      {"wrong_key",
       [&](FakeServer& s, const stun::Message& req) {
         stun::Message m;
         const stun::MessageType t(req.typ.method, stun::kClassSuccessResponse);
         EXPECT_TRUE(m.build({&t, &req, &wrong, &stun::kFingerprint}));
         return m.raw;
       },
       false},
      {"unsigned_success",
       [](FakeServer& s, const stun::Message& req) { return s.reply(req, stun::kClassSuccessResponse, {}, false); },
       false},
      {"bad_fingerprint",
       [](FakeServer& s, const stun::Message& req) {
         auto b = s.reply(req, stun::kClassSuccessResponse, {});
         b.back() ^= 1;
         return b;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server = std::make_shared<FakeServer>();
    start();
    auto relay = allocate();
    ASSERT_TRUE(relay);
    int forged = 0;
    server->answer = [&](const stun::Message& req) -> std::optional<Bytes> {
      if (req.typ.method != stun::kMethodCreatePermission) return server->standard(req);
      if (forged++ == 0) {
        if (c.spoof_sender) conn->spoof_next = addr("10.0.0.9", 5000);
        return c.forge(*server, req);
      }
      return server->standard(req);
    };
    auto task = [](std::shared_ptr<RelayConn> r, Bytes payload) -> awaitable<util::Result<size_t>> {
      co_return co_await r->send_to(payload, addr("192.0.2.50", 7000));
    };
    auto sent = run_timed(task(relay, Bytes{1, 2, 3}));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(server->of(stun::kMethodCreatePermission).size(), 2u);  // the first copy's answer was dropped
    run_now(client->close());
  }
}

TEST_F(TurnTransactions, FailedSendsEndTheTransaction) {
  server->answer = [](const stun::Message&) { return std::nullopt; };
  start();
  conn->fail_sends = true;
  auto r = run_now(transact(client, binding_request(), false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Util);
  EXPECT_EQ(r.error().message(), "io error: refused");
  EXPECT_EQ(client->pending_transactions(), 0u);

  // A resend that fails ends the transaction with the retransmission error.
  conn->fail_sends = false;
  const auto req = binding_request();
  auto s = testkit::spawn(io, transact(client, req, false));
  clock->settle();
  conn->fail_sends = true;
  clock->advance(200ms);
  ASSERT_TRUE(s->done);
  EXPECT_EQ(s->value->error().message(), "ErrAllRetransmissionsFailed " + req.transaction_id.to_base64());
  EXPECT_EQ(client->pending_transactions(), 0u);
  conn->fail_sends = false;
}

TEST_F(TurnTransactions, CloseEndsWaitingTransactions) {
  server->answer = [](const stun::Message&) { return std::nullopt; };
  start();
  auto s = testkit::spawn(io, [](std::shared_ptr<Client> c) -> awaitable<Result<TransactionOutcome>> {
    // Without the lock, so that close can take it.
    co_return co_await c->perform_transaction(binding_request(), c->turn_server_addr(), false);
  }(client));
  clock->advance(300ms);
  ASSERT_FALSE(s->done);
  run_now(client->close());
  ASSERT_TRUE(s->done);
  EXPECT_EQ(s->value->error(), Error::Kind::ErrTransactionClosed);
  const auto sends = conn->sent.size();
  clock->advance(10s);
  EXPECT_EQ(conn->sent.size(), sends);  // retransmissions stopped
}

class TurnAllocation : public ClientFixture {};

TEST_F(TurnAllocation, TwoStepAllocateWithLongTermCredentials) {
  start();
  auto relay = allocate();
  ASSERT_TRUE(relay);
  EXPECT_EQ(*relay->local_addr(), server->relayed);
  auto allocs = server->of(stun::kMethodAllocate);
  ASSERT_EQ(allocs.size(), 2u);
  const auto& first = *allocs[0]->msg;
  EXPECT_FALSE(first.contains(stun::kAttrMessageIntegrity));
  EXPECT_EQ(first.attributes.size(), 2u);  // REQUESTED-TRANSPORT, FINGERPRINT
  const auto& second = *allocs[1]->msg;
  EXPECT_EQ(stun::TextAttribute::get_from_as(second, stun::kAttrNonce)->text, "nonce-1");
  EXPECT_EQ(stun::TextAttribute::get_from_as(second, stun::kAttrRealm)->text, kRealm);
  EXPECT_EQ(stun::TextAttribute::get_from_as(second, stun::kAttrUsername)->text, kUser);
  EXPECT_TRUE(server->integrity.check(second));
  EXPECT_EQ(client->realm().text, kRealm);

  const auto before = server->got.size();
  auto again = run_now(client->allocate());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Error::Kind::ErrOneAllocateOnly);
  EXPECT_EQ(server->got.size(), before);
}

TEST_F(TurnAllocation, ErrorResponsesAndMissingAttributes) {
  struct Case {
    const char* name;
    std::function<std::optional<Bytes>(FakeServer&, const stun::Message&)> answer;
    std::string error;
  };
  const Case cases[] = {
      {"quota",
       [](FakeServer& s, const stun::Message& req) -> std::optional<Bytes> {
         if (!req.contains(stun::kAttrMessageIntegrity)) return s.standard(req);
         return s.error_reply(req, 486, "Allocation Quota Reached", {}, true);
       },
       "Allocate error response (error 486: Allocation Quota Reached)"},
      {"reason_with_control_characters",
       [](FakeServer& s, const stun::Message& req) -> std::optional<Bytes> {
         if (!req.contains(stun::kAttrMessageIntegrity)) return s.standard(req);
         return s.error_reply(req, 403, "No\nway\x1b[31m", {}, true);
       },
       "Allocate error response (error 403: No\\u{a}way\\u{1b}[31m)"},
      {"no_nonce",
       [](FakeServer& s, const stun::Message& req) -> std::optional<Bytes> {
         const stun::TextAttribute realm(stun::kAttrRealm, "r");
         return s.error_reply(req, 401, "Unauthorized", {&realm}, false);
       },
       "attribute not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server = std::make_shared<FakeServer>();
    server->answer = [&](const stun::Message& req) { return c.answer(*server, req); };
    start();
    auto r = run_now(client->allocate());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    run_now(client->close());
  }
}

TEST_F(TurnAllocation, ServerWithoutAuthenticationGrantsTheFirstRequest) {
  server->answer = [&](const stun::Message& req) -> std::optional<Bytes> {
    struct Relayed final : stun::Setter {
      stun::Result<void> add_to(stun::Message& m) const override {
        return stun::XorMappedAddress(addr("198.51.100.1", 40000)).add_to_as(m, stun::kAttrXorRelayedAddress);
      }
    } rel;
    const Lifetime lt(600s);
    return server->reply(req, stun::kClassSuccessResponse, {&rel, &lt}, false);
  };
  start();
  auto r = run_now(client->allocate());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*(*r)->local_addr(), addr("198.51.100.1", 40000));
  EXPECT_EQ(server->of(stun::kMethodAllocate).size(), 1u);
}

class TurnRelay : public ClientFixture {};

TEST_F(TurnRelay, PermissionThenIndicationThenChannelDataBothWays) {
  start();
  auto relay = allocate();
  ASSERT_TRUE(relay);
  const auto peer = addr("192.0.2.50", 7000);
  const Bytes payload{1, 2, 3, 4, 5};

  auto n = send(relay, payload, peer);
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(server->of(stun::kMethodCreatePermission).size(), 1u);
  EXPECT_EQ(XorPeerAddress::get_from(*server->of(stun::kMethodCreatePermission)[0]->msg)->socket_addr().address(),
            peer.address());
  auto sends = server->of(stun::kMethodSend);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(*n, sends[0]->raw.size());  // the indication's size, not the payload's
  EXPECT_EQ(*Data::get_from(*sends[0]->msg), payload);
  EXPECT_EQ(XorPeerAddress::get_from(*sends[0]->msg)->socket_addr(), peer);
  auto binds = server->of(stun::kMethodChannelBind);
  ASSERT_EQ(binds.size(), 1u);

  n = send(relay, payload, peer);
  ASSERT_TRUE(n);
  ASSERT_EQ(server->channel_data().size(), 1u);
  EXPECT_EQ(server->channel_data()[0]->raw, ChannelData::encode(0x4000, payload));
  EXPECT_EQ(*n, 12u);
  EXPECT_EQ(server->of(stun::kMethodCreatePermission).size(), 1u);  // the permission is kept

  // A second peer on the same IP shares the permission and gets the next channel.
  ASSERT_TRUE(send(relay, payload, addr("192.0.2.50", 7001)));
  EXPECT_EQ(server->of(stun::kMethodCreatePermission).size(), 1u);
  ASSERT_TRUE(send(relay, payload, addr("192.0.2.50", 7001)));
  EXPECT_EQ(server->channel_data().back()->raw, ChannelData::encode(0x4001, payload));

  // From the peer: a Data indication and ChannelData.
  push(server->data_indication(peer, Bytes{9, 8, 7}));
  push(ChannelData::encode(0x4001, Bytes{6, 6}));
  Bytes buf(100);
  auto got = recv(relay, buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 3u);
  EXPECT_EQ(got->second, peer);
  got = recv(relay, buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + got->first), (Bytes{6, 6}));
  EXPECT_EQ(got->second, addr("192.0.2.50", 7001));
}

// The relay's layer above binds a sink: what was queued before goes to it first, then each
// relayed datagram in the call that brought it, with its peer, and one flush per batch.
TEST_F(TurnRelay, ASinkGetsTheRelayedDataAndAFlushPerBatch) {
  start();
  auto relay = allocate();
  ASSERT_TRUE(relay);
  const auto peer = addr("192.0.2.50", 7000);
  ASSERT_TRUE(send(relay, Bytes{1}, peer));  // binds channel 0x4000
  push(server->data_indication(peer, Bytes{5}));

  testkit::RecordingSink sink;
  ASSERT_TRUE(relay->add_sink(&sink));
  EXPECT_FALSE(relay->add_sink(&sink));  // one at a time
  clock->settle();
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(sink.got[0].bytes, Bytes{5});
  EXPECT_EQ(sink.got[0].from, peer);
  EXPECT_EQ(sink.flushes.size(), 1u);

  push(ChannelData::encode(0x4000, Bytes{42, 43}));
  push(server->data_indication(peer, Bytes{}));
  ASSERT_EQ(sink.got.size(), 3u);
  EXPECT_EQ(sink.payloads(), (std::vector<Bytes>{{5}, {42, 43}, {}}));
  EXPECT_EQ(sink.got[1].from, peer);
  EXPECT_EQ(sink.got[2].from, peer);
  EXPECT_EQ(sink.flushes.size(), 3u);

  // Unbound, the relay queues for its reader again.
  relay->remove_sink(&sink);
  push(ChannelData::encode(0x4000, Bytes{7}));
  EXPECT_EQ(sink.got.size(), 3u);
  Bytes buf(10);
  auto got = recv(relay, buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + got->first), Bytes{7});
}

TEST_F(TurnRelay, BadDatagramsAreDroppedAndTheOthersServed) {
  start();
  auto relay = allocate();
  ASSERT_TRUE(relay);
  const auto peer = addr("192.0.2.50", 7000);
  ASSERT_TRUE(send(relay, Bytes{1}, peer));  // binds channel 0x4000

  auto bad_attr = server->data_indication(peer, Bytes{1});
  bad_attr[23] = 0xFF;  // first attribute's length runs past the message
  push(bad_attr);
  push(binding_request().raw);                       // a request: the server never sends one
  push(ChannelData::encode(0x4555, Bytes{1}));       // a channel nobody bound
  push(server->data_indication(peer, Bytes{}));      // fine: empty payload
  conn->spoof_next = addr("10.6.6.6", 5000);
  push(ChannelData::encode(0x4000, Bytes{0xEE}));    // injected by someone else
  conn->spoof_next = addr("10.6.6.6", 5000);
  push(server->data_indication(peer, Bytes{0xEE}));  // same
  push(ChannelData::encode(0x4000, Bytes{42}));

  Bytes buf(100);
  auto got = recv(relay, buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 0u);
  got = recv(relay, buf);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->first, 1u);
  EXPECT_EQ(buf[0], 42);
  EXPECT_EQ(got->second, peer);
}

// Without waiting: until the peer's permission is granted a send is refused for now and the
// permission is asked for once; `writable` waits for its answer, then data goes at once (an
// indication, then ChannelData once the channel is bound). A refused permission is reported by
// the next send to that peer; the one after asks again.
TEST_F(TurnRelay, SendWithoutWaitingAsksForThePermissionAndWritableWaitsForIt) {
  start();
  auto relay = allocate();
  ASSERT_TRUE(relay);
  const auto peer = addr("192.0.2.50", 7000);
  const Bytes payload{1, 2, 3};
  EXPECT_FALSE(relay->try_send_to(payload, peer));
  EXPECT_FALSE(relay->try_send_to(payload, peer));
  ASSERT_TRUE(run_now(relay->writable()));
  EXPECT_EQ(server->of(stun::kMethodCreatePermission).size(), 1u);
  auto n = relay->try_send_to(payload, peer);
  ASSERT_TRUE(n && *n);
  clock->settle();
  auto sends = server->of(stun::kMethodSend);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(*Data::get_from(*sends[0]->msg), payload);
  n = relay->try_send_to(payload, peer);
  ASSERT_TRUE(n && *n);
  clock->settle();
  ASSERT_EQ(server->channel_data().size(), 1u);
  EXPECT_EQ(server->channel_data()[0]->raw, ChannelData::encode(0x4000, payload));

  server->answer = [&](const stun::Message& req) -> std::optional<Bytes> {
    if (req.typ.method == stun::kMethodCreatePermission) return server->error_reply(req, 403, "Forbidden", {}, true);
    return server->standard(req);
  };
  const auto other = addr("192.0.2.70", 1);
  EXPECT_FALSE(relay->try_send_to(payload, other));
  ASSERT_TRUE(run_now(relay->writable()));
  auto refused = relay->try_send_to(payload, other);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_FALSE(relay->try_send_to(payload, other));
  clock->settle();
  EXPECT_EQ(server->of(stun::kMethodCreatePermission).size(), 3u);
}

TEST_F(TurnRelay, StaleNonceIsRetriedAndThreeInARowFail) {
  start();
  auto relay = allocate();
  ASSERT_TRUE(relay);
  int stale = 0;
  int limit = 1;
  server->answer = [&](const stun::Message& req) -> std::optional<Bytes> {
    if (req.typ.method == stun::kMethodCreatePermission && stale < limit) {
      ++stale;
      server->nonce = "nonce-" + std::to_string(stale + 1);
      const stun::TextAttribute n(stun::kAttrNonce, server->nonce);
      return server->error_reply(req, 438, "Stale Nonce", {&n}, false);
    }
    return server->standard(req);
  };
  ASSERT_TRUE(send(relay, Bytes{1}, addr("192.0.2.60", 1)));
  auto perms = server->of(stun::kMethodCreatePermission);
  ASSERT_EQ(perms.size(), 2u);
  EXPECT_EQ(stun::TextAttribute::get_from_as(*perms[1]->msg, stun::kAttrNonce)->text, "nonce-2");

  stale = 0;
  limit = 3;
  auto r = send(relay, Bytes{1}, addr("192.0.2.61", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: try again");
  EXPECT_EQ(server->of(stun::kMethodCreatePermission).size(), 5u);
  EXPECT_FALSE(relay->state()->permissions.contains("192.0.2.61"));
}

// Every request answered 438 with a NONCE is sent again with it, and the relay keeps it for its
// later requests: the authenticated Allocate, a ChannelBind (first or refresh), a Refresh.
TEST_F(TurnRelay, StaleNonceOfEveryRequestIsTakenAndKept) {
  std::set<stun::Method> stale_once;
  std::optional<stun::Method> under_test;
  int nonces = 1;
  auto stale_reply = [&](const stun::Message& req) {
    const stun::TextAttribute n(stun::kAttrNonce, server->nonce);
    const stun::TextAttribute realm(stun::kAttrRealm, std::string(kRealm));
    return server->error_reply(req, 438, "Stale Nonce", {&realm, &n}, false);
  };
  server->answer = [&](const stun::Message& req) -> std::optional<Bytes> {
    if (req.contains(stun::kAttrMessageIntegrity) && stale_once.erase(req.typ.method) > 0) {
      server->nonce = "nonce-" + std::to_string(++nonces);
      return stale_reply(req);
    }
    if (req.contains(stun::kAttrMessageIntegrity)) {
      const std::string sent = stun::TextAttribute::get_from_as(req, stun::kAttrNonce)->text;
      // Another request that was under way while the one under test was refused (the refreshes
      // run side by side) may carry the nonce before: the server refuses it as a real one does.
      if (under_test && req.typ.method != *under_test && sent != server->nonce) return stale_reply(req);
      EXPECT_EQ(sent, server->nonce) << req.to_string();
    }
    return server->standard(req);
  };
  auto stale_then = [&](stun::Method m, auto&& step) {
    stale_once.insert(m);
    under_test = m;
    step();
    under_test.reset();
    EXPECT_TRUE(stale_once.empty());
  };
  start();
  std::shared_ptr<RelayConn> relay;
  stale_then(stun::kMethodAllocate, [&] { relay = allocate(); });
  ASSERT_TRUE(relay);
  EXPECT_EQ(server->of(stun::kMethodAllocate).size(), 3u);
  EXPECT_EQ(relay->state()->nonce.text, "nonce-2");

  const auto peer = addr("192.0.2.50", 7000);
  stale_then(stun::kMethodChannelBind, [&] { ASSERT_TRUE(send(relay, Bytes{1}, peer)); });
  EXPECT_EQ(client->bindings().find_by_address(peer)->state, ChannelBindingState::Ready);
  EXPECT_EQ(relay->state()->nonce.text, "nonce-3");
  clock->advance(301s);
  stale_then(stun::kMethodChannelBind, [&] { ASSERT_TRUE(send(relay, Bytes{2}, peer)); });
  EXPECT_EQ(client->bindings().find_by_address(peer)->state, ChannelBindingState::Ready);
  EXPECT_EQ(server->channel_data().back()->raw, ChannelData::encode(0x4000, Bytes{2}));
  stale_then(stun::kMethodRefresh, [&] { clock->advance(300s); });
  ASSERT_TRUE(send(relay, Bytes{3}, addr("192.0.2.51", 1)));  // a new permission, with the nonce kept
  EXPECT_EQ(relay->state()->nonce.text, "nonce-5");
  EXPECT_EQ(client->bindings().find_by_address(peer)->number, 0x4000);
}

// A refused ChannelBind leaves the peer on Send indications. One that gets no answer (a first
// bind, or a refresh) may have been granted all the same: the peer keeps its number, its data on
// that number is taken, sends go as Send indications until a bind of the same number succeeds.
TEST_F(TurnRelay, FailedChannelBindKeepsIndicationsAndTimedOutOneKeepsItsNumber) {
  start();
  auto relay = allocate();
  ASSERT_TRUE(relay);
  enum class Binds { Refuse, Drop, Grant } binds = Binds::Refuse;
  server->answer = [&](const stun::Message& req) -> std::optional<Bytes> {
    if (req.typ.method == stun::kMethodChannelBind && binds != Binds::Grant) {
      if (binds == Binds::Refuse) return server->error_reply(req, 400, "Bad Request", {}, true);
      return std::nullopt;
    }
    return server->standard(req);
  };
  const auto a = addr("192.0.2.70", 1);
  ASSERT_TRUE(send(relay, Bytes{1}, a));
  ASSERT_TRUE(send(relay, Bytes{2}, a));
  EXPECT_EQ(client->bindings().find_by_address(a)->state, ChannelBindingState::Failed);
  EXPECT_EQ(server->of(stun::kMethodSend).size(), 2u);
  EXPECT_EQ(server->channel_data().size(), 0u);

  auto send_task = [](std::shared_ptr<RelayConn> r, util::SocketAddr to, uint8_t v) -> awaitable<util::Result<size_t>> {
    co_return co_await r->send_to(Bytes(1, v), to);
  };
  Bytes buf(16);
  // The peer's data on its number comes through, and the next bind asks for that number again.
  auto keeps_its_number = [&](const util::SocketAddr& peer, uint16_t number) {
    const auto* b = client->bindings().find_by_address(peer);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->number, number);
    EXPECT_EQ(b->state, ChannelBindingState::Idle);
    push(ChannelData::encode(number, Bytes{0x77}));
    auto got = recv(relay, buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, peer);
    EXPECT_EQ(buf[0], 0x77);

    binds = Binds::Grant;
    const auto sends = server->of(stun::kMethodSend).size();
    ASSERT_TRUE(run_timed(send_task(relay, peer, 3)));
    EXPECT_EQ(server->of(stun::kMethodSend).size(), sends + 1);  // an indication meanwhile
    EXPECT_EQ(client->bindings().find_by_address(peer)->state, ChannelBindingState::Ready);
    ASSERT_TRUE(send(relay, Bytes{4}, peer));
    EXPECT_EQ(server->channel_data().back()->raw, ChannelData::encode(number, Bytes{4}));
  };

  // A first bind without an answer.
  binds = Binds::Drop;
  const auto b = addr("192.0.2.70", 2);
  ASSERT_TRUE(run_timed(send_task(relay, b, 1)));
  clock->advance(8s);  // the bind has timed out
  ASSERT_NO_FATAL_FAILURE(keeps_its_number(b, 0x4001));

  // A refresh without an answer.
  clock->advance(301s);
  binds = Binds::Drop;
  ASSERT_TRUE(run_timed(send_task(relay, b, 5)));  // ChannelData, and the refresh starts
  EXPECT_EQ(server->channel_data().back()->raw, ChannelData::encode(0x4001, Bytes{5}));
  clock->advance(8s);
  ASSERT_NO_FATAL_FAILURE(keeps_its_number(b, 0x4001));

  std::set<Bytes> numbers;
  for (const auto* r : server->of(stun::kMethodChannelBind)) {
    auto v = r->msg->get(stun::kAttrChannelNumber);
    numbers.insert(Bytes(v->begin(), v->end()));
  }
  EXPECT_EQ(numbers, (std::set<Bytes>{{0x40, 0x00, 0, 0}, {0x40, 0x01, 0, 0}}));
}

TEST_F(TurnRelay, OldBindingIsRefreshedOnceAndExpiredOneRebinds) {
  start();
  auto relay = allocate();
  ASSERT_TRUE(relay);
  const auto peer = addr("192.0.2.80", 1);
  ASSERT_TRUE(send(relay, Bytes{1}, peer));
  ASSERT_EQ(client->bindings().find_by_address(peer)->state, ChannelBindingState::Ready);
  clock->advance(301s);
  const auto binds = server->of(stun::kMethodChannelBind).size();
  const auto cds = server->channel_data().size();
  ASSERT_TRUE(send(relay, Bytes{2}, peer));
  ASSERT_TRUE(send(relay, Bytes{3}, peer));
  EXPECT_EQ(server->of(stun::kMethodChannelBind).size(), binds + 1);
  EXPECT_EQ(server->channel_data().size(), cds + 2);

  // Past the channel's lifetime at the server: indications until it is bound again.
  clock->advance(601s);
  const auto sends = server->of(stun::kMethodSend).size();
  ASSERT_TRUE(send(relay, Bytes{4}, peer));
  EXPECT_EQ(server->of(stun::kMethodSend).size(), sends + 1);
  EXPECT_EQ(server->of(stun::kMethodChannelBind).size(), binds + 2);
  ASSERT_TRUE(send(relay, Bytes{5}, peer));
  EXPECT_EQ(server->channel_data().back()->raw, ChannelData::encode(0x4000, Bytes{5}));
}

// A refresh whose every transmission is lost waits up to 7.8 s for its answer; sends through the
// relay do not wait with it, to a peer with a permission nor to a new one (whose permission is
// asked for meanwhile), and neither does the client's close.
TEST_F(TurnRelay, OutstandingRefreshHoldsNoSendNorPermission) {
  server->lifetime_s = 60;
  start();
  auto relay = allocate();
  ASSERT_TRUE(relay);
  const auto known = addr("192.0.2.80", 1);
  ASSERT_TRUE(send(relay, Bytes{1}, known));
  server->answer = [&](const stun::Message& req) -> std::optional<Bytes> {
    if (req.typ.method == stun::kMethodRefresh) return std::nullopt;
    return server->standard(req);
  };
  clock->advance(30s + 10ms);
  ASSERT_EQ(server->of(stun::kMethodRefresh).size(), 1u);
  ASSERT_EQ(client->pending_transactions(), 1u);
  const size_t before = server->got.size();
  ASSERT_TRUE(send(relay, Bytes{2}, known));  // run_now: no time passes
  ASSERT_TRUE(send(relay, Bytes{3}, addr("192.0.2.81", 1)));
  EXPECT_EQ(server->of(stun::kMethodCreatePermission).size(), 2u);
  // The datagram; the new peer's permission, its channel binding and its datagram.
  EXPECT_EQ(server->got.size(), before + 4);
  EXPECT_EQ(client->pending_transactions(), 1u);  // the refresh still waits
  ASSERT_TRUE(run_now(client->close()));
  client = nullptr;
}

TEST_F(TurnRelay, TimersRefreshAllocationAndPermissions) {
  server->lifetime_s = 100;
  start();
  auto relay = allocate();
  ASSERT_TRUE(relay);
  clock->advance(50s);
  EXPECT_EQ(server->of(stun::kMethodRefresh).size(), 1u);
  EXPECT_EQ(*Lifetime::get_from(*server->of(stun::kMethodRefresh)[0]->msg), 100s);
  clock->advance(70s);  // 120 s: no permission yet, nothing to refresh
  EXPECT_EQ(server->of(stun::kMethodCreatePermission).size(), 0u);

  ASSERT_TRUE(send(relay, Bytes{1}, addr("192.0.2.90", 1)));
  ASSERT_TRUE(send(relay, Bytes{1}, addr("192.0.2.91", 1)));
  EXPECT_EQ(server->of(stun::kMethodCreatePermission).size(), 2u);
  // The permission refresh fails: the permissions stop counting as granted.
  server->answer = [&](const stun::Message& req) -> std::optional<Bytes> {
    if (req.typ.method == stun::kMethodCreatePermission) return server->error_reply(req, 403, "Forbidden", {}, true);
    return server->standard(req);
  };
  clock->advance(120s);
  auto perms = server->of(stun::kMethodCreatePermission);
  ASSERT_EQ(perms.size(), 3u);
  EXPECT_EQ(perms[2]->msg->attributes.size(), 2u + 5u);  // both peers, then the credentials
  server->answer = nullptr;
  ASSERT_TRUE(send(relay, Bytes{1}, addr("192.0.2.90", 1)));
  EXPECT_EQ(server->of(stun::kMethodCreatePermission).size(), 4u);  // asked again
}

// A refresh answered 438 without a nonce is sent again with the old one; one refused otherwise
// is tried again soon, not half a lifetime later.
TEST_F(TurnRelay, RefreshErrorsStaleNonceAndOthers) {
  server->lifetime_s = 100;
  start();
  auto relay = allocate();
  ASSERT_TRUE(relay);
  int n = 0;
  server->answer = [&](const stun::Message& req) -> std::optional<Bytes> {
    if (req.typ.method != stun::kMethodRefresh) return server->standard(req);
    ++n;
    if (n == 1) return server->error_reply(req, 438, "Stale Nonce", {}, false);  // no NONCE: retried as it is
    if (n == 2) return server->error_reply(req, 500, "Server Error", {}, true);
    const Lifetime lt(300s);
    return server->reply(req, stun::kClassSuccessResponse, {&lt});
  };
  clock->advance(50s);
  auto refreshes = server->of(stun::kMethodRefresh);
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_EQ(stun::TextAttribute::get_from_as(*refreshes[1]->msg, stun::kAttrNonce)->text, "nonce-1");
  EXPECT_EQ(relay->state()->lifetime, 100s);
  clock->advance(kAllocationRetryInterval);
  ASSERT_EQ(server->of(stun::kMethodRefresh).size(), 3u);
  EXPECT_EQ(relay->state()->lifetime, 300s);
}

// The scripted server keeps the allocation for its lifetime after each refresh it received and
// answers 437 once it has expired. Lost refreshes (every transmission of a transaction, or all
// of them during an outage of a minute) are made good before the allocation expires.
TEST_F(TurnRelay, LostRefreshesAreTriedAgainBeforeTheAllocationExpires) {
  struct Case {
    const char* name;
    uint32_t lifetime_s;
    std::function<bool(size_t transaction, util::Duration at)> lost;
  };
  const Case cases[] = {
      {"600s_one_lost", 600, [](size_t t, util::Duration) { return t == 0; }},
      {"600s_a_minute_without_answers", 600, [](size_t, util::Duration at) { return at >= 300s && at < 360s; }},
      {"100s_one_lost", 100, [](size_t t, util::Duration) { return t == 0; }},
      {"100s_three_lost", 100, [](size_t t, util::Duration) { return t < 3; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server = std::make_shared<FakeServer>();
    server->lifetime_s = c.lifetime_s;
    start();
    const auto begin = clock->now();
    auto relay = allocate();
    ASSERT_TRUE(relay);
    auto expires = begin + std::chrono::seconds(c.lifetime_s);
    std::vector<stun::TransactionId> transactions;
    int mismatches = 0;
    server->answer = [&](const stun::Message& req) -> std::optional<Bytes> {
      if (req.typ.method != stun::kMethodRefresh) return server->standard(req);
      if (std::find(transactions.begin(), transactions.end(), req.transaction_id) == transactions.end()) {
        transactions.push_back(req.transaction_id);
      }
      const size_t t = transactions.size() - 1;
      if (c.lost(t, clock->now() - begin)) return std::nullopt;
      if (clock->now() > expires) {
        ++mismatches;
        return server->error_reply(req, 437, "Allocation Mismatch", {}, true);
      }
      expires = clock->now() + std::chrono::seconds(c.lifetime_s);
      return server->standard(req);
    };
    for (int i = 0; i < 40; ++i) clock->advance(std::chrono::seconds(c.lifetime_s) / 10);
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(expires, clock->now());
    EXPECT_FALSE(relay->state()->gone);
    run_now(client->close());
  }
}

// A refresh answered 437: the server has dropped the allocation. The relay says so at once to
// the layer above (its sink's on_close), sends fail, and nothing is refreshed any more.
TEST_F(TurnRelay, AllocationGoneAtTheServerEndsTheRelay) {
  server->lifetime_s = 100;
  start();
  auto relay = allocate();
  ASSERT_TRUE(relay);
  const auto peer = addr("192.0.2.50", 7000);
  ASSERT_TRUE(send(relay, Bytes{1}, peer));
  testkit::RecordingSink sink;
  ASSERT_TRUE(relay->add_sink(&sink));
  server->answer = [&](const stun::Message& req) -> std::optional<Bytes> {
    if (req.typ.method == stun::kMethodRefresh) return server->error_reply(req, 437, "Allocation Mismatch", {}, true);
    return server->standard(req);
  };
  auto log = util::log::get("turn::client::relay_conn");
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  const auto level = log->level();
  log->set_level(spdlog::level::warn);
  log->sinks().push_back(ring);
  clock->advance(50s);
  log->sinks().pop_back();
  log->set_level(level);
  EXPECT_EQ(sink.closes, 1u);
  EXPECT_TRUE(relay->state()->gone);
  std::vector<std::string> warnings;
  for (const auto& m : ring->last_raw()) {
    if (m.level == spdlog::level::warn) warnings.emplace_back(m.payload.data(), m.payload.size());
  }
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "refresh allocation: the server holds the allocation no more (437), the relay is given up"});

  auto r = send(relay, Bytes{2}, peer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: no allocation found");
  auto t = relay->try_send_to(Bytes{2}, peer);
  ASSERT_TRUE(t && !*t);
  EXPECT_FALSE(run_now(relay->writable()));
  EXPECT_FALSE(relay->allocation_timer().is_running());
  EXPECT_FALSE(relay->permission_timer().is_running());
  const auto got = server->got.size();
  clock->advance(300s);
  ASSERT_TRUE(run_now(relay->close()));
  EXPECT_EQ(server->got.size(), got);  // no refresh of any kind, no release
  relay->remove_sink(&sink);
}

TEST_F(TurnRelay, ShortBufferLosesThatDatagramOnly) {
  start();
  auto relay = allocate();
  ASSERT_TRUE(relay);
  const auto peer = addr("192.0.2.50", 7000);
  push(server->data_indication(peer, Bytes(20, 1)));
  push(server->data_indication(peer, Bytes(5, 2)));
  Bytes small(10);
  auto r = recv(relay, small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: too short buffer");
  EXPECT_EQ(r.error().io_error()->kind(), util::IoKind::InvalidInput);
  ASSERT_NE(r.error().cause()->cause(), nullptr);  // the relay's own error
  EXPECT_EQ(r.error().cause()->cause()->debug(), "ErrShortBuffer");
  r = recv(relay, small);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 5u);
}

TEST_F(TurnRelay, FullQueueDropsAndClosedClientEndsTheReader) {
  start();
  auto relay = allocate();
  ASSERT_TRUE(relay);
  const auto peer = addr("192.0.2.50", 7000);
  for (int i = 0; i < 1025; ++i) push(server->data_indication(peer, Bytes{static_cast<uint8_t>(i & 0xFF)}));
  run_now(client->close());
  Bytes buf(10);
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(recv(relay, buf)) << i;
  auto r = recv(relay, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: already closed");
  EXPECT_EQ(r.error().io_error()->kind(), util::IoKind::ConnectionAborted);
  ASSERT_NE(r.error().cause()->cause(), nullptr);  // the relay's own error
  EXPECT_EQ(r.error().cause()->cause()->debug(), "ErrAlreadyClosed");
}

TEST_F(TurnRelay, CloseReleasesTheAllocationEveryTime) {
  start();
  auto relay = allocate();
  ASSERT_TRUE(relay);
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(run_now(relay->close()));
    auto refreshes = server->of(stun::kMethodRefresh);
    ASSERT_EQ(refreshes.size(), static_cast<size_t>(i));
    EXPECT_EQ(*Lifetime::get_from(*refreshes.back()->msg), 0s);
  }
  EXPECT_FALSE(relay->allocation_timer().is_running());
  const auto sent = server->got.size();
  clock->advance(400s);
  EXPECT_EQ(server->got.size(), sent);  // no timer left
  EXPECT_EQ(run_now(relay->connect(addr("1.2.3.4", 1))).error().message(), "io error: Not applicable");
}

// The client reads its socket through the socket's driver, with the stack's one rule for
// receive errors: an error that belongs to one datagram (here the ICMP error that a datagram to
// a closed port left on the connected socket) is skipped, and the server's answers that follow
// still complete the allocation.
TEST(TurnClientSocket, AnErrorOfOneDatagramDoesNotEndReceiving) {
  util::asio::io_context io;
  auto clock = std::make_shared<util::VirtualClock>(io);
  const auto lo = addr("127.0.0.1", 0);
  // A loopback port with nobody on it yet.
  util::SocketAddr server_addr;
  {
    auto probe = util::HostUdpConn::bind(io.get_executor(), lo);
    ASSERT_TRUE(probe);
    server_addr = *(*probe)->local_addr();
  }
  auto sock = util::HostUdpConn::bind(io.get_executor(), lo);
  ASSERT_TRUE(sock);
  ASSERT_TRUE(testkit::run(io, (*sock)->connect(server_addr)));

  TurnClientConfig cfg;
  cfg.turn_server = addr_text(server_addr);
  cfg.username = std::string(kUser);
  cfg.password = std::string(kPass);
  cfg.conn = *sock;
  cfg.net = std::make_shared<util::Net>(std::vector<util::Interface>{});
  cfg.clock = clock;
  auto client = testkit::run(io, Client::create(cfg));
  ASSERT_TRUE(client);
  ASSERT_TRUE(testkit::run(io, (*client)->listen()));

  // The closed port answers with an ICMP error, which the socket's next receive reports.
  const Bytes probe{1};
  ASSERT_TRUE(testkit::run(io, (*sock)->send_to(probe, server_addr)));
  io.restart();
  io.run_for(20ms);

  auto server = std::make_shared<FakeServer>();
  auto server_sock = util::HostUdpConn::bind(io.get_executor(), server_addr);
  ASSERT_TRUE(server_sock);
  server->conn = *server_sock;
  server->clock = clock;
  testkit::spawn(io, FakeServer::run(server));

  auto alloc = testkit::spawn(io, (*client)->allocate());
  for (int i = 0; i < 500 && !alloc->done; ++i) {
    io.restart();
    io.run_for(1ms);
    clock->advance(10ms);
  }
  ASSERT_TRUE(alloc->done);
  ASSERT_TRUE(*alloc->value) << alloc->value->error().message();
  EXPECT_EQ((**alloc->value)->local_addr(), util::Result<util::SocketAddr>(server->relayed));

  auto relay = std::move(**alloc->value);
  (void)testkit::run(io, relay->close());
  (void)testkit::run(io, (*client)->close());
  (*server_sock)->socket().close();  // ends the server's reads
  clock->advance(10s);
}

}  // namespace
}  // namespace turn_test
