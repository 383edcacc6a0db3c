#include "util/src/host_udp_conn.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "util/src/log.hpp"

namespace util {

namespace {
Error io_error(const boost::system::error_code& ec) {
  return Error::io(std::error_code(ec.value(), std::system_category()));
}
Error errno_error(int e) { return Error::io(std::error_code(e, std::system_category())); }
// Cancellation ends the operation the way every Asio wait does, by throwing.
void rethrow_cancellation(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("util::host_udp_conn");
  return l;
}

std::atomic<bool> buffer_warning_given{false};
}  // namespace

SocketBuffers set_socket_buffers(asio::ip::udp::socket& socket, int bytes) {
  const int fd = socket.native_handle();
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  SocketBuffers got;
  socklen_t len = sizeof got.receive;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got.receive, &len) != 0) got.receive = 0;
  len = sizeof got.send;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got.send, &len) != 0) got.send = 0;
  // The kernel reports twice the size it was asked for (the other half is its bookkeeping).
  const bool short_granted = got.receive / 2 < bytes || got.send / 2 < bytes;
  if (short_granted && !buffer_warning_given.exchange(true)) {
    logger()->warn(
        "UDP socket buffers smaller than asked: {} bytes asked, {} receive and {} send granted "
        "(net.core.rmem_max and net.core.wmem_max limit them)",
        bytes, got.receive / 2, got.send / 2);
  }
  return got;
}

HostUdpConn::HostUdpConn(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  bound_to_any_ = !ec && local.address().is_unspecified();
  v4_ = ec || local.address().is_v4();
}

Result<std::shared_ptr<HostUdpConn>> HostUdpConn::bind(const Executor& ex, SocketAddr addr) {
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(addr.protocol(), ec);
  if (ec) return std::unexpected(io_error(ec));
  if (addr.address().is_v6()) {
    socket.set_option(asio::ip::v6_only(true), ec);
    if (ec) return std::unexpected(io_error(ec));
  }
  socket.bind(addr, ec);
  if (ec) return std::unexpected(io_error(ec));
  (void)set_socket_buffers(socket, kUdpSocketBufferBytes);
  return std::make_shared<HostUdpConn>(std::move(socket));
}

awaitable<Result<void>> HostUdpConn::connect(SocketAddr addr) {
  boost::system::error_code ec;
  socket_.connect(addr, ec);
  if (ec) co_return std::unexpected(io_error(ec));
  co_return Result<void>{};
}

awaitable<Result<size_t>> HostUdpConn::receive(std::span<uint8_t> buf, SocketAddr* from) {
  while (true) {
    co_await socket_.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
    SocketAddr sender;
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = sender.data();
    msg.msg_namelen = static_cast<socklen_t>(sender.capacity());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;  // spurious readiness
      co_return std::unexpected(errno_error(e));
    }
    if (msg.msg_flags & MSG_TRUNC) {
      // The rest of the datagram is gone; handing on its head would pass it off as a whole
      // (different) datagram.
      co_return std::unexpected(errno_error(EMSGSIZE));
    }
    if (from) sender.resize(msg.msg_namelen), *from = sender;
    co_return static_cast<size_t>(n);
  }
}

awaitable<Result<size_t>> HostUdpConn::recv(std::span<uint8_t> buf) { return receive(buf, nullptr); }

awaitable<Result<std::pair<size_t, SocketAddr>>> HostUdpConn::recv_from(std::span<uint8_t> buf) {
  SocketAddr from;
  auto r = co_await receive(buf, &from);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::pair{*r, from};
}

awaitable<Result<size_t>> HostUdpConn::send(std::span<const uint8_t> data) {
  // At once when the socket takes it; the wait (and its completion handler) only when full.
  if (auto now = send_now(data, nullptr)) co_return std::move(*now);
  auto [ec, n] = co_await socket_.async_send(asio::buffer(data.data(), data.size()),
                                             asio::as_tuple(asio::use_awaitable));
  rethrow_cancellation(ec);
  if (ec) co_return std::unexpected(io_error(ec));
  co_return n;
}

