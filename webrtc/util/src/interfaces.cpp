// The host interface listing, from the kernel's routing socket (netlink RTM_GETADDR).
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util/src/net.hpp"

namespace util {

namespace {

// Wraps an errno value as an IoError in the system category, so each failure below carries the raw
// OS error.
IoError os_error(int e) { return IoError(std::error_code(e, std::system_category())); }

// Owns one descriptor and closes it when destroyed, so every early return in list_host_interfaces
// closes the netlink socket; a negative value (a failed socket call) is not closed, and copying is
// deleted so it is closed only once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Keeps the kernel's interface index next to the entry only so the finished dump can be sorted by
// index; InterfaceAddress has no field for it.
struct Listed {
  uint32_t index;
  InterfaceAddress entry;
};

// One RTM_NEWADDR message; nullopt when it is to be left out.
std::optional<Listed> parse_addr_message(const nlmsghdr* h) {
  // A message too short for its fixed ifaddrmsg header is dropped rather than read past its end.
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return std::nullopt;
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return std::nullopt;
  // Starts from the 8-bit ifa_flags; an IFA_FLAGS attribute, when present and at least 4 bytes
  // long, replaces it with the full 32-bit set.
  uint32_t flags = ifa->ifa_flags;
  const uint8_t* address = nullptr;
  const uint8_t* local = nullptr;
  size_t address_len = 0, local_len = 0;
  // Bytes of attributes after the ifaddrmsg; RTA_NEXT lowers it, so RTA_OK stops the walk at the
  // end of this message, not the datagram.
  int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)));
  for (const rtattr* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    const auto* data = static_cast<const uint8_t*>(RTA_DATA(a));
    const size_t n = RTA_PAYLOAD(a);
    switch (a->rta_type) {
      case IFA_ADDRESS: address = data, address_len = n; break;
      case IFA_LOCAL: local = data, local_len = n; break;
      case IFA_FLAGS:
        if (n >= sizeof(uint32_t)) std::memcpy(&flags, data, sizeof(uint32_t));
        break;
      default: break;
    }
  }
  // Deprecated addresses are left out, whatever their family.
  if (flags & IFA_F_DEPRECATED) return std::nullopt;
  // IFA_LOCAL is the interface's own address (IFA_ADDRESS is the peer on point-to-point links).
  const uint8_t* ip = local ? local : address;
  const size_t ip_len = local ? local_len : address_len;
  if (!ip) return std::nullopt;

  Listed out{ifa->ifa_index, {}};
  if (ifa->ifa_family == AF_INET) {
    // An address attribute of the wrong size for its family drops the entry instead of copying a
    // short or long buffer.
    if (ip_len != 4) return std::nullopt;
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), ip, 4);
    out.entry.family = AddressFamily::Ipv4;
    out.entry.addr = SocketAddr(asio::ip::address_v4(b), 0);
  } else {
    if (ip_len != 16) return std::nullopt;
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ip, 16);
    asio::ip::address_v6 v6(b);
    // A link-scoped address means nothing without its interface.
    if (ifa->ifa_scope == RT_SCOPE_LINK || v6.is_link_local()) v6.scope_id(ifa->ifa_index);
    out.entry.family = AddressFamily::Ipv6;
    out.entry.addr = SocketAddr(v6, 0);
  }
  return out;
}

}  // namespace

std::expected<std::vector<InterfaceAddress>, IoError> list_host_interfaces() {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // A zero nl_pid lets the kernel assign this socket's port id.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) {
    return std::unexpected(os_error(errno));
  }

  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  // The request's sequence number; each reply message with another number is skipped in the
  // receive loop.
  constexpr uint32_t kSeq = 1;
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = RTM_GETADDR;
  // A dump of every address; AF_UNSPEC in the body asks for both families.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = kSeq;
  request.body.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return std::unexpected(os_error(errno));
  }

  std::vector<Listed> listed;
  // One 64 KiB read buffer; a datagram that does not fit sets MSG_TRUNC and the call fails with
  // EMSGSIZE instead of parsing a cut message.
  std::vector<uint8_t> buf(64 * 1024);
  // A dump may span several datagrams; the loop ends only at NLMSG_DONE, NLMSG_ERROR or a receive
  // error other than EINTR.
  while (true) {
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd.get(), &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (msg.msg_flags & MSG_TRUNC) return std::unexpected(os_error(EMSGSIZE));
    if (from.nl_pid != 0) continue;  // only the kernel answers a dump
    int len = static_cast<int>(n);
    // NLMSG_OK with the signs spelt out: the macro compares the signed length left with the
    // header's unsigned one.
    auto fits = [&len](const nlmsghdr* h) {
      return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
             h->nlmsg_len <= static_cast<uint32_t>(len);
    };
    // NLMSG_NEXT subtracts each aligned message length from len; fits stops once fewer bytes than
    // a header remain or a header claims more than is left.
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); fits(h); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != kSeq) continue;
      if (h->nlmsg_type == NLMSG_DONE) {
        // Stable, so entries of one interface keep the kernel's order: indexes 3, 2, 3 come out as
        // 2, 3, 3 with both 3s as received.
        std::stable_sort(listed.begin(), listed.end(),
                         [](const Listed& a, const Listed& b) { return a.index < b.index; });
        std::vector<InterfaceAddress> out;
        out.reserve(listed.size());
        for (auto& l : listed) out.push_back(std::move(l.entry));
        return out;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::unexpected(os_error(EPROTO));
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel puts a negative errno in error; it is negated, and a zero error still yields
        // a failure, as EPROTO.
        return std::unexpected(os_error(err->error ? -err->error : EPROTO));
      }
      if (h->nlmsg_type != RTM_NEWADDR) continue;
      if (auto l = parse_addr_message(h)) listed.push_back(std::move(*l));
    }
  }
}

}  // namespace util
