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

// The largest datagram payload; a longer one is handed to the system at once for its error.
constexpr size_t kMaxUdpPayload = 65507;
// Room for one IP_PKTINFO or IPV6_PKTINFO control message.
constexpr size_t kSourceControl = CMSG_SPACE(sizeof(in6_pktinfo));

// Makes `info` the one control message of `msg` (its control buffer already attached).
template <class Info>
void put_control(msghdr& msg, int level, int type, const Info& info) {
  msg.msg_controllen = CMSG_SPACE(sizeof(Info));
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof(Info));
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

// Fills `msg` for one datagram: its target when given, its source address as a control message
// in `control` when given.
void fill_message(msghdr& msg, iovec& iov, uint8_t* control, std::span<const uint8_t> data, const SocketAddr* target,
                  const IpAddr* source) {
  iov = iovec{const_cast<uint8_t*>(data.data()), data.size()};
  msg = msghdr{};
  if (target) {
    msg.msg_name = const_cast<void*>(static_cast<const void*>(target->data()));
    msg.msg_namelen = static_cast<socklen_t>(target->size());
  }
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!source) return;
  std::memset(control, 0, kSourceControl);
  msg.msg_control = control;
  if (source->is_v4()) {
    in_pktinfo pi{};
    const auto b = source->to_v4().to_bytes();
    std::memcpy(&pi.ipi_spec_dst, b.data(), 4);
    put_control(msg, IPPROTO_IP, IP_PKTINFO, pi);
  } else {
    in6_pktinfo pi{};
    const auto v6 = source->to_v6();
    const auto b = v6.to_bytes();
    std::memcpy(&pi.ipi6_addr, b.data(), 16);
    pi.ipi6_ifindex = static_cast<unsigned>(v6.scope_id());
    put_control(msg, IPPROTO_IPV6, IPV6_PKTINFO, pi);
  }
}

// One datagram, without waiting: plain sendto when there is no control message to pass.
ssize_t send_one(int fd, msghdr& msg) {
  if (!msg.msg_control) {
    const auto& iov = *msg.msg_iov;
    return ::sendto(fd, iov.iov_base, iov.iov_len, MSG_DONTWAIT | MSG_NOSIGNAL, static_cast<const sockaddr*>(msg.msg_name),
                    msg.msg_namelen);
  }
  return ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}
}  // namespace

// Datagrams sent without waiting (`try_send*`), held until the handler that sent them is done
// and then handed to the system together with one sendmmsg (a lone one with a plain send); a
// full batch goes at once. They leave in order, and before any datagram of an awaited send.
// While the socket's buffer is full they stay, and go when it has room again.
struct HostUdpConn::Outbox : std::enable_shared_from_this<Outbox> {
  static constexpr size_t kBatch = 32;
  struct Item {
    size_t offset = 0;
    size_t size = 0;
    SocketAddr target;
    bool has_target = false;
    IpAddr source;
    bool has_source = false;
  };

  asio::ip::udp::socket* socket = nullptr;  // null once the connection is gone
  std::array<Item, kBatch> items{};
  size_t count = 0;
  std::vector<uint8_t> bytes;
  bool posted = false;   // a flush is posted
  bool waiting = false;  // a flush waits for room in the socket
  uint64_t refused = 0;
  std::array<mmsghdr, kBatch> hdr{};
  std::array<iovec, kBatch> iov{};
  alignas(cmsghdr) std::array<std::array<uint8_t, kSourceControl>, kBatch> control{};

  bool full() const { return count == kBatch; }

  void add(std::span<const uint8_t> data, const SocketAddr* target, const IpAddr* source) {
    Item& it = items[count++];
    it.offset = bytes.size();
    it.size = data.size();
    it.has_target = target != nullptr;
    if (target) it.target = *target;
    it.has_source = source != nullptr;
    if (source) it.source = *source;
    bytes.insert(bytes.end(), data.begin(), data.end());
  }

  // Sends what is held, in order; false when the socket's buffer is full (the rest stays). A
  // datagram the system refuses (no route, a port of 0, ...) is counted and skipped: its sender
  // was told it went, and it is lost as on the way.
  bool flush() {
    if (count == 0) return true;
    if (!socket || !socket->is_open()) return false;
    const int fd = socket->native_handle();
    for (size_t k = 0; k < count; ++k) {
      const Item& it = items[k];
      fill_message(hdr[k].msg_hdr, iov[k], control[k].data(),
                   std::span<const uint8_t>(bytes.data() + it.offset, it.size), it.has_target ? &it.target : nullptr,
                   it.has_source ? &it.source : nullptr);
    }
    size_t i = 0;
    while (i < count) {
      int sent = 0;
      if (count - i == 1) {
        sent = send_one(fd, hdr[i].msg_hdr) < 0 ? -1 : 1;
      } else {
        sent = ::sendmmsg(fd, &hdr[i], static_cast<unsigned>(count - i), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      if (sent > 0) {
        i += static_cast<size_t>(sent);
        continue;
      }
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      if (refused++ == 0) {
        logger()->warn("a datagram sent without waiting was refused: {}", std::error_code(e, std::system_category()).message());
      }
      ++i;
    }
    if (i == count) {
      count = 0;
      bytes.clear();
      return true;
    }
    // Keep the rest, first at the front.
    const size_t base = items[i].offset;
    for (size_t k = i; k < count; ++k) {
      items[k - i] = items[k];
      items[k - i].offset -= base;
    }
    count -= i;
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(base));
    return false;
  }

  // Flushes now; what the full socket does not take goes when it has room.
  void run() {
    if (flush() || !socket || !socket->is_open() || waiting) return;
    waiting = true;
    socket->async_wait(asio::socket_base::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
      self->waiting = false;
      if (!ec) self->run();
    });
  }

