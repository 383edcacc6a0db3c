// Pair selection and inbound handling against a scripted peer on virtual time: the test reads
// every datagram the agent sends and answers with hand-made STUN messages.
#include <spdlog/sinks/ringbuffer_sink.h>

#include "agent_fixture.hpp"

using namespace icetest;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kPriority = 0x0024, kUseCandidate = 0x0025, kControlling = 0x802A, kControlled = 0x8029,
                   kUsername = 0x0006, kIntegrity = 0x0008, kFingerprint = 0x8028;

// One agent on end `a` of a link; the script speaks on end `b` (10.0.0.2:5000).
struct Scripted {
  boost::asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
  testkit::PipePair link = testkit::pipe(io.get_executor(), clock);
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Capture> cap;
  util::SocketAddr agent_addr{ip("10.0.0.1"), 5000};
  util::SocketAddr peer_addr{ip("10.0.0.2"), 5000};

  explicit Scripted(bool add_remote = true, std::optional<uint16_t> max_requests = std::nullopt,
                    bool add_local = true) {
    auto cfg = base_config(clock, kUfragA, kPwdA);
    cfg.max_binding_requests = max_requests;
    agent = *testkit::run(io, Agent::create(cfg));
    cap = capture(io, link.b);
    if (add_local) testkit::run(io, internal(*agent).add_local_candidate(host("10.0.0.1", 5000, link.a)));
    if (add_remote) testkit::run(io, internal(*agent).add_remote_candidate(host("10.0.0.2", 5000)));
  }
  ~Scripted() {
    (void)testkit::run(io, agent->close());
    clock->settle();
  }
  void start(bool controlling) {
    ASSERT_TRUE(testkit::run(io, internal(*agent).start_connectivity_checks(controlling, kUfragB, kPwdB)));
    clock->settle();
  }
  void peer_send(std::vector<uint8_t> b) {
    EXPECT_TRUE(testkit::run(io, send_raw(link.b, std::move(b))));
    clock->settle();
  }
  std::vector<stun::Message> sent() { return take_stun(*cap); }
  std::shared_ptr<CandidatePair> only_pair() {
    auto& cl = internal(*agent).checklist;
    EXPECT_EQ(cl.size(), 1u);
    return cl.empty() ? nullptr : cl[0];
  }
};

std::vector<stun::Message> of_class(const std::vector<stun::Message>& v, stun::MessageClass c) {
  std::vector<stun::Message> out;
  for (const auto& m : v) {
    if (m.typ.klass == c) out.push_back(m);
  }
  return out;
}

std::string username_of(const stun::Message& m) { return stun::TextAttribute::get_from_as(m, stun::kAttrUsername)->text; }

}  // namespace

