// The forwarding threads between a real UDP service on loopback and the stand-in channel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

#include "bin/ferrylink/threads.hpp"
#include "bin/ferrylink/workers.hpp"
#include "stand_in_channel.hpp"
#include "util/src/log.hpp"
#include <boost/asio/use_future.hpp>
#include <future>

namespace {

using namespace ferrylink;
using namespace std::chrono_literals;

constexpr auto kTick = 50ms;  // socket and queue time-out in these tests

// The local UDP service: a socket on 127.0.0.1 that records what it receives and can answer.
class Service {
 public:
  explicit Service(uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  Service& operator=(Service&& o) noexcept {
    std::swap(fd_, o.fd_);
    port_ = o.port_;
    return *this;
  }
  ~Service() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Receives one datagram and remembers its sender.
  std::optional<std::vector<uint8_t>> recv() {
    std::vector<uint8_t> buf(70000);
    socklen_t len = sizeof peer_;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer_), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  void send_to_peer(std::span<const uint8_t> data) {
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_);
  }
  void set_peer(uint16_t port) {
    peer_.sin_family = AF_INET;
    peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer_.sin_port = htons(port);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in peer_{};
};

uint16_t local_port(const LocalSocket& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Records the tool's log lines.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
    util::log::set_filter("info");
    util::log::get("ferrylink")->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = util::log::get("ferrylink")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    util::log::set_filter("");
  }
  bool contains(std::string_view text) const {
    for (const auto& l : sink_->last_formatted()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// The three worker threads wired as the open handler wires them.
struct Forwarding {
  fltest::Runtime rt;
  Service service;
  std::shared_ptr<LocalSocket> socket;
  std::shared_ptr<fltest::StandInChannel> own = std::make_shared<fltest::StandInChannel>(rt.executor(), "data", 1);
  std::shared_ptr<fltest::StandInChannel> peer = std::make_shared<fltest::StandInChannel>(rt.executor(), "peer", 0);
  QueueSender<StopSignal> stop_tx;
  QueueReceiver<StopSignal> stop_rx;
  QueueSender<Datagram> wrtc_tx, udp_tx;
  QueueReceiver<Datagram> wrtc_rx, udp_rx;
  DoneSender done_tx;
  DoneReceiver done_rx;
  std::vector<JoinHandle> threads;

  explicit Forwarding(std::optional<uint64_t> timeout_count_max = 1000) : timeout_count_max_(timeout_count_max) {
    socket = *LocalSocket::connect("127.0.0.1", std::to_string(service.port()), kTick);
    std::tie(stop_tx, stop_rx) = bounded_queue<StopSignal>(kStopQueueCapacity);
    std::tie(wrtc_tx, wrtc_rx) = bounded_queue<Datagram>(kSendQueueCapacity);
    std::tie(udp_tx, udp_rx) = bounded_queue<Datagram>(kSendQueueCapacity);
    std::tie(done_tx, done_rx) = DoneChannel::create(rt.executor());
    service.set_peer(local_port(*socket));
    peer->on_message([q = udp_tx](DataChannelMessage m) -> util::awaitable<void> {
      handle_data_channel_message(q, m);
      co_return;
    });
  }
  ~Forwarding() {
    for (int i = 0; i < 3; ++i) stop_tx.offer(StopSignal{});
    for (auto& t : threads) t.join();
  }
  void start_reader() {
    threads.push_back(*spawn_thread("OS->DC", kWorkerStackSize, [c = UdpReaderContext{pinned, timeout_count_max_, stop_tx, wrtc_tx, stop_rx, socket, done_tx}]() mutable {
      udp_to_wrtc_sq(std::move(c));
    }));
  }
  void start_writer(std::chrono::nanoseconds recv_timeout = kTick) {
    // The writer itself is not pinned by the tool; here it takes entry 1 when `pinned` is set.
    threads.push_back(*spawn_thread("OS->DC", kWorkerStackSize, [c = WriterContext{pinned, wrtc_rx, stop_rx, own, peer, recv_timeout}]() mutable {
      pin_to_entry(c.pinned_cores, 1);
      wrtc_sq_to_data_channel(std::move(c));
    }));
  }
  // Pins the worker threads (and the runtime's thread, to entry 0) to cores of their own, where
  // the waits between them spin before they sleep; false when the process has too few cores.
  bool pin_apart() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 4) return false;
    std::array<uint64_t, 4> cores{};
    size_t n = 0;
    for (uint64_t c = 0; c < CPU_SETSIZE && n < 4; ++c) {
      if (CPU_ISSET(c, &allowed)) cores[n++] = c;
    }
    pinned = cores;
    std::promise<void> done;
    boost::asio::post(rt.executor(), [&] {
      pin_to_entry(pinned, 0);
      done.set_value();
    });
    done.get_future().wait();
    return true;
  }
  PinnedCores pinned;
  void start_sender(std::chrono::nanoseconds recv_timeout = kTick) {
    threads.push_back(*spawn_thread("UDP SQ -> UDP", kWorkerStackSize,
                                    [c = UdpSenderContext{pinned, timeout_count_max_, stop_tx, udp_rx, stop_rx, socket, done_tx, own, recv_timeout}]() mutable {
                                      udp_sq_to_udp(std::move(c));
                                    }));
  }
  void start_all() {
    start_sender();
    start_reader();
    start_writer();
  }
  bool all_finished(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::all_of(threads.begin(), threads.end(), [](const JoinHandle& h) { return h.is_finished(); })) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Whether the done channel yields a signal (run on the runtime).
  bool done_received() {
    auto f = boost::asio::co_spawn(rt.executor(), done_rx.recv(), boost::asio::use_future);
    return f.wait_for(5s) == std::future_status::ready && f.get();
  }

 private:
  std::optional<uint64_t> timeout_count_max_;
};

// A peer channel that takes nothing until it closes: its first send waits (holding the runtime,
// as a channel that cannot take more holds the writer's sending task) until `close`, which lets
// that one through and refuses every later one.
class StalledChannel {
 public:
  explicit StalledChannel(fltest::StandInChannel& ch) : ch_(ch) {
    ch_.on_send = [this](const util::Bytes&) {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return closed_; });
      ++delivered_;
    };
  }
  // Whether the runtime has begun its first send (and holds what was handed to it) within `limit`.
  bool wait_entered(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return entered_; });
  }
  ~StalledChannel() { close(); }  // never leaves the runtime waiting
  void close() {
    ch_.fail_sends();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  size_t delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }

 private:
  fltest::StandInChannel& ch_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool closed_ = false;
  size_t delivered_ = 0;
};

