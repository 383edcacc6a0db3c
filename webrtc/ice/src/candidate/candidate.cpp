/*
 * Builds candidates from configs and derives what they report: a priority from type, network and
 * TCP role, a foundation hashed from type, address and network, and the SDP text.
 * start_close_notifier must run before close or detach can succeed, and either one leaves the
 * candidate closed, so a second call returns ErrClosed. Sends go through the connection and stamp
 * last_sent; seen stamps traffic times on the candidate's clock.
 */
#include "ice/src/candidate/candidate.hpp"

#include "turn/src/client/client.hpp"

#include <fmt/format.h>

#include "ice/src/rand.hpp"
#include "ice/src/util.hpp"
#include "util/src/crc32c.hpp"

namespace ice {

std::string_view to_string(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
    default: return "Unknown candidate type";
  }
}

// Relay falls to the default branch and shares 0 with Unspecified; priority() ranks a higher value
// first.
uint16_t type_preference(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return 126;
    case CandidateType::PeerReflexive: return 110;
    case CandidateType::ServerReflexive: return 100;
    default: return 0;
  }
}

// The leading space lets Candidate::to_string append it directly.
std::string CandidateRelatedAddress::to_string() const { return fmt::format(" related {}:{}", address, port); }

std::string to_string(const util::SocketAddr& a) {
  if (a.address().is_v6()) return fmt::format("[{}]:{}", a.address().to_string(), a.port());
  return fmt::format("{}:{}", a.address().to_string(), a.port());
}

std::string Candidate::to_string() const {
  std::string s = fmt::format("{} {} {}:{}", ice::to_string(network_type()), ice::to_string(candidate_type_), address_, port_);
  if (related_address_) s += related_address_->to_string();
  return s;
}

// Hashes the joined type name, address and network type with CRC-32C and returns the checksum in
// decimal. The port is not hashed, so candidates that differ only in port share a foundation.
std::string Candidate::foundation() const {
  if (!foundation_override_.empty()) return foundation_override_;
  std::string buf;
  buf += ice::to_string(candidate_type_);
  buf += address_;
  buf += ice::to_string(network_type());
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  return std::to_string(util::crc32c(bytes));
}

namespace {
// UDP gets the full 16-bit value 0xFFFF. For TCP the direction sits above bit 13 and 8191 fills
// the low bits. For example, an active host gives (6 << 13) + 8191 = 57343, and an unspecified TCP
// type gives 8191.
uint32_t local_preference(NetworkType nt, CandidateType ct, TcpType tt) {
  if (!is_tcp(nt)) return 0xFFFFu;
  // RFC 6544: direction preference by candidate type and TCP type.
  uint32_t direction = 0;
  switch (ct) {
    case CandidateType::Host:
    case CandidateType::Relay:
      direction = tt == TcpType::Active ? 6 : tt == TcpType::Passive ? 4 : tt == TcpType::SimultaneousOpen ? 2 : 0;
      break;
    case CandidateType::ServerReflexive:
    case CandidateType::PeerReflexive:
      direction = tt == TcpType::SimultaneousOpen ? 6 : tt == TcpType::Active ? 4 : tt == TcpType::Passive ? 2 : 0;
      break;
    default: direction = 0;
  }
  return (direction << 13) + 8191;
}
}  // namespace

// Sums type_pref << 24, local_pref << 8 and 256 - component. For a UDP host with component 1:
// 2113929216 + 16776960 + 255 = 2130706431. A nonzero override is returned unchanged.
uint32_t Candidate::priority() const {
  if (priority_override_ != 0) return priority_override_;
  uint32_t type_part = (static_cast<uint32_t>(type_preference(candidate_type_)) << 24) + 256;
  uint32_t local_part = local_preference(network_type(), candidate_type_, tcp_type_) << 8;
  return type_part + local_part - component_;
}