TEST(ControllingSelection, ChecksNominatesSelectsAndKeepsAlive) {
  Scripted t;
  t.start(true);
  auto first = t.sent();
  ASSERT_EQ(first.size(), 1u);
  const auto& check = first[0];
  EXPECT_EQ(check.typ, stun::kBindingRequest);
  EXPECT_EQ(attr_types(check), (std::vector<uint16_t>{kUsername, kControlling, kPriority, kIntegrity, kFingerprint}));
  EXPECT_EQ(username_of(check), std::string(kUfragB) + ":" + kUfragA);
  EXPECT_TRUE(stun::MessageIntegrity::new_short_term(kPwdB).check(check));
  auto prio = *check.get(stun::kAttrPriority);
  EXPECT_EQ(util::load_be32(prio.data()), t.agent->local_candidates()[0]->priority());
  EXPECT_EQ(t.only_pair()->state, CandidatePairState::InProgress);

  t.peer_send(make_success(check, kPwdB, t.agent_addr));
  EXPECT_EQ(t.only_pair()->state, CandidatePairState::Succeeded);
  EXPECT_EQ(t.agent->selected_pair(), nullptr);  // a plain check never selects

  t.clock->advance(200ms);
  auto nom = t.sent();
  ASSERT_EQ(nom.size(), 1u);
  EXPECT_EQ(attr_types(nom[0]),
            (std::vector<uint16_t>{kUsername, kUseCandidate, kControlling, kPriority, kIntegrity, kFingerprint}));
  // A lost answer is repaired: the nomination goes out again once its time is up.
  t.clock->advance(kMinCheckRto - 1ms);
  EXPECT_TRUE(t.sent().empty());
  t.clock->advance(1ms);
  auto again = t.sent();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].contains(stun::kAttrUseCandidate));
  EXPECT_NE(again[0].transaction_id, nom[0].transaction_id);

  // An answer from another address than the request went to changes nothing.
  // (The link delivers from 10.0.0.2:5000, so a request to elsewhere cannot be answered here;
  // an unknown transaction id is dropped as well.)
  stun::Message forged = again[0];
  forged.transaction_id = stun::TransactionId::random();
  ASSERT_TRUE(forged.build({&stun::kBindingRequest, &forged.transaction_id}));
  t.peer_send(make_success(forged, kPwdB, t.agent_addr));
  EXPECT_EQ(t.agent->selected_pair(), nullptr);

  t.peer_send(make_success(again[0], kPwdB, t.agent_addr));
  ASSERT_NE(t.agent->selected_pair(), nullptr);
  EXPECT_EQ(t.agent->connection_state(), ConnectionState::Connected);

  // Quiet on both sides: a keep-alive check (never a nomination) after more than 2 s.
  t.sent();
  t.clock->advance(1800ms);
  EXPECT_TRUE(t.sent().empty());
  t.clock->advance(400ms);
  auto ka = t.sent();
  ASSERT_EQ(ka.size(), 1u);
  EXPECT_EQ(attr_types(ka[0]), (std::vector<uint16_t>{kUsername, kControlling, kPriority, kIntegrity, kFingerprint}));

  // No answer at all: Disconnected after more than 5 s of silence, Failed after more than 30 s.
  EXPECT_TRUE(advance_until(*t.clock, [&] { return t.agent->connection_state() == ConnectionState::Disconnected; },
                            4s, 100ms));
  EXPECT_TRUE(advance_until(*t.clock, [&] { return t.agent->connection_state() == ConnectionState::Failed; }, 26s,
                            100ms));
  t.sent();
  t.clock->advance(2s);
  EXPECT_TRUE(t.sent().empty());  // a failed agent sends nothing
}

TEST(ControllingSelection, UnansweredPairGetsMaxPlusOneChecksThenFails) {
  struct Case {
    std::optional<uint16_t> max;
    size_t checks;
  } cases[] = {{std::nullopt, 8}, {0, 1}, {3, 4}};
  for (const auto& c : cases) {
    Scripted t(true, c.max);
    t.start(true);
    size_t n = t.sent().size();
    // One check, then one more each time the last went unanswered for the retransmission time.
    for (int step = 0; step < 50; ++step) {
      t.clock->advance(100ms);
      n += t.sent().size();
    }
    EXPECT_EQ(n, c.checks);
    EXPECT_EQ(t.only_pair()->state, CandidatePairState::Failed);
  }
}

