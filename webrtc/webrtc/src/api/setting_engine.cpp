/*
 * Derives the values other layers use from the raw SettingEngine fields: the checked answering
 * DTLS role, the SRTP profiles the DTLS handshake offers, replay options for the remote SRTP and
 * SRTCP contexts, and a filled ice::AgentConfig. Where a field is empty or zero, these readers
 * supply the default.
 */
#include "webrtc/src/api/setting_engine.hpp"

namespace webrtc {

Result<void> SettingEngine::set_answering_dtls_role(DTLSRole role) {
  // Unspecified or any other value is rejected, and the stored role stays as it was.
  if (role != DTLSRole::Client && role != DTLSRole::Server) {
    return fail(Error(ErrorKind::ErrSettingEngineSetAnsweringDTLSRole));
  }
  answering_dtlsrole = role;
  return {};
}

std::vector<srtp::ProtectionProfile> SettingEngine::offered_srtp_profiles() const {
  // A non-empty list is used as given, in its own order.
  if (!srtp_protection_profiles.empty()) return srtp_protection_profiles;
  return {srtp::ProtectionProfile::AeadAesGcm128, srtp::ProtectionProfile::AesCmHmacSha1Tag80};
}

std::vector<dtls::SrtpProtectionProfile> SettingEngine::dtls_srtp_profiles() const {
  std::vector<dtls::SrtpProtectionProfile> out;
  // Each profile is converted through its numeric value, keeping the order of
  // offered_srtp_profiles.
  for (auto p : offered_srtp_profiles()) out.push_back(dtls::srtp_protection_profile_from(static_cast<uint16_t>(p)));
  return out;
}

std::optional<srtp::ContextOption> SettingEngine::remote_srtp_replay_option() const {
  // A nonzero window wins over the no-check flag: window 64 with no_srtp_replay_check set still
  // gives replay protection with window 64.
  if (srtp_replay_window != 0) return srtp::srtp_replay_protection(static_cast<size_t>(srtp_replay_window));
  if (no_srtp_replay_check) return srtp::srtp_no_replay_protection();
  return std::nullopt;
}

std::optional<srtp::ContextOption> SettingEngine::remote_srtcp_replay_option() const {
  if (srtcp_replay_window != 0) return srtp::srtcp_replay_protection(static_cast<size_t>(srtcp_replay_window));
  if (no_srtcp_replay_check) return srtp::srtcp_no_replay_protection();
  return std::nullopt;
}

ice::AgentConfig SettingEngine::agent_config(std::vector<ice::Url> urls, RTCIceTransportPolicy policy) const {
  ice::AgentConfig c;
  c.urls = std::move(urls);
  // ice_lite wins over the relay policy, so with both set only host candidates are gathered; other
  // policies keep the config's default candidate types.
  if (ice_lite) {
    c.candidate_types = {ice::CandidateType::Host};
  } else if (policy == RTCIceTransportPolicy::Relay) {
    c.candidate_types = {ice::CandidateType::Relay};
  }
  c.lite = ice_lite;
  c.network_types = gather_network_types.empty()
                        ? std::vector<ice::NetworkType>{ice::NetworkType::Udp4, ice::NetworkType::Udp6}
                        : gather_network_types;
  c.nat_1to1_ips = nat_1to1_addresses;
  // Only host and server-reflexive pass through; any other type, relay included, becomes
  // Unspecified.
  switch (nat_1to1_candidate_type) {
    case ice::CandidateType::Host:
    case ice::CandidateType::ServerReflexive: c.nat_1to1_candidate_type = nat_1to1_candidate_type; break;
    default: c.nat_1to1_candidate_type = ice::CandidateType::Unspecified; break;
  }
  c.multicast_dns_mode = mdns_mode;
  c.multicast_dns_host_name = mdns_local_name;
  c.local_ufrag = local_ufrag;
  c.local_pwd = local_pwd;
  c.interface_filter = interface_filter;
  c.ip_filter = address_filter;
  c.disconnected_timeout = disconnected_timeout;
  c.failed_timeout = failed_timeout;
  c.keepalive_interval = keepalive_interval;
  c.host_nomination_wait = host_accept_wait;
  c.srflx_nomination_wait = srflx_accept_wait;
  c.prflx_nomination_wait = prflx_accept_wait;
  c.relay_nomination_wait = relay_accept_wait;
  c.net = vnet;
  c.udp_network = udp_network;
  c.clock = clock;
  return c;
}

}  // namespace webrtc
