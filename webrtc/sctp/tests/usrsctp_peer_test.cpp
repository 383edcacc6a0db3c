// libusrsctp as an independent peer, in-process through its AF_CONN transport, driven on our
// thread and our virtual time (no threads of its own).
#include <gtest/gtest.h>

#include "sctp/tests/harness.hpp"

#ifdef FL_HAVE_USRSCTP
#include <usrsctp.h>
#endif

using namespace sctp;
using namespace sctp_test;

namespace {

#ifdef FL_HAVE_USRSCTP

// Our association's connection: what we send goes into usrsctp, what usrsctp sends comes back,
// handed to the association (bound as the sink) from one posted handler per batch, as a socket's.
class UsrConn final : public util::Conn, public std::enable_shared_from_this<UsrConn> {
 public:
  explicit UsrConn(util::Executor ex, std::shared_ptr<util::Clock> clock) : ex_(std::move(ex)), clock_(std::move(clock)) {}
  bool closed = false;

  // A packet from usrsctp.
  void arrived(std::span<const uint8_t> b) {
    in_.emplace_back(b.begin(), b.end());
    schedule();
  }

  bool set_sink(util::PacketSink* upper) override {
    sink_ = upper;
    schedule();
    return true;
  }
  awaitable<util::Result<void>> connect(util::SocketAddr) override { co_return util::Result<void>{}; }
  awaitable<util::Result<size_t>> recv(std::span<uint8_t>) override {
    co_return std::unexpected(util::Error::not_applicable_io());
  }
  awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t>) override {
    co_return std::unexpected(util::Error::not_applicable_io());
  }
  std::optional<util::Result<size_t>> try_send(std::span<const uint8_t> data) override {
    if (closed) return util::Result<size_t>(std::unexpected(util::Error(util::Error::Kind::ErrUseClosedNetworkConn)));
    if (getenv("FL_TRACE")) {
      auto p = sctp::Packet::unmarshal(util::Bytes::copy_from(data));
      fprintf(stderr, "ours -> usrsctp tag=%u:", p ? p->verification_tag : 0);
      if (p) for (auto& c : p->chunks) fprintf(stderr, " %s", c->to_string().substr(0, 40).c_str());
      fprintf(stderr, "\n");
    }
    usrsctp_conninput(this, data.data(), data.size(), 0);
    return util::Result<size_t>(data.size());
  }
  util::Result<util::SocketAddr> local_addr() const override { return util::SocketAddr{}; }
  std::optional<util::SocketAddr> remote_addr() const override { return std::nullopt; }
  awaitable<util::Result<void>> close() override {
    closed = true;
    co_return util::Result<void>{};
  }

 private:
  void schedule() {
    if (!sink_ || posted_ || in_.empty()) return;
    posted_ = true;
    boost::asio::post(ex_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->drain();
    });
  }
  void drain() {
    posted_ = false;
    const auto now = clock_->now();
    while (sink_ && !in_.empty()) {
      auto item = std::move(in_.front());
      in_.pop_front();
      sink_->on_packet(now, item, {});
    }
    if (sink_) sink_->flush(now);
  }

  util::Executor ex_;
  std::shared_ptr<util::Clock> clock_;
  std::deque<std::vector<uint8_t>> in_;
  util::PacketSink* sink_ = nullptr;
  bool posted_ = false;
};

int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  auto* c = static_cast<UsrConn*>(addr);
  if (c->closed) return 0;
  auto* b = static_cast<uint8_t*>(buffer);
  if (getenv("FL_TRACE")) {
    auto p = sctp::Packet::unmarshal(util::Bytes::copy_from(std::span<const uint8_t>(b, length)));
    fprintf(stderr, "usrsctp -> ours tag=%u %s:", p ? p->verification_tag : 0, p ? "" : p.error().message().c_str());
    if (p) for (auto& c : p->chunks) fprintf(stderr, " %s", c->to_string().substr(0, 40).c_str());
    fprintf(stderr, "\n");
  }
  c->arrived(std::span<const uint8_t>(b, length));
  return 0;
}

