// Two agents over an in-memory link on virtual time: checks, nomination, selection, data,
// liveness, time-outs, restart and close.
#include "agent_fixture.hpp"
#include "util/testkit/recording_sink.hpp"

using namespace icetest;
using namespace std::chrono_literals;
using K = Error::Kind;

namespace {

struct Pair {
  boost::asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
  std::shared_ptr<bool> drop = std::make_shared<bool>(false);
  testkit::PipePair link;
  std::shared_ptr<Agent> a, b;  // a controlling, b controlled
  std::vector<ConnectionState> states_a, states_b;

  // `wrap_a` may put a connection of its own between a's candidate and the link.
  explicit Pair(AgentConfig extra = {},
                std::function<std::shared_ptr<util::Conn>(std::shared_ptr<util::Conn>)> wrap_a = nullptr) {
    testkit::LinkProfile p;
    p.filter = [d = drop](std::span<const uint8_t>) { return !*d; };
    link = testkit::pipe(io.get_executor(), clock, p, p);
    auto conn_a = wrap_a ? wrap_a(link.a) : link.a;
    auto ca = base_config(clock, kUfragA, kPwdA);
    auto cb = base_config(clock, kUfragB, kPwdB);
    for (auto* c : {&ca, &cb}) {
      c->disconnected_timeout = extra.disconnected_timeout;
      c->failed_timeout = extra.failed_timeout;
      c->keepalive_interval = extra.keepalive_interval;
    }
    a = *testkit::run(io, Agent::create(ca));
    b = *testkit::run(io, Agent::create(cb));
    a->set_connection_state_handler([this](ConnectionState s) -> awaitable<void> {
      states_a.push_back(s);
      co_return;
    });
    b->set_connection_state_handler([this](ConnectionState s) -> awaitable<void> {
      states_b.push_back(s);
      co_return;
    });
    run([&]() -> awaitable<bool> {
      co_await internal(*a).add_local_candidate(host("10.0.0.1", 5000, conn_a));
      co_await internal(*b).add_local_candidate(host("10.0.0.2", 5000, link.b));
      co_await a->add_remote_candidate(host("10.0.0.2", 5000));
      co_await b->add_remote_candidate(host("10.0.0.1", 5000));
      co_return true;
    });
    clock->settle();
  }
  ~Pair() {
    run([&]() -> awaitable<bool> {
      (void)co_await a->close();
      (void)co_await b->close();
      co_return true;
    });
    clock->settle();
  }
  template <class F>
  void run(F f) {
    testkit::run(io, std::move(f));
  }

  using Dialled = std::shared_ptr<testkit::Spawned<Result<std::shared_ptr<AgentConn>>>>;
  // a dials, b accepts; both tasks have ended when this returns true.
  bool connect(Dialled& da, Dialled& db) {
    auto [tx_a, rx_a] = util::sync::channel<Unit>(1);
    auto [tx_b, rx_b] = util::sync::channel<Unit>(1);
    cancel_a = std::move(tx_a);
    cancel_b = std::move(tx_b);
    da = testkit::spawn(io, a->dial(std::move(rx_a), kUfragB, kPwdB));
    db = testkit::spawn(io, b->accept(std::move(rx_b), kUfragA, kPwdA));
    return advance_until(*clock, [&] { return da->done && db->done; }, std::chrono::seconds(5));
  }
  // Held while the tasks run: dropping one cancels its task.
  std::optional<util::sync::Sender<Unit>> cancel_a, cancel_b;
};

}  // namespace

