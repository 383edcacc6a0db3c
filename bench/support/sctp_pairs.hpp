// The SCTP pairs the benchmarks set side by side: two of our associations over the in-memory
// link on virtual time, and two libusrsctp sockets over its AF_CONN transport without threads.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <memory>
#include <span>
#include <utility>

#include "sctp/src/association/association.hpp"
#include "util/src/clock.hpp"
#include "util/testkit/core/pipe.hpp"
#include "util/testkit/core/run.hpp"

#ifdef FL_HAVE_USRSCTP
#include <arpa/inet.h>
#include <usrsctp.h>

#include <functional>
#endif

namespace bench {

using SctpPair = std::pair<std::shared_ptr<sctp::Association>, std::shared_ptr<sctp::Association>>;

// An association at each end of `link` (both start as clients, as a data channel's do), with
// virtual time driven until both are up. An end whose handshake failed is null.
inline SctpPair start_sctp_pair(boost::asio::io_context& io, const std::shared_ptr<util::VirtualClock>& clock,
                                const testkit::PipePair& link) {
  SctpPair pair;
  auto start = [&](std::shared_ptr<util::Conn> conn, std::shared_ptr<sctp::Association>& out) {
    sctp::Config cfg;
    cfg.net_conn = std::move(conn);
    cfg.clock = clock;
    boost::asio::co_spawn(io, sctp::Association::client(cfg), [&out](std::exception_ptr, auto r) {
      if (r) out = *r;
    });
  };
  start(link.a, pair.first);
  start(link.b, pair.second);
  testkit::drive(*clock, [&] { return pair.first && pair.second; });
  return pair;
}

// Closes both associations and lets their shutdown and remaining timers run out on virtual time.
inline void close_sctp_pair(boost::asio::io_context& io, util::VirtualClock& clock, SctpPair& pair) {
  for (auto& x : {pair.first, pair.second}) {
    if (!x) continue;
    boost::asio::co_spawn(
        io, [](std::shared_ptr<sctp::Association> keep) -> util::awaitable<void> { co_await keep->close(); }(x),
        boost::asio::detached);
  }
  pair = {};
  clock.settle();
  clock.advance(std::chrono::hours(24));
  clock.settle();
}

#ifdef FL_HAVE_USRSCTP

// libusrsctp without threads, started once per program: every packet either socket sends goes
// to `output`, and the caller hands packets in (usrsctp_conninput) and moves its timers.
inline void usrsctp_start(int (*output)(void*, void*, size_t, uint8_t, uint8_t)) {
  static const bool started = [output] {
    usrsctp_init_nothreads(0, output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    return true;
  }();
  (void)started;
}

struct UsrsctpSockets {
  struct socket* listener = nullptr;
  struct socket* client = nullptr;
  sockaddr_conn server_addr{}, client_addr{};
};

// A listening socket and a client connecting to it, both non-blocking, on the one AF_CONN
// address `link` (registered here; the SCTP destination port tells the ends apart).
// `configure` runs on both before they bind. The handshake completes as the caller carries the
// packets and accepts on the listener.
inline UsrsctpSockets usrsctp_connect_pair(void* link, uint16_t server_port, uint16_t client_port,
                                           const std::function<void(struct socket*)>& configure = {}) {
  usrsctp_register_address(link);
  auto addr_of = [link](uint16_t port) {
    sockaddr_conn a{};
    a.sconn_family = AF_CONN;
    a.sconn_port = htons(port);
    a.sconn_addr = link;
    return a;
  };
  UsrsctpSockets s;
  s.listener = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  s.client = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  for (struct socket* x : {s.listener, s.client}) {
    usrsctp_set_non_blocking(x, 1);
    if (configure) configure(x);
  }
  s.server_addr = addr_of(server_port);
  s.client_addr = addr_of(client_port);
  usrsctp_bind(s.listener, reinterpret_cast<sockaddr*>(&s.server_addr), sizeof s.server_addr);
  usrsctp_listen(s.listener, 1);
  usrsctp_bind(s.client, reinterpret_cast<sockaddr*>(&s.client_addr), sizeof s.client_addr);
  usrsctp_connect(s.client, reinterpret_cast<sockaddr*>(&s.server_addr), sizeof s.server_addr);
  return s;
}

// Hands each message, or part of one, waiting on `s` to `on(bytes read into buf, whether it ends
// a message)`, until none is left.
template <class F>
void usrsctp_receive(struct socket* s, std::span<uint8_t> buf, F&& on) {
  for (;;) {
    sctp_rcvinfo info{};
    socklen_t len = sizeof info;
    unsigned int type = 0;
    int flags = 0;
    ssize_t n = usrsctp_recvv(s, buf.data(), buf.size(), nullptr, nullptr, &info, &len, &type, &flags);
    if (n <= 0) return;
    on(static_cast<size_t>(n), (flags & MSG_EOR) != 0);
  }
}

#endif

}  // namespace bench
