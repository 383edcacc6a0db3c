/*
 * Turns configured ICE servers into parsed ICE URLs with TURN credentials attached, and hands out
 * copies of the server list with the query strings of STUN URLs removed.
 */
#include "webrtc/src/peer_connection/configuration.hpp"

namespace webrtc {

Result<std::vector<ice::Url>> RTCIceServer::parse_urls() const {
  std::vector<ice::Url> out;
  out.reserve(urls.size());
  for (const auto& text : urls) {
    auto url = ice::Url::parse(text);
    if (!url) return fail(Error::ice(url.error()));
    if (url->scheme == ice::SchemeType::Turn || url->scheme == ice::SchemeType::Turns) {
      // Only TURN and TURNS URLs need credentials; an empty user name or credential fails the
      // whole list, not just this URL.
      if (username.empty() || credential.empty()) return fail(Error(ErrorKind::ErrNoTurnCredentials));
      url->username = username;
      switch (credential_type) {
        case RTCIceCredentialType::Password: url->password = credential; break;
        case RTCIceCredentialType::Oauth: break;
        default: return fail(Error(ErrorKind::ErrTurnCredentials));
      }
    }
    out.push_back(std::move(*url));
  }
  return out;
}

std::vector<RTCIceServer> RTCConfiguration::get_ice_servers() const {
  std::vector<RTCIceServer> out = ice_servers;
  for (auto& server : out) {
    for (auto& url : server.urls) {
      // "stun:host:3478?transport=udp" becomes "stun:host:3478"; with no "?", find returns npos
      // and the URL stays whole.
      if (url.starts_with("stun")) url = url.substr(0, url.find('?'));
    }
  }
  return out;
}

}  // namespace webrtc
