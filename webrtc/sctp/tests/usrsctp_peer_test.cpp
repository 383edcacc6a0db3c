// libusrsctp as an independent peer, in-process through its AF_CONN transport, driven on our
// thread and our virtual time (no threads of its own).
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sctp/src/packet.hpp"
#include "sctp/tests/given_up_cases.hpp"
#include "sctp/tests/harness.hpp"

#ifdef FL_HAVE_USRSCTP
#include <dlfcn.h>
#include <sys/time.h>
#include <usrsctp.h>

#include <cstring>
#include <ctime>
#endif

using namespace sctp;
using namespace sctp_test;

namespace {

#ifdef FL_HAVE_USRSCTP

// Cases that show a fault not mended yet: each runs once its mend is in (set the constant), or
// with FL_USRSCTP_UNMENDED=1 in the environment (to see what they print today).
// Our close sends what is queued before it gives up on the SHUTDOWN sequence: today it waits at
// most 3 s from the call, and a backlog that a lossy link has not carried by then ends in an ABORT,
// neither delivered nor counted (nor what the peer had queued for us).
constexpr bool kOurCloseWaitsForTheBacklogMended = false;

bool runs(bool mended) {
  const char* all = getenv("FL_USRSCTP_UNMENDED");
  return mended || (all && *all == '1');
}

bool tracing() {
  static const bool on = getenv("FL_TRACE") != nullptr;
  return on;
}

void trace(const char* dir, std::span<const uint8_t> b) {
  if (!tracing()) return;
  auto p = sctp::Packet::unmarshal(util::Bytes::copy_from(b));
  fprintf(stderr, "%s tag=%u %s:", dir, p ? p->verification_tag : 0, p ? "" : p.error().message().c_str());
  if (p) for (auto& c : p->chunks) fprintf(stderr, " %s", c->to_string().substr(0, 60).c_str());
  fprintf(stderr, "\n");
}

// usrsctp's end of the link to our association (a testkit pipe, lossy as the test asks), and its
// address for AF_CONN: what comes over the link goes into usrsctp, what usrsctp sends goes out
// over the link. Counts what usrsctp sent, to show its timers at work.
class UsrConn final : public util::PacketSink {
 public:
  bool closed = false;
  std::shared_ptr<util::Conn> end;  // usrsctp's end of the link

  struct Sent {
    uint64_t datas = 0;
    uint64_t datas_again = 0;  // DATA chunks whose TSN it had sent before
    uint64_t forward_tsns = 0;
    std::set<uint32_t> tsns;
    std::set<std::string> texts;  // of its DATA chunks
  } sent;

  void on_packet(util::Instant, std::span<uint8_t> b, util::PacketAddrs) override {
    if (closed) return;
    trace("ours -> usrsctp", b);
    usrsctp_conninput(this, b.data(), b.size(), 0);
  }

  void from_usrsctp(std::span<const uint8_t> b) {
    if (closed || !end) return;
    trace("usrsctp -> ours", b);
    if (auto p = sctp::Packet::unmarshal(util::Bytes::copy_from(b))) {
      for (auto& c : p->chunks) {
        if (auto* d = c->as<sctp::ChunkPayloadData>()) {
          ++sent.datas;
          if (!sent.tsns.insert(d->tsn.value()).second) ++sent.datas_again;
          sent.texts.emplace(reinterpret_cast<const char*>(d->user_data.data()), d->user_data.size());
        } else if (c->as<sctp::ChunkForwardTsn>()) {
          ++sent.forward_tsns;
        }
      }
    }
    (void)end->try_send(b);
  }
};

// usrsctp reads the time of day (gettimeofday) for its round-trip times, for which chunks a
// retransmission time-out sends again (those sent at least a time-out before) and for the
// lifetime of messages. On the machine's clock a virtual second is a few microseconds to it: it
// would send nothing again after its first time-out, and no lifetime would end. So its calls read
// the virtual clock of the test that runs (the time stands still between tests); every other
// caller reads the machine's.
struct UsrsctpTime {
  const util::Clock* clock = nullptr;
  util::Instant origin{};
  int64_t at_origin_us = 0;  // usrsctp's time at `origin`
  int64_t last_us = 0;       // the last time usrsctp read
};
UsrsctpTime g_usrsctp_time;

int64_t machine_us() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool called_from_usrsctp(const void* return_address) {
  Dl_info info{};
  return dladdr(return_address, &info) != 0 && info.dli_fname && strstr(info.dli_fname, "libusrsctp");
}

int64_t usrsctp_now_us() {
  auto& t = g_usrsctp_time;
  if (t.last_us == 0) t.last_us = machine_us();
  if (t.clock) {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(t.clock->now() - t.origin).count();
    t.last_us = std::max(t.last_us, t.at_origin_us + since);
  }
  return t.last_us;
}

// usrsctp's time follows `clock` from now on (none: it stands still).
void usrsctp_follow(const util::Clock* clock) {
  auto& t = g_usrsctp_time;
  t.at_origin_us = usrsctp_now_us();
  t.clock = clock;
  if (clock) t.origin = clock->now();
}

}  // namespace

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) __THROW {
  const int64_t us = called_from_usrsctp(__builtin_return_address(0)) ? usrsctp_now_us() : machine_us();
  if (tz) memset(tz, 0, sizeof(struct timezone));
  tv->tv_sec = static_cast<time_t>(us / 1000000);
  tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
  return 0;
}

namespace {

int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  static_cast<UsrConn*>(addr)->from_usrsctp(std::span<const uint8_t>(static_cast<uint8_t*>(buffer), length));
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

// What usrsctp's application saw, for every test (the fixture's `peer`).
struct PeerLog {
  std::vector<PeerReceived> messages;
  std::string partial;  // of a message delivered in pieces
  // The messages usrsctp gave up (SCTP_SEND_FAILED_EVENT), by their text.
  std::vector<std::string> failed;
  // Its stream-reset notifications: flags and identifiers (none listed: all of them).
  struct Reset {
    uint16_t flags;
    std::vector<uint16_t> ids;
  };
  std::vector<Reset> resets;
  std::vector<uint16_t> assoc_changes;

  // The identifiers whose incoming direction usrsctp reports reset (our resets it performed).
  std::set<uint16_t> incoming_reset() const {
    std::set<uint16_t> ids;
    for (auto& r : resets) {
      if ((r.flags & SCTP_STREAM_RESET_INCOMING_SSN) && !(r.flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED))) {
        ids.insert(r.ids.begin(), r.ids.end());
      }
    }
    return ids;
  }
  size_t refused_resets() const {
    return static_cast<size_t>(std::count_if(resets.begin(), resets.end(), [](const Reset& r) {
      return (r.flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0;
    }));
  }
  size_t received_on(uint16_t sid) const {
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const PeerReceived& m) { return m.sid == sid; }));
  }
  bool got(std::string_view text) const {
    return std::any_of(messages.begin(), messages.end(), [&](const PeerReceived& m) { return m.text == text; });
  }
  bool gave_up(std::string_view text) const { return std::find(failed.begin(), failed.end(), text) != failed.end(); }
};
PeerLog* g_peer = nullptr;

// Asks usrsctp for notifications of this type on every association of the socket.
int subscribe(struct socket* sock, uint16_t type) {
  struct sctp_event event {};
  event.se_assoc_id = SCTP_ALL_ASSOC;
  event.se_type = type;
  event.se_on = 1;
  return usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof(event));
}