TEST(AgentPair, BothSidesSelectTheSamePairAndCarryDatagrams) {
  Pair t;
  Pair::Dialled da, db;
  ASSERT_TRUE(t.connect(da, db));
  ASSERT_TRUE(da->value && *da->value) << da->value->error().message();
  ASSERT_TRUE(db->value && *db->value) << db->value->error().message();
  EXPECT_EQ(t.a->connection_state(), ConnectionState::Connected);
  EXPECT_EQ(t.b->connection_state(), ConnectionState::Connected);
  auto conn_a = **da->value, conn_b = **db->value;
  EXPECT_EQ(*conn_a->local_addr(), *conn_b->remote_addr());
  EXPECT_EQ(*conn_b->local_addr(), *conn_a->remote_addr());
  EXPECT_TRUE(t.a->selected_pair()->nominated);

  const std::vector<uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
  t.run([&]() -> awaitable<bool> {
    EXPECT_EQ(*co_await conn_a->send(hello), hello.size());
    std::vector<uint8_t> buf(100);
    auto n = co_await conn_b->recv(buf);
    EXPECT_TRUE(n);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n)), hello);
    EXPECT_EQ(*co_await conn_b->send(hello), hello.size());
    auto m = co_await conn_a->recv_from(buf);
    EXPECT_TRUE(m);
    EXPECT_EQ(m->second, *conn_a->remote_addr());
    co_return true;
  });
  EXPECT_EQ(conn_a->bytes_sent(), 5u);
  EXPECT_EQ(conn_a->bytes_received(), 5u);

  // try_send goes down the selected pair without a task, with send's answers.
  auto now = conn_a->try_send(hello);
  ASSERT_TRUE(now && *now);
  EXPECT_EQ(**now, hello.size());
  EXPECT_EQ(conn_a->bytes_sent(), 10u);
  t.run([&]() -> awaitable<bool> {
    std::vector<uint8_t> buf(100);
    auto n = co_await conn_b->recv(buf);
    EXPECT_TRUE(n);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n)), hello);
    co_return true;
  });
  auto stun_like = make_request("x:y", "key", false, 1);
  auto refused = conn_a->try_send(stun_like);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().message(), testkit::run(t.io, conn_a->send(stun_like)).error().message());
  EXPECT_EQ(t.states_a, (std::vector<ConnectionState>{ConnectionState::Checking, ConnectionState::Connected}));
  EXPECT_EQ(t.states_b, (std::vector<ConnectionState>{ConnectionState::Checking, ConnectionState::Connected}));

  // Keep-alives keep both sides connected across a quiet minute.
  t.clock->advance(60s);
  EXPECT_EQ(t.a->connection_state(), ConnectionState::Connected);
  EXPECT_EQ(t.b->connection_state(), ConnectionState::Connected);
}

// A layer bound on the agent connection gets each accepted datagram in the call that received
// it; STUN never reaches it (the agent keeps answering checks); unbound, datagrams queue for
// recv again; the agent's close tells it that nothing follows.
TEST(AgentPair, SinkOnTheAgentConnectionGetsDataButNeverStun) {
  testkit::RecordingSink sink;
  Pair::Dialled da, db;
  {
    Pair t;
    ASSERT_TRUE(t.connect(da, db));
    auto conn_a = **da->value, conn_b = **db->value;
    ASSERT_TRUE(conn_b->set_sink(&sink));
    std::vector<std::vector<uint8_t>> sent;
    for (uint8_t i = 0; i < 20; ++i) {
      sent.push_back(std::vector<uint8_t>(100 + i, static_cast<uint8_t>(23 + i)));
      ASSERT_TRUE(testkit::run(t.io, conn_a->send(sent.back())));
    }
    t.clock->settle();
    EXPECT_EQ(sink.payloads(), sent);
    EXPECT_FALSE(sink.flushes.empty());  // after each batch the layer above sends what it made due
    EXPECT_EQ(conn_b->bytes_received(), 100u * 20 + 190);
    // Checks and keep-alives across a quiet minute: answered by the agent, none in the sink.
    t.clock->advance(60s);
    EXPECT_EQ(t.b->connection_state(), ConnectionState::Connected);
    EXPECT_EQ(sink.got.size(), sent.size());

    conn_b->set_sink(nullptr);
    const std::vector<uint8_t> later{42, 1, 2};
    t.run([&]() -> awaitable<bool> {
      EXPECT_TRUE(co_await conn_a->send(later));
      std::vector<uint8_t> buf(100);
      auto n = co_await conn_b->recv(buf);
      EXPECT_EQ(n.value_or(0), later.size());
      co_return true;
    });
    EXPECT_EQ(sink.got.size(), sent.size());
    conn_b->set_sink(&sink);
  }
  EXPECT_EQ(sink.closes, 1u);
}

