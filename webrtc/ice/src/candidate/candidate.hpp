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

// A candidate, local or remote; shared by the agent's tables, its pairs and the layer above.
class Candidate {
 public:
  virtual ~Candidate() = default;

  // "udp4 host 10.0.0.1:500", with " related a:p" for derived candidates.
  virtual std::string to_string() const = 0;
  virtual std::string foundation() const = 0;
  virtual std::string id() const = 0;
  virtual uint16_t component() const = 0;
  virtual void set_component(uint16_t c) = 0;
  // Monotonic time of the last packet received from this (remote) candidate; the clock's
  // epoch when nothing was received yet.
  virtual util::Instant last_received() const = 0;
  // Monotonic time of the last packet sent from this (local) candidate.
  virtual util::Instant last_sent() const = 0;
  virtual NetworkType network_type() const = 0;
  virtual std::string address() const = 0;
  virtual uint16_t port() const = 0;
  virtual uint32_t priority() const = 0;
  virtual std::optional<CandidateRelatedAddress> related_address() const = 0;
  virtual CandidateType candidate_type() const = 0;
  virtual TcpType tcp_type() const = 0;
  // The value of an SDP "candidate" attribute (without the attribute name).
  virtual std::string marshal() const = 0;
  virtual util::SocketAddr addr() const = 0;
  // Stops the receive loop and closes the connection. ErrClosed when not started or closed.
  virtual util::awaitable<Result<void>> close() = 0;
  // Stops the receive loop without closing the connection, for a candidate whose connection
  // is shared with another candidate. ErrClosed when not started or closed.
  virtual Result<void> detach() = 0;
  virtual void seen(bool outbound) = 0;
  // Sends through this candidate's connection to the destination's address.
  virtual util::awaitable<Result<size_t>> write_to(std::span<const uint8_t> data, const Candidate& dest) = 0;
  virtual bool equal(const Candidate& other) const = 0;
  virtual Result<void> set_ip(const util::IpAddr& ip) = 0;
  virtual const std::shared_ptr<util::Conn>& conn() const = 0;
  // Installs a fresh close notifier (cancelling an earlier one) and returns it; the receive
  // loop ends when it is cancelled.
  virtual util::sync::CancellationToken start_close_notifier() = 0;
  // The clock that stamps last_sent and last_received.
  virtual void set_clock(std::shared_ptr<util::Clock> clock) = 0;
};

struct CandidateConfig {
  std::string id;       // empty: generate one
  std::string network;  // "udp", "tcp", ...
  std::string address;
  uint16_t port = 0;
  uint16_t component = 0;
  uint32_t priority = 0;   // 0: compute
  std::string foundation;  // empty: compute
  std::shared_ptr<util::Conn> conn;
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
using RelayCandidateConfig = SrflxCandidateConfig;

class CandidateBase;

Result<std::shared_ptr<CandidateBase>> new_host_candidate(HostCandidateConfig config);
Result<std::shared_ptr<CandidateBase>> new_srflx_candidate(SrflxCandidateConfig config);
Result<std::shared_ptr<CandidateBase>> new_prflx_candidate(PrflxCandidateConfig config);
Result<std::shared_ptr<CandidateBase>> new_relay_candidate(RelayCandidateConfig config);

// The one implementation of Candidate.
class CandidateBase final : public Candidate {
 public:
  std::string to_string() const override;
  std::string foundation() const override;
  std::string id() const override { return id_; }
  uint16_t component() const override { return component_; }
  void set_component(uint16_t c) override { component_ = c; }
  util::Instant last_received() const override { return last_received_; }
  util::Instant last_sent() const override { return last_sent_; }
  NetworkType network_type() const override { return clip_network_type(network_type_); }
  std::string address() const override { return address_; }
  uint16_t port() const override { return port_; }
  uint32_t priority() const override;
  std::optional<CandidateRelatedAddress> related_address() const override { return related_address_; }
  CandidateType candidate_type() const override { return candidate_type_; }
  TcpType tcp_type() const override { return tcp_type_; }
  std::string marshal() const override;
  util::SocketAddr addr() const override { return resolved_addr_; }
  util::awaitable<Result<void>> close() override;
  Result<void> detach() override;
  void seen(bool outbound) override;
  util::awaitable<Result<size_t>> write_to(std::span<const uint8_t> data, const Candidate& dest) override;
  bool equal(const Candidate& other) const override;
  Result<void> set_ip(const util::IpAddr& ip) override;
  const std::shared_ptr<util::Conn>& conn() const override { return conn_; }
  util::sync::CancellationToken start_close_notifier() override;
  void set_clock(std::shared_ptr<util::Clock> clock) override { clock_ = std::move(clock); }

  // For tests: stores a raw network-type byte as it might be found in memory.
  void set_network_type_raw(uint8_t v) { network_type_ = static_cast<NetworkType>(v); }

 private:
  friend Result<std::shared_ptr<CandidateBase>> new_host_candidate(HostCandidateConfig config);
  friend Result<std::shared_ptr<CandidateBase>> new_derived_candidate(SrflxCandidateConfig config, CandidateType type);
  CandidateBase() = default;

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
  util::SocketAddr resolved_addr_{util::IpAddr(boost::asio::ip::address_v4::any()), 0};
  uint32_t priority_override_ = 0;
  uint16_t component_ = 0;
  uint16_t port_ = 0;
  TcpType tcp_type_ = TcpType::Unspecified;
  CandidateType candidate_type_ = CandidateType::Unspecified;
  NetworkType network_type_ = NetworkType::Unspecified;
};

Result<std::shared_ptr<CandidateBase>> new_derived_candidate(SrflxCandidateConfig config, CandidateType type);

// Text of a socket address as the logs and the agent's address lookup write it: IPv4 dotted,
// IPv6 canonical and in brackets before ":port".
std::string to_string(const util::SocketAddr& a);

}  // namespace ice
