// The configuration of a DTLS connection, and the per-connection handshake settings derived
// from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dtls/src/cipher_suite/cipher_suite_id.hpp"
#include "dtls/src/crypto/certificate.hpp"
#include "dtls/src/crypto/verify.hpp"
#include "dtls/src/curve/named_curve.hpp"
#include "dtls/src/error.hpp"
#include "dtls/src/extension/extension.hpp"
#include "dtls/src/signature_hash_algorithm/signature_hash_algorithm.hpp"
#include "util/src/clock.hpp"
#include "util/src/conn.hpp"

namespace dtls {

enum class ClientAuthType : uint8_t {
  NoClientCert = 0,
  RequestClientCert = 1,
  RequireAnyClientCert = 2,
  VerifyClientCertIfGiven = 3,
  RequireAndVerifyClientCert = 4,
};

enum class ExtendedMasterSecretType : uint8_t { Request = 0, Require = 1, Disable = 2 };

// The peer's identity (PSK identity or hint) in, the pre-shared key out.
using PskCallback = std::function<Result<std::vector<uint8_t>>(std::span<const uint8_t>)>;
// The peer's raw certificates and the verified chain in; an error refuses the peer.
using PeerCertificateCallback =
    std::function<Status(const std::vector<std::vector<uint8_t>>&, const std::vector<std::vector<uint8_t>>&)>;

struct Config {
  std::vector<Certificate> certificates;
  std::vector<uint16_t> cipher_suites;      // empty: the default list
  std::vector<uint16_t> signature_schemes;  // empty: the default list
  std::vector<SrtpProtectionProfile> srtp_protection_profiles;
  // Curves offered (client) or accepted (server), in order; empty: P-256, X25519, P-384.
  std::vector<NamedCurve> elliptic_curves;
  ClientAuthType client_auth_policy = ClientAuthType::NoClientCert;
  ExtendedMasterSecretType extended_master_secret = ExtendedMasterSecretType::Request;
  util::Duration retransmit_interval{};  // zero: 1 second
  PskCallback psk_callback;
  std::optional<std::vector<uint8_t>> psk_identity_hint;
  bool skip_peer_verification = false;
  bool allow_insecure_hashes = false;
  bool allow_insecure_verification = false;
  PeerCertificateCallback peer_certificate_callback;
  std::vector<std::vector<uint8_t>> root_cas;    // DER trust anchors for server chains
  std::vector<std::vector<uint8_t>> client_cas;  // DER trust anchors for client chains
  std::string server_name;
  size_t mtu = 0;            // zero: 1200
  size_t replay_window = 0;  // zero: 64
  std::shared_ptr<util::Clock> clock;  // none: the system clock
};

struct HandshakeConfig {
  PskCallback psk_callback;
  std::optional<std::vector<uint8_t>> psk_identity_hint;
  std::vector<CipherSuiteId> local_cipher_suites;
  std::vector<SignatureScheme> local_signature_schemes;
  ExtendedMasterSecretType extended_master_secret = ExtendedMasterSecretType::Request;
  ClientAuthType client_auth_policy = ClientAuthType::NoClientCert;
  bool skip_peer_verification = false;
  bool allow_insecure_verification = false;
  std::vector<SrtpProtectionProfile> local_srtp_protection_profiles;
  std::vector<NamedCurve> local_elliptic_curves;
  std::string server_name;
  std::vector<Certificate> local_certificates;
  PeerCertificateCallback peer_certificate_callback;
  // Chain checks over the configured trust anchors (a throw-away anchor when none is set).
  std::shared_ptr<const CertificateVerifier> server_cert_verifier;
  std::shared_ptr<const CertificateVerifier> client_cert_verifier;  // only for the verifying policies
  bool verify_client_certificates = false;
  util::Duration retransmit_interval = std::chrono::seconds(1);
  uint16_t initial_epoch = 0;
  std::shared_ptr<util::Clock> clock;

  // The certificate this side presents: the first one (the requested name plays no part).
  Result<Certificate> get_certificate(std::string_view server_name) const;
};

// Checks the configuration against the role and derives the handshake settings. The next
// connection's remote address names the server when a client has no server_name.
Result<HandshakeConfig> make_handshake_config(Config& config, bool is_client, const util::Conn& next_conn);

}  // namespace dtls