// Datagrams that came before a layer bound on the agent connection are not lost: the layer is
// handed them first, in order, outside the binding call, and what arrives before that hand-over
// has run queues behind them; a layer bound after the agent closed hears of the end.
TEST(AgentPair, SinkBoundLateIsHandedWhatQueuedBeforeInOrder) {
  testkit::RecordingSink sink, late;
  Pair::Dialled da, db;
  {
    Pair t;
    ASSERT_TRUE(t.connect(da, db));
    auto conn_a = **da->value, conn_b = **db->value;
    std::vector<std::vector<uint8_t>> sent;
    const auto send = [&](uint8_t i) {
      sent.push_back(std::vector<uint8_t>(50 + i, i));
      ASSERT_TRUE(conn_a->try_send(sent.back()));
    };
    for (uint8_t i = 0; i < 5; ++i) send(i);
    t.clock->settle();  // queued on b: nothing is bound
    for (uint8_t i = 5; i < 8; ++i) send(i);  // on their way when the layer binds
    ASSERT_TRUE(conn_b->set_sink(&sink));
    EXPECT_TRUE(sink.got.empty());  // never inside the binding call
    t.clock->settle();
    EXPECT_EQ(sink.payloads(), sent);
    ASSERT_FALSE(sink.flushes.empty());
    EXPECT_EQ(sink.flushes.back(), sent.size());
    EXPECT_EQ(conn_b->bytes_received(), 50u * 8 + 28);
    conn_b->set_sink(nullptr);
    testkit::run(t.io, t.b->close());
    ASSERT_TRUE(conn_b->set_sink(&late));
    t.clock->settle();
    EXPECT_EQ(late.closes, 1u);
    conn_b->set_sink(nullptr);
  }
  EXPECT_TRUE(late.got.empty());
}

TEST(AgentPair, SilentPeerMakesTheConnectionDisconnectedThenFailed) {
  Pair t;
  Pair::Dialled da, db;
  ASSERT_TRUE(t.connect(da, db));
  *t.drop = true;
  // More than 5 s of silence: Disconnected; more than 30 s: Failed, and every candidate closed.
  ASSERT_TRUE(advance_until(*t.clock, [&] { return t.a->connection_state() == ConnectionState::Disconnected; }, 6s, 100ms));
  EXPECT_TRUE(advance_until(*t.clock, [&] { return t.a->connection_state() == ConnectionState::Failed; }, 26s, 100ms));
  EXPECT_EQ(t.b->connection_state(), ConnectionState::Failed);
  EXPECT_TRUE(t.a->local_candidates().empty());
  auto conn = **da->value;
  std::vector<uint8_t> data{1, 2, 3};
  t.run([&]() -> awaitable<bool> {
    // The pair's candidate is closed: the send reports the failure instead of succeeding.
    auto r = co_await conn->send(data);
    EXPECT_FALSE(r);
    co_return true;
  });
}

