/*
 * Converts between the API's ICE candidate record and the agent's candidate. from_candidate copies
 * each field and maps the network type to a protocol through its upper-cased short name.
 * to_candidate fills a base config and calls the agent constructor matching the candidate type.
 * Agent failures come back wrapped as Ice errors.
 */
#include "webrtc/src/ice_transport/ice_candidate.hpp"

#include "util/src/ascii.hpp"

namespace webrtc {

std::string_view to_string(RTCIceProtocol p) {
  switch (p) {
    case RTCIceProtocol::Udp: return "udp";
    case RTCIceProtocol::Tcp: return "tcp";
    default: return "Unspecified";
  }
}

RTCIceCandidate RTCIceCandidate::from_candidate(const ice::Candidate& c) {
  RTCIceCandidate r;
  // The plain cast depends on RTCIceCandidateType being numbered as the agent's types.
  r.candidate_type = static_cast<RTCIceCandidateType>(c.candidate_type());
  // Upper-casing first lets "udp" and "UDP" both match; any other short name maps to Unspecified.
  auto net = util::ascii_upper(ice::network_type_short_name(c.network_type()));
  r.protocol = net == "UDP" ? RTCIceProtocol::Udp : net == "TCP" ? RTCIceProtocol::Tcp : RTCIceProtocol::Unspecified;
  // Without a related address, the record keeps an empty address and port 0.
  if (auto rel = c.related_address()) {
    r.related_address = rel->address;
    r.related_port = rel->port;
  }
  r.stats_id = c.id();
  r.foundation = c.foundation();
  r.priority = c.priority();
  r.address = c.address();
  r.port = c.port();
  r.component = c.component();
  r.tcp_type = std::string(ice::to_string(c.tcp_type()));
  return r;
}

Result<std::shared_ptr<ice::Candidate>> RTCIceCandidate::to_candidate() const {
  ice::CandidateConfig base;
  base.id = stats_id;
  // The network comes from to_string, so an Unspecified protocol passes "Unspecified" to the
  // constructor.
  base.network = std::string(to_string(protocol));
  base.address = address;
  base.port = port;
  base.component = component;
  base.foundation = foundation;
  base.priority = priority;
  // This placeholder failure is overwritten by every case that builds a candidate; the default
  // case returns before it is used.
  ice::Result<std::shared_ptr<ice::Candidate>> made = util::fail(ice::Error(ice::Error::Kind::ErrUnknownType));
  switch (candidate_type) {
    case RTCIceCandidateType::Host: made = ice::new_host_candidate({std::move(base)}); break;
    case RTCIceCandidateType::Srflx:
      made = ice::new_srflx_candidate({std::move(base), related_address, related_port});
      break;
    case RTCIceCandidateType::Prflx:
      made = ice::new_prflx_candidate({std::move(base), related_address, related_port});
      break;
    case RTCIceCandidateType::Relay: {
      ice::RelayCandidateConfig cfg;
      cfg.base = std::move(base);
      cfg.related_address = related_address;
      cfg.related_port = related_port;
      made = ice::new_relay_candidate(std::move(cfg));
      break;
    }
    // Unspecified or unknown types get this layer's own error, not a wrapped Ice error.
    default: return util::fail(Error(ErrorKind::ErrICECandidateTypeUnknown));
  }
  // An agent constructor failure is wrapped as an Ice error.
  if (!made) return util::fail(Error::ice(made.error()));
  return *made;
}

}  // namespace webrtc
