#include "bin/ferrylink/local_socket.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/src/host_udp_conn.hpp"

namespace ferrylink {

namespace {
std::error_code last_error() { return {errno, std::system_category()}; }
std::string describe(std::error_code ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }
}  // namespace

std::expected<std::shared_ptr<LocalSocket>, std::string> LocalSocket::connect(const std::string& host,
                                                                             const std::string& port,
                                                                             std::chrono::milliseconds recv_timeout) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    auto ec = last_error();
    if (fd >= 0) ::close(fd);
    return std::unexpected("UDP Socket: unable to bind: 0.0.0.0:0.: " + describe(ec));
  }
  // The local service answers in bursts as large as the channel's; they wait in the kernel
  // while the forwarding threads are busy.
  (void)util::set_socket_buffers(fd, util::kUdpSocketBufferBytes);
  auto sock = std::make_shared<LocalSocket>(fd);
  const std::string target = host + ":" + port;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return std::unexpected(fmt::format("UDP connect error: connect() to {}: {}", target, ::gai_strerror(rc)));
  std::string last = "could not resolve to any address";
  bool connected = false;
  for (addrinfo* a = res; a && !connected; a = a->ai_next) {
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      connected = true;
    } else {
      last = describe(last_error());
    }
  }
  ::freeaddrinfo(res);
  if (!connected) return std::unexpected(fmt::format("UDP connect error: connect() to {}: {}", target, last));
  timeval tv{};
  tv.tv_sec = recv_timeout.count() / 1000;
  tv.tv_usec = (recv_timeout.count() % 1000) * 1000;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return sock;
}

LocalSocket::~LocalSocket() { ::close(fd_); }

std::expected<size_t, std::error_code> LocalSocket::recv(std::span<uint8_t> buf) const {
  // MSG_TRUNC: the result is the datagram's real length, so a cut datagram is recognised.
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_TRUNC);
  if (n < 0) return std::unexpected(last_error());
  return static_cast<size_t>(n);
}

std::expected<size_t, std::error_code> LocalSocket::send(std::span<const uint8_t> data) const {
  ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return std::unexpected(last_error());
  return static_cast<size_t>(n);
}

namespace {
// The most datagrams one recv_many or send_many call moves.
constexpr size_t kMaxMany = 64;
}  // namespace

std::expected<size_t, std::error_code> LocalSocket::recv_many(std::span<const std::span<uint8_t>> bufs,
                                                             std::span<size_t> lens, bool wait) const {
  const size_t n = std::min({bufs.size(), lens.size(), kMaxMany});
  std::array<iovec, kMaxMany> iov;
  std::array<mmsghdr, kMaxMany> hdr{};
  for (size_t i = 0; i < n; ++i) {
    iov[i] = iovec{bufs[i].data(), bufs[i].size()};
    hdr[i].msg_hdr.msg_iov = &iov[i];
    hdr[i].msg_hdr.msg_iovlen = 1;
  }
  // MSG_TRUNC: each length is the datagram's real one, so a cut datagram is recognised.
  int got = ::recvmmsg(fd_, hdr.data(), static_cast<unsigned>(n), (wait ? MSG_WAITFORONE : MSG_DONTWAIT) | MSG_TRUNC, nullptr);
  if (got < 0) return std::unexpected(last_error());
  for (int i = 0; i < got; ++i) lens[static_cast<size_t>(i)] = hdr[static_cast<size_t>(i)].msg_len;
  return static_cast<size_t>(got);
}

std::expected<size_t, std::error_code> LocalSocket::send_many(std::span<const std::span<const uint8_t>> datagrams) const {
  const size_t n = std::min(datagrams.size(), kMaxMany);
  if (n == 0) return 0;
  std::array<iovec, kMaxMany> iov;
  std::array<mmsghdr, kMaxMany> hdr{};
  for (size_t i = 0; i < n; ++i) {
    iov[i] = iovec{const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    hdr[i].msg_hdr.msg_iov = &iov[i];
    hdr[i].msg_hdr.msg_iovlen = 1;
  }
  int sent = ::sendmmsg(fd_, hdr.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
  if (sent < 0) return std::unexpected(last_error());
  return static_cast<size_t>(sent);
}

bool is_timeout(std::error_code ec) {
  return ec.category() == std::system_category() &&
         (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK || ec.value() == ETIMEDOUT);
}

bool is_transient_recv_error(std::error_code ec) {
  if (ec.category() != std::system_category()) return false;
  switch (ec.value()) {
    case EINTR:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENOBUFS:
      return true;
    default:
      return false;
  }
}

}  // namespace ferrylink
