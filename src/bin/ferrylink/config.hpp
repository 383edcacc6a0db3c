// The connection parameters: the tool's one configuration, read from its TOML file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"

namespace ferrylink {

// The text that stands for a secret wherever the configuration is logged.
inline constexpr std::string_view kSecretMask = "********";

struct ICEServer {
  std::vector<std::string> urls;          // "URLs"
  std::optional<std::string> username;    // "Username"
  std::optional<std::string> credential;  // "Credential"
};

struct ConnectionParameters {
  std::string type;                                   // "Type"
  std::string webrtc_mode;                            // "WebRTCMode"
  std::optional<std::string> address;                 // "Address"
  std::optional<std::string> port;                    // "Port"
  std::vector<ICEServer> ice_servers;                 // "ICEServers"
  std::optional<bool> ordered;                        // "Ordered"
  std::optional<bool> con_host;                       // "ConHost"
  std::optional<bool> publish;                        // "Publish"
  std::optional<std::string> publish_type;            // "PublishType"
  std::optional<std::string> publish_endpoint;        // "PublishEndpoint"
  std::optional<std::string> publish_auth_type;       // "PublishAuthType"
  std::optional<std::string> publish_auth_user;       // "PublishAuthUser"
  std::optional<std::string> publish_auth_pass;       // "PublishAuthPass"
  std::optional<std::string> peer_auth_type;          // "PeerAuthType"
  std::optional<std::string> peer_psk;                // "PeerPSK"
  std::optional<uint64_t> ns_timeout;                 // "nsTimeout"
  std::optional<uint64_t> timeout_count_max;          // "TimeoutCountMax"
  std::optional<std::array<uint64_t, 4>> pinned_cores;  // "PinnedCores"
  std::optional<std::string> ice_listen_address_port;   // "ICEListenAddressPort"

  // Reads the whole file's text (a leading byte-order mark is skipped). The error's message
  // names the fault, the key that leads to it and its place in the text.
  static Result<ConnectionParameters> from_toml(std::string_view text);

  // The record as TOML-like lines for the log: every present key, secrets replaced by the
  // mask ("PeerPSK", "PublishAuthPass", "PublishAuthUser", each server's "Credential", and
  // user information inside "PublishEndpoint").
  std::string masked() const;
};

// "scheme://user:pass@host/..." → "scheme://********@host/..."; other texts unchanged.
std::string mask_url_credentials(std::string_view url);

}  // namespace ferrylink
