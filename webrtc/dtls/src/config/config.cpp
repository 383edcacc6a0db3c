/*
 * Derives the per-connection handshake settings from a user Config. make_handshake_config first
 * enforces the role rules (PSK versus certificates, the client's identity hint, no RSA keys). It
 * then resolves cipher suites and signature schemes and fills defaults for curves, retransmit
 * interval and clock. Last it builds the certificate verifiers and, for a client, picks a server
 * name. get_certificate serves the resulting settings during the handshake.
 */
#include "dtls/src/config/config.hpp"

#include "dtls/src/cipher_suite/cipher_suite.hpp"
#include "dtls/src/crypto/verify.hpp"
#include "util/src/log.hpp"

namespace dtls {

Result<Certificate> HandshakeConfig::get_certificate(std::string_view) const {
  // With no local certificate, as on a PSK-only side, there is nothing to present and
  // ErrNoCertificates is returned.
  if (local_certificates.empty()) return fail(Error(Error::Kind::ErrNoCertificates));
  return local_certificates.front();
}

namespace {

// A verifier over the anchors, or one that trusts nothing when the anchors cannot make one (a
// verifier must exist). No key is made for it: every connection builds its configuration on the
// way to its first flight.
Result<std::shared_ptr<const CertificateVerifier>> make_verifier(const std::vector<std::vector<uint8_t>>& anchors) {
  if (!anchors.empty()) {
    if (auto v = CertificateVerifier::from_der(anchors)) return *v;
  }
  return CertificateVerifier::trusting_nothing();
}

}  // namespace

Result<HandshakeConfig> make_handshake_config(Config& config, bool is_client, const util::Conn& next_conn) {
  // PSK mode is decided only by whether a callback is set; the checks below reject each mix of PSK
  // and certificates that the role cannot use.
  const bool psk = static_cast<bool>(config.psk_callback);
  if (is_client && psk && !config.psk_identity_hint) return fail(Error(Error::Kind::ErrPskAndIdentityMustBeSetForClient));
  if (!is_client && !psk && config.certificates.empty()) return fail(Error(Error::Kind::ErrServerMustHaveCertificate));
  if (!config.certificates.empty() && psk) return fail(Error(Error::Kind::ErrPskAndCertificate));
  if (config.psk_identity_hint && !psk) return fail(Error(Error::Kind::ErrIdentityNoPsk));
  for (const auto& c : config.certificates) {
    // Any RSA private key fails the whole configuration, even when other certificates have usable
    // keys.
    if (c.private_key.kind() == CertificateKeyKind::Rsa) return fail(Error(Error::Kind::ErrInvalidPrivateKey));
  }
  std::vector<CipherSuiteId> ids;
  // Numbers outside the known set become Unsupported here, before the suite list is resolved.
  for (auto n : config.cipher_suites) ids.push_back(cipher_suite_id_from(n));
  auto suites = cipher_suites_from_ids(ids, !psk, psk);
  if (!suites) return fail(suites.error());
  auto schemes = parse_signature_schemes(config.signature_schemes, config.allow_insecure_hashes);
  if (!schemes) return fail(schemes.error());

  HandshakeConfig hc;
  for (const auto& s : *suites) hc.local_cipher_suites.push_back(s->id());
  hc.local_signature_schemes = std::move(*schemes);
  // Config is taken by non-const reference: the PSK callback, the identity hint and the peer
  // certificate callback are moved out, so the caller's Config no longer holds them afterwards.
  hc.psk_callback = std::move(config.psk_callback);
  hc.psk_identity_hint = std::move(config.psk_identity_hint);
  hc.extended_master_secret = config.extended_master_secret;
  hc.client_auth_policy = config.client_auth_policy;
  hc.skip_peer_verification = config.skip_peer_verification;
  hc.allow_insecure_verification = config.allow_insecure_verification;
  hc.local_srtp_protection_profiles = config.srtp_protection_profiles;
  // P-256 first: a peer with an ECDSA P-256 certificate needs it offered.
  hc.local_elliptic_curves = config.elliptic_curves.empty()
                                 ? std::vector<NamedCurve>{NamedCurve::P256, NamedCurve::X25519, NamedCurve::P384}
                                 : config.elliptic_curves;
  hc.local_certificates = config.certificates;
  hc.peer_certificate_callback = std::move(config.peer_certificate_callback);
  hc.verify_client_certificates = config.client_auth_policy == ClientAuthType::VerifyClientCertIfGiven ||
                                  config.client_auth_policy == ClientAuthType::RequireAndVerifyClientCert;
  // The client-chain verifier is built only for the two verifying policies; otherwise
  // client_cert_verifier stays null.
  if (hc.verify_client_certificates) {
    auto v = make_verifier(config.client_cas);
    if (!v) return fail(v.error());
    hc.client_cert_verifier = *v;
  }
  // The server-chain verifier is built for both roles, over root_cas.
  auto sv = make_verifier(config.root_cas);
  if (!sv) return fail(sv.error());
  hc.server_cert_verifier = *sv;
  // A zero interval means the default: 0 ms becomes 1 s, while 250 ms is kept as given.
  hc.retransmit_interval = config.retransmit_interval.count() == 0 ? util::Duration(std::chrono::seconds(1))
                                                                   : config.retransmit_interval;
  hc.clock = config.clock ? config.clock : util::system_clock();

  hc.server_name = config.server_name;
  // Only a client with no server_name derives one, from the IP part of the next connection's
  // remote address turned into text.
  if (is_client && hc.server_name.empty()) {
    if (auto addr = next_conn.remote_addr()) {
      hc.server_name = addr->address().to_string();
    } else {
      // The logger is fetched once, on first use, and shared by later calls.
      static const auto log = util::log::get("webrtc_dtls::conn");
      log->warn(
          "conn.remote_addr is empty, please set explicitly server_name in Config! Use default \"localhost\" as "
          "server_name now");
      hc.server_name = "localhost";
    }
  }
  return hc;
}

}  // namespace dtls