// Fields go in order: foundation, component, transport, priority, address, port, typ. tcptype and
// raddr/rport follow only when set.
std::string Candidate::marshal() const {
  std::string v = fmt::format("{} {} {} {} {} {} typ {}", foundation(), component_, network_type_short_name(network_type()),
                              priority(), address_, port_, ice::to_string(candidate_type_));
  if (tcp_type_ != TcpType::Unspecified) v += fmt::format(" tcptype {}", ice::to_string(tcp_type_));
  if (related_address_) v += fmt::format(" raddr {} rport {}", related_address_->address, related_address_->port);
  return v;
}

// Any bound receiver is unbound first, so a failed bind leaves none bound; on failure the passed
// receiver is destroyed here.
bool Candidate::bind_receiver(std::unique_ptr<util::PacketSink> receiver) {
  unbind_receiver();
  if (!conn_ || !receiver || !conn_->add_sink(receiver.get())) return false;
  receiver_ = std::move(receiver);
  return true;
}

// conn_ is non-null whenever receiver_ is set, because bind_receiver checks it.
bool Candidate::unbind_receiver() {
  if (!receiver_) return false;
  conn_->remove_sink(receiver_.get());
  receiver_.reset();
  return true;
}

// The token is moved out and the optional reset before cancelling, so the candidate counts as
// closed at once. Errors from closing the connection and the TURN client are ignored.
util::awaitable<Result<void>> Candidate::close() {
  if (!close_notifier_) co_return std::unexpected(Error(Error::Kind::ErrClosed));
  unbind_receiver();
  auto token = std::move(*close_notifier_);
  close_notifier_.reset();
  token.cancel();
  if (conn_) (void)co_await conn_->close();
  if (turn_client_) (void)co_await turn_client_->close();
  co_return Result<void>{};
}

Result<void> Candidate::detach() {
  if (!close_notifier_) return std::unexpected(Error(Error::Kind::ErrClosed));
  unbind_receiver();
  auto token = std::move(*close_notifier_);
  close_notifier_.reset();
  token.cancel();
  return {};
}

util::sync::CancellationToken Candidate::start_close_notifier() {
  if (close_notifier_) close_notifier_->cancel();
  close_notifier_.emplace();
  return *close_notifier_;
}

// Without a set clock, the system clock is used.
void Candidate::seen(bool outbound) { seen(outbound, clock_ ? clock_->now() : util::system_clock()->now()); }

void Candidate::seen(bool outbound, util::Instant now) {
  if (outbound) {
    last_sent_ = now;
  } else {
    last_received_ = now;
  }
}

// With no connection nothing is sent and 0 is returned, but last_sent is still stamped.
util::awaitable<Result<size_t>> Candidate::write_to(std::span<const uint8_t> data, const Candidate& dest) {
  size_t n = 0;
  if (conn_) {
    auto r = co_await conn_->send_to(data, dest.addr());
    if (!r) co_return std::unexpected(Error::util(r.error()));
    n = *r;
  }
  seen(true);
  co_return n;
}

// An outer none means the send would block; an inner error is a send failure. last_sent is stamped
// only on success or when there is no connection.
std::optional<Result<size_t>> Candidate::try_write_to(std::span<const uint8_t> data, const Candidate& dest) {
  size_t n = 0;
  if (conn_) {
    auto r = conn_->try_send_to(data, dest.addr());
    if (!r) return std::nullopt;
    if (!*r) return Result<size_t>(std::unexpected(Error::util(r->error())));
    n = **r;
  }
  seen(true);
  return Result<size_t>(n);
}

util::awaitable<Result<void>> Candidate::writable() {
  auto conn = conn_;
  if (!conn) co_return Result<void>{};
  auto r = co_await conn->writable();
  if (!r) co_return std::unexpected(Error::util(r.error()));
  co_return Result<void>{};
}