// A connection that hands its datagrams to the sinks added on it and can tell them that it has
// ended, as a relay does whose allocation the server dropped.
class EndingConn final : public util::Conn {
 public:
  explicit EndingConn(std::shared_ptr<util::Conn> inner) : inner_(std::move(inner)) {}
  void end() {
    if (upper_) upper_->on_close();
  }
  awaitable<util::Result<void>> connect(util::SocketAddr a) override { return inner_->connect(a); }
  awaitable<util::Result<size_t>> recv(std::span<uint8_t> b) override { return inner_->recv(b); }
  awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t> b) override {
    return inner_->recv_from(b);
  }
  bool add_sink(util::PacketSink* sink) override {
    if (!sink || upper_ || !inner_->add_sink(sink)) return false;
    upper_ = sink;
    return true;
  }
  void remove_sink(util::PacketSink* sink) override {
    if (!sink || sink != upper_) return;
    inner_->remove_sink(sink);
    upper_ = nullptr;
  }
  awaitable<util::Result<size_t>> send_to(std::span<const uint8_t> d, util::SocketAddr t) override {
    return inner_->send_to(d, t);
  }
  std::optional<util::Result<size_t>> try_send_to(std::span<const uint8_t> d, util::SocketAddr t) override {
    return inner_->try_send_to(d, t);
  }
  awaitable<util::Result<void>> writable() override { return inner_->writable(); }
  util::Result<util::SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::optional<util::SocketAddr> remote_addr() const override { return std::nullopt; }
  awaitable<util::Result<void>> close() override { return inner_->close(); }

 private:
  std::shared_ptr<util::Conn> inner_;
  util::PacketSink* upper_ = nullptr;
};

// The selected pair's local candidate loses its connection for good: the agent fails at once,
// not after the 5 + 25 s of silence that a lost peer takes.
TEST(AgentPair, ALocalCandidateWhoseConnectionEndsFailsTheConnectionAtOnce) {
  std::shared_ptr<EndingConn> ending;
  Pair t({}, [&](std::shared_ptr<util::Conn> inner) {
    ending = std::make_shared<EndingConn>(std::move(inner));
    return ending;
  });
  Pair::Dialled da, db;
  ASSERT_TRUE(t.connect(da, db));
  ASSERT_EQ(t.a->connection_state(), ConnectionState::Connected);
  ending->end();
  t.clock->settle();
  EXPECT_EQ(t.a->connection_state(), ConnectionState::Failed);
  EXPECT_EQ(t.states_a.back(), ConnectionState::Failed);
  EXPECT_TRUE(t.a->local_candidates().empty());
}

TEST(AgentPair, DataResumingBringsADisconnectedAgentBack) {
  Pair t;
  Pair::Dialled da, db;
  ASSERT_TRUE(t.connect(da, db));
  *t.drop = true;
  ASSERT_TRUE(advance_until(*t.clock, [&] { return t.a->connection_state() == ConnectionState::Disconnected; }, 6s, 100ms));
  *t.drop = false;
  EXPECT_TRUE(advance_until(*t.clock, [&] { return t.a->connection_state() == ConnectionState::Connected; }, 3s, 100ms));
}

TEST(AgentDial, EndsWithAnErrorOnCancelFailureAndClose) {
  boost::asio::io_context io;
  auto clock = std::make_shared<util::VirtualClock>(io);
  struct Case {
    const char* what;
    K want;
  } cases[] = {{"cancel", K::ErrCanceledByCaller}, {"fail", K::ErrNoCandidatePairs}, {"close", K::ErrClosed}};
  for (const auto& c : cases) {
    auto agent = *testkit::run(io, Agent::create(base_config(clock, kUfragA, kPwdA)));
    auto [cancel_tx, cancel_rx] = util::sync::channel<Unit>(1);
    auto d = testkit::spawn(io, agent->dial(std::move(cancel_rx), kUfragB, kPwdB));
    clock->advance(1s);
    ASSERT_FALSE(d->done) << c.what;
    if (std::string_view(c.what) == "cancel") {
      cancel_tx.reset();
      clock->settle();
    } else if (std::string_view(c.what) == "fail") {
      // No pair at all: Checking for longer than 5 s + 25 s ends in Failed.
      advance_until(*clock, [&] { return d->done; }, 31s, 100ms);
    } else {
      testkit::run(io, agent->close());
      clock->settle();
    }
    ASSERT_TRUE(d->done) << c.what;
    ASSERT_TRUE(d->value) << c.what;
    ASSERT_FALSE(*d->value) << c.what;
    EXPECT_EQ(d->value->error().kind(), c.want) << c.what;
    (void)testkit::run(io, agent->close());
    clock->settle();
  }
}