// Sends `count` datagrams of 100 bytes from the local service, in rounds that its socket's
// buffer holds, each taken by the reader before the next is sent; false when the reader does
// not take a round within 5 s.
bool flood(Forwarding& f, size_t count) {
  for (size_t i = 0; i < count;) {
    for (size_t k = 0; k < 50 && i < count; ++k, ++i) f.service.send_to_peer(pattern(100, static_cast<uint8_t>(i)));
    int waiting = 1;  // the size of the next datagram in the reader's socket, 0 when none waits
    for (int t = 0; t < 5000 && waiting != 0; ++t) {
      if (::ioctl(f.socket->fd(), FIONREAD, &waiting) != 0) return false;
      if (waiting != 0) std::this_thread::sleep_for(1ms);
    }
    if (waiting != 0) return false;
  }
  return true;
}

bool finished_within(const JoinHandle& h, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!h.is_finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return h.is_finished();
}

TEST(Forwarding, DatagramsArriveExactBothWays) {
  Forwarding f;
  f.start_all();
  for (size_t size : {0u, 1u, 1200u, 2040u}) {
    SCOPED_TRACE(size);
    // Peer → local service: a data-channel message becomes one datagram.
    auto down = pattern(size, 1);
    f.peer->deliver(down);
    auto got = f.service.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, down);
    // Local service → peer: one datagram becomes one message.
    auto up = pattern(size, 99);
    f.service.send_to_peer(up);
    auto sent = f.peer->next_sent();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, up);
  }
  // String and binary messages travel alike.
  f.peer->deliver({'h', 'i'}, true);
  EXPECT_EQ(f.service.recv(), (std::vector<uint8_t>{'h', 'i'}));
}