// RFC 8445 pacing (6.1.4.2, 14.2, 14.3): one check per Ta (at once for the first), the Waiting
// pair of highest priority first, a triggered check ahead of them; a check that went unanswered
// is repeated only after Ta times the pairs Waiting or In-Progress (at least 500 ms).
TEST(CheckPacing, OneCheckPerTaHighestPriorityFirstTriggeredAhead) {
  Scripted t(false);
  auto& ai = internal(*t.agent);
  constexpr uint16_t kRemotes = 20;
  for (uint16_t i = 0; i < kRemotes; ++i) {
    HostCandidateConfig cfg;
    cfg.base.network = "udp";
    cfg.base.address = "10.0.0.2";
    cfg.base.port = static_cast<uint16_t>(5000 + i);  // the peer's check comes from port 5000
    cfg.base.component = 1;
    cfg.base.priority = 1000u + i;  // later ones rank higher
    testkit::run(t.io, ai.add_remote_candidate(*new_host_candidate(std::move(cfg))));
  }
  t.start(false);  // controlled: a check of the peer's triggers one back
  struct Check {
    util::Duration at;
    uint16_t port;
  };
  std::vector<Check> checks;
  const auto t0 = t.clock->now();
  for (int ms = 0; ms <= 3000; ++ms) {
    if (ms == 120) t.peer_send(make_request(std::string(kUfragA) + ":" + kUfragB, kPwdA, false, true));
    for (const auto& m : t.sent()) {
      if (m.typ != stun::kBindingRequest) continue;
      auto p = std::find_if(ai.pending_requests.begin(), ai.pending_requests.end(),
                            [&](const auto& r) { return r.transaction_id == m.transaction_id; });
      ASSERT_NE(p, ai.pending_requests.end());
      checks.push_back({t.clock->now() - t0, p->destination.port()});
    }
    t.clock->advance(1ms);
  }
  ASSERT_GE(checks.size(), 2u);
  EXPECT_EQ(checks[0].at, 0ms);
  EXPECT_NE(checks[1].at, 0ms);
  size_t in_first_second = 0;
  for (size_t k = 0; k < checks.size(); ++k) {
    if (k > 0) EXPECT_GE(checks[k].at - checks[k - 1].at, kCheckPace) << k;
    in_first_second += checks[k].at < 1s ? 1 : 0;
  }
  EXPECT_EQ(in_first_second, 20u);
  // The triggered check goes at the next turn after the peer's check, ahead of the ordinary ones.
  auto triggered = std::find_if(checks.begin(), checks.end(), [](const Check& c) { return c.at > 120ms; });
  ASSERT_NE(triggered, checks.end());
  EXPECT_EQ(triggered->at, 150ms);
  EXPECT_EQ(triggered->port, 5000);
  checks.erase(triggered);
  // Then every pair once, highest priority first; then again, each after its retransmission time.
  ASSERT_GT(checks.size(), size_t{kRemotes});
  for (uint16_t i = 0; i < kRemotes; ++i) EXPECT_EQ(checks[i].port, 5000 + kRemotes - 1 - i) << i;
  const util::Duration rto = kCheckPace * kRemotes;
  std::map<uint16_t, util::Duration> last;
  for (const auto& c : checks) {
    if (auto it = last.find(c.port); it != last.end()) {
      EXPECT_GE(c.at - it->second, rto) << c.port;
    }
    last[c.port] = c.at;
  }
}

TEST(ControllingSelection, ServerReflexiveCandidateWaitsBeforeNomination) {
  Scripted t(false, std::nullopt, false);
  // A server-reflexive local candidate: nominated only once more than 500 ms have passed.
  SrflxCandidateConfig cfg;
  cfg.base.network = "udp";
  cfg.base.address = "203.0.113.1";
  cfg.base.port = 6000;
  cfg.base.component = 1;
  cfg.base.conn = t.link.a;
  cfg.related_address = "10.0.0.1";
  cfg.related_port = 5000;
  auto srflx = *new_srflx_candidate(std::move(cfg));
  testkit::run(t.io, internal(*t.agent).add_local_candidate(srflx));
  testkit::run(t.io, internal(*t.agent).add_remote_candidate(host("10.0.0.2", 5000)));
  t.start(true);
  std::vector<stun::Message> checks = t.sent();
  ASSERT_FALSE(checks.empty());
  // Answer the check of the srflx pair.
  for (const auto& m : checks) {
    if (util::load_be32(m.get(stun::kAttrPriority)->data()) == srflx->priority()) {
      t.peer_send(make_success(m, kPwdB, t.agent_addr));
    }
  }
  util::Duration waited{};
  bool nominated = false;
  while (waited < 1s && !nominated) {
    t.clock->advance(100ms);
    waited += 100ms;
    for (const auto& m : t.sent()) nominated = nominated || m.contains(stun::kAttrUseCandidate);
  }
  EXPECT_TRUE(nominated);
  EXPECT_GT(waited, 500ms);
}