  // Flushes once the handler running now is done.
  void post() {
    if (posted || !socket) return;
    posted = true;
    asio::post(socket->get_executor(), [self = shared_from_this()] {
      self->posted = false;
      self->run();
    });
  }
};

SocketBuffers set_socket_buffers(asio::ip::udp::socket& socket, int bytes) {
  return set_socket_buffers(socket.native_handle(), bytes);
}

SocketBuffers set_socket_buffers(int fd, int bytes) {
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

HostUdpConn::HostUdpConn(asio::ip::udp::socket socket) : socket_(std::move(socket)), out_(std::make_shared<Outbox>()) {
  out_->socket = &socket_;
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

awaitable<Result<void>> HostUdpConn::drain() {
  while (!out_->flush() && socket_.is_open()) {
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
    rethrow_cancellation(ec);
    if (ec) co_return std::unexpected(io_error(ec));
  }
  co_return Result<void>{};
}

awaitable<Result<void>> HostUdpConn::writable() {
  if (!socket_.is_open()) co_return std::unexpected(io_error(asio::error::bad_descriptor));
  co_return co_await drain();
}

awaitable<Result<size_t>> HostUdpConn::send_waiting(std::span<const uint8_t> data, std::optional<SocketAddr> target,
                                                    std::optional<IpAddr> source) {
  // Held datagrams go first.
  if (out_->count > 0) {
    auto d = co_await drain();
    if (!d) co_return std::unexpected(std::move(d.error()));
  }
  // At once when the socket takes it; the wait (and its completion handler) only while it is full.
  while (true) {
    if (auto now = send_now(data, target ? &*target : nullptr, source ? &*source : nullptr)) co_return std::move(*now);
    if (!socket_.is_open()) co_return std::unexpected(io_error(asio::error::bad_descriptor));
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
    rethrow_cancellation(ec);
    if (ec) co_return std::unexpected(io_error(ec));
  }
}

awaitable<Result<size_t>> HostUdpConn::send(std::span<const uint8_t> data) {
  return send_waiting(data, std::nullopt, std::nullopt);
}

awaitable<Result<size_t>> HostUdpConn::send_to(std::span<const uint8_t> data, SocketAddr target) {
  return send_waiting(data, target, std::nullopt);
}

const IpAddr* HostUdpConn::usable_source(const IpAddr* source) const {
  // Only a socket bound to the unspecified address chooses among the host's addresses.
  if (!source || !bound_to_any_ || source->is_unspecified() || source->is_v4() != v4_) return nullptr;
  return source;
}

std::optional<Result<size_t>> HostUdpConn::send_now(std::span<const uint8_t> data, const SocketAddr* target,
                                                    const IpAddr* source) {
  if (!socket_.is_open()) return std::nullopt;  // the awaitable send reports it
  msghdr msg;
  iovec iov;
  alignas(cmsghdr) std::array<uint8_t, kSourceControl> control;
  fill_message(msg, iov, control.data(), data, target, usable_source(source));
  const ssize_t n = send_one(socket_.native_handle(), msg);
  if (n < 0) {
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return std::nullopt;
    return Result<size_t>(std::unexpected(errno_error(e)));
  }
  return Result<size_t>(static_cast<size_t>(n));
}

std::optional<Result<size_t>> HostUdpConn::send_soon(std::span<const uint8_t> data, const SocketAddr* target,
                                                     const IpAddr* source) {
  if (!socket_.is_open()) return std::nullopt;  // the awaitable send reports it
  // What the system refuses on its face goes at once, for its error (after the held ones).
  if (data.size() > kMaxUdpPayload || (target && target->address().is_v4() != v4_)) {
    if (!out_->flush()) return std::nullopt;
    return send_now(data, target, source);
  }
  if (out_->full() && !out_->flush()) return std::nullopt;  // the socket is full: the caller waits
  out_->add(data, target, usable_source(source));
  if (out_->full()) {
    out_->run();
  } else {
    out_->post();
  }
  return Result<size_t>(data.size());
}

uint64_t HostUdpConn::refused_after_send() const { return out_->refused; }

std::optional<Result<size_t>> HostUdpConn::try_send(std::span<const uint8_t> data) { return send_soon(data, nullptr); }

std::optional<Result<size_t>> HostUdpConn::try_send_to(std::span<const uint8_t> data, SocketAddr target) {
  return send_soon(data, &target);
}

std::optional<Result<size_t>> HostUdpConn::try_send_from(std::span<const uint8_t> data, SocketAddr target,
                                                         const IpAddr& source) {
  return send_soon(data, &target, &source);
}

HostUdpConn::~HostUdpConn() {
  driver_.reset();
  (void)out_->flush();  // what was held, as the socket would have sent it
  out_->socket = nullptr;
}

bool HostUdpConn::add_sink(PacketSink* sink) {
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

void HostUdpConn::remove_sink(PacketSink* sink) {
  std::erase(sinks_, sink);
  if (driver_) driver_->set_sink(sinks_.empty() ? nullptr : sinks_.front());
}

bool HostUdpConn::set_sink(PacketSink* upper) {
  if (upper_) remove_sink(upper_);
  upper_ = upper;
  return !upper || add_sink(upper);
}

Result<SocketAddr> HostUdpConn::local_addr() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (ec) return std::unexpected(io_error(ec));
  return ep;
}

}  // namespace util