// A burst from the local service reaches the channel whole and in order, what the queue refused
// aside: when the runtime takes each batch at once and when its sends take longer (the writer
// sleeps and must be woken), and with the threads on cores of their own, where every wait spins
// first and the runtime stays awake after a batch.
TEST(Forwarding, BurstsArriveWholeAndInOrderWhetherTheChannelIsQuickOrSlow) {
  struct Case {
    std::chrono::microseconds per_message;
    bool apart;
  };
  for (const Case c : {Case{0us, false}, Case{300us, false}, Case{0us, true}, Case{300us, true}}) {
    const auto per_message = c.per_message;
    SCOPED_TRACE(fmt::format("{} us per message, threads apart: {}", per_message.count(), c.apart));
    Forwarding f;
    if (c.apart && !f.pin_apart()) continue;
    std::mutex mu;
    std::vector<std::vector<uint8_t>> got;
    f.peer->on_send = [&](const util::Bytes& b) {
      if (per_message > 0us) std::this_thread::sleep_for(per_message);
      std::lock_guard lock(mu);
      got.push_back(b.to_vector());
    };
    f.start_reader();
    f.start_writer();
    constexpr size_t kCount = 120;  // within the socket's default receive buffer
    for (size_t i = 0; i < kCount; ++i) {
      auto d = pattern(20 + i % 50, static_cast<uint8_t>(i));
      d[0] = static_cast<uint8_t>(i);
      f.service.send_to_peer(d);
    }
    auto settled = [&] {
      std::lock_guard lock(mu);
      return got.size() + f.wrtc_tx.dropped() == kCount;
    };
    for (int i = 0; i < 500 && !settled(); ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mu);
    ASSERT_EQ(got.size() + f.wrtc_tx.dropped(), kCount);
    int last = -1;
    for (const auto& d : got) {
      ASSERT_FALSE(d.empty());
      const int i = d[0];
      ASSERT_GT(i, last) << "out of order or twice";
      auto want = pattern(20 + static_cast<size_t>(i) % 50, static_cast<uint8_t>(i));
      want[0] = static_cast<uint8_t>(i);
      EXPECT_EQ(d, want);
      last = i;
    }
  }
}