TEST(ControlledSelection, SelectsANominatedPairOnceItsOwnCheckConfirmedIt) {
  const std::string user = std::string(kUfragA) + ":" + kUfragB;
  // Our own check succeeds first: the pair is confirmed but not selected until the peer
  // nominates it; the nomination selects it, then the answer follows.
  {
    Scripted t;
    t.start(false);
    auto checks = t.sent();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(attr_types(checks[0]), (std::vector<uint16_t>{kUsername, kControlled, kPriority, kIntegrity, kFingerprint}));
    t.peer_send(make_success(checks[0], kPwdB, t.agent_addr));
    EXPECT_EQ(t.only_pair()->state, CandidatePairState::Succeeded);
    EXPECT_EQ(t.agent->selected_pair(), nullptr);

    auto nomination = make_request(user, kPwdA, true, true);
    t.peer_send(nomination);
    ASSERT_NE(t.agent->selected_pair(), nullptr);
    EXPECT_EQ(t.agent->connection_state(), ConnectionState::Connected);
    auto ok = of_class(t.sent(), stun::kClassSuccessResponse);
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].transaction_id, decode(nomination).transaction_id);
    auto mapped = stun::XorMappedAddress::get_from(ok[0]);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->socket_addr(), t.peer_addr);
    EXPECT_TRUE(stun::MessageIntegrity::new_short_term(kPwdA).check(ok[0]));

    // A plain check: answered, then a check goes back on the same pair at its turn (our own
    // check went just now).
    t.peer_send(make_request(user, kPwdA, false, true));
    auto r3 = t.sent();
    EXPECT_EQ(of_class(r3, stun::kClassSuccessResponse).size(), 1u);
    EXPECT_EQ(of_class(r3, stun::kClassRequest).size(), 0u);
    t.clock->advance(kCheckPace);
    EXPECT_EQ(of_class(t.sent(), stun::kClassRequest).size(), 1u);
  }
  // The nomination comes first (a browser nominates on its first check): it is answered at
  // once and a check goes back; the pair is selected when that check succeeds, without
  // waiting for the nomination to be repeated.
  {
    Scripted t;
    t.start(false);
    (void)t.sent();
    auto nomination = make_request(user, kPwdA, true, true);
    t.peer_send(nomination);
    auto r1 = t.sent();
    auto ok = of_class(r1, stun::kClassSuccessResponse);
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].transaction_id, decode(nomination).transaction_id);
    EXPECT_EQ(r1.size(), 1u);  // the check back waits for its turn
    t.clock->advance(kCheckPace);
    auto back = of_class(t.sent(), stun::kClassRequest);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_FALSE(back[0].contains(stun::kAttrUseCandidate));
    EXPECT_EQ(t.agent->selected_pair(), nullptr);

    t.peer_send(make_success(back[0], kPwdB, t.agent_addr));
    EXPECT_EQ(t.agent->selected_pair(), t.only_pair());
    EXPECT_EQ(t.agent->connection_state(), ConnectionState::Connected);
  }
}

TEST(InboundFilter, RequestsThatFailTheirChecksGetNoAnswer) {
  const std::string user = std::string(kUfragA) + ":" + kUfragB;
  const std::string reversed = std::string(kUfragB) + ":" + kUfragA;
  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
  } cases[] = {
      {"user name reversed", make_request(reversed, kPwdA, false, true)},
      {"wrong key", make_request(user, "not-the-password-at-all", false, true)},
      {"own role attribute", make_request(user, kPwdA, false, false)},
  };
  for (auto& c : cases) {
    Scripted t;
    t.start(false);
    t.sent();
    t.peer_send(c.datagram);
    EXPECT_TRUE(of_class(t.sent(), stun::kClassSuccessResponse).empty()) << c.what;
  }
  // Without MESSAGE-INTEGRITY.
  Scripted t;
  t.start(false);
  t.sent();
  stun::Message m;
  auto tid = stun::TransactionId::random();
  stun::TextAttribute u(stun::kAttrUsername, user);
  ASSERT_TRUE(m.build({&stun::kBindingRequest, &tid, &u}));
  t.peer_send(m.raw);
  EXPECT_TRUE(of_class(t.sent(), stun::kClassSuccessResponse).empty());
  // A controlling agent drops USE-CANDIDATE and ICE-CONTROLLING requests.
  Scripted c;
  c.start(true);
  c.sent();
  c.peer_send(make_request(user, kPwdA, true, false));
  c.peer_send(make_request(user, kPwdA, false, true));
  EXPECT_TRUE(of_class(c.sent(), stun::kClassSuccessResponse).empty());
  c.peer_send(make_request(user, kPwdA, false, false));
  EXPECT_EQ(of_class(c.sent(), stun::kClassSuccessResponse).size(), 1u);
}

