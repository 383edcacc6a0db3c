#include "util/src/udp_driver.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/src/log.hpp"

namespace util {

namespace {
const std::shared_ptr<spdlog::logger>& udp_driver_log() {
  static const auto l = log::get("util::udp_driver");
  return l;
}
}  // namespace

ReceiveError classify_receive_errno(int e) {
  switch (e) {
    case EBADF:
    case ENOTSOCK:
    case ECANCELED:
    case EINVAL: return ReceiveError::Fatal;
    case EMSGSIZE:
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EAGAIN:
    case EINTR: return ReceiveError::PerDatagram;
    default: return ReceiveError::Unknown;
  }
}

bool continue_after_receive_error(ReceiveError kind, int& consecutive_unknown) {
  switch (kind) {
    case ReceiveError::Fatal: return false;
    case ReceiveError::PerDatagram: return true;
    case ReceiveError::Unknown: return ++consecutive_unknown < kMaxConsecutiveReceiveErrors;
  }
  return false;
}

struct UdpDriver::State : std::enable_shared_from_this<State> {
  asio::ip::udp::socket* socket = nullptr;  // null once the driver is gone
  std::shared_ptr<Clock> clock;
  PacketSink* sink = nullptr;
  bool armed = false;
  bool stopped = false;  // a receive error ended reading
  int unknown_errors = 0;  // unknown receive errors in a row
  asio::cancellation_signal stop_wait;  // ends the readiness wait in progress
  bool local_addresses = false;
  uint64_t truncated = 0;
  uint64_t errors = 0;
  std::vector<uint8_t> slots;  // kBatch x kSlot, made on first read
  size_t dirty = kBatch;       // the leading headers a receive may have changed
  std::array<SocketAddr, kBatch> from{};
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> hdr{};
  // Room for one IP_PKTINFO or IPV6_PKTINFO control message per slot.
  static constexpr size_t kControl = CMSG_SPACE(sizeof(in6_pktinfo)) > CMSG_SPACE(sizeof(in_pktinfo))
                                         ? CMSG_SPACE(sizeof(in6_pktinfo))
                                         : CMSG_SPACE(sizeof(in_pktinfo));
  alignas(cmsghdr) std::array<std::array<uint8_t, kControl>, kBatch> control{};

  // The local address a datagram came to, from its control messages.
  static std::optional<IpAddr> destination(msghdr& m) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &pi.ipi_addr, 4);
        return IpAddr(asio::ip::address_v4(b));
      }
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &pi.ipi6_addr, 16);
        asio::ip::address_v6 a(b);
        if (a.is_link_local()) a.scope_id(pi.ipi6_ifindex);  // as the interface lists it
        return IpAddr(a);
      }
    }
    return std::nullopt;
  }

  void arm() {
    if (armed || stopped || !sink || !socket || !socket->is_open()) return;
    armed = true;
    socket->async_wait(asio::socket_base::wait_read,
                       asio::bind_cancellation_slot(stop_wait.slot(), [self = shared_from_this()](
                                                                          const boost::system::error_code& ec) {
                         self->armed = false;
                         if (!self->socket) return;
                         if (ec) {
                           // Stopped when the sink went away; a sink set since then reads on.
                           if (ec == asio::error::operation_aborted) self->arm();
                           return;  // otherwise closed: the socket's owner ends reading
                         }
                         self->turn();
                       }));
  }

  // Without a sink nothing waits on the socket, so that a runtime with nothing else to do ends.
  void disarm() {
    if (armed) stop_wait.emit(asio::cancellation_type::terminal);
  }

  // One turn: everything waiting (up to kMaxPerTurn), each datagram to the sink in order, then
  // the sink's flush.
  void turn() {
    if (slots.empty()) slots.resize(kBatch * kSlot);
    const Instant now = clock->now();
    size_t taken = 0;
    bool delivered = false;
    while (sink && socket && taken < kMaxPerTurn) {
      // The system writes only the headers of the datagrams it returns (and perhaps the next).
      for (size_t i = 0; i < dirty; ++i) {
        iov[i] = iovec{slots.data() + i * kSlot, kSlot};
        hdr[i] = mmsghdr{};
        hdr[i].msg_hdr.msg_name = from[i].data();
        hdr[i].msg_hdr.msg_namelen = static_cast<socklen_t>(from[i].capacity());
        hdr[i].msg_hdr.msg_iov = &iov[i];
        hdr[i].msg_hdr.msg_iovlen = 1;
        if (local_addresses) {
          hdr[i].msg_hdr.msg_control = control[i].data();
          hdr[i].msg_hdr.msg_controllen = kControl;
        }
      }
      const int n = ::recvmmsg(socket->native_handle(), hdr.data(), kBatch, MSG_DONTWAIT, nullptr);
      dirty = n < 0 ? kBatch : std::min(kBatch, static_cast<size_t>(n) + 1);
      if (n < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        if (e == EINTR) continue;
        // An error an earlier send left on the socket (ICMP unreachable) and the like is
        // consumed by this call and the socket still works; a fatal one ends reading.
        ++errors;
        ++taken;
        if (!continue_after_receive_error(classify_receive_errno(e), unknown_errors)) {
          udp_driver_log()->warn("stopped reading the socket: {}", std::error_code(e, std::system_category()).message());
          stopped = true;
          break;
        }
        continue;
      }
      unknown_errors = 0;
      for (int i = 0; i < n && sink; ++i) {
        const auto& h = hdr[static_cast<size_t>(i)];
        if (h.msg_hdr.msg_flags & MSG_TRUNC) {
          // Handing on the head would pass it off as a whole, different datagram.
          if (truncated++ == 0) udp_driver_log()->warn("dropped a datagram longer than {} bytes", kSlot);
          continue;
        }
        auto& src = from[static_cast<size_t>(i)];
        src.resize(h.msg_hdr.msg_namelen);
        delivered = true;
        std::optional<IpAddr> to;
        if (local_addresses) to = destination(hdr[static_cast<size_t>(i)].msg_hdr);
        sink->on_packet(now, std::span<uint8_t>(slots.data() + static_cast<size_t>(i) * kSlot, h.msg_len),
                        PacketAddrs{&src, to ? &*to : nullptr});
      }
      taken += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < kBatch) break;
    }
    if (delivered && sink) sink->flush(now);
    arm();
  }
};

UdpDriver::UdpDriver(asio::ip::udp::socket& socket, std::shared_ptr<Clock> clock) : s_(std::make_shared<State>()) {
  s_->socket = &socket;
  s_->clock = clock ? std::move(clock) : system_clock();
}

UdpDriver::~UdpDriver() {
  s_->sink = nullptr;
  s_->socket = nullptr;
  s_->disarm();
}

// Without a sink the wait on the socket ends too, so that it keeps no runtime busy.
void UdpDriver::set_sink(PacketSink* sink) {
  s_->sink = sink;
  if (sink) {
    s_->arm();
  } else {
    s_->disarm();
  }
}

void UdpDriver::report_local_addresses(bool on) {
  s_->local_addresses = on;
  s_->dirty = kBatch;
}

uint64_t UdpDriver::truncated() const { return s_->truncated; }
uint64_t UdpDriver::errors() const { return s_->errors; }

}  // namespace util