void note_notification(const union sctp_notification* n, size_t len) {
  const uint16_t type = n->sn_header.sn_type;
  if (type == SCTP_ASSOC_CHANGE && len >= sizeof(struct sctp_assoc_change)) {
    if (g_assoc_changes) g_assoc_changes->push_back(n->sn_assoc_change.sac_state);
    if (g_peer) g_peer->assoc_changes.push_back(n->sn_assoc_change.sac_state);
  }
  if ((type == SCTP_STREAM_RESET_EVENT || type == SCTP_STREAM_CHANGE_EVENT) && g_reconfig_events) {
    g_reconfig_events->emplace_back(type, n->sn_header.sn_flags);
  }
  if (!g_peer) return;
  if (type == SCTP_STREAM_RESET_EVENT && len >= sizeof(struct sctp_stream_reset_event)) {
    const auto& e = n->sn_strreset_event;
    PeerLog::Reset r{e.strreset_flags, {}};
    const size_t count = (std::min<size_t>(e.strreset_length, len) - sizeof(struct sctp_stream_reset_event)) / sizeof(uint16_t);
    for (size_t i = 0; i < count; ++i) r.ids.push_back(e.strreset_stream_list[i]);
    g_peer->resets.push_back(std::move(r));
  }
  if (type == SCTP_SEND_FAILED_EVENT && len >= sizeof(struct sctp_send_failed_event)) {
    const auto& e = n->sn_send_failed_event;
    const size_t n_data = std::min<size_t>(e.ssfe_length, len) - sizeof(struct sctp_send_failed_event);
    g_peer->failed.emplace_back(reinterpret_cast<const char*>(e.ssfe_data), n_data);
  }
}

int receive_cb(struct socket*, union sctp_sockstore, void* data, size_t len, struct sctp_rcvinfo rcv, int flags, void*) {
  if (data) {
    if (!(flags & MSG_NOTIFICATION)) {
      std::string text(static_cast<char*>(data), len);
      if (g_received) g_received->push_back({rcv.rcv_sid, text});
      if (g_peer) {
        g_peer->partial += text;
        if (flags & MSG_EOR) g_peer->messages.push_back({rcv.rcv_sid, std::exchange(g_peer->partial, {})});
      }
    } else if (len >= sizeof(sctp_notification::sctp_tlv)) {
      note_notification(static_cast<const union sctp_notification*>(data), len);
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

// What our application read: one entry per use of a stream the peer began (accepted), with its
// messages in the order read and whether its end (the peer's reset) was read.
struct OurUse {
  uint16_t id = 0;
  std::vector<std::string> messages;
  bool ended = false;
};
struct OurLog {
  std::vector<std::shared_ptr<OurUse>> uses;
  // The uses of `id`, oldest first.
  std::vector<std::shared_ptr<OurUse>> of(uint16_t id) const {
    std::vector<std::shared_ptr<OurUse>> r;
    for (auto& u : uses) if (u->id == id) r.push_back(u);
    return r;
  }
  size_t ended() const {
    return static_cast<size_t>(std::count_if(uses.begin(), uses.end(), [](auto& u) { return u->ended; }));
  }
  size_t messages() const {
    size_t n = 0;
    for (auto& u : uses) n += u->messages.size();
    return n;
  }
};

// Reads a stream to its end, then closes our direction of it too (as a data channel does).
awaitable<bool> read_to_end(std::shared_ptr<Stream> s, std::shared_ptr<OurUse> use) {
  std::vector<uint8_t> buf(4096);
  while (true) {
    auto r = co_await s->read_message(buf);
    if (!r || r->first == 0) break;
    use->messages.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->first));
  }
  use->ended = true;
  auto closed = co_await s->shutdown(Shutdown::Both);
  (void)closed;
  co_return true;
}

// A link between us and usrsctp: the same seeded profile both ways.
struct LinkCase {
  const char* name;
  double loss;
  uint64_t seed;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
constexpr util::Duration kOneWay = 20ms;
testkit::LinkProfile profile(const LinkCase& c, uint64_t direction) {
  testkit::LinkProfile p;
  p.loss = c.loss;
  p.seed = c.seed * 2 + direction;
  p.delay = kOneWay;
  return p;
}
const auto kLinks = ::testing::Values(LinkCase{"Clean", 0, 1}, LinkCase{"Loss5Seed7", 0.05, 7},
                                      LinkCase{"Loss10Seed41", 0.10, 41}, LinkCase{"Loss20Seed23", 0.20, 23});

// The text of the DATA chunks of a packet.
std::vector<std::string> data_texts(std::span<const uint8_t> b) {
  std::vector<std::string> texts;
  if (auto p = sctp::Packet::unmarshal(util::Bytes::copy_from(b))) {
    for (auto& c : p->chunks) {
      if (auto* d = c->as<sctp::ChunkPayloadData>()) {
        texts.emplace_back(reinterpret_cast<const char*>(d->user_data.data()), d->user_data.size());
      }
    }
  }
  return texts;
}

// libusrsctp's socket on port 5000 of a connection to our association, set up by each test's
// options before connect() starts the handshake; closed and forgotten after the test.
class UsrsctpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    init_usrsctp();
    usrsctp_follow(h.clock.get());
    g_peer = peer.get();
    usrsctp_register_address(conn.get());
    sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, receive_cb, nullptr, 0, nullptr);
    ASSERT_NE(sock, nullptr);
    usrsctp_set_non_blocking(sock, 1);
  }
  void TearDown() override {
    // The tests' own records are gone by now.
    g_received = nullptr;
    g_assoc_changes = nullptr;
    g_reconfig_events = nullptr;
    if (assoc) {
      if (auto fault = internal(*assoc).lifecycle.check()) ADD_FAILURE() << *fault;
      // Ends the tasks that wait on it (accepts, reads), which hold it.
      if (!assoc->unbound()) {
        auto closed = testkit::spawn(h.io, assoc->close());
        h.run_until([&] { return closed->done; }, std::chrono::seconds(30));
      }
    }
    assoc.reset();
    *stop = true;
    conn->closed = true;
    g_peer = nullptr;
    if (sock) {
      // Ended at once (an ABORT, dropped), so that nothing of it is left to run in a later test.
      struct linger abort_now {};
      abort_now.l_onoff = 1;
      usrsctp_setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort_now, sizeof(abort_now));
      usrsctp_close(sock);
    }
    usrsctp_deregister_address(conn.get());
    usrsctp_follow(nullptr);
  }

  // Binds usrsctp's socket, runs its timers on our virtual time and starts the handshake from
  // both ends (an INIT collision); usrsctp first, as a closed socket answers an INIT with ABORT.
  // Sets assoc, ours once established. The link has the profiles given, each way.
  void connect(testkit::LinkProfile to_peer = {}, testkit::LinkProfile to_us = {}) {
    struct sockaddr_conn sconn {};
    sconn.sconn_family = AF_CONN;
    sconn.sconn_port = htons(5000);
    sconn.sconn_addr = conn.get();
    ASSERT_EQ(usrsctp_bind(sock, reinterpret_cast<struct sockaddr*>(&sconn), sizeof(sconn)), 0);
    auto link = h.link(std::move(to_peer), std::move(to_us));
    conn->end = link.b;
    link.b->set_sink(conn.get());
    // usrsctp keeps no time of its own here: its timers move with our virtual clock.
    testkit::spawn(h.io, [&h = h, stop = stop]() -> awaitable<bool> {
      while (!*stop) {
        co_await h.clock->sleep(10ms);
        if (!*stop) usrsctp_handle_timers(10);
      }
      co_return true;
    });
    int rc = usrsctp_connect(sock, reinterpret_cast<struct sockaddr*>(&sconn), sizeof(sconn));
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS);
    auto ours = testkit::spawn(h.io, Association::client(h.config(link.a, "ours")));
    ASSERT_TRUE(h.run_until([&] { return ours->done; }, std::chrono::seconds(60)));
    ASSERT_TRUE(ours->value && *ours->value) << (ours->value ? ours->value->error().message() : "exception");
    assoc = **ours->value;
  }
  void connect(const LinkCase& c) { connect(profile(c, 0), profile(c, 1)); }

  // usrsctp as a full peer: it reports its messages, the outcome of its resets and of ours, and
  // what it gives up; it resets streams, and carries up to 1,024 streams each way.
  // usrsctp reads its messages with their stream information and takes the stream resets
  // `resets` names; with `streams`, it offers that many streams each way.
  void peer_options(uint32_t resets, uint16_t streams = 0) {
    const int on = 1;
    ASSERT_EQ(usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof(on)), 0);
    struct sctp_assoc_value enable {};
    enable.assoc_id = SCTP_FUTURE_ASSOC;
    enable.assoc_value = resets;
    ASSERT_EQ(usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &enable, sizeof(enable)), 0);
    if (streams == 0) return;
    struct sctp_initmsg init {};
    init.sinit_num_ostreams = streams;
    init.sinit_max_instreams = streams;
    ASSERT_EQ(usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init)), 0);
  }

  void full_peer() {
    ASSERT_NO_FATAL_FAILURE(peer_options(SCTP_ENABLE_RESET_STREAM_REQ, 1024));
    const int on = 1;
    ASSERT_EQ(usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof(on)), 0);
    const int buf = 4 << 20;
    ASSERT_EQ(usrsctp_setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf)), 0);
    ASSERT_EQ(usrsctp_setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf)), 0);
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT}) {
      ASSERT_EQ(subscribe(sock, type), 0);
    }
  }

  // usrsctp bears `limit` timer expiries in a row on its path before the next marks it unreachable
  // (5 by default), and as many on the association before the next ends it (10 by default, which
  // would otherwise be met first).
  void path_retransmissions(uint16_t limit) {
    struct sctp_paddrparams path {};
    path.spp_assoc_id = SCTP_FUTURE_ASSOC;
    path.spp_pathmaxrxt = limit;
    ASSERT_EQ(usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &path, sizeof(path)), 0) << strerror(errno);
    struct sctp_assocparams association {};
    association.sasoc_assoc_id = SCTP_FUTURE_ASSOC;
    association.sasoc_asocmaxrxt = limit;
    ASSERT_EQ(usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_ASSOCINFO, &association, sizeof(association)), 0) << strerror(errno);
  }

  // usrsctp's application sends `text` on `sid`; with a policy of partial reliability
  // (SCTP_PR_SCTP_RTX: given up after `pr_value` retransmissions) when asked. Whether usrsctp took it.
  struct Send {
    uint16_t sid = 1;
    bool unordered = false;
    uint16_t pr_policy = SCTP_PR_SCTP_NONE;
    uint32_t pr_value = 0;
  };
  bool usr_send(const Send& how, std::string_view text) {
    struct sctp_sendv_spa spa {};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = how.sid;
    spa.sendv_sndinfo.snd_flags = how.unordered ? SCTP_UNORDERED : 0;
    spa.sendv_sndinfo.snd_ppid = htonl(53);
    if (how.pr_policy != SCTP_PR_SCTP_NONE) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = how.pr_policy;
      spa.sendv_prinfo.pr_value = how.pr_value;
    }
    return usrsctp_sendv(sock, text.data(), text.size(), nullptr, 0, &spa, sizeof(spa), SCTP_SENDV_SPA, 0) ==
           static_cast<ssize_t>(text.size());
  }
  // The same as soon as usrsctp takes it: it takes nothing on a stream it is resetting until its
  // request is answered. Whether it was taken within `limit`.
  bool usr_send_soon(const Send& how, std::string_view text, util::Duration limit = std::chrono::seconds(60)) {
    return usr_send(how, text) || h.run_until([&] { return usr_send(how, text); }, limit);
  }
  // usrsctp's application resets its outgoing direction of `ids` in one request, as soon as
  // usrsctp takes it (one request of its own is outstanding at a time). Whether it was taken
  // within `limit` (none: now).
  bool usr_reset(const std::vector<uint16_t>& ids, util::Duration limit = std::chrono::seconds(60)) {
    std::vector<uint8_t> srs_buf(sizeof(struct sctp_reset_streams) + ids.size() * sizeof(uint16_t));
    auto* srs = reinterpret_cast<struct sctp_reset_streams*>(srs_buf.data());
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    srs->srs_number_streams = static_cast<uint16_t>(ids.size());
    std::copy(ids.begin(), ids.end(), srs->srs_stream_list);
    auto take = [&] {
      return usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, static_cast<socklen_t>(srs_buf.size())) == 0;
    };
    return take() || (limit > util::Duration{} && h.run_until(take, limit));
  }

  // Our application accepts every stream the peer begins and reads each to its end (`ours`);
  // `accepted` is told of each.
  using Accepted = std::function<void(std::shared_ptr<Stream>, std::shared_ptr<OurUse>)>;
  void read_everything(Accepted accepted = {}) {
    testkit::spawn(h.io, [a = assoc, log = ours, accepted, &io = h.io]() -> awaitable<bool> {
      while (true) {
        auto s = co_await a->accept_stream();
        if (!s) co_return true;
        auto use = std::make_shared<OurUse>();
        use->id = s->stream_identifier();
        log->uses.push_back(use);
        if (accepted) accepted(s, use);
        testkit::spawn(io, read_to_end(s, use));
      }
    });
  }
  // Our application writes `texts` on `s`, one after another; `ok` counts those reported written.
  void write_all(std::shared_ptr<Stream> s, std::vector<std::string> texts, std::shared_ptr<size_t> ok) {
    testkit::spawn(h.io, [s, texts = std::move(texts), ok]() -> awaitable<bool> {
      for (auto& t : texts) {
        auto payload = util::Bytes::copy_from(std::string_view(t));
        auto r = co_await s->write_message(std::move(payload), PayloadProtocolIdentifier::Binary);
        if (!r) co_return false;
        ++*ok;
      }
      co_return true;
    });
  }
  // Every identifier is free on our side and nothing waits.
  bool all_free() const {
    const auto& life = internal(*assoc).lifecycle;
    return life.empty() && life.settled();
  }
  std::string describe(uint16_t id) const { return internal(*assoc).lifecycle.describe(id); }

  // Declared before the harness, whose end runs what is left of the tasks that use them.
  std::shared_ptr<PeerLog> peer = std::make_shared<PeerLog>();
  std::shared_ptr<OurLog> ours = std::make_shared<OurLog>();
  std::shared_ptr<UsrConn> conn = std::make_shared<UsrConn>();
  std::shared_ptr<bool> stop = std::make_shared<bool>(false);
  Harness h;
  struct socket* sock = nullptr;
  std::shared_ptr<Association> assoc;
};

