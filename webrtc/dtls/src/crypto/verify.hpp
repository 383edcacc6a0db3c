// Checks of a peer's certificate chain against trust anchors: X.509 path validation at a
// given time, for a server name (server chains) or for client use (client chains).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "dtls/src/error.hpp"

namespace dtls {

// A standard X.509 path verifier over a fixed set of trust anchors. Shared and read-only.
class CertificateVerifier {
 public:
  // Anchors as DER certificates; an empty or unreadable set cannot make a verifier.
  static Result<std::shared_ptr<const CertificateVerifier>> from_der(std::span<const std::vector<uint8_t>> anchors);
  // A verifier without anchors: it accepts no chain.
  static Result<std::shared_ptr<const CertificateVerifier>> trusting_nothing();
  ~CertificateVerifier();

  // Validates end entity + intermediates (received order) for TLS server use and the name
  // (`is_ip`: an address literal), at the given Unix time. Failure: Other with the verifier's text.
  Status verify_server(std::span<const uint8_t> end_entity, std::span<const std::vector<uint8_t>> intermediates,
                       std::string_view server_name, bool is_ip, int64_t unix_time) const;
  // The same for TLS client use, without a name.
  Status verify_client(std::span<const uint8_t> end_entity, std::span<const std::vector<uint8_t>> intermediates,
                       int64_t unix_time) const;

 private:
  CertificateVerifier() = default;
  Status verify(std::span<const uint8_t> end_entity, std::span<const std::vector<uint8_t>> intermediates,
                std::string_view name, bool is_ip, bool server, int64_t unix_time) const;
  X509_STORE* store_ = nullptr;
};

// A copy of the peer chain as received; ErrLengthMismatch when it is empty.
Result<std::vector<std::vector<uint8_t>>> load_certificates(std::span<const std::vector<uint8_t>> chain);

// Whether a server name is a DNS host name (at most 253 characters; labels of 1 to 63
// letters, digits, hyphens or underscores) or an IP address literal (`is_ip`).
bool parse_server_name(std::string_view name, bool& is_ip);

// The server's chain for `server_name` at the current time: the verified chain, ErrLengthMismatch
// for an empty chain, Other "invalid dns name" for a bad name, Other with the verifier's text.
Result<std::vector<std::vector<uint8_t>>> verify_server_certificate(
    std::span<const std::vector<uint8_t>> chain, const CertificateVerifier& verifier, std::string_view server_name,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The client's chain at the current time.
Result<std::vector<std::vector<uint8_t>>> verify_client_certificate(
    std::span<const std::vector<uint8_t>> chain, const CertificateVerifier& verifier,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace dtls