using AgentStart = LoneAgent;

TEST_F(AgentStart, CredentialChecksAndSecondStart) {
  struct Case {
    std::string ufrag, pwd;
    std::optional<K> want;
  } cases[] = {
      {"", "", K::ErrRemoteUfragEmpty},
      {"abcd", "", K::ErrRemotePwdEmpty},
      {"abc", std::string(22, 'p'), K::Other},
      {std::string(257, 'u'), std::string(22, 'p'), K::Other},
      {"abcd", std::string(21, 'p'), K::Other},
      {"abcd", std::string(257, 'p'), K::Other},
      {"abcd", std::string(22, 'p'), std::nullopt},
      {std::string(256, 'u'), std::string(256, 'p'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ai.set_remote_credentials(c.ufrag, c.pwd);
    if (c.want) {
      ASSERT_FALSE(r) << c.ufrag.size() << "/" << c.pwd.size();
      EXPECT_EQ(r.error().kind(), *c.want);
    } else {
      EXPECT_TRUE(r) << c.ufrag.size() << "/" << c.pwd.size();
    }
  }
  // A start refused on its credentials leaves the agent as it was; a later one goes ahead.
  auto first = testkit::run(io, ai.start_connectivity_checks(true, "abcd", ""));
  EXPECT_EQ(first.error(), K::ErrRemotePwdEmpty);
  EXPECT_EQ(agent->connection_state(), ConnectionState::New);
  EXPECT_TRUE(testkit::run(io, ai.start_connectivity_checks(true, kUfragB, kPwdB)));
  EXPECT_EQ(agent->connection_state(), ConnectionState::Checking);
  EXPECT_TRUE(ai.is_controlling);
  auto again = testkit::run(io, ai.start_connectivity_checks(false, "other", std::string(22, 'x')));
  EXPECT_EQ(again.error(), K::ErrMultipleStart);
  EXPECT_TRUE(ai.is_controlling);
  EXPECT_EQ(ai.remote_ufrag, kUfragB);
}

TEST(AgentLifecycle, RestartCreateAndClose) {
  boost::asio::io_context io;
  auto clock = std::make_shared<util::VirtualClock>(io);
  auto cfg = base_config(clock, "", "");
  auto agent = *testkit::run(io, Agent::create(cfg));
  auto [u, p] = agent->local_credentials();
  EXPECT_EQ(u.size(), 16u);
  EXPECT_EQ(p.size(), 32u);
  for (char ch : u + p) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(ch)));
  EXPECT_EQ(agent->mdns_name().size(), 42u);
  EXPECT_EQ(agent->mdns_name()[14], '4');
  EXPECT_EQ(agent->gathering_state(), GatheringState::New);

  EXPECT_TRUE(testkit::run(io, agent->restart("abc", std::string(16, 'p'))));
  EXPECT_EQ(agent->local_credentials().first, "abc");
  EXPECT_EQ(testkit::run(io, agent->restart("ab", std::string(16, 'p'))).error(), K::ErrLocalUfragInsufficientBits);
  EXPECT_EQ(testkit::run(io, agent->restart("abc", std::string(15, 'p'))).error(), K::ErrLocalPwdInsufficientBits);
  EXPECT_EQ(agent->local_credentials().first, "abc");
  // A New agent stays New across a restart.
  EXPECT_EQ(agent->connection_state(), ConnectionState::New);

  EXPECT_TRUE(testkit::run(io, agent->close()));
  EXPECT_EQ(agent->connection_state(), ConnectionState::Closed);
  EXPECT_EQ(testkit::run(io, agent->close()).error(), K::ErrClosed);
  EXPECT_EQ(testkit::run(io, agent->restart("", "")).error(), K::ErrClosed);
  std::vector<uint8_t> buf(10);
  auto r = testkit::run(io, internal(*agent).agent_conn->recv(buf));
  EXPECT_FALSE(r);
  clock->settle();

  struct Case {
    const char* name;
    std::optional<K> want;
  } names[] = {{"abc.local", {}}, {".local", {}}, {"a.b.local", K::ErrInvalidMulticastDnshostName},
               {"abc.LOCAL", K::ErrInvalidMulticastDnshostName}, {"local", K::ErrInvalidMulticastDnshostName}};
  for (const auto& n : names) {
    auto c = base_config(clock, kUfragA, kPwdA);
    c.multicast_dns_host_name = n.name;
    auto made = testkit::run(io, Agent::create(c));
    if (n.want) {
      EXPECT_EQ(made.error(), *n.want) << n.name;
    } else {
      ASSERT_TRUE(made) << n.name;
      (void)testkit::run(io, (*made)->close());
    }
  }
  auto lite = base_config(clock, kUfragA, kPwdA);
  lite.lite = true;
  lite.candidate_types = {};
  EXPECT_EQ(testkit::run(io, Agent::create(lite)).error(), K::ErrLiteUsingNonHostCandidates);
  auto urls = base_config(clock, kUfragA, kPwdA);
  urls.urls = {*Url::parse("stun:192.0.2.1")};
  EXPECT_EQ(testkit::run(io, Agent::create(urls)).error(), K::ErrUselessUrlsProvided);
  auto short_ufrag = base_config(clock, "ab", kPwdA);
  EXPECT_EQ(testkit::run(io, Agent::create(short_ufrag)).error(), K::ErrLocalUfragInsufficientBits);
  clock->settle();
}