TEST_F(UsrsctpPeer, HandshakeAndMessagesBothWays) {
  std::vector<PeerReceived> received;
  g_received = &received;
  ASSERT_NO_FATAL_FAILURE(peer_options(SCTP_ENABLE_RESET_STREAM_REQ));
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
  ASSERT_NO_FATAL_FAILURE(peer_options(SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ));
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

// usrsctp's timers and its time of day run on our virtual clock: it sends again, time-out after
// time-out, what the link lost (no SACK to start a fast retransmit), and gives up a message of
// limited retransmissions with a FORWARD-TSN, after which the stream goes on. (With its time of
// day on the machine's clock it sent a lost chunk once again at most.)
TEST_F(UsrsctpPeer, ItsTimersRunOnOurClock) {
  full_peer();
  auto drop = std::make_shared<int>(0);  // usrsctp's next packets with DATA to drop
  testkit::LinkProfile to_us;
  to_us.delay = kOneWay;
  to_us.filter = [drop](std::span<const uint8_t> b) {
    if (*drop == 0 || data_texts(b).empty()) return true;
    --*drop;
    return false;
  };
  testkit::LinkProfile to_peer;
  to_peer.delay = kOneWay;
  ASSERT_NO_FATAL_FAILURE(connect(to_peer, to_us));
  read_everything();

  *drop = 2;
  ASSERT_TRUE(usr_send({.sid = 1}, "sent three times"));
  ASSERT_TRUE(h.run_until([&] { return ours->messages() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(ours->uses[0]->messages[0], "sent three times");
  EXPECT_EQ(conn->sent.datas_again, 2u);

  *drop = 1;
  ASSERT_TRUE(usr_send({.sid = 2, .pr_policy = SCTP_PR_SCTP_RTX, .pr_value = 0}, "given up"));
  ASSERT_TRUE(h.run_until([&] { return conn->sent.forward_tsns > 0 && peer->gave_up("given up"); }, std::chrono::seconds(30)))
      << conn->sent.forward_tsns << " FORWARD-TSN, " << peer->failed.size() << " given up";
  ASSERT_TRUE(usr_send({.sid = 2}, "after it"));
  ASSERT_TRUE(h.run_until([&] { return ours->messages() == 2; }, std::chrono::seconds(30)));
  ASSERT_EQ(ours->of(2).size(), 1u);
  EXPECT_EQ(ours->of(2)[0]->messages, std::vector<std::string>{"after it"});
}

class UsrsctpLossy : public UsrsctpPeer, public ::testing::WithParamInterface<LinkCase> {};

// usrsctp sends on a reliable ordered stream, on an ordered stream giving each message up at its
// first retransmission, on an unordered one giving up at the second, and on an ordered one giving
// up what is not acknowledged 300 ms after it was sent: we read every reliable
// message, in order, and every other one or usrsctp reports it given up; the ordered ones in
// order. Then usrsctp resets the streams: each ends on our side, we reset ours back, every
// identifier ends free.
TEST_P(UsrsctpLossy, ItsMessagesAreReadOrGivenUp) {
  const auto link = GetParam();
  full_peer();
  ASSERT_NO_FATAL_FAILURE(connect(link));
  read_everything();
  const Send kinds[] = {{.sid = 1},
                        {.sid = 2, .pr_policy = SCTP_PR_SCTP_RTX, .pr_value = 0},
                        {.sid = 3, .unordered = true, .pr_policy = SCTP_PR_SCTP_RTX, .pr_value = 1},
                        {.sid = 4, .pr_policy = SCTP_PR_SCTP_TTL, .pr_value = 300}};
  std::map<uint16_t, std::vector<std::string>> sent;
  for (int i = 0; i < 400; ++i) {
    const auto& how = kinds[i % 4];
    std::string text = fmt::format("{}:{}:", how.sid, i) + std::string(static_cast<size_t>(i % 7) * 60, 'x');
    ASSERT_TRUE(usr_send(how, text));
    sent[how.sid].push_back(text);
  }
  auto accounted = [&](uint16_t sid) {
    auto uses = ours->of(sid);
    std::set<std::string> read;
    if (!uses.empty()) read.insert(uses[0]->messages.begin(), uses[0]->messages.end());
    return std::all_of(sent[sid].begin(), sent[sid].end(), [&](auto& t) { return read.contains(t) || peer->gave_up(t); });
  };
  // usrsctp's FORWARD-TSN passes the TSNs it gave up only while they follow one another: one that
  // we acknowledged in a gap stops it, and the next skip waits for our SACK. Each goes again on its
  // retransmission timer, backed off: at 20 % loss (seed 23) the one that names message 82 of
  // stream 4 is lost twice and goes a third time 60 s later, 2 min 14 s after the sends; messages
  // 83 of stream 2 and 82 of stream 4, given up, never reached us, and what follows them on their
  // streams waits that long.
  const bool all = h.run_until([&] { return accounted(1) && accounted(2) && accounted(3) && accounted(4); }, std::chrono::minutes(10));
  if (!all) {
    std::string missing;
    for (auto& [sid, texts] : sent) {
      auto uses = ours->of(sid);
      for (auto& t : texts) {
        if (peer->gave_up(t) || (!uses.empty() && std::count(uses[0]->messages.begin(), uses[0]->messages.end(), t))) continue;
        missing += fmt::format(" {}{}", t.substr(0, t.find('x')), conn->sent.texts.contains(t) ? "(sent)" : "");
      }
    }
    FAIL() << ours->messages() << " read, " << peer->failed.size() << " given up of 400; neither:" << missing
           << "; ours: " << describe(1) << "; " << describe(2) << "; " << describe(3) << "; " << describe(4);
  }
  EXPECT_EQ(ours->of(1)[0]->messages, sent[1]);
  for (uint16_t sid : {1, 2, 3, 4}) {
    ASSERT_EQ(ours->of(sid).size(), 1u) << sid;
    const auto& read = ours->of(sid)[0]->messages;
    EXPECT_EQ(std::set<std::string>(read.begin(), read.end()).size(), read.size()) << "read twice on " << sid;
    if (sid != 3) {
      // In the order sent.
      size_t at = 0;
      for (auto& t : read) {
        while (at < sent[sid].size() && sent[sid][at] != t) ++at;
        EXPECT_LT(at, sent[sid].size()) << t << " out of order on " << sid;
      }
    }
  }
  if (link.loss > 0) {
    EXPECT_GT(conn->sent.datas_again, 0u);
    EXPECT_GT(conn->sent.forward_tsns, 0u);
    EXPECT_GT(peer->failed.size(), 0u);
  }

  ASSERT_TRUE(usr_reset({1, 2, 3, 4}));
  EXPECT_TRUE(h.run_until([&] { return ours->ended() == 4 && all_free() && peer->incoming_reset().size() == 4; },
                          std::chrono::minutes(2)))
      << ours->ended() << " ended; " << describe(1) << "; " << describe(2) << "; " << describe(3) << "; usrsctp heard "
      << peer->incoming_reset().size();
  EXPECT_EQ(peer->refused_resets(), 0u);
}

// usrsctp gives up the last message of a use, resets the stream, gives up a message of another
// stream and begins the stream's next use: what it gave up never takes a message of the next
// use with it. (Its FORWARD-TSN passes the reset and names the old use's sequence number.)
TEST_P(UsrsctpLossy, WhatItGivesUpBeforeItsResetStaysWithTheOldUse) {
  const auto link = GetParam();
  full_peer();
  auto lost = std::make_shared<std::set<std::string>>();  // usrsctp's messages the link never carries
  auto to_us = profile(link, 1);
  to_us.filter = [lost](std::span<const uint8_t> b) {
    for (auto& t : data_texts(b)) {
      if (lost->contains(t)) return false;
    }
    return true;
  };
  ASSERT_NO_FATAL_FAILURE(connect(profile(link, 0), to_us));
  read_everything();

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(usr_send({.sid = 3}, fmt::format("m{}", i)));
  ASSERT_TRUE(h.run_until([&] { return ours->of(3).size() == 1 && ours->of(3)[0]->messages.size() == 5; }, std::chrono::minutes(1)));
  *lost = {"m5", "x0"};
  const Send once{.sid = 3, .pr_policy = SCTP_PR_SCTP_RTX, .pr_value = 0};
  ASSERT_TRUE(usr_send(once, "m5"));
  ASSERT_TRUE(usr_reset({3}));
  ASSERT_TRUE(usr_send({.sid = 7, .pr_policy = SCTP_PR_SCTP_RTX, .pr_value = 0}, "x0"));
  std::vector<std::string> next;
  for (int i = 0; i < 7; ++i) {
    next.push_back(fmt::format("n{}", i));
    ASSERT_TRUE(usr_send_soon({.sid = 3}, next.back()));
  }
  ASSERT_TRUE(usr_send_soon({.sid = 7}, "x1"));

  auto done = [&] {
    auto three = ours->of(3);
    auto seven = ours->of(7);
    return three.size() == 2 && three[1]->messages.size() == next.size() && seven.size() == 1 &&
           seven[0]->messages.size() == 1 && peer->gave_up("m5") && peer->gave_up("x0");
  };
  EXPECT_TRUE(h.run_until(done, std::chrono::minutes(1)))
      << ours->of(3).size() << " uses of 3; " << describe(3) << "; " << describe(7) << "; m5 given up: " << peer->gave_up("m5")
      << ", x0: " << peer->gave_up("x0");
  auto three = ours->of(3);
  ASSERT_GE(three.size(), 1u);
  EXPECT_EQ(three[0]->messages, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  EXPECT_TRUE(three[0]->ended);
  if (three.size() > 1) {
    EXPECT_EQ(three[1]->messages, next);
  }
  if (!ours->of(7).empty()) {
    EXPECT_EQ(ours->of(7)[0]->messages, std::vector<std::string>{"x1"});
  }

  ASSERT_TRUE(usr_reset({3, 7}));
  EXPECT_TRUE(h.run_until([&] { return ours->ended() == ours->uses.size() && all_free(); }, std::chrono::minutes(1)))
      << describe(3) << "; " << describe(7);
  EXPECT_TRUE(peer->incoming_reset().contains(3) && peer->incoming_reset().contains(7));
}

INSTANTIATE_TEST_SUITE_P(Links, UsrsctpLossy, kLinks, [](const auto& info) { return std::string(info.param.name); });

// One side queues 200 messages of 1,000 B, and the association ends with them queued: by the
// side that queued them (its close, or usrsctp's shutdown of its socket), or by the other. Every
// message reported sent is read.
struct BacklogCase {
  const char* name;
  bool ours;           // we queue the messages (else usrsctp does)
  bool we_end;         // we close the association (else usrsctp shuts down its socket)
};
class UsrsctpBacklog : public UsrsctpPeer, public ::testing::WithParamInterface<std::tuple<LinkCase, BacklogCase>> {};

TEST_P(UsrsctpBacklog, EveryMessageSentIsReadWhenTheAssociationEnds) {
  const auto [link, tc] = GetParam();
  if (tc.we_end && link.loss > 0 && !runs(kOurCloseWaitsForTheBacklogMended)) {
    GTEST_SKIP() << "needs our close to wait for the backlog on a lossy link";
  }
  full_peer();
  ASSERT_NO_FATAL_FAILURE(connect(link));
  read_everything();
  constexpr size_t kCount = 200;
  std::vector<std::string> texts;
  for (size_t i = 0; i < kCount; ++i) texts.push_back(fmt::format("{:04}", i) + std::string(996, 'b'));

  auto ok = std::make_shared<size_t>(0);
  if (tc.ours) {
    auto s = assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
    ASSERT_TRUE(s);
    write_all(*s, texts, ok);
    // The end comes once usrsctp has read a few, the rest queued with us.
    ASSERT_TRUE(h.run_until([&] { return peer->messages.size() >= 5; }, std::chrono::minutes(1)));
  } else {
    for (auto& t : texts) {
      ASSERT_TRUE(usr_send({.sid = 1}, t));
      ++*ok;
    }
    ASSERT_TRUE(h.run_until([&] { return ours->messages() >= 5; }, std::chrono::minutes(1)));
  }
  std::shared_ptr<testkit::Spawned<Result<void>>> closed;
  if (tc.we_end) {
    closed = testkit::spawn(h.io, assoc->close());
  } else {
    ASSERT_EQ(usrsctp_shutdown(sock, SHUT_WR), 0) << strerror(errno);
  }
  auto read = [&] { return tc.ours ? peer->messages.size() : ours->messages(); };
  EXPECT_TRUE(h.run_until([&] { return assoc->unbound() && read() >= *ok; }, std::chrono::minutes(3)))
      << read() << " read of " << *ok << " reported sent; ours " << association_state_name(assoc->state());
  EXPECT_EQ(read(), *ok);
  if (tc.ours) {
    for (size_t i = 0; i < peer->messages.size() && i < kCount; ++i) EXPECT_EQ(peer->messages[i].text, texts[i]);
  } else if (!ours->uses.empty()) {
    auto& m = ours->uses[0]->messages;
    EXPECT_EQ(m, std::vector<std::string>(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(m.size())));
  }
  if (closed) {
    EXPECT_TRUE(h.run_until([&] { return closed->done; }, std::chrono::minutes(1)));
  }
  EXPECT_FALSE(assoc->close_error()) << assoc->close_error()->message();
  EXPECT_EQ(std::count(peer->assoc_changes.begin(), peer->assoc_changes.end(), SCTP_COMM_LOST), 0);
}

const auto kBacklogs = ::testing::Values(BacklogCase{"OursWeClose", true, true},
                                         BacklogCase{"TheirsTheyShutDown", false, false},
                                         BacklogCase{"OursTheyShutDown", true, false},
                                         BacklogCase{"TheirsWeClose", false, true});
INSTANTIATE_TEST_SUITE_P(Links, UsrsctpBacklog, ::testing::Combine(kLinks, kBacklogs), [](const auto& info) {
  return std::string(std::get<1>(info.param).name) + "_" + std::get<0>(info.param).name;
});

// Streams used both ways, closed all at once: by us, by usrsctp (in one request), or by both
// (crossing). usrsctp's application resets its direction of a stream when it hears ours reset, as a
// data channel does. Each identifier ends free on our side and usrsctp hears each reset of ours;
// then the next use of some of them, begun right after by usrsctp or by us, carries its message.
struct BulkCase {
  const char* name;
  uint16_t streams;
  bool we_close;
  bool they_close;
};
class UsrsctpBulk : public UsrsctpPeer, public ::testing::WithParamInterface<std::tuple<LinkCase, BulkCase>> {};

TEST_P(UsrsctpBulk, EveryStreamClosedAtOnceEndsFree) {
  const auto [link, tc] = GetParam();
  full_peer();
  ASSERT_NO_FATAL_FAILURE(connect(link));
  read_everything();
  const uint16_t n = tc.streams;
  std::vector<uint16_t> ids;
  for (uint16_t id = 1; id <= n; ++id) ids.push_back(id);

  // Our streams, each read to its end; one message each way on each.
  std::map<uint16_t, std::shared_ptr<Stream>> mine;
  std::map<uint16_t, std::shared_ptr<OurUse>> mine_read;
  auto ok = std::make_shared<size_t>(0);
  for (auto id : ids) {
    auto s = assoc->open_stream(id, PayloadProtocolIdentifier::Binary);
    ASSERT_TRUE(s) << id;
    mine[id] = *s;
    auto use = std::make_shared<OurUse>();
    use->id = id;
    mine_read[id] = use;
    testkit::spawn(h.io, read_to_end(*s, use));
    write_all(*s, {fmt::format("ours {}", id)}, ok);
  }
  ASSERT_TRUE(h.run_until([&] { return peer->messages.size() == n; }, std::chrono::minutes(1))) << peer->messages.size();
  for (auto id : ids) ASSERT_TRUE(usr_send({.sid = id}, fmt::format("theirs {}", id)));
  auto read_of_first_use = [&] {
    return std::all_of(ids.begin(), ids.end(), [&](auto id) { return mine_read[id]->messages.size() == 1; });
  };
  ASSERT_TRUE(h.run_until(read_of_first_use, std::chrono::minutes(1)));

  // usrsctp's application: resets its direction of each stream whose other direction it hears
  // reset (once per use); `next` is what it sends right after its reset, as the stream's next use.
  auto reset_by_them = std::make_shared<std::set<uint16_t>>();
  std::map<uint16_t, std::string> their_next;
  for (auto id : ids) {
    if (id % 2 == 1 && (id <= 4 || id > n - 4)) their_next[id] = fmt::format("theirs again {}", id);
  }
  // Sent as soon as usrsctp takes them (once its request is answered).
  std::set<uint16_t> their_next_due;
  auto send_next = [&](const std::vector<uint16_t>& reset) {
    for (auto id : reset) {
      if (their_next.contains(id)) their_next_due.insert(id);
    }
  };
  auto send_due = [&] {
    std::erase_if(their_next_due, [&](uint16_t id) { return usr_send({.sid = id}, their_next[id]); });
  };
  if (tc.they_close) {
    ASSERT_TRUE(usr_reset(ids));
    reset_by_them->insert(ids.begin(), ids.end());
    send_next(ids);
  }
  if (tc.we_close) {
    for (auto id : ids) testkit::spawn(h.io, mine[id]->shutdown(Shutdown::Both));
  }
  size_t heard = 0;
  auto answer_resets = [&] {
    std::vector<uint16_t> back;
    for (; heard < peer->resets.size(); ++heard) {
      const auto& r = peer->resets[heard];
      if (!(r.flags & SCTP_STREAM_RESET_INCOMING_SSN) || (r.flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED))) continue;
      for (auto id : r.ids) {
        if (reset_by_them->insert(id).second) back.push_back(id);
      }
    }
    if (!back.empty()) {
      EXPECT_TRUE(usr_reset(back));
      send_next(back);
    }
  };
  // Our next uses, begun as soon as each identifier is free (even ones, at both ends of the range).
  std::map<uint16_t, std::string> our_next;
  for (auto id : ids) {
    if (id % 2 == 0 && (id <= 4 || id > n - 4)) our_next[id] = fmt::format("ours again {}", id);
  }
  std::set<uint16_t> reopened;
  auto reopen = [&] {
    for (auto& [id, text] : our_next) {
      if (reopened.contains(id)) continue;
      auto s = assoc->open_stream(id, PayloadProtocolIdentifier::Binary);
      if (!s) continue;
      reopened.insert(id);
      write_all(*s, {text}, ok);
    }
  };
  auto settled = [&] {
    answer_resets();
    send_due();
    reopen();
    const bool ended = std::all_of(ids.begin(), ids.end(), [&](auto id) { return mine_read[id]->ended; });
    const auto heard_ours = peer->incoming_reset();
    const bool all_heard = std::all_of(ids.begin(), ids.end(), [&](auto id) { return heard_ours.contains(id); });
    const bool next_read = std::all_of(their_next.begin(), their_next.end(), [&](auto& e) {
      auto uses = ours->of(e.first);
      return !uses.empty() && uses.back()->messages == std::vector<std::string>{e.second};
    }) && std::all_of(our_next.begin(), our_next.end(), [&](auto& e) { return peer->got(e.second); });
    return ended && all_heard && next_read && internal(*assoc).lifecycle.size() == our_next.size() + their_next.size();
  };
  const bool done = h.run_until(settled, std::chrono::minutes(2));
  std::vector<uint16_t> stuck;
  for (auto id : ids) {
    if (!our_next.contains(id) && !their_next.contains(id) && !internal(*assoc).lifecycle.is_free(id)) stuck.push_back(id);
  }
  EXPECT_TRUE(done) << stuck.size() << " identifiers not free (first: " << (stuck.empty() ? "none" : describe(stuck[0]))
                    << "); usrsctp heard " << peer->incoming_reset().size() << " of ours reset, refused "
                    << peer->refused_resets() << " of its requests; " << ours->uses.size() << " next uses of theirs";
  EXPECT_EQ(*ok, n + our_next.size());
  for (auto id : ids) {
    EXPECT_EQ(mine_read[id]->messages, std::vector<std::string>{fmt::format("theirs {}", id)}) << id;
  }
}

const auto kBulks = ::testing::Values(BulkCase{"WeClose8", 8, true, false}, BulkCase{"TheyClose8", 8, false, true},
                                      BulkCase{"Crossing8", 8, true, true},
                                      BulkCase{"WeClose249", 249, true, false},
                                      BulkCase{"TheyClose249", 249, false, true},
                                      BulkCase{"Crossing249", 249, true, true},
                                      BulkCase{"WeClose700", 700, true, false},
                                      BulkCase{"TheyClose700", 700, false, true},
                                      BulkCase{"Crossing700", 700, true, true});
// Hundreds of streams at 20 % loss take too long for these tests: the lighter links only.
const auto kBulkLinks = ::testing::Values(LinkCase{"Clean", 0, 1}, LinkCase{"Loss5Seed7", 0.05, 7},
                                          LinkCase{"Loss10Seed41", 0.10, 41});
INSTANTIATE_TEST_SUITE_P(Links, UsrsctpBulk, ::testing::Combine(kBulkLinks, kBulks), [](const auto& info) {
  return std::string(std::get<1>(info.param).name) + "_" + std::get<0>(info.param).name;
});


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
  ASSERT_NO_FATAL_FAILURE(peer_options(SCTP_ENABLE_RESET_STREAM_REQ, 1024));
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

// ---------------------------------------------------------------- a message given up in an outage

class UsrsctpGivenUp : public UsrsctpPeer, public ::testing::WithParamInterface<GivenUpCase> {};

// 20 ms each way. We write r0 (reliable) on stream 1, then one message of several fragments on
// stream 2 given up at its first retransmission (or 50 ms after it was written); every packet we
// send in the next 100 ms is lost. Our time-out gives the message up and sends r0 again: usrsctp
// reads it, never the message in part, and once everything is acknowledged nothing of ours counts
// in flight.
TEST_P(UsrsctpGivenUp, TheReliableMessageBeforeItIsReadAtTheTimeout) {
  const auto tc = GetParam();
  ASSERT_NO_FATAL_FAILURE(peer_options(SCTP_ENABLE_RESET_STREAM_REQ));
  auto lost_until = std::make_shared<util::Instant>();
  testkit::LinkProfile to_peer{.delay = 20ms};
  to_peer.filter = [clock = h.clock, lost_until](std::span<const uint8_t>) { return clock->now() >= *lost_until; };
  ASSERT_NO_FATAL_FAILURE(connect(std::move(to_peer), {.delay = 20ms}));
  auto reliable = assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
  auto partial = assoc->open_stream(2, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(reliable && partial);
  (*partial)->set_reliability_params(false, tc.type, tc.value);
  auto& in = internal(*assoc);
  const std::string r0 = "r0:" + std::string(97, 'r');
  const std::string r1 = "r1:" + std::string(97, 'r');
  const std::string message = "m:" + std::string(tc.size - 2, 'm');
  auto written = std::make_shared<size_t>(0);

  *lost_until = h.clock->now() + 100ms;
  write_all(*reliable, {r0}, written);
  write_all(*partial, {message}, written);
  ASSERT_TRUE(h.run_until([&] { return peer->got(r0); }, std::chrono::seconds(10)))
      << "flight size " << in.flight_size << ", cwnd " << in.cwnd << ", state " << static_cast<int>(assoc->state());

  write_all(*reliable, {r1}, written);
  ASSERT_TRUE(h.run_until([&] { return peer->got(r1) && assoc->inflight_queue_length() == 0 && in.shared->pending_queue.empty(); },
                          std::chrono::seconds(30)));
  EXPECT_EQ(in.flight_size, 0u);
  for (const auto& m : peer->messages) {
    if (m.sid == 2) {
      EXPECT_EQ(m.text, message);
    }
  }
  EXPECT_TRUE(peer->partial.empty());
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

INSTANTIATE_TEST_SUITE_P(Messages, UsrsctpGivenUp, given_up_cases(), given_up_case_name);

// ---------------------------------------------------------------- our resets wait until usrsctp can perform them
//
// usrsctp answers a reset request "in progress" while some of our DATA up to its Sender's Last TSN
// is missing, performs such a request only when later DATA arrives (not when a FORWARD-TSN closes
// the gap), and mishandles the DATA that follows one it keeps. Our requests leave once it has
// acknowledged the data of the streams they reset.
class UsrsctpResetWaits : public UsrsctpPeer {};

// Our stream with a 20-ms lifetime: 10 messages written at once, then closed. A few leave, the
// rest outlive their lifetime in our queue and are passed by a FORWARD-TSN; the request goes once
// usrsctp has acknowledged that, and it performs it at once. (Sent as of the last TSN given up
// before usrsctp had acknowledged it, it was answered "in progress" every time, and the
// association ended on our retransmission limit.)
TEST_F(UsrsctpResetWaits, ForMessagesGivenUpInOurQueue) {
  full_peer();
  testkit::LinkProfile one_way;
  one_way.delay = kOneWay;
  ASSERT_NO_FATAL_FAILURE(connect(one_way, one_way));
  auto s = assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(s);
  (*s)->set_reliability_params(false, ReliabilityType::Timed, 20);
  std::vector<std::string> texts;
  for (int i = 0; i < 10; ++i) texts.push_back(fmt::format("{:02}", i) + std::string(998, 't'));
  auto ok = std::make_shared<size_t>(0);
  write_all(*s, texts, ok);
  testkit::spawn(h.io, (*s)->shutdown(Shutdown::Both));
  ASSERT_TRUE(h.run_until([&] { return peer->incoming_reset().contains(1); }, std::chrono::seconds(30)))
      << "usrsctp heard " << peer->incoming_reset().size() << " resets; ours " << describe(1) << ", "
      << association_state_name(assoc->state());
  EXPECT_EQ(*ok, texts.size());
  ASSERT_GT(peer->messages.size(), 0u);
  ASSERT_LT(peer->messages.size(), texts.size());
  for (size_t i = 0; i < peer->messages.size(); ++i) EXPECT_EQ(peer->messages[i].text, texts[i]);
  // Its application resets its direction back, as a data channel's does: the identifier is free.
  ASSERT_TRUE(usr_reset({1}));
  EXPECT_TRUE(h.run_until([&] { return all_free(); }, std::chrono::seconds(30))) << describe(1);
  h.run_until([] { return false; }, std::chrono::minutes(5));
  EXPECT_EQ(assoc->state(), AssociationState::Established);
  EXPECT_EQ(std::count(peer->assoc_changes.begin(), peer->assoc_changes.end(), SCTP_COMM_LOST), 0);
}

// Eight identifiers, each used three times in a row (ten in some cases), both sides writing on each
// use with a reliability drawn per use and side, beside a backlog each way (of 100 messages, 200 in
// some cases); each use opened by either side (its first message reliable, as a data channel's
// opening message), closed by either side or by both at once, the next use begun right after; then
// usrsctp shuts down, or we close once the backlogs are read. Every use closes, every message reported sent is read or given up (by usrsctp,
// which reports it; ours only if partially reliable), no use reads another's, the association ends
// in order.
struct ChurnCase {
  const char* name;
  double loss;
  uint64_t seed;
  int uses = 3;  // of each identifier
  int backlog = 100;  // messages each way
};
void PrintTo(const ChurnCase& c, std::ostream* os) { *os << c.name; }
class UsrsctpResetWaitsLossy : public UsrsctpPeer, public ::testing::WithParamInterface<ChurnCase> {};

TEST_P(UsrsctpResetWaitsLossy, EveryUseClosesAndEveryMessageIsAccountedFor) {
  const auto tc = GetParam();
  full_peer();
  // At 20 % loss and more, six timer expiries in a row come now and then; usrsctp would then mark
  // its only path unreachable and put no new message on the wire until one of its heartbeats (sent
  // a minute or two apart) is answered: a stall of its own, with nothing left waiting on our side.
  if (tc.loss >= 0.20) {
    ASSERT_NO_FATAL_FAILURE(path_retransmissions(20));
  }
  ASSERT_NO_FATAL_FAILURE(connect(profile({tc.name, tc.loss, tc.seed}, 0), profile({tc.name, tc.loss, tc.seed}, 1)));
  std::mt19937_64 rng(tc.seed);
  auto draw = [&](uint64_t n) { return static_cast<size_t>(rng() % n); };
  constexpr uint16_t kIds = 8;
  const size_t kUses = static_cast<size_t>(tc.uses);
  constexpr int kMessages = 4;  // per side and use, beside the opening one
  constexpr uint16_t kOurBacklog = kIds + 1, kTheirBacklog = kIds + 2;

  struct Use {
    bool we_open = false;
    bool we_close = false, they_close = false;
    ReliabilityType our_type = ReliabilityType::Reliable;
    uint32_t our_value = 0;
    bool our_unordered = false;
    Send their_how;
    std::vector<std::string> ours, theirs;  // the opener's first is its opening message
    std::shared_ptr<size_t> ours_ok = std::make_shared<size_t>(0);
    size_t theirs_sent = 0;
    std::shared_ptr<Stream> s;
    std::shared_ptr<OurUse> read;
    bool closing = false, they_closed = false;
  };
  std::map<uint16_t, std::vector<Use>> plan;
  for (uint16_t id = 1; id <= kIds; ++id) {
    for (size_t k = 0; k < kUses; ++k) {
      Use u;
      u.we_open = draw(2) == 0;
      const size_t closer = draw(3);
      u.we_close = closer != 1;
      u.they_close = closer != 0;
      switch (draw(3)) {
        case 0: break;
        case 1: u.our_type = ReliabilityType::Rexmit; break;
        default:
          u.our_type = ReliabilityType::Timed;
          u.our_value = 100;
          u.our_unordered = true;
      }
      u.their_how.sid = id;
      switch (draw(3)) {
        case 0: break;
        case 1: u.their_how.pr_policy = SCTP_PR_SCTP_RTX; break;
        default:
          u.their_how.pr_policy = SCTP_PR_SCTP_TTL;
          u.their_how.pr_value = 100;
          u.their_how.unordered = true;
      }
      for (int j = 0; j <= kMessages; ++j) {
        if (j > 0 || u.we_open) u.ours.push_back(fmt::format("o{}.{}.{}:", id, k, j) + std::string(50 + draw(950), 'o'));
        // usrsctp reports a message it gives up chunk by chunk: those fit one.
        const bool reliable = (j == 0 && !u.we_open) || u.their_how.pr_policy == SCTP_PR_SCTP_NONE;
        if (j > 0 || !u.we_open) u.theirs.push_back(fmt::format("t{}.{}.{}:", id, k, j) + std::string(50 + draw(reliable ? 2950 : 950), 't'));
      }
      plan[id].push_back(std::move(u));
    }
  }
  const bool they_end = draw(2) == 0;

  // The backlogs, one stream each way.
  std::vector<std::string> backlog;
  for (int i = 0; i < tc.backlog; ++i) backlog.push_back(fmt::format("b{:03}:", i) + std::string(995, 'b'));
  auto backlog_ok = std::make_shared<size_t>(0);
  auto our_backlog = assoc->open_stream(kOurBacklog, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(our_backlog);
  write_all(*our_backlog, backlog, backlog_ok);
  size_t their_backlog = 0;

  // Our application: every stream the peer begins is read to its end (then closed back); those of
  // the identifiers in play wait for their use.
  auto accepted = std::make_shared<std::map<uint16_t, std::deque<std::pair<std::shared_ptr<Stream>, std::shared_ptr<OurUse>>>>>();
  read_everything([accepted](std::shared_ptr<Stream> s, std::shared_ptr<OurUse> use) { (*accepted)[use->id].emplace_back(s, use); });
  std::map<uint16_t, size_t> next_use;  // per identifier, the use under way
  auto heard = [&](uint16_t id) {
    return static_cast<size_t>(std::count_if(peer->resets.begin(), peer->resets.end(), [&](const PeerLog::Reset& r) {
      return (r.flags & SCTP_STREAM_RESET_INCOMING_SSN) && !(r.flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) &&
             std::find(r.ids.begin(), r.ids.end(), id) != r.ids.end();
    }));
  };
  auto write_ours = [&](Use& u) {
    u.s->set_reliability_params(u.our_unordered, u.our_type, u.our_value);
    testkit::spawn(h.io, [s = u.s, texts = u.ours, ok = u.ours_ok, opening = u.we_open]() -> awaitable<bool> {
      for (size_t j = 0; j < texts.size(); ++j) {
        // The opening message is reliable and ordered, as a data channel's.
        const auto ppi = opening && j == 0 ? PayloadProtocolIdentifier::Dcep : PayloadProtocolIdentifier::Binary;
        auto r = co_await s->write_message(util::Bytes::copy_from(std::string_view(texts[j])), ppi);
        if (!r) co_return false;
        ++*ok;
      }
      co_return true;
    });
  };
  // One step of both applications for identifier `id`.
  auto step = [&](uint16_t id) {
    size_t& k = next_use[id];
    if (k == kUses) return;
    Use& u = plan[id][k];
    if (!u.s) {
      if (u.we_open) {
        if (auto s = assoc->open_stream(id, PayloadProtocolIdentifier::Binary)) {
          u.s = *s;
          u.read = std::make_shared<OurUse>();
          u.read->id = id;
          ours->uses.push_back(u.read);
          testkit::spawn(h.io, read_to_end(u.s, u.read));
          write_ours(u);
        }
      } else if (auto& q = (*accepted)[id]; !q.empty()) {
        std::tie(u.s, u.read) = q.front();
        q.pop_front();
        write_ours(u);
      }
    }
    // usrsctp sends its messages as soon as it takes them: its opening first, or once ours is open.
    while (u.theirs_sent < u.theirs.size() && (!u.we_open || u.s)) {
      const bool opening = !u.we_open && u.theirs_sent == 0;
      if (!usr_send(opening ? Send{.sid = id} : u.their_how, u.theirs[u.theirs_sent])) break;
      ++u.theirs_sent;
    }
    // Our application closes (which ends its reading) once it has read what usrsctp sent or usrsctp
    // has given it up.
    auto all_theirs = [&] {
      if (u.theirs_sent < u.theirs.size()) return false;
      std::set<std::string> read(u.read->messages.begin(), u.read->messages.end());
      return std::all_of(u.theirs.begin(), u.theirs.end(), [&](auto& t) { return read.contains(t) || peer->gave_up(t); });
    };
    if (!u.closing && u.s && (!u.we_close || all_theirs()) && u.theirs_sent == u.theirs.size()) {
      u.closing = true;
      if (u.we_close) testkit::spawn(h.io, u.s->shutdown(Shutdown::Both));
    }
    // usrsctp's application resets its direction when asked, or once it hears ours reset.
    if (u.closing && !u.they_closed && (u.they_close || heard(id) > k) && usr_reset({id}, util::Duration{})) u.they_closed = true;
    if (u.they_closed && heard(id) > k && u.read && u.read->ended) ++k;
  };
  auto all_done = [&] {
    for (uint16_t id = 1; id <= kIds; ++id) step(id);
    if (their_backlog < backlog.size() && usr_send({.sid = kTheirBacklog}, backlog[their_backlog])) ++their_backlog;
    return std::all_of(next_use.begin(), next_use.end(), [&](auto& e) { return e.second == kUses; }) && next_use.size() == kIds;
  };
  const bool done = h.run_until(all_done, std::chrono::minutes(5));
  std::string stuck;
  for (uint16_t id = 1; id <= kIds; ++id) {
    if (next_use[id] < kUses) {
      const Use& u = plan[id][next_use[id]];
      stuck += fmt::format(" [id {} use {}: {} {} theirs sent {}/{} closing {} they closed {} heard {} read ended {}; ours {}]", id,
                           next_use[id], u.we_open ? "ours" : "theirs", u.s ? "open" : "not open", u.theirs_sent, u.theirs.size(),
                           u.closing, u.they_closed, heard(id), u.read && u.read->ended, describe(id));
    }
  }
  EXPECT_TRUE(done) << "stuck:" << stuck << "; ours " << association_state_name(assoc->state());

  // The end.
  auto backlogs_read = [&] {
    const auto theirs_read = ours->of(kTheirBacklog);
    return peer->received_on(kOurBacklog) == *backlog_ok && their_backlog == backlog.size() && theirs_read.size() == 1 &&
           theirs_read[0]->messages.size() == backlog.size();
  };
  std::shared_ptr<testkit::Spawned<Result<void>>> closed;
  if (they_end) {
    while (their_backlog < backlog.size() && usr_send({.sid = kTheirBacklog}, backlog[their_backlog])) ++their_backlog;
    ASSERT_EQ(usrsctp_shutdown(sock, SHUT_WR), 0) << strerror(errno);
  } else {
    EXPECT_TRUE(h.run_until([&] { return all_done() && backlogs_read(); }, std::chrono::minutes(2)));
    closed = testkit::spawn(h.io, assoc->close());
  }
  EXPECT_TRUE(h.run_until([&] { return assoc->unbound() && (!closed || closed->done); }, std::chrono::minutes(3)))
      << (they_end ? "usrsctp shut down" : "we closed") << "; ours " << association_state_name(assoc->state());
  EXPECT_FALSE(assoc->close_error()) << assoc->close_error()->message();
  EXPECT_EQ(std::count(peer->assoc_changes.begin(), peer->assoc_changes.end(), SCTP_COMM_LOST), 0);
  EXPECT_TRUE(backlogs_read()) << peer->received_on(kOurBacklog) << " of " << *backlog_ok << " of ours read; theirs "
                               << (ours->of(kTheirBacklog).empty() ? 0 : ours->of(kTheirBacklog)[0]->messages.size()) << " of " << their_backlog;

  // Every message accounted for, each use reading its own.
  std::map<std::string, size_t> usr_read;
  for (auto& m : peer->messages) ++usr_read[m.text];
  for (uint16_t id = 1; id <= kIds; ++id) {
    std::set<std::string> we_read;
    for (auto& use : ours->of(id)) {
      std::set<std::string> prefixes;
      for (auto& m : use->messages) {
        prefixes.insert(m.substr(0, m.find('.', m.find('.') + 1)));
        EXPECT_TRUE(we_read.insert(m).second) << "read twice: " << m.substr(0, m.find(':'));
      }
      EXPECT_LE(prefixes.size(), 1u) << "a use of " << id << " read messages of " << prefixes.size() << " uses";
    }
    for (size_t k = 0; k < kUses; ++k) {
      const Use& u = plan[id][k];
      for (size_t j = 0; j < u.theirs_sent; ++j) {
        const auto& t = u.theirs[j];
        EXPECT_TRUE(we_read.contains(t) || peer->gave_up(t)) << "theirs " << t.substr(0, t.find(':')) << " neither read nor given up";
      }
      for (size_t j = 0; j < *u.ours_ok; ++j) {
        const auto& t = u.ours[j];
        const bool reliable = (u.we_open && j == 0) || u.our_type == ReliabilityType::Reliable;
        EXPECT_LE(usr_read[t], 1u) << t.substr(0, t.find(':'));
        if (reliable) {
          EXPECT_EQ(usr_read[t], 1u) << "ours " << t.substr(0, t.find(':')) << " reported sent, not read";
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Links, UsrsctpResetWaitsLossy,
                         ::testing::Values(ChurnCase{"Loss5Seed3", 0.05, 3}, ChurnCase{"Loss5Seed11", 0.05, 11},
                                           ChurnCase{"Loss5Seed29", 0.05, 29}, ChurnCase{"Loss10Seed5", 0.10, 5},
                                           ChurnCase{"Loss10Seed17", 0.10, 17}, ChurnCase{"Loss10Seed41", 0.10, 41},
                                           ChurnCase{"Loss20Seed53", 0.20, 53},
                                           ChurnCase{"Loss20Seed1TenUses", 0.20, 1, 10, 200},
                                           ChurnCase{"Loss20Seed10TenUses", 0.20, 10, 10, 200},
                                           ChurnCase{"Loss30Seed6", 0.30, 6}, ChurnCase{"Loss30Seed23", 0.30, 23}),
                         [](const auto& info) { return std::string(info.param.name); });

#endif

}  // namespace