struct PeerReceived {
  uint16_t sid;
  std::string text;
};
std::vector<PeerReceived>* g_received = nullptr;
// The states of usrsctp's association-change notifications (SCTP_COMM_UP, SCTP_SHUTDOWN_COMP, ...).
std::vector<uint16_t>* g_assoc_changes = nullptr;
// usrsctp's notifications of the outcome of its stream-reset and stream-change requests: type and flags.
std::vector<std::pair<uint16_t, uint16_t>>* g_reconfig_events = nullptr;

// Asks usrsctp for notifications of this type on every association of the socket.
int subscribe(struct socket* sock, uint16_t type) {
  struct sctp_event event {};
  event.se_assoc_id = SCTP_ALL_ASSOC;
  event.se_type = type;
  event.se_on = 1;
  return usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof(event));
}

int receive_cb(struct socket*, union sctp_sockstore, void* data, size_t len, struct sctp_rcvinfo rcv, int flags, void*) {
  if (data) {
    if (!(flags & MSG_NOTIFICATION) && g_received) {
      g_received->push_back({rcv.rcv_sid, std::string(static_cast<char*>(data), len)});
    } else if ((flags & MSG_NOTIFICATION) && len >= sizeof(sctp_notification::sctp_tlv)) {
      const auto* n = static_cast<const union sctp_notification*>(data);
      const uint16_t type = n->sn_header.sn_type;
      if (type == SCTP_ASSOC_CHANGE && g_assoc_changes && len >= sizeof(struct sctp_assoc_change)) {
        g_assoc_changes->push_back(n->sn_assoc_change.sac_state);
      }
      if ((type == SCTP_STREAM_RESET_EVENT || type == SCTP_STREAM_CHANGE_EVENT) && g_reconfig_events) {
        g_reconfig_events->emplace_back(type, n->sn_header.sn_flags);
      }
    }
    free(data);
  }
  return 1;
}

void init_usrsctp() {
  static bool initialised = [] {
    usrsctp_init_nothreads(0, conn_output, nullptr);
    return true;
  }();
  (void)initialised;
}

// libusrsctp's socket on port 5000 of a connection to our association, set up by each test's
// options before connect() starts the handshake; closed and forgotten after the test.
class UsrsctpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    init_usrsctp();
    usrsctp_register_address(conn.get());
    sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, receive_cb, nullptr, 0, nullptr);
    ASSERT_NE(sock, nullptr);
    usrsctp_set_non_blocking(sock, 1);
  }
  void TearDown() override {
    assoc.reset();
    *stop = true;
    conn->closed = true;
    if (sock) {
      // Ended at once (an ABORT, dropped), so that nothing of it is left to run in a later test.
      struct linger abort_now {};
      abort_now.l_onoff = 1;
      usrsctp_setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort_now, sizeof(abort_now));
      usrsctp_close(sock);
    }
    usrsctp_deregister_address(conn.get());
    g_received = nullptr;
    g_assoc_changes = nullptr;
    g_reconfig_events = nullptr;
  }

  // Binds usrsctp's socket, runs its timers on our virtual time and starts the handshake from
  // both ends (an INIT collision); usrsctp first, as a closed socket answers an INIT with ABORT.
  // Sets assoc, ours once established.
  void connect() {
    struct sockaddr_conn sconn {};
    sconn.sconn_family = AF_CONN;
    sconn.sconn_port = htons(5000);
    sconn.sconn_addr = conn.get();
    ASSERT_EQ(usrsctp_bind(sock, reinterpret_cast<struct sockaddr*>(&sconn), sizeof(sconn)), 0);
    testkit::spawn(h.io, [&h = h, stop = stop]() -> awaitable<bool> {
      while (!*stop) {
        co_await h.clock->sleep(10ms);
        usrsctp_handle_timers(10);
      }
      co_return true;
    });
    int rc = usrsctp_connect(sock, reinterpret_cast<struct sockaddr*>(&sconn), sizeof(sconn));
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS);
    auto ours = testkit::spawn(h.io, Association::client(h.config(conn, "ours")));
    ASSERT_TRUE(h.run_until([&] { return ours->done; }, std::chrono::seconds(30)));
    ASSERT_TRUE(ours->value && *ours->value) << (ours->value ? ours->value->error().message() : "exception");
    assoc = **ours->value;
  }

  Harness h;
  std::shared_ptr<UsrConn> conn = std::make_shared<UsrConn>(h.io.get_executor(), h.clock);
  struct socket* sock = nullptr;
  std::shared_ptr<bool> stop = std::make_shared<bool>(false);
  std::shared_ptr<Association> assoc;
};