TEST(AgentPair, RestartOfAConnectedAgentStartsOverInChecking) {
  Pair t;
  Pair::Dialled da, db;
  ASSERT_TRUE(t.connect(da, db));
  EXPECT_TRUE(testkit::run(t.io, t.b->restart("", "")));
  EXPECT_EQ(t.b->connection_state(), ConnectionState::Checking);
  EXPECT_EQ(t.b->selected_pair(), nullptr);
  EXPECT_TRUE(internal(*t.b).checklist.empty());
  EXPECT_TRUE(t.b->local_candidates().empty());
  EXPECT_TRUE(internal(*t.b).remote_ufrag.empty());
}

// Two links between the agents, one pair on each: a (controlling) has host candidates
// 10.0.0.1:5000 on link 1 and 10.0.0.1:5001 on link 2, b (controlled) 10.0.0.2:5000 and
// 10.0.0.2:5001. Each link reports its ends as 10.0.0.1:5000 and 10.0.0.2:5000, so each agent
// knows one remote candidate and the pairs differ by their local candidate.
TEST(AgentPair, ControlledSideFollowsTheLatestNomination) {
  boost::asio::io_context io;
  auto clock = std::make_shared<util::VirtualClock>(io);
  // Data (not STUN) each link carries from b to a.
  auto data_on = std::make_shared<std::array<int, 2>>();
  auto counting = [&](int i) {
    testkit::LinkProfile p;
    p.filter = [data_on, i](std::span<const uint8_t> d) {
      if (!stun::is_message(d)) ++(*data_on)[static_cast<size_t>(i)];
      return true;
    };
    return p;
  };
  auto link1 = testkit::pipe(io.get_executor(), clock, {}, counting(0));
  auto link2 = testkit::pipe(io.get_executor(), clock, {}, counting(1));
  auto a = *testkit::run(io, Agent::create(base_config(clock, kUfragA, kPwdA)));
  auto b = *testkit::run(io, Agent::create(base_config(clock, kUfragB, kPwdB)));
  auto a1 = host("10.0.0.1", 5000, link1.a), a2 = host("10.0.0.1", 5001, link2.a);
  auto b1 = host("10.0.0.2", 5000, link1.b), b2 = host("10.0.0.2", 5001, link2.b);
  testkit::run(io, [&]() -> awaitable<bool> {
    co_await internal(*a).add_local_candidate(a1);
    co_await internal(*a).add_local_candidate(a2);
    co_await internal(*b).add_local_candidate(b1);
    co_await internal(*b).add_local_candidate(b2);
    co_await a->add_remote_candidate(host("10.0.0.2", 5000));
    co_await b->add_remote_candidate(host("10.0.0.1", 5000));
    co_return true;
  });
  auto [tx_a, rx_a] = util::sync::channel<Unit>(1);
  auto [tx_b, rx_b] = util::sync::channel<Unit>(1);
  auto da = testkit::spawn(io, a->dial(std::move(rx_a), kUfragB, kPwdB));
  auto db = testkit::spawn(io, b->accept(std::move(rx_b), kUfragA, kPwdA));
  ASSERT_TRUE(advance_until(*clock, [&] { return da->done && db->done; }, 5s));
  ASSERT_TRUE(db->value && *db->value);
  auto conn_b = **db->value;
  auto& ia = internal(*a);
  auto& ib = internal(*b);

  // The pair on link `i` as each side sees it.
  auto pair_of = [](detail::AgentInternal& ai, const std::shared_ptr<Candidate>& local) {
    for (const auto& p : ai.checklist) {
      if (p->local->equal(*local)) return p;
    }
    return std::shared_ptr<CandidatePair>{};
  };
  const std::shared_ptr<Candidate> a_local[] = {a1, a2}, b_local[] = {b1, b2};
  auto selected_link = [&]() -> int {
    for (int i : {0, 1}) {
      if (b->selected_pair() && b->selected_pair() == pair_of(ib, b_local[i])) return i;
    }
    return -1;
  };
  auto send_from_b = [&] {
    const std::vector<uint8_t> payload{'d', 'a', 't', 'a'};
    *data_on = {0, 0};
    testkit::run(io, [&]() -> awaitable<bool> {
      auto r = co_await conn_b->send(payload);
      EXPECT_TRUE(r);
      co_return true;
    });
    clock->settle();
  };
  const int first = selected_link();
  ASSERT_NE(first, -1);
  send_from_b();
  EXPECT_EQ((*data_on)[static_cast<size_t>(first)], 1);

  // The controlling agent nominates the other pair (as a browser does when it finds a cheaper
  // network); it repeats the nomination until it is answered, as on a lossy path.
  const int other = 1 - first;
  auto target = pair_of(ia, a_local[other]);
  ASSERT_NE(target, nullptr);
  ia.nominated_pair = target;
  ASSERT_TRUE(advance_until(
      *clock,
      [&] {
        if (selected_link() == other) return true;
        testkit::run(io, ia.nominate_chosen_pair());
        clock->settle();
        return selected_link() == other;
      },
      2s, 200ms));
  EXPECT_TRUE(b->selected_pair()->nominated);
  EXPECT_FALSE(pair_of(ib, b_local[first])->nominated);
  EXPECT_EQ(b->connection_state(), ConnectionState::Connected);
  EXPECT_EQ(*conn_b->local_addr(), b_local[other]->addr());
  send_from_b();
  EXPECT_EQ((*data_on)[static_cast<size_t>(other)], 1);
  EXPECT_EQ((*data_on)[static_cast<size_t>(first)], 0);

  // A later nomination of the first pair moves the selection back.
  ia.nominated_pair = pair_of(ia, a_local[first]);
  testkit::run(io, ia.nominate_chosen_pair());
  clock->settle();
  EXPECT_EQ(selected_link(), first);

  testkit::run(io, [&]() -> awaitable<bool> {
    (void)co_await a->close();
    (void)co_await b->close();
    co_return true;
  });
  clock->settle();
}
