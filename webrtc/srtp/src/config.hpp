// What one SRTP or SRTCP session is built from: the profile, the master keys and salts of both
// directions, and the replay options.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dtls/src/state/state.hpp"
#include "srtp/src/error.hpp"
#include "srtp/src/option.hpp"
#include "srtp/src/protection_profile.hpp"

namespace srtp {

inline constexpr std::string_view kExporterLabel = "EXTRACTOR-dtls_srtp";

struct SessionKeys {
  std::vector<uint8_t> local_master_key;
  std::vector<uint8_t> local_master_salt;
  std::vector<uint8_t> remote_master_key;
  std::vector<uint8_t> remote_master_salt;
};

// The keying-material exporter of a finished DTLS handshake (label, context, length).
using KeyingMaterialExporter =
    std::function<dtls::KeyingMaterialResult(std::string_view, std::span<const uint8_t>, size_t)>;

struct Config {
  ProtectionProfile profile = ProtectionProfile::AesCmHmacSha1Tag80;
  SessionKeys keys;
  std::optional<ContextOption> local_srtp_option;
  std::optional<ContextOption> local_srtcp_option;
  std::optional<ContextOption> remote_srtp_option;
  std::optional<ContextOption> remote_srtcp_option;

  // Fills the four keys and salts from the DTLS keying material (RFC 5764 section 4.2): the
  // client's key and salt protect what the client sends. On failure the keys stay as they were.
  Status keys_from_dtls(const KeyingMaterialExporter& exporter, bool is_client);
  Status keys_from_dtls(dtls::State exporter, bool is_client);
};

}  // namespace srtp
