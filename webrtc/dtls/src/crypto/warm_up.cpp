/*
 * Runs each cryptographic step of a handshake once on throwaway inputs so that later real
 * handshakes find them ready. Each step's result is discarded or fed only to the next step, and
 * any failure just skips what depends on it.
 */
#include "dtls/src/crypto/warm_up.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "dtls/src/crypto/certificate.hpp"
#include "dtls/src/crypto/crypto_aead.hpp"
#include "dtls/src/crypto/signature.hpp"
#include "dtls/src/curve/named_curve.hpp"
#include "dtls/src/prf/prf.hpp"

namespace dtls {

void warm_up_crypto() {
  const std::array<uint8_t, 32> random{1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> pre_master;
  // Each curve gets two fresh key pairs, and the agreement runs only when both were made.
  for (NamedCurve curve : {NamedCurve::X25519, NamedCurve::P256}) {
    auto a = generate_keypair(curve);
    auto b = generate_keypair(curve);
    if (!a || !b) continue;
    if (auto s = prf_pre_master_secret(b->public_key, a->private_key, curve)) pre_master = std::move(*s);
  }
  // The signature made with the new self-signed key is checked against that same certificate,
  // covering both signing and verification.
  if (auto cert = Certificate::generate_self_signed({})) {
    if (auto sig = sign_message(random, cert->private_key, HashAlgorithm::Sha256)) {
      (void)verify_signature_with_certificate(random, SignatureAlgorithm::Ecdsa, HashAlgorithm::Sha256, *sig,
                                              cert->certificate, false);
    }
  }
  // A fixed filler lets the PRF and record steps still run when neither key agreement succeeded.
  if (pre_master.empty()) pre_master.assign(32, 7);
  auto master = prf_extended_master_secret(pre_master, sha256(random));
  if (!master) return;
  (void)prf_verify_data(*master, random, "client finished");
  // Key length 16 with the fixed IV length gives AES-128-GCM material, and one client key and IV
  // serve both directions.
  auto keys = prf_encryption_keys(*master, random, random, 0, 16, kFixedIvLength);
  if (!keys) return;
  auto aead = CryptoAead::create(CryptoAead::Mode::Gcm, kGcmTagLength, keys->client_write_key, keys->client_write_iv,
                                 keys->client_write_key, keys->client_write_iv);
  if (!aead) return;
  RecordLayerHeader h;
  h.content_type = ContentType::ApplicationData;
  h.epoch = 1;
  h.length = 16;
  std::vector<uint8_t> plain;
  if (!h.marshal(plain)) return;
  // The record body is 16 zero bytes after the marshalled header, matching h.length.
  plain.resize(plain.size() + h.length, 0);
  // Decrypting the sealed record runs the reverse path on the same AEAD object.
  if (auto sealed = aead->encrypt(h, plain)) (void)aead->decrypt(*sealed);
}

}  // namespace dtls