// Compares network type, candidate type, address, port, TCP type and related address; id,
// component, priority and foundation are ignored.
bool Candidate::equal(const Candidate& other) const {
  return network_type() == other.network_type() && candidate_type_ == other.candidate_type() &&
         address_ == other.address() && port_ == other.port() && tcp_type_ == other.tcp_type() &&
         related_address_ == other.related_address();
}

// On a classification error nothing changes; otherwise the resolved address takes the new IP and
// keeps port_.
Result<void> Candidate::set_ip(const util::IpAddr& ip) {
  auto nt = determine_network_type(network_, ip);
  if (!nt) return std::unexpected(nt.error());
  network_type_ = *nt;
  resolved_addr_ = util::SocketAddr(ip, port_);
  return {};
}

namespace {
// True for text such as "abc.local"; text shorter than six characters is rejected before substr.
bool ends_with_local(std::string_view s) { return s.size() >= 6 && s.substr(s.size() - 6) == ".local"; }

std::optional<util::IpAddr> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return ip;
}
}  // namespace

// An empty id is replaced by a generated one; a priority of 0 and an empty foundation make the
// getters compute theirs.
Candidate::Candidate(CandidateConfig base)
    : id_(base.id.empty() ? generate_cand_id() : std::move(base.id)),
      address_(std::move(base.address)),
      foundation_override_(std::move(base.foundation)),
      network_(std::move(base.network)),
      conn_(std::move(base.conn)),
      priority_override_(base.priority),
      component_(base.component),
      port_(base.port) {}

// A .local address is returned without parsing, so it keeps network type Udp4 and the any-address
// with port 0. Any other text must parse as an IP.
Result<std::shared_ptr<Candidate>> new_host_candidate(HostCandidateConfig config) {
  std::shared_ptr<Candidate> c(new Candidate(std::move(config.base)));
  c->tcp_type_ = config.tcp_type;
  c->candidate_type_ = CandidateType::Host;
  c->network_type_ = NetworkType::Udp4;
  if (ends_with_local(c->address_)) return c;
  auto ip = parse_ip(c->address_);
  if (!ip) return std::unexpected(Error::parse_ip(util::Error::ParseIpKind::Ip));
  if (auto r = c->set_ip(*ip); !r) return std::unexpected(r.error());
  return c;
}

// The address is parsed and classified before construction, so a failure allocates no candidate.
Result<std::shared_ptr<Candidate>> new_derived_candidate(SrflxCandidateConfig config, CandidateType type) {
  auto ip = parse_ip(config.base.address);
  if (!ip) return std::unexpected(Error(Error::Kind::ErrAddressParseFailed));
  auto nt = determine_network_type(config.base.network, *ip);
  if (!nt) return std::unexpected(nt.error());
  std::shared_ptr<Candidate> c(new Candidate(std::move(config.base)));
  c->network_.clear();  // a derived candidate's address is final: set_ip has no network text to go on
  c->related_address_ = CandidateRelatedAddress{std::move(config.related_address), config.related_port};
  c->candidate_type_ = type;
  c->network_type_ = *nt;
  c->resolved_addr_ = util::SocketAddr(*ip, c->port_);
  return c;
}

Result<std::shared_ptr<Candidate>> new_srflx_candidate(SrflxCandidateConfig config) {
  return new_derived_candidate(std::move(config), CandidateType::ServerReflexive);
}
Result<std::shared_ptr<Candidate>> new_prflx_candidate(PrflxCandidateConfig config) {
  return new_derived_candidate(std::move(config), CandidateType::PeerReflexive);
}
// The TURN client is moved out first because passing config as SrflxCandidateConfig slices it off;
// on error the client is dropped.
Result<std::shared_ptr<Candidate>> new_relay_candidate(RelayCandidateConfig config) {
  auto client = std::move(config.turn_client);
  auto c = new_derived_candidate(std::move(config), CandidateType::Relay);
  if (c) (*c)->turn_client_ = std::move(client);
  return c;
}

}  // namespace ice