TEST_F(UsrsctpPeer, HandshakeAndMessagesBothWays) {
  std::vector<PeerReceived> received;
  g_received = &received;
  const int on = 1;
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof(on));
  struct sctp_assoc_value reset_on {};
  reset_on.assoc_id = SCTP_FUTURE_ASSOC;
  reset_on.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset_on, sizeof(reset_on));
  ASSERT_NO_FATAL_FAILURE(connect());

  // Ours to usrsctp: 100 ordered messages, some fragmented.
  auto stream = assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(stream);
  testkit::spawn(h.io, [&, st = *stream]() -> awaitable<bool> {
    for (int i = 0; i < 100; ++i) {
      std::string m = "message " + std::to_string(i) + std::string(static_cast<size_t>(i) * 37, 'x');
      co_await st->write_message(util::Bytes::copy_from(std::string_view(m)), PayloadProtocolIdentifier::Binary);
    }
    co_return true;
  });
  ASSERT_TRUE(h.run_until([&] { return received.size() == 100; }, std::chrono::seconds(60))) << received.size();
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(received[i].sid, 1);
    EXPECT_EQ(received[i].text.substr(0, received[i].text.find('x')), "message " + std::to_string(i));
    EXPECT_EQ(received[i].text.size(), ("message " + std::to_string(i)).size() + static_cast<size_t>(i) * 37);
  }

  // usrsctp to ours, on the same stream.
  auto buf = std::make_shared<std::vector<uint8_t>>(70000);
  auto reader = testkit::spawn(h.io, (*stream)->read_message(*buf));
  struct sctp_sndinfo info {};
  info.snd_sid = 1;
  info.snd_ppid = htonl(53);
  std::string reply(5000, 'r');
  ASSERT_EQ(usrsctp_sendv(sock, reply.data(), reply.size(), nullptr, 0, &info, sizeof(info), SCTP_SENDV_SNDINFO, 0),
            static_cast<ssize_t>(reply.size()));
  ASSERT_TRUE(h.run_until([&] { return reader->done; }, std::chrono::seconds(30)));
  ASSERT_TRUE(reader->value && *reader->value);
  EXPECT_EQ((*reader->value)->first, reply.size());
  EXPECT_EQ((*reader->value)->second, PayloadProtocolIdentifier::Binary);
  EXPECT_EQ(std::string(buf->begin(), buf->begin() + 5000), reply);

  // usrsctp opens stream 2, then resets it: our reader sees the message, then the end.
  info.snd_sid = 2;
  std::string hello = "on stream two";
  ASSERT_GT(usrsctp_sendv(sock, hello.data(), hello.size(), nullptr, 0, &info, sizeof(info), SCTP_SENDV_SNDINFO, 0), 0);
  auto acc = testkit::spawn(h.io, assoc->accept_stream());
  ASSERT_TRUE(h.run_until([&] { return acc->done; }, std::chrono::seconds(10)));
  auto two = *acc->value;
  ASSERT_TRUE(two);
  auto first = testkit::spawn(h.io, two->read_message(*buf));
  ASSERT_TRUE(h.run_until([&] { return first->done; }, std::chrono::seconds(10)));
  EXPECT_EQ((*first->value)->first, hello.size());
  std::vector<uint8_t> srs_buf(sizeof(struct sctp_reset_streams) + sizeof(uint16_t));
  auto* srs = reinterpret_cast<struct sctp_reset_streams*>(srs_buf.data());
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = 1;
  srs->srs_stream_list[0] = 2;
  ASSERT_EQ(usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, static_cast<socklen_t>(srs_buf.size())), 0);
  auto end = testkit::spawn(h.io, two->read_message(*buf));
  ASSERT_TRUE(h.run_until([&] { return end->done; }, std::chrono::seconds(10)));
  ASSERT_TRUE(*end->value);
  EXPECT_EQ((*end->value)->first, 0u);
  // Our reset of stream 1 (and the one back for stream 2) are answered by usrsctp.
  testkit::spawn(h.io, (*stream)->shutdown(Shutdown::Both));
  EXPECT_TRUE(h.run_until([&] {
    return internal(*assoc).lifecycle.settled() && !internal(*assoc).treconfig.running;
  }, std::chrono::seconds(10)));
  EXPECT_EQ(assoc->state(), AssociationState::Established);

  // usrsctp closes: its SHUTDOWN ends our association gracefully.
  usrsctp_close(std::exchange(sock, nullptr));
  EXPECT_TRUE(h.run_until([&] { return assoc->unbound(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(assoc->close_error());
}

// Our close is an orderly end for usrsctp: it reports the SHUTDOWN sequence completed, not the
// association lost.
TEST_F(UsrsctpPeer, OurCloseEndsTheAssociationWithTheShutdownSequence) {
  std::vector<uint16_t> changes;
  g_assoc_changes = &changes;
  ASSERT_EQ(subscribe(sock, SCTP_ASSOC_CHANGE), 0);
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(h.run_until([&] { return !changes.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(changes.front(), SCTP_COMM_UP);

  auto closed = testkit::spawn(h.io, assoc->close());
  ASSERT_TRUE(h.run_until([&] { return closed->done && changes.size() >= 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(changes.back(), SCTP_SHUTDOWN_COMP);
  EXPECT_EQ(std::count(changes.begin(), changes.end(), SCTP_COMM_LOST), 0);
  EXPECT_FALSE(assoc->close_error());
}

// usrsctp's application asks for what this side does not carry out: to reset its incoming
// streams (our outgoing ones), or to add outgoing streams. Each request is answered: usrsctp
// reports it refused and stops asking, the association outlives the point where usrsctp gives up
// on a request never answered (about six minutes), and messages go on both ways on a stream used
// before. (usrsctp adds no incoming streams beyond the 65,535 we allow, lists the streams when it
// resets all of its outgoing ones, and takes no answer but "performed" to a reset of the whole
// association: those requests are covered by the scripted peer's cases.)
struct UsrsctpRequestCase {
  const char* name;
  int option;        // SCTP_RESET_STREAMS of incoming streams, or SCTP_ADD_STREAMS of outgoing ones
  uint16_t streams;  // to reset (1: stream 1, 0: all of them) or to add
  uint16_t event;    // the notification expected
};
void PrintTo(const UsrsctpRequestCase& c, std::ostream* os) { *os << c.name; }
class UsrsctpRequests : public UsrsctpPeer, public ::testing::WithParamInterface<UsrsctpRequestCase> {};

TEST_P(UsrsctpRequests, AreRefusedAndTheAssociationGoesOn) {
  const auto tc = GetParam();
  std::vector<PeerReceived> received;
  std::vector<uint16_t> changes;
  std::vector<std::pair<uint16_t, uint16_t>> events;
  g_received = &received;
  g_assoc_changes = &changes;
  g_reconfig_events = &events;
  const int on = 1;
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof(on));
  struct sctp_assoc_value enable {};
  enable.assoc_id = SCTP_FUTURE_ASSOC;
  enable.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  ASSERT_EQ(usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &enable, sizeof(enable)), 0);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_STREAM_CHANGE_EVENT}) {
    ASSERT_EQ(subscribe(sock, type), 0);
  }
  ASSERT_NO_FATAL_FAILURE(connect());

  // One message each way on stream 1 (ours, then usrsctp's reply on it).
  auto stream = assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(stream);
  auto write = [&](std::string text) {
    testkit::spawn(h.io, (*stream)->write_message(util::Bytes::copy_from(std::string_view(text)), PayloadProtocolIdentifier::Binary));
    ASSERT_TRUE(h.run_until([&] { return !received.empty() && received.back().text == text; }, std::chrono::seconds(30)));
    EXPECT_EQ(received.back().sid, 1);
  };
  auto buf = std::make_shared<std::vector<uint8_t>>(1000);
  auto reply = [&](std::string text) {
    auto reader = testkit::spawn(h.io, (*stream)->read_message(*buf));
    struct sctp_sndinfo info {};
    info.snd_sid = 1;
    info.snd_ppid = htonl(53);
    ASSERT_EQ(usrsctp_sendv(sock, text.data(), text.size(), nullptr, 0, &info, sizeof(info), SCTP_SENDV_SNDINFO, 0),
              static_cast<ssize_t>(text.size()));
    ASSERT_TRUE(h.run_until([&] { return reader->done; }, std::chrono::seconds(30)));
    ASSERT_TRUE(reader->value && *reader->value);
    EXPECT_EQ(std::string(buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>((*reader->value)->first)), text);
  };
  ASSERT_NO_FATAL_FAILURE(write("before"));
  ASSERT_NO_FATAL_FAILURE(reply("before, back"));

  if (tc.option == SCTP_RESET_STREAMS) {
    std::vector<uint8_t> srs_buf(sizeof(struct sctp_reset_streams) + sizeof(uint16_t));
    auto* srs = reinterpret_cast<struct sctp_reset_streams*>(srs_buf.data());
    srs->srs_flags = SCTP_STREAM_RESET_INCOMING;
    srs->srs_number_streams = tc.streams;
    srs->srs_stream_list[0] = 1;
    ASSERT_EQ(usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, static_cast<socklen_t>(srs_buf.size())), 0);
  } else {
    struct sctp_add_streams sas {};
    sas.sas_outstrms = tc.streams;
    ASSERT_EQ(usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_ADD_STREAMS, &sas, sizeof(sas)), 0) << strerror(errno);
  }
  h.run_until([] { return false; }, std::chrono::seconds(400));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, tc.event);
  // Refused (SCTP_STREAM_CHANGE_DENIED and _FAILED are the same bits).
  EXPECT_NE(events[0].second & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED), 0) << events[0].second;
  EXPECT_EQ(std::count(changes.begin(), changes.end(), SCTP_COMM_LOST), 0);
  EXPECT_EQ(assoc->state(), AssociationState::Established);

  ASSERT_NO_FATAL_FAILURE(write("after"));
  ASSERT_NO_FATAL_FAILURE(reply("after, back"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UsrsctpRequests,
    ::testing::Values(
        UsrsctpRequestCase{"ResetAnIncomingStream", SCTP_RESET_STREAMS, 1, SCTP_STREAM_RESET_EVENT},
        UsrsctpRequestCase{"ResetAllIncomingStreams", SCTP_RESET_STREAMS, 0, SCTP_STREAM_RESET_EVENT},
        UsrsctpRequestCase{"AddOutgoingStreams", SCTP_ADD_STREAMS, 16, SCTP_STREAM_CHANGE_EVENT}),
    [](const auto& info) { return std::string(info.param.name); });

#else

TEST(UsrsctpPeer, HandshakeAndMessagesBothWays) { GTEST_SKIP() << "libusrsctp is not installed"; }
TEST(UsrsctpPeer, OurCloseEndsTheAssociationWithTheShutdownSequence) { GTEST_SKIP() << "libusrsctp is not installed"; }

#endif

}  // namespace

namespace {

#ifdef FL_HAVE_USRSCTP

// Our application closes many streams at once, with one message sent on each. libusrsctp refuses
// ("denied") a request of ours that lists more than 248 streams: ours are listed again in smaller
// requests until it takes them. usrsctp's receiver of each stream starts again from SSN 0 (so the
// next use's first message reaches its application, where one of an unreset stream would wait
// for ever), and once usrsctp resets its own direction too, every identifier is free; the same
// again for the next uses.
class UsrsctpBulkClose : public UsrsctpPeer, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(UsrsctpBulkClose, ResetsEveryStreamOfARequestItRefusesForItsSize) {
  const uint16_t n = GetParam();
  std::vector<PeerReceived> received;
  std::vector<std::pair<uint16_t, uint16_t>> events;
  g_received = &received;
  g_reconfig_events = &events;
  const int on = 1;
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof(on));
  struct sctp_assoc_value enable {};
  enable.assoc_id = SCTP_FUTURE_ASSOC;
  enable.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  ASSERT_EQ(usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &enable, sizeof(enable)), 0);
  struct sctp_initmsg init {};
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  ASSERT_EQ(usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init)), 0);
  ASSERT_EQ(subscribe(sock, SCTP_STREAM_RESET_EVENT), 0);
  ASSERT_NO_FATAL_FAILURE(connect());
  auto& in = internal(*assoc);

  for (const std::string round : {"first", "second"}) {
    SCOPED_TRACE(round);
    received.clear();
    events.clear();
    std::vector<std::shared_ptr<Stream>> streams;
    for (uint16_t id = 1; id <= n; ++id) {
      auto s = assoc->open_stream(id, PayloadProtocolIdentifier::Binary);
      ASSERT_TRUE(s) << "stream " << id << ": " << s.error().message();
      streams.push_back(*s);
      const std::string text = round + " " + std::to_string(id);
      testkit::spawn(h.io, (*s)->write_message(util::Bytes::copy_from(std::string_view(text)), PayloadProtocolIdentifier::Binary));
    }
    ASSERT_TRUE(h.run_until([&] { return received.size() >= n; }, std::chrono::minutes(1))) << received.size() << " of " << n;
    std::vector<bool> got(n + 1u);
    for (auto& r : received) {
      EXPECT_EQ(r.text, round + " " + std::to_string(r.sid));
      if (r.sid >= 1 && r.sid <= n) got[r.sid] = true;
    }
    EXPECT_EQ(static_cast<size_t>(std::count(got.begin(), got.end(), true)), size_t{n});

    // All closed at once: our direction of each is reset (usrsctp reports each performed request).
    for (auto& s : streams) testkit::spawn(h.io, s->shutdown(Shutdown::Both));
    auto ours_reset = [&] {
      for (uint16_t id = 1; id <= n; ++id) {
        const auto* uses = in.lifecycle.uses(id);
        if (!uses || uses->empty() || uses->front().out != detail::OutState::Reset) return false;
      }
      return in.lifecycle.settled();
    };
    EXPECT_TRUE(h.run_until(ours_reset, std::chrono::minutes(2)));
    for (auto& [type, flags] : events) {
      EXPECT_EQ(flags & SCTP_STREAM_RESET_INCOMING_SSN, SCTP_STREAM_RESET_INCOMING_SSN) << flags;
      EXPECT_EQ(flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED), 0) << flags;
    }
    EXPECT_FALSE(events.empty());

    // usrsctp's application resets its direction of each too, as a data channel's does.
    for (uint16_t first = 1; first <= n;) {
      const uint16_t count = static_cast<uint16_t>(n - first + 1 < 100 ? n - first + 1 : 100);
      std::vector<uint8_t> srs_buf(sizeof(struct sctp_reset_streams) + count * sizeof(uint16_t));
      auto* srs = reinterpret_cast<struct sctp_reset_streams*>(srs_buf.data());
      srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
      srs->srs_number_streams = count;
      for (uint16_t k = 0; k < count; ++k) srs->srs_stream_list[k] = static_cast<uint16_t>(first + k);
      // One request of usrsctp's is outstanding at a time: the next is taken once it is answered.
      bool taken = false;
      ASSERT_TRUE(h.run_until(
          [&] {
            taken = taken || usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, static_cast<socklen_t>(srs_buf.size())) == 0;
            return taken;
          },
          std::chrono::seconds(30)))
          << "streams from " << first << ": " << strerror(errno);
      first = static_cast<uint16_t>(first + count);
    }
    EXPECT_TRUE(h.run_until([&] { return in.lifecycle.empty() && in.lifecycle.settled(); }, std::chrono::minutes(2)))
        << "identifiers in use: " << in.lifecycle.size();
    EXPECT_EQ(assoc->state(), AssociationState::Established);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, UsrsctpBulkClose, ::testing::Values(uint16_t{249}, uint16_t{598}, uint16_t{700}),
                         [](const auto& info) { return std::to_string(info.param); });

#endif

}  // namespace