// Datagrams handed to a channel whose runtime is torn down before it sends them end the writer
// with that failure instead of leaving it waiting for ever.
TEST(Forwarding, WriterEndsWhenTheChannelsRuntimeIsTornDownBeforeItSends) {
  LogCapture logs;
  Forwarding f;
  auto io = std::make_unique<boost::asio::io_context>();  // never run
  auto target = std::make_shared<fltest::StandInChannel>(io->get_executor(), "peer", 0);
  auto writer = *spawn_thread("OS->DC", kWorkerStackSize, [c = WriterContext{std::nullopt, f.wrtc_rx, f.stop_rx, f.own, target, kTick}]() mutable {
    wrtc_sq_to_data_channel(std::move(c));
  });
  f.wrtc_tx.offer(Datagram{pattern(3, 1), 0});
  for (int i = 0; i < 100 && f.wrtc_tx.len() > 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);  // handed over to the runtime by then
  io.reset();
  for (int i = 0; i < 500 && !writer.is_finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(writer.is_finished());
  writer.join();
  EXPECT_TRUE(logs.contains("DataConnection data: unable to send: "));
  EXPECT_EQ(target->sent_count(), 0u);
  EXPECT_EQ(f.wrtc_tx.dropped(), 1u);  // the datagram the runtime never sent
}

// A flood from the local service into a peer channel that takes nothing, which then closes:
// every datagram is delivered or counted in the queue's drops ("Dropped so far"): those the full
// queue refused, those the queue and the channel's runtime still held when the channel closed,
// and those the reader offered after the writer had ended.
TEST(Forwarding, AFloodIntoAChannelThatClosesIsDeliveredOrCountedToTheLast) {
  Forwarding f;
  StalledChannel stalled(*f.peer);
  f.start_reader();
  f.start_writer();
  const JoinHandle writer = f.threads.back();
  f.wrtc_rx.reset();  // the writer holds the only receiving end, as in the tool
  constexpr size_t kSent = 4000;
  ASSERT_TRUE(flood(f, kSent));
  stalled.close();
  ASSERT_TRUE(finished_within(writer, 5s));  // on the failed send
  auto accounted = [&] { return stalled.delivered() + f.wrtc_tx.dropped(); };
  for (int i = 0; i < 500 && accounted() < kSent; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(accounted(), kSent);
  EXPECT_EQ(stalled.delivered(), 1u);  // the send in progress when the channel closed
}

// A flood into a channel that takes every datagram (its sends succeed) and then closes,
// reporting that the last of those it took never reached the peer (the association still held
// them when the peer's ABORT came): those count in the queue's drops ("Dropped so far") with
// everything else given up, so that every datagram is delivered or counted; whether the channel
// closes once the flood is over (the writer idle, with nothing to send that could fail) or in the
// middle of it (the sends that follow fail).
TEST(Forwarding, WhatAChannelLosesWhenItClosesIsCountedWithTheRest) {
  for (const bool mid_flood : {false, true}) {
    SCOPED_TRACE(mid_flood ? "closed in the middle of the flood" : "closed after the flood");
    LogCapture logs;
    Forwarding f;
    f.start_reader();
    f.start_writer();
    f.wrtc_rx.reset();  // the writer holds the only receiving end, as in the tool
    constexpr size_t kSent = 2000;
    const size_t before_close = mid_flood ? kSent / 2 : kSent;
    ASSERT_TRUE(flood(f, before_close));
    auto settled = [&](size_t n) {
      for (int i = 0; i < 500 && f.peer->sent_count() + f.wrtc_tx.dropped() < n; ++i) std::this_thread::sleep_for(10ms);
      return f.peer->sent_count() + f.wrtc_tx.dropped() == n;
    };
    ASSERT_TRUE(settled(before_close));
    const size_t took = f.peer->sent_count();
    const size_t lost = took / 3;
    ASSERT_GT(lost, 0u);
    f.peer->close_losing(lost);
    ASSERT_TRUE(flood(f, kSent - before_close));
    const size_t delivered = took - lost;
    // The close handler counts, then logs, on the runtime; the failed sends count there and on
    // the writer's thread: the test waits for the count and for the line itself.
    const std::string line = fmt::format("Data channel peer: {} messages it had taken were not delivered when it closed.", lost);
    for (int i = 0; i < 500 && !(delivered + f.wrtc_tx.dropped() == kSent && logs.contains(line)); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f.peer->sent_count(), took);
    EXPECT_EQ(delivered + f.wrtc_tx.dropped(), kSent);
    EXPECT_TRUE(logs.contains(line));
  }
}

// The session's end (finish_forwarding, after the channel closed) with datagrams left both ways
// or none: the writer and the UDP sender end as the queues close (long before their time-outs,
// and not for inactivity), what the closed channel cannot take and what no sender took are
// counted, and the monitor's lines give the final figures.
TEST(Forwarding, TheSessionsEndCountsWhatIsLeftAndLogsTheFinalFigures) {
  struct Case {
    bool sender_running;
    size_t from_local;  // datagrams from the local service, for a channel that takes none
  };
  for (const Case c : {Case{false, 1000}, Case{true, 1000}, Case{true, 0}}) {
    SCOPED_TRACE(fmt::format("UDP sender running: {}, from the local service: {}", c.sender_running, c.from_local));
    LogCapture logs;
    Forwarding f;
    std::vector<JoinHandle> workers;
    // Twenty messages from the peer: delivered to the local service by a running sender, or
    // waiting on "UDP SQ" for one that never started.
    constexpr size_t kFromPeer = 20;
    if (c.sender_running) {
      f.start_sender(1h);
      workers.push_back(f.threads.back());
      f.udp_rx.reset();
    }
    for (size_t i = 0; i < kFromPeer; ++i) f.peer->deliver(pattern(30, static_cast<uint8_t>(i)));
    if (c.sender_running) {
      for (size_t i = 0; i < kFromPeer; ++i) ASSERT_EQ(f.service.recv(), pattern(30, static_cast<uint8_t>(i)));
    } else {
      for (int i = 0; i < 500 && f.udp_tx.len() < kFromPeer; ++i) std::this_thread::sleep_for(1ms);
      ASSERT_EQ(f.udp_tx.len(), kFromPeer);
    }
    // More datagrams from the local service than the queue and the runtime hold, into a channel
    // that takes none of them until the session ends.
    StalledChannel stalled(*f.peer);
    f.start_writer(1h);
    workers.push_back(f.threads.back());
    f.wrtc_rx.reset();
    for (size_t i = 0; i < c.from_local; ++i) f.wrtc_tx.offer_bytes(pattern(100, static_cast<uint8_t>(i)));
    if (c.from_local > 0) {
      ASSERT_TRUE(stalled.wait_entered(5s));
    }

    stalled.close();
    finish_forwarding(QueueMonitorContext{f.wrtc_tx, f.udp_tx}, workers, 10s);
    for (const auto& w : workers) EXPECT_TRUE(w.is_finished());
    const uint64_t dropped = f.wrtc_tx.dropped();
    EXPECT_EQ(stalled.delivered() + dropped, c.from_local);
    const uint64_t not_sent = c.sender_running ? 0 : kFromPeer;
    EXPECT_EQ(f.udp_tx.dropped(), not_sent);
    EXPECT_TRUE(logs.contains("WebRTC SendQueue: 0, OtherSocketSendQueue: 0."));
    EXPECT_EQ(logs.contains(fmt::format("Dropped so far: WebRTC SendQueue: {}, OtherSocketSendQueue: {}.", dropped, not_sent)),
              dropped + not_sent > 0);
    EXPECT_FALSE(logs.contains("Quitting due to inactivity"));
  }
}

TEST(Forwarding, OversizeDatagramIsDroppedNotCut) {
  LogCapture logs;
  Forwarding f;
  f.start_reader();
  f.start_writer();
  f.service.send_to_peer(pattern(2041, 5));
  f.service.send_to_peer(pattern(10, 6));
  auto sent = f.peer->next_sent();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, pattern(10, 6));
  EXPECT_EQ(f.peer->next_sent(200ms), std::nullopt);
  EXPECT_TRUE(logs.contains("Dropping a datagram of 2041 bytes from the local service"));
  EXPECT_EQ(f.wrtc_tx.dropped(), 1u);
}

TEST(Forwarding, MessageTooLargeForADatagramIsDroppedAndTheRestGoes) {
  LogCapture logs;
  Forwarding f;
  // All three wait on "UDP SQ" before the sender starts, so they go out as one batch.
  f.peer->deliver(pattern(10, 1));
  f.peer->deliver(pattern(70000, 2));
  f.peer->deliver(pattern(20, 3));
  for (int i = 0; i < 500 && f.udp_tx.len() < 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(f.udp_tx.len(), 3u);
  f.start_sender();
  EXPECT_EQ(f.service.recv(), pattern(10, 1));
  EXPECT_EQ(f.service.recv(), pattern(20, 3));
  EXPECT_TRUE(logs.contains("Dropping a data channel message of 70000 bytes: too large for a UDP datagram."));
  EXPECT_FALSE(logs.contains("OtherSocket: Unable to write data."));
  EXPECT_EQ(f.udp_tx.dropped(), 1u);
}

TEST(Forwarding, InactivityQuitsAfterLimitPlusOneTimeOutsAndSignals) {
  struct Case {
    std::optional<uint64_t> limit;
    uint64_t timeouts;
  };
  for (const Case c : {Case{0, 1}, Case{2, 3}, Case{std::nullopt, 4}}) {
    // On a core of its own a thread looks without waiting before it waits: only the waits count.
    for (const auto& [reader, apart] : {std::pair{true, false}, std::pair{false, false}, std::pair{true, true}, std::pair{false, true}}) {
      SCOPED_TRACE(fmt::format("limit {} reader {} apart {}", c.limit.value_or(99), reader, apart));
      LogCapture logs;
      Forwarding f(c.limit);
      if (apart && !f.pin_apart()) continue;
      auto start = std::chrono::steady_clock::now();
      reader ? f.start_reader() : f.start_sender();
      ASSERT_TRUE(f.all_finished(5s));
      EXPECT_GE(std::chrono::steady_clock::now() - start, c.timeouts * kTick);
      EXPECT_TRUE(logs.contains(reader ? "Quitting due to inactivity... (No datagram has been received.)"
                                       : "Quitting due to inactivity... (No data channel message has been received.)"));
      // Four stop signals fill the stop queue; the done channel holds one signal.
      EXPECT_EQ(f.stop_rx.len(), 4u);
      EXPECT_EQ(f.stop_tx.offer(StopSignal{}), Offer::Full);
      EXPECT_TRUE(f.done_received());
      while (f.stop_rx.poll()) {
      }
    }
  }
}

TEST(Forwarding, StopSignalsEndEveryWorker) {
  LogCapture logs;
  Forwarding f;
  f.start_all();
  for (int i = 0; i < 3; ++i) f.stop_tx.offer(StopSignal{});
  ASSERT_TRUE(f.all_finished(5s));
  EXPECT_TRUE(logs.contains("[UDP -> WRTC SQ] Exiting thread (gracefully)..."));
  EXPECT_TRUE(logs.contains("[WRTC SQ -> WRTC] Exiting thread (gracefully)..."));
  EXPECT_TRUE(logs.contains("Exiting UDP SQ -> UDP concurrency unit (gracefully)"));
}

TEST(Forwarding, FailedChannelSendEndsTheWriterWithTheOwnChannelsLabel) {
  LogCapture logs;
  Forwarding f;
  f.peer->fail_sends();
  f.start_writer();
  f.wrtc_tx.offer(Datagram{pattern(2040, 1), 3});
  ASSERT_TRUE(f.all_finished(5s));
  EXPECT_TRUE(logs.contains("DataConnection data: unable to send: ErrAlreadyClosed."));
  EXPECT_TRUE(logs.contains("Breaking the loop due to previous error: OtherSocket (read) => DataChannel (write)"));
  EXPECT_EQ(f.stop_rx.len(), 0u);
  EXPECT_EQ(f.wrtc_tx.dropped(), 1u);
}

TEST(Forwarding, LocalServiceAwayDropsDatagramsAndTheSessionGoesOn) {
  LogCapture logs;
  Forwarding f;
  const uint16_t port = f.service.port();
  f.service = Service();  // the local service goes away: its port now answers with ICMP errors
  ASSERT_NE(f.service.port(), port);
  f.start_sender();
  // The first send provokes the ICMP error, a later one reports it: dropped, and no end. (The
  // sender logs, then counts the drop: the test waits for both.)
  for (int i = 0; i < 200 && !(logs.contains("Send to the local service failed, going on") && f.udp_tx.dropped() >= 1); ++i) {
    f.peer->deliver({1, 2, 3});
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logs.contains("Send to the local service failed, going on: Connection refused"));
  EXPECT_GE(f.udp_tx.dropped(), 1u);  // the datagram whose send reported the error
  EXPECT_FALSE(logs.contains("OtherSocket: Unable to write data."));
  EXPECT_FALSE(f.own->wait_closed(200ms));
  EXPECT_EQ(f.stop_rx.len(), 0u);
}

TEST(Forwarding, ReaderOutlivesTheLocalServiceRestarting) {
  LogCapture logs;
  Forwarding f;
  const uint16_t port = f.service.port();
  f.service = Service();  // gone
  f.start_reader();
  f.start_writer();
  // A datagram toward the dead port brings an ICMP error back to the reader's receive.
  const uint8_t probe[1] = {0};
  for (int i = 0; i < 20 && !logs.contains("Receive from the local service failed, going on"); ++i) {
    (void)f.socket->send(probe);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(logs.contains("Receive from the local service failed, going on"));
  // The service comes back on its port and is heard again.
  Service back(port);
  ASSERT_EQ(back.port(), port);
  back.set_peer(local_port(*f.socket));
  back.send_to_peer(pattern(5, 1));
  auto sent = f.peer->next_sent();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, pattern(5, 1));
}

TEST(Queues, FullQueueDropsAndCounts) {
  auto [tx, rx] = bounded_queue<Datagram>(kSendQueueCapacity);
  for (size_t i = 0; i < 128; ++i) ASSERT_EQ(tx.offer(Datagram{{static_cast<uint8_t>(i)}, 1}), Offer::Accepted);
  EXPECT_EQ(tx.offer(Datagram{{200}, 1}), Offer::Full);
  EXPECT_EQ(tx.len(), 128u);
  EXPECT_EQ(tx.dropped(), 1u);
  for (size_t i = 0; i < 128; ++i) EXPECT_EQ(rx.poll()->payload[0], static_cast<uint8_t>(i));
  EXPECT_FALSE(rx.poll().has_value());

  auto [stop_tx, stop_rx] = bounded_queue<StopSignal>(kStopQueueCapacity);
  auto stop_rx2 = stop_rx;  // several consumers
  for (int i = 0; i < 4; ++i) EXPECT_EQ(stop_tx.offer(StopSignal{}), Offer::Accepted);
  EXPECT_EQ(stop_tx.offer(StopSignal{}), Offer::Full);
  EXPECT_TRUE(stop_rx2.poll().has_value());
  EXPECT_EQ(stop_rx.len(), 3u);

  // Without a receiving end the offer is refused; without senders a receive still waits.
  auto [tx2, rx2] = bounded_queue<Datagram>(2);
  rx2.reset();
  EXPECT_EQ(tx2.offer(Datagram{}), Offer::Disconnected);
  auto [tx3, rx3] = bounded_queue<Datagram>(2);
  tx3.reset();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rx3.recv_timeout(30ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

// A send queue counts every datagram it never hands over: offers it refuses (full, closed, no
// receiving end), and what waits when its last receiving end goes or when the session's end
// releases it. A closed queue hands over what waits, then its consumer finds it ended: a
// consumer waiting is woken at once.
TEST(Queues, ASendQueueCountsWhatItNeverHandsOverAndEndsWhenClosed) {
  auto take = [](QueueReceiver<Datagram>& rx, size_t max, std::chrono::nanoseconds timeout) {
    return rx.drain(max, timeout, [](std::span<const std::span<const uint8_t>>) {});
  };
  {
    auto [tx, rx] = bounded_queue<Datagram>(4);
    for (uint8_t i = 0; i < 6; ++i) tx.offer_bytes(pattern(10, i));
    EXPECT_EQ(tx.dropped(), 2u);  // full
    auto other = rx;
    rx.reset();  // a receiving end is left: nothing is released
    EXPECT_EQ(tx.len(), 4u);
    EXPECT_EQ(tx.dropped(), 2u);
    other.reset();  // the last one: the four waiting are released
    EXPECT_EQ(tx.len(), 0u);
    EXPECT_EQ(tx.dropped(), 6u);
    EXPECT_EQ(tx.offer_bytes(pattern(10, 7)), Offer::Disconnected);
    EXPECT_EQ(tx.dropped(), 7u);
  }
  {
    auto [tx, rx] = bounded_queue<Datagram>(4);
    for (uint8_t i = 0; i < 3; ++i) tx.offer_bytes(pattern(10, i));
    tx.close();
    EXPECT_EQ(tx.offer_bytes(pattern(10, 3)), Offer::Disconnected);
    EXPECT_EQ(tx.dropped(), 1u);
    EXPECT_FALSE(rx.ended());
    EXPECT_EQ(take(rx, 2, 0ms), 2u);
    EXPECT_FALSE(rx.ended());
    EXPECT_EQ(take(rx, 8, 0ms), 1u);
    EXPECT_TRUE(rx.ended());
    EXPECT_EQ(tx.dropped(), 1u);  // all the others were handed over
  }
  {
    auto [tx, rx] = bounded_queue<Datagram>(4);
    tx.offer_bytes(pattern(10, 1));
    tx.offer_bytes(pattern(10, 2));
    tx.drop_waiting();  // the session's end, with no consumer to take them
    EXPECT_EQ(tx.len(), 0u);
    EXPECT_EQ(tx.dropped(), 2u);
    // A consumer waiting with a long time-out is woken by the close.
    auto waiting = std::async(std::launch::async, [&, rx = rx]() mutable { return take(rx, 8, 20s); });
    std::this_thread::sleep_for(20ms);  // let it park: the wake must reach a sleeping consumer too
    tx.close();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0u);
    EXPECT_TRUE(rx.ended());
  }
}

// The datagram queues keep their slots and hand datagrams over in batches: exact bytes (empty,
// larger than a slot's reserve) in order across the ring's wrap, at most `max` per batch.
TEST(Queues, DatagramBatchesKeepOrderAndBytesAcrossTheWrap) {
  auto [tx, rx] = bounded_queue<Datagram>(4);
  std::vector<std::vector<uint8_t>> sent, got;
  auto take = [&](size_t max) {
    return rx.drain(max, 0ms, [&](std::span<const std::span<const uint8_t>> ds) {
      for (auto d : ds) got.emplace_back(d.begin(), d.end());
    });
  };
  const size_t sizes[] = {0, 1, 2040, 5000, 3, 70, 0, 2048, 9, 1200, 4};
  // One waits throughout; two go in and two come out per round, so the positions wander
  // around the ring.
  for (size_t next = 0; next < std::size(sizes);) {
    const int put = next == 0 ? 3 : 2;
    for (int i = 0; i < put && next < std::size(sizes); ++i, ++next) {
      sent.push_back(pattern(sizes[next], static_cast<uint8_t>(next)));
      ASSERT_EQ(tx.offer_bytes(sent.back()), Offer::Accepted);
    }
    EXPECT_EQ(take(2), 2u);
  }
  while (take(16) > 0) {
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(rx.len(), 0u);
  EXPECT_EQ(take(1), 0u);  // empty: nothing after the time-out
  // A generic offer carries the first valid_len bytes, or the whole payload for 0.
  tx.offer(Datagram{pattern(2040, 1), 3});
  tx.offer(Datagram{pattern(5, 2), 0});
  EXPECT_EQ(rx.poll()->payload, pattern(3, 1));
  EXPECT_EQ(rx.poll()->payload, pattern(5, 2));
}

// One thread offers while another drains: every accepted datagram arrives whole and in order,
// and accepted plus dropped is what was offered.
TEST(Queues, DatagramQueueBetweenTwoThreadsLosesOnlyWhatItCounts) {
  auto [tx, rx] = bounded_queue<Datagram>(kSendQueueCapacity);
  constexpr uint32_t kCount = 200000;
  std::atomic<bool> done{false};
  uint64_t accepted = 0;
  std::thread producer([&, tx = tx] {
    std::vector<uint8_t> buf(2040);
    for (uint32_t i = 0; i < kCount; ++i) {
      const size_t n = 4 + (i * 37) % 2037;
      std::memcpy(buf.data(), &i, 4);
      std::fill(buf.begin() + 4, buf.begin() + static_cast<ptrdiff_t>(n), static_cast<uint8_t>(i));
      if (tx.offer_bytes(std::span<const uint8_t>(buf.data(), n)) == Offer::Accepted) ++accepted;
    }
    done = true;
  });
  int64_t last = -1;
  uint64_t received = 0, bad = 0;
  while (!done || rx.len() > 0) {
    rx.drain(32, 0ms, [&](std::span<const std::span<const uint8_t>> ds) {
      for (auto d : ds) {
        uint32_t i = 0;
        std::memcpy(&i, d.data(), 4);
        const size_t n = 4 + (i * 37) % 2037;
        if (static_cast<int64_t>(i) <= last || d.size() != n ||
            std::any_of(d.begin() + 4, d.end(), [&](uint8_t b) { return b != static_cast<uint8_t>(i); })) {
          ++bad;
        }
        last = i;
        ++received;
      }
    });
  }
  producer.join();
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(received, accepted);
  EXPECT_EQ(accepted + tx.dropped(), kCount);
}

// How long a waiting thread looks before it sleeps: briefly until its looks find work within the
// brief while, then longer, so a hiccup under load does not put it to sleep; a look that ends in
// sleep, or finds work only after the brief while, makes the next one brief again, so sparse
// traffic never pays the long look.
TEST(Queues, ALongerLookOnlyWhileLooksKeepFindingWorkSoon) {
  struct Case {
    bool busy_before;
    bool found;
    std::chrono::microseconds waited;
    bool busy_after;
  };
  const Case cases[] = {
      {false, true, 0us, true},      // found at once: steady traffic
      {false, true, 30us, true},     // within the brief look
      {false, true, 200us, false},   // after sleeping: sparse traffic stays brief
      {false, false, 50us, false},   // nothing: sleeps
      {true, true, 200us, true},     // a hiccup under load
      {true, true, 600us, false},    // longer than the long look: not steady any more
      {true, false, 500us, false},   // traffic stopped: the next look is brief
  };
  std::thread([&] {
    EXPECT_EQ(detail::look_budget(), kSpinBeforePark);  // a new thread starts brief
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("busy {} found {} after {} us", c.busy_before, c.found, c.waited.count()));
      detail::note_look(c.busy_before, 0us);
      ASSERT_EQ(detail::look_budget(), c.busy_before ? kSpinWhileBusy : kSpinBeforePark);
      detail::note_look(c.found, c.waited);
      EXPECT_EQ(detail::look_budget(), c.busy_after ? kSpinWhileBusy : kSpinBeforePark);
    }
  }).join();
}

TEST(Queues, QueueMonitorReportsLengthsAndDrops) {
  auto [a_tx, a_rx] = bounded_queue<Datagram>(1);
  auto [b_tx, b_rx] = bounded_queue<Datagram>(kSendQueueCapacity);
  QueueMonitorContext ctx{a_tx, b_tx};
  EXPECT_EQ(queue_monitor_report(ctx), std::vector<std::string>{"WebRTC SendQueue: 0, OtherSocketSendQueue: 0."});
  a_tx.offer(Datagram{});
  a_tx.offer(Datagram{});
  b_tx.offer(Datagram{});
  EXPECT_EQ(queue_monitor_report(ctx),
            (std::vector<std::string>{"WebRTC SendQueue: 1, OtherSocketSendQueue: 1.",
                                      "Dropped so far: WebRTC SendQueue: 1, OtherSocketSendQueue: 0."}));
}

TEST(DoneChannel, FirstSignalFromAnyThreadOrEndWithoutSenders) {
  fltest::Runtime rt;
  {
    auto [tx, rx] = DoneChannel::create(rt.executor());
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) senders.emplace_back([tx = tx] { tx.offer(); });
    for (auto& t : senders) t.join();
    auto first = boost::asio::co_spawn(rt.executor(), rx.recv(), boost::asio::use_future);
    EXPECT_TRUE(first.get());
  }
  {
    auto [tx, rx] = DoneChannel::create(rt.executor());
    auto waiting = boost::asio::co_spawn(rt.executor(), rx.recv(), boost::asio::use_future);
    std::thread([tx = std::move(tx)] {}).join();  // the last sender goes without a signal
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    boost::asio::post(rt.executor(), [rx = std::make_shared<DoneReceiver>(std::move(rx))] {});
  }
}

TEST(Threads, RegistryReportsAliveAndFinishedThreads) {
  std::atomic<bool> release{false};
  auto done = spawn_thread("short", std::nullopt, [] {});
  auto busy = spawn_thread("busy", kWorkerStackSize, [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(done && busy);
  done->join();
  ThreadRegistry::instance().append(*done);
  ThreadRegistry::instance().append(*busy);
  auto lines = ThreadRegistry::instance().report();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Done, dead or killed: JoinHandle { .. }");
  EXPECT_EQ(lines.back(), "Alive: JoinHandle { .. }");
  release = true;
  busy->join();
}

TEST(Threads, PinningTakesTheCoreModulo64) {
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  if (!CPU_ISSET(6, &allowed)) GTEST_SKIP() << "core 6 is not available on this machine";
  cpu_set_t seen;
  auto t = spawn_thread("pin", std::nullopt, [&] {
    pin_to_entry(std::array<uint64_t, 4>{0, 1, 70, 3}, 2);
    sched_getaffinity(0, sizeof seen, &seen);
  });
  t->join();
  EXPECT_EQ(CPU_COUNT(&seen), 1);
  EXPECT_TRUE(CPU_ISSET(6, &seen));
}

}  // namespace