awaitable<Result<size_t>> HostUdpConn::send_to(std::span<const uint8_t> data, SocketAddr target) {
  if (auto now = send_now(data, &target)) co_return std::move(*now);
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(data.data(), data.size()), target,
                                                asio::as_tuple(asio::use_awaitable));
  rethrow_cancellation(ec);
  if (ec) co_return std::unexpected(io_error(ec));
  co_return n;
}

std::optional<Result<size_t>> HostUdpConn::send_now(std::span<const uint8_t> data, const SocketAddr* target,
                                                    const IpAddr* source) {
  if (!socket_.is_open()) return std::nullopt;  // the awaitable send reports it
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  if (target) {
    msg.msg_name = const_cast<void*>(static_cast<const void*>(target->data()));
    msg.msg_namelen = static_cast<socklen_t>(target->size());
  }
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // The source address as a control message, on a socket of the source's family that is bound
  // to the unspecified address.
  alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(in6_pktinfo))> control{};
  if (source && bound_to_any_ && !source->is_unspecified() &&
      source->is_v4() == v4_) {
    msg.msg_control = control.data();
    cmsghdr* c = nullptr;
    if (source->is_v4()) {
      msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo pi{};
      const auto b = source->to_v4().to_bytes();
      std::memcpy(&pi.ipi_spec_dst, b.data(), 4);
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    } else {
      msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
      c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo pi{};
      const auto v6 = source->to_v6();
      const auto b = v6.to_bytes();
      std::memcpy(&pi.ipi6_addr, b.data(), 16);
      pi.ipi6_ifindex = static_cast<unsigned>(v6.scope_id());
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    }
  }
  const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) {
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return std::nullopt;
    return Result<size_t>(std::unexpected(errno_error(e)));
  }
  return Result<size_t>(static_cast<size_t>(n));
}

std::optional<Result<size_t>> HostUdpConn::try_send(std::span<const uint8_t> data) { return send_now(data, nullptr); }

std::optional<Result<size_t>> HostUdpConn::try_send_to(std::span<const uint8_t> data, SocketAddr target) {
  return send_now(data, &target);
}

std::optional<Result<size_t>> HostUdpConn::try_send_from(std::span<const uint8_t> data, SocketAddr target,
                                                         const IpAddr& source) {
  return send_now(data, &target, &source);
}

awaitable<Result<size_t>> HostUdpConn::send_from(std::span<const uint8_t> data, SocketAddr target, IpAddr source) {
  while (true) {
    if (auto now = send_now(data, &target, &source)) co_return std::move(*now);
    if (!socket_.is_open()) co_return co_await send_to(data, target);  // reports the closed socket
    // The socket buffer is full: wait until it takes datagrams again.
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
    rethrow_cancellation(ec);
    if (ec) co_return std::unexpected(io_error(ec));
  }
}

HostUdpConn::~HostUdpConn() { driver_.reset(); }

bool HostUdpConn::add_datagram_sink(DatagramSink* sink) {
  if (!sink) return false;
  sinks_.push_back(sink);
  if (!driver_) {
    driver_ = std::make_unique<UdpDriver>(socket_, clock_);
    if (bound_to_any_) {
      // Which of the host's addresses each datagram came to.
      const int on = 1;
      const int r = v4_ ? ::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on)
                       : ::setsockopt(socket_.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
      driver_->report_local_addresses(r == 0);
    }
  }
  driver_->set_sink(sinks_.front());
  return true;
}

void HostUdpConn::remove_datagram_sink(DatagramSink* sink) {
  std::erase(sinks_, sink);
  if (driver_) driver_->set_sink(sinks_.empty() ? nullptr : sinks_.front());
}

Result<SocketAddr> HostUdpConn::local_addr() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (ec) return std::unexpected(io_error(ec));
  return ep;
}

}  // namespace util