TEST(InboundFilter, PeerReflexiveDiscoveryAndDataFromKnownPeersOnly) {
  Scripted t(false);
  t.start(false);
  t.sent();
  auto& ai = internal(*t.agent);
  std::vector<uint8_t> data{0x17, 0xfe, 0xfd, 1, 2, 3};
  t.peer_send(data);  // unknown sender: dropped
  EXPECT_EQ(ice::detail::TestAccess::buffer(*ai.agent_conn).count(), 0u);

  const std::string user = std::string(kUfragA) + ":" + kUfragB;
  t.peer_send(make_request(user, kPwdA, false, true));
  ASSERT_EQ(ai.remote_candidates[NetworkType::Udp4].size(), 1u);
  auto prflx = ai.remote_candidates[NetworkType::Udp4][0];
  EXPECT_EQ(prflx->candidate_type(), CandidateType::PeerReflexive);
  EXPECT_EQ(prflx->priority() >> 24, 110u);
  EXPECT_EQ(prflx->component(), 1);
  EXPECT_EQ(of_class(t.sent(), stun::kClassSuccessResponse).size(), 1u);
  t.peer_send(make_request(user, kPwdA, false, true));
  EXPECT_EQ(ai.remote_candidates[NetworkType::Udp4].size(), 1u);

  // Known sender now: data reaches the agent connection, also a 19-byte datagram that carries
  // the magic cookie.
  t.peer_send(data);
  std::vector<uint8_t> cookie19(19, 0);
  util::store_be32(cookie19.data() + 4, 0x2112A442);
  t.peer_send(cookie19);
  EXPECT_EQ(ice::detail::TestAccess::buffer(*ai.agent_conn).count(), 2u);

  // Binding error responses and other methods are dropped without touching liveness.
  auto before = prflx->last_received();
  t.clock->advance(1s);
  stun::Message err;
  auto tid = stun::TransactionId::random();
  ASSERT_TRUE(err.build({&stun::kBindingError, &tid}));
  t.peer_send(err.raw);
  stun::MessageType allocate(stun::kMethodAllocate, stun::kClassRequest);
  stun::Message alloc;
  ASSERT_TRUE(alloc.build({&allocate, &tid}));
  t.peer_send(alloc.raw);
  EXPECT_EQ(prflx->last_received(), before);
}

TEST(InboundFilter, FullPacketQueueDropsDataButKeepsHandlingChecks) {
  Scripted t;
  t.start(false);
  auto& ai = internal(*t.agent);
  std::vector<uint8_t> big(1200, 0x42);
  // 1,000,000 bytes of queue: about 830 datagrams of 1,202 stored bytes fit.
  for (int i = 0; i < 900; ++i) EXPECT_TRUE(testkit::run(t.io, send_raw(t.link.b, big)));
  t.clock->settle();
  EXPECT_LT(ice::detail::TestAccess::buffer(*ai.agent_conn).size(), kAgentConnBufferBytes + 1);
  EXPECT_GT(ice::detail::TestAccess::buffer(*ai.agent_conn).count(), 800u);
  t.sent();
  t.peer_send(make_request(std::string(kUfragA) + ":" + kUfragB, kPwdA, false, true));
  EXPECT_EQ(of_class(t.sent(), stun::kClassSuccessResponse).size(), 1u);
}

using Checklist = LoneAgent;

TEST_F(Checklist, LookupsAndDeduplication) {
  auto l1 = host("10.0.0.1", 1), l2 = host("10.0.0.1", 2);
  HostCandidateConfig v6;
  v6.base.network = "udp";
  v6.base.address = "::1";
  v6.base.port = 3;
  auto l6 = std::shared_ptr<Candidate>(*new_host_candidate(std::move(v6)));
  testkit::run(io, ai.add_local_candidate(l1));
  testkit::run(io, ai.add_local_candidate(l2));
  testkit::run(io, ai.add_local_candidate(l6));
  auto r = host("10.0.0.9", 9);
  testkit::run(io, ai.add_remote_candidate(r));
  auto& cl = ai.checklist;
  ASSERT_EQ(cl.size(), 2u);
  EXPECT_TRUE(cl[0]->local->equal(*l1));
  EXPECT_TRUE(cl[1]->local->equal(*l2));
  EXPECT_EQ(cl[0]->state, CandidatePairState::Waiting);
  // The same candidate again (another object, id and priority): filed once, paired once.
  HostCandidateConfig again;
  again.base.network = "udp";
  again.base.address = "10.0.0.9";
  again.base.port = 9;
  again.base.priority = 5;
  testkit::run(io, ai.add_remote_candidate(*new_host_candidate(std::move(again))));
  EXPECT_EQ(cl.size(), 2u);
  testkit::run(io, ai.add_pair(l1, r));
  EXPECT_EQ(cl.size(), 2u);
  EXPECT_EQ(ai.lookup_pair(*host("10.0.0.1", 2), *host("10.0.0.9", 9)), cl[1]);

  EXPECT_EQ(ai.best_valid_pair(), nullptr);
  cl[0]->state = CandidatePairState::Failed;
  cl[1]->state = CandidatePairState::Failed;
  EXPECT_EQ(ai.best_available_pair(), nullptr);
  cl[0]->state = CandidatePairState::Succeeded;
  cl[1]->state = CandidatePairState::Succeeded;
  EXPECT_EQ(ai.best_valid_pair(), cl[0]);  // equal priorities: the earlier one

  // A peer cannot make the agent hold more than the cap.
  for (int i = 0; i < 150; ++i) {
    HostCandidateConfig c;
    c.base.network = "udp";
    c.base.address = "10.1.0." + std::to_string(i % 250);
    c.base.port = static_cast<uint16_t>(1000 + i);
    testkit::run(io, ai.add_remote_candidate(*new_host_candidate(std::move(c))));
  }
  EXPECT_LE(ai.remote_candidates[NetworkType::Udp4].size(), kMaxCandidates);
  EXPECT_LE(cl.size(), kMaxPairs);
}

