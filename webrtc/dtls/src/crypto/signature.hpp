// Handshake signatures: the ServerKeyExchange parameters, scheme choice, signing with the local
// key and verifying a peer's signature against its leaf certificate.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dtls/src/crypto/certificate.hpp"
#include "dtls/src/curve/named_curve.hpp"
#include "dtls/src/error.hpp"
#include "dtls/src/signature_hash_algorithm/signature_hash_algorithm.hpp"

namespace dtls {

// client random || server random || 3 || curve (16 bits) || key length (8 bits) || key.
std::vector<uint8_t> ecdhe_signed_params(std::span<const uint8_t> client_random, std::span<const uint8_t> server_random,
                                         std::span<const uint8_t> public_key, NamedCurve named_curve);

// The first scheme of the list whose signature algorithm suits the key (Ed25519 or ECDSA);
// ErrNoAvailableSignatureSchemes when none does.
Result<SignatureScheme> select_signature_scheme(std::span<const SignatureScheme> schemes, const CertificateKey& key);

// The first scheme of the local list that the peer also offered (any, when the peer sent no
// list) and whose signature algorithm suits the key.
Result<SignatureScheme> select_signature_scheme(std::span<const SignatureScheme> local,
                                                std::span<const SignatureScheme> peer, const CertificateKey& key);

// Ed25519 over the message, or ECDSA P-256 with SHA-256 (DER signature).
Result<std::vector<uint8_t>> sign_message(std::span<const uint8_t> message, const CertificateKey& key);
// The same with the hash of the announced scheme (ECDSA: SHA-256, SHA-384 or SHA-512; other
// hashes are ErrKeySignatureGenerateUnimplemented), so that signature and announcement agree.
Result<std::vector<uint8_t>> sign_message(std::span<const uint8_t> message, const CertificateKey& key,
                                          HashAlgorithm hash);

// Verifies the peer's signature with the public key of the first certificate of its chain.
// ECDSA is accepted with SHA-256, SHA-384 or SHA-512 on any curve the key names; RSA is
// PKCS#1 v1.5 within the modulus bounds of its hash; Ed25519 as is.
Status verify_signature_with_certificate(std::span<const uint8_t> message, SignatureAlgorithm signature_algorithm,
                                         HashAlgorithm hash_algorithm, std::span<const uint8_t> signature,
                                         std::span<const std::vector<uint8_t>> chain, bool allow_insecure_verification);

}  // namespace dtls
