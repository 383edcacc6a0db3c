// Settings below the standard API: ICE agent options and time-outs, the UDP socket choice,
// DTLS and SRTP options and a few behaviour switches. Built once, shared read-only by every
// peer connection made from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dtls/src/extension/extension.hpp"
#include "ice/src/agent/agent_config.hpp"
#include "srtp/src/option.hpp"
#include "srtp/src/protection_profile.hpp"
#include "util/src/clock.hpp"
#include "webrtc/src/error.hpp"
#include "webrtc/src/peer_connection/configuration.hpp"
#include "webrtc/src/peer_connection/sdp/sdp.hpp"  // DTLSRole

namespace webrtc {

// Receive MTU of RTP receivers and of the packet multiplexer's reads when none is set.
inline constexpr size_t kDefaultReceiveMtu = 1460;

struct SettingEngine {
  // ICE agent.
  std::vector<ice::NetworkType> gather_network_types;  // empty: udp4, udp6
  std::vector<std::string> nat_1to1_addresses;
  ice::CandidateType nat_1to1_candidate_type = ice::CandidateType::Unspecified;
  ice::MulticastDnsMode mdns_mode = ice::MulticastDnsMode::QueryOnly;
  std::string mdns_local_name;  // empty: the agent makes one up
  std::string local_ufrag;      // empty: the agent draws one
  std::string local_pwd;        // empty: the agent draws one
  std::shared_ptr<ice::InterfaceFilter> interface_filter;
  std::shared_ptr<ice::IpFilter> address_filter;
  bool ice_lite = false;
  // Unset: the agent's defaults.
  std::optional<util::Duration> disconnected_timeout;
  std::optional<util::Duration> failed_timeout;
  std::optional<util::Duration> keepalive_interval;
  std::optional<util::Duration> host_accept_wait;
  std::optional<util::Duration> srflx_accept_wait;
  std::optional<util::Duration> prflx_accept_wait;
  std::optional<util::Duration> relay_accept_wait;
  std::shared_ptr<util::Net> vnet;  // unset: the host network
  ice::UdpNetwork udp_network;      // default: ephemeral, any port

  // DTLS and SRTP.
  std::vector<srtp::ProtectionProfile> srtp_protection_profiles;  // empty: AEAD-AES-128-GCM, then AES-CM-HMAC-SHA1-80
  uint64_t dtls_replay_window = 0;                                // 0: the DTLS layer's default
  uint64_t srtp_replay_window = 0;
  uint64_t srtcp_replay_window = 0;
  bool no_srtp_replay_check = false;
  bool no_srtcp_replay_check = false;
  bool skip_fingerprint_check = false;
  bool dtls_verification_flag = false;
  DTLSRole answering_dtlsrole = DTLSRole::Unspecified;

  // Behaviour switches.
  bool fingerprints_per_media = false;
  bool detach_data_channels = false;
  bool share_media_engine = false;
  uint64_t rtp_receive_mtu = 0;  // 0: kDefaultReceiveMtu

  // Time source of the ICE agent, the DTLS connection and the SCTP association (tests set a
  // virtual clock); none: the system clock.
  std::shared_ptr<util::Clock> clock;

  // A new engine with every default.
  static std::shared_ptr<SettingEngine> create_default() { return std::make_shared<SettingEngine>(); }

  // Setters for the program that builds the engine before sharing it.
  void set_udp_mux(std::shared_ptr<ice::UdpMux> mux) { udp_network = std::move(mux); }
  void set_ephemeral_udp_port_range(uint16_t port_min, uint16_t port_max) {
    udp_network = ice::PortRange{port_min, port_max};
  }
  // Only Client or Server: anything else is ErrSettingEngineSetAnsweringDTLSRole.
  Result<void> set_answering_dtls_role(DTLSRole role);

  // What readers use: the effective values behind the "unset" defaults.
  size_t receive_mtu() const { return rtp_receive_mtu == 0 ? kDefaultReceiveMtu : static_cast<size_t>(rtp_receive_mtu); }
  // The profiles the DTLS handshake offers, in order.
  std::vector<srtp::ProtectionProfile> offered_srtp_profiles() const;
  std::vector<dtls::SrtpProtectionProfile> dtls_srtp_profiles() const;
  // Replay protection of the remote SRTP / SRTCP context: a window when one is set, none when
  // the check is switched off, otherwise nothing (the SRTP layer's default).
  std::optional<srtp::ContextOption> remote_srtp_replay_option() const;
  std::optional<srtp::ContextOption> remote_srtcp_replay_option() const;
  // The configuration of a new ICE agent for these servers and gathering policy: candidate
  // types (host only for ice-lite, relay only for the relay policy, else the agent's set),
  // network types, NAT mapping, time-outs, names, filters, network and UDP sockets.
  ice::AgentConfig agent_config(std::vector<ice::Url> urls, RTCIceTransportPolicy policy) const;
};

}  // namespace webrtc
