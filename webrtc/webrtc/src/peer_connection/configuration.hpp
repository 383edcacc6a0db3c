// What the creator of a peer connection configures: ICE servers, certificates and policies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ice/src/url.hpp"
#include "webrtc/src/error.hpp"
#include "webrtc/src/peer_connection/certificate.hpp"

namespace webrtc {

enum class RTCIceCredentialType : uint8_t { Unspecified = 0, Password = 1, Oauth = 2 };

struct RTCIceServer {
  std::vector<std::string> urls;
  std::string username;    // TURN only; empty when the server has none
  std::string credential;  // TURN only; empty when the server has none
  RTCIceCredentialType credential_type = RTCIceCredentialType::Unspecified;

  // The parsed URLs in order. TURN URLs need a user name and a credential
  // (ErrNoTurnCredentials) and get them; a password credential becomes the URL's password, an
  // oauth one leaves it, an unspecified one is ErrTurnCredentials. STUN URLs pass unchanged.
  Result<std::vector<ice::Url>> parse_urls() const;
  bool operator==(const RTCIceServer&) const = default;
};

enum class RTCBundlePolicy : uint8_t { Unspecified = 0, Balanced = 1, MaxCompat = 2, MaxBundle = 3 };
enum class RTCRtcpMuxPolicy : uint8_t { Unspecified = 0, Negotiate = 1, Require = 2 };
// Which candidates the gatherer asks for: Relay gathers relay candidates only.
enum class RTCIceTransportPolicy : uint8_t { Unspecified = 0, All = 1, Relay = 2 };

struct RTCConfiguration {
  std::vector<RTCIceServer> ice_servers;
  std::vector<RTCCertificate> certificates;  // empty: the peer connection makes one
  std::string peer_identity;
  RTCBundlePolicy bundle_policy = RTCBundlePolicy::Unspecified;
  RTCRtcpMuxPolicy rtcp_mux_policy = RTCRtcpMuxPolicy::Unspecified;
  RTCIceTransportPolicy ice_gather_policy = RTCIceTransportPolicy::Unspecified;
  uint8_t ice_candidate_pool_size = 0;

  // A copy of the servers in which every URL starting with "stun" (also "stuns") loses its
  // query: everything from the first "?" on. Other URLs keep theirs.
  std::vector<RTCIceServer> get_ice_servers() const;
};

}  // namespace webrtc
