// ICE candidates: the transport addresses at which an agent can be reached, with their
// priorities, foundations and SDP text form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ice/src/error.hpp"
#include "ice/src/network_type.hpp"
#include "util/src/clock.hpp"
#include "util/src/conn.hpp"
#include "util/src/sync/notify.hpp"

namespace turn {
class Client;
}

namespace ice {

enum class CandidateType : uint8_t { Unspecified = 0, Host = 1, ServerReflexive = 2, PeerReflexive = 3, Relay = 4 };

// "host", "srflx", "prflx", "relay"; "Unknown candidate type" otherwise.
std::string_view to_string(CandidateType t);
// The type preference of RFC 8445: host 126, prflx 110, srflx 100, relay and unspecified 0.
uint16_t type_preference(CandidateType t);

// The address a reflexive or relay candidate was derived from.
struct CandidateRelatedAddress {
  std::string address;
  uint16_t port = 0;
  // " related address:port"
  std::string to_string() const;
  bool operator==(const CandidateRelatedAddress&) const = default;
};

struct CandidateConfig {
  std::string id{};       // empty: generate one
  std::string network{};  // "udp", "tcp", ...
  std::string address{};
  uint16_t port = 0;
  uint16_t component = 0;
  uint32_t priority = 0;     // 0: compute
  std::string foundation{};  // empty: compute
  std::shared_ptr<util::Conn> conn{};
};

struct HostCandidateConfig {
  CandidateConfig base;
  TcpType tcp_type = TcpType::Unspecified;
};

struct SrflxCandidateConfig {
  CandidateConfig base;
  std::string related_address;
  uint16_t related_port = 0;
};

using PrflxCandidateConfig = SrflxCandidateConfig;
// A relay candidate keeps the TURN client that holds its allocation; closing the candidate
// closes the client.
struct RelayCandidateConfig : SrflxCandidateConfig {
  std::shared_ptr<turn::Client> turn_client;
};

class Candidate;

Result<std::shared_ptr<Candidate>> new_host_candidate(HostCandidateConfig config);
Result<std::shared_ptr<Candidate>> new_srflx_candidate(SrflxCandidateConfig config);
Result<std::shared_ptr<Candidate>> new_prflx_candidate(PrflxCandidateConfig config);
Result<std::shared_ptr<Candidate>> new_relay_candidate(RelayCandidateConfig config);
// A server-reflexive, peer-reflexive or relay candidate, by `type`.
Result<std::shared_ptr<Candidate>> new_derived_candidate(SrflxCandidateConfig config, CandidateType type);

namespace detail {
struct TestAccess;
}

// A candidate, local or remote; shared by the agent's tables, its pairs and the layer above.
// Made by the new_*_candidate functions.
class Candidate {
 public:
  // "udp4 host 10.0.0.1:500", with " related a:p" for derived candidates.
  std::string to_string() const;
  std::string foundation() const;
  std::string id() const { return id_; }
  uint16_t component() const { return component_; }
  void set_component(uint16_t c) { component_ = c; }
  // Monotonic time of the last packet received from this (remote) candidate; the clock's
  // epoch when nothing was received yet.
  util::Instant last_received() const { return last_received_; }
  // Monotonic time of the last packet sent from this (local) candidate.
  util::Instant last_sent() const { return last_sent_; }
  NetworkType network_type() const { return clip_network_type(network_type_); }
  std::string address() const { return address_; }
  uint16_t port() const { return port_; }
  uint32_t priority() const;
  std::optional<CandidateRelatedAddress> related_address() const { return related_address_; }
  CandidateType candidate_type() const { return candidate_type_; }
  TcpType tcp_type() const { return tcp_type_; }
  // The value of an SDP "candidate" attribute (without the attribute name).
  std::string marshal() const;
  util::SocketAddr addr() const { return resolved_addr_; }
  // Feeds the datagrams of this (local) candidate's connection to `receiver`, in the call that
  // read them, until the candidate is closed or detached. False when the connection cannot
  // (then its datagrams are read with recv_from).
  bool bind_receiver(std::unique_ptr<util::PacketSink> receiver);
  // Stops feeding a bound receiver; true when one was bound.
  bool unbind_receiver();
  // The token the receive loop ends on, while the candidate is started.
  const std::optional<util::sync::CancellationToken>& close_token() const { return close_notifier_; }
  // Stops the receive loop and closes the connection. ErrClosed when not started or closed.
  util::awaitable<Result<void>> close();
  // Stops the receive loop without closing the connection, for a candidate whose connection
  // is shared with another candidate. ErrClosed when not started or closed.
  Result<void> detach();
  void seen(bool outbound);
  // The same, at a time the caller has read already (a received batch's).
  void seen(bool outbound, util::Instant now);
  // Sends through this candidate's connection to the destination's address.
  util::awaitable<Result<size_t>> write_to(std::span<const uint8_t> data, const Candidate& dest);
  // write_to without waiting; none when the connection cannot send at once (then `writable`).
  std::optional<Result<size_t>> try_write_to(std::span<const uint8_t> data, const Candidate& dest);
  // Once the connection may take a datagram again (its `writable`).
  util::awaitable<Result<void>> writable();
  bool equal(const Candidate& other) const;
  Result<void> set_ip(const util::IpAddr& ip);
  const std::shared_ptr<util::Conn>& conn() const { return conn_; }
  // Installs a fresh close notifier (cancelling an earlier one) and returns it; the receive
  // loop ends when it is cancelled.
  util::sync::CancellationToken start_close_notifier();
  // The clock that stamps last_sent and last_received.
  void set_clock(std::shared_ptr<util::Clock> clock) { clock_ = std::move(clock); }

 private:
  friend Result<std::shared_ptr<Candidate>> new_host_candidate(HostCandidateConfig config);
  friend Result<std::shared_ptr<Candidate>> new_derived_candidate(SrflxCandidateConfig config, CandidateType type);
  friend Result<std::shared_ptr<Candidate>> new_relay_candidate(RelayCandidateConfig config);
  friend struct detail::TestAccess;
  explicit Candidate(CandidateConfig base);

  std::string id_;
  std::string address_;
  std::string foundation_override_;
  std::string network_;
  std::optional<CandidateRelatedAddress> related_address_;
  std::optional<util::sync::CancellationToken> close_notifier_;
  std::shared_ptr<util::Clock> clock_;
  util::Instant last_sent_{};
  util::Instant last_received_{};
  std::shared_ptr<util::Conn> conn_;
  std::unique_ptr<util::PacketSink> receiver_;
  std::shared_ptr<turn::Client> turn_client_;
  util::SocketAddr resolved_addr_{util::IpAddr(boost::asio::ip::address_v4::any()), 0};
  uint32_t priority_override_ = 0;
  uint16_t component_ = 0;
  uint16_t port_ = 0;
  TcpType tcp_type_ = TcpType::Unspecified;
  CandidateType candidate_type_ = CandidateType::Unspecified;
  NetworkType network_type_ = NetworkType::Unspecified;
};

// Text of a socket address as the logs and the agent's address lookup write it: IPv4 dotted,
// IPv6 canonical and in brackets before ":port".
std::string to_string(const util::SocketAddr& a);

}  // namespace ice