// An empty checklist is expected while a remote candidate is still on its way in (a browser's
// .local name resolving): said at debug level then, and as a warning when none is coming.
TEST_F(Checklist, EmptyChecklistWarnsOnlyWhenNoRemoteCandidateIsOnItsWay) {
  auto log = util::log::get("webrtc_ice::agent::agent_internal");
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  const auto level = log->level();
  log->set_level(spdlog::level::debug);
  log->sinks().push_back(ring);
  testkit::run(io, ai.ping_all_candidates());  // nothing on its way
  // A remote candidate came, but with no local candidate nothing pairs with it.
  ASSERT_TRUE(testkit::run(io, agent->add_remote_candidate(host("10.0.0.9", 9))));
  clock->settle();
  EXPECT_EQ(ai.remote_candidates_pending, 0u);
  EXPECT_TRUE(ai.checklist.empty());
  testkit::run(io, ai.ping_all_candidates());
  {
    ice::detail::PendingRemoteCandidate resolving(ai.shared_from_this());  // as a .local name resolving
    testkit::run(io, ai.ping_all_candidates());
  }
  testkit::run(io, ai.ping_all_candidates());
  log->sinks().pop_back();
  log->set_level(level);

  using L = spdlog::level::level_enum;
  std::vector<L> levels;
  for (const auto& m : ring->last_raw()) {
    levels.push_back(m.level);
    EXPECT_EQ(std::string(m.payload.data(), m.payload.size()),
              std::string("[") + ai.name() +
                  "]: pingAllCandidates called with no candidate pairs. Connection is not possible yet.");
  }
  EXPECT_EQ(levels, (std::vector<L>{L::warn, L::warn, L::debug, L::warn}));
}

using Transactions = LoneAgent;

TEST_F(Transactions, PendingRequestsExpireAfterFourSeconds) {
  auto a = stun::TransactionId::random(), b = stun::TransactionId::random();
  ai.pending_requests.push_back({clock->now(), a, {}, false});
  clock->advance(100ms);
  ai.pending_requests.push_back({clock->now(), b, {}, true});
  clock->advance(3800ms);  // a: 3.9 s old, b: 3.8 s
  EXPECT_TRUE(ai.take_pending_request(a));
  EXPECT_FALSE(ai.take_pending_request(a));
  clock->advance(200ms);  // b: 4.0 s old
  EXPECT_FALSE(ai.take_pending_request(b));
}

TEST(CheckAttributes, WireValues) {
  stun::Message m;
  PriorityAttribute p(1);
  IceControlledAttribute c(1);
  UseCandidateAttribute u;
  ASSERT_TRUE(m.build({&p, &c, &u}));
  ASSERT_EQ(m.attributes.size(), 3u);
  EXPECT_EQ(m.attributes[0].value, (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(m.attributes[1].value, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(m.attributes[2].typ.value, 0x0025);
  EXPECT_EQ(m.attributes[2].length, 0);
  EXPECT_EQ(m.raw.size(), 20u + 8 + 12 + 4);
}

namespace {
// The debugging form of the last error in a cause chain.
std::string deepest_cause(const util::ErrorInterface& e) {
  std::string d;
  for (auto c = e.cause(); c; c = c->cause()) d = c->debug();
  return d;
}
}  // namespace

TEST(AgentConnection, RefusesStunNeedsASelectedPairAndReportsShortReads) {
  boost::asio::io_context io;
  AgentConn conn(io.get_executor());
  std::vector<uint8_t> stun20(20, 0);
  util::store_be32(stun20.data() + 4, 0x2112A442);
  std::vector<uint8_t> stun19(stun20.begin(), stun20.end() - 1);
  testkit::run(io, [&]() -> awaitable<bool> {
    auto r = co_await conn.send(stun20);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ErrIceWriteStunMessage");
    // Not STUN, but no selected pair: an error, and nothing counted.
    auto n = co_await conn.send(stun19);
    EXPECT_FALSE(n);
    EXPECT_EQ(n.error().message(), "io error: no candidate pairs available");
    // The I/O error keeps the agent's own error as its cause.
    EXPECT_EQ(deepest_cause(n.error()), "ErrNoCandidatePairs");
    EXPECT_EQ(conn.bytes_sent(), 0u);
    EXPECT_EQ((co_await conn.connect({})).error().message(), "io error: Not applicable");
    EXPECT_EQ((co_await conn.send_to(stun19, {})).error().message(), "io error: Not applicable");
    EXPECT_EQ(conn.local_addr().error().io_error()->kind(), util::IoKind::AddrNotAvailable);
    EXPECT_FALSE(conn.remote_addr());
    std::vector<uint8_t> buf(1000);
    EXPECT_EQ((co_await conn.recv_from(buf)).error().message(), "io error: Not applicable");

    std::vector<uint8_t> big(1500, 1), next(10, 2);
    EXPECT_TRUE(co_await ice::detail::TestAccess::buffer(conn).write(big));
    EXPECT_TRUE(co_await ice::detail::TestAccess::buffer(conn).write(next));
    auto s = co_await conn.recv(buf);
    EXPECT_EQ(s.error().message(), "io error: buffer: short");
    EXPECT_EQ(deepest_cause(s.error()), "ErrBufferShort");
    EXPECT_EQ(*co_await conn.recv(buf), 10u);
    EXPECT_TRUE(co_await conn.close());  // changes nothing
    ice::detail::TestAccess::set_done(conn);
    EXPECT_EQ((co_await conn.send(stun20)).error().message(), "io error: Conn is closed");
    EXPECT_EQ((co_await conn.recv(buf)).error().message(), "io error: Conn is closed");
    co_return true;
  });
}

TEST(ControllingSelection, AnsweringACheckOnTheBestSucceededPairNominatesAtOnce) {
  Scripted t;
  t.start(true);
  auto checks = t.sent();
  ASSERT_EQ(checks.size(), 1u);
  t.peer_send(make_success(checks[0], kPwdB, t.agent_addr));
  t.clock->advance(kCheckPace);  // some time since selection began, less than a contact round
  t.sent();
  t.peer_send(make_request(std::string(kUfragA) + ":" + kUfragB, kPwdA, false, false));
  auto out = t.sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].typ.klass, stun::kClassSuccessResponse);  // the answer comes first
  EXPECT_TRUE(out[1].contains(stun::kAttrUseCandidate));
  // The nomination's answer selects the pair.
  t.peer_send(make_success(out[1], kPwdB, t.agent_addr));
  EXPECT_NE(t.agent->selected_pair(), nullptr);
}

TEST(ControlledSelection, LiteAgentSendsNothingOnItsOwn) {
  boost::asio::io_context io;
  auto clock = std::make_shared<util::VirtualClock>(io);
  auto link = testkit::pipe(io.get_executor(), clock);
  auto cfg = base_config(clock, kUfragA, kPwdA);
  cfg.lite = true;
  auto agent = *testkit::run(io, Agent::create(cfg));
  auto cap = capture(io, link.b);
  testkit::run(io, internal(*agent).add_local_candidate(host("10.0.0.1", 5000, link.a)));
  testkit::run(io, internal(*agent).add_remote_candidate(host("10.0.0.2", 5000)));
  ASSERT_TRUE(testkit::run(io, internal(*agent).start_connectivity_checks(false, kUfragB, kPwdB)));
  clock->advance(2s);
  EXPECT_TRUE(take_stun(*cap).empty());
  // It still answers a check, and checks back.
  EXPECT_TRUE(testkit::run(io, send_raw(link.b, make_request(std::string(kUfragA) + ":" + kUfragB, kPwdA, false, true))));
  clock->settle();
  EXPECT_EQ(take_stun(*cap).size(), 2u);
  (void)testkit::run(io, agent->close());
  clock->settle();
}
