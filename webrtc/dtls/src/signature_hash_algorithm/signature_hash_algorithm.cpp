/*
 * Maps wire bytes to the hash and signature enums, turning any code without a member into
 * Unsupported. It also builds a connection's scheme list from configured 16-bit codes, checking
 * each one and using the default list when none are given. Each code is split by from_u16, checked
 * first for its signature byte, then for its hash byte, and only then filtered for insecure
 * hashes.
 */
#include "dtls/src/signature_hash_algorithm/signature_hash_algorithm.hpp"

namespace dtls {

HashAlgorithm hash_algorithm_from(uint8_t code) {
  // Codes 0..6 and 8 have members. Code 7 and every code from 9 to 255 become Unsupported.
  if (code <= 6 || code == 8) return static_cast<HashAlgorithm>(code);
  return HashAlgorithm::Unsupported;
}

bool is_insecure(HashAlgorithm h) { return h == HashAlgorithm::Md5 || h == HashAlgorithm::Sha1; }
bool is_invalid(HashAlgorithm h) { return h == HashAlgorithm::None || h == HashAlgorithm::Unsupported; }

SignatureAlgorithm signature_algorithm_from(uint8_t code) {
  if (code == 1 || code == 3 || code == 7) return static_cast<SignatureAlgorithm>(code);
  return SignatureAlgorithm::Unsupported;
}

SignatureScheme SignatureScheme::from_u16(uint16_t code) {
  // The high byte is the hash and the low byte the signature, so 0x0403 gives Sha256 with Ecdsa.
  return {hash_algorithm_from(static_cast<uint8_t>(code >> 8)), signature_algorithm_from(static_cast<uint8_t>(code))};
}

std::vector<SignatureScheme> default_signature_schemes() {
  using H = HashAlgorithm;
  using S = SignatureAlgorithm;
  return {{H::Sha256, S::Ecdsa}, {H::Sha384, S::Ecdsa}, {H::Sha512, S::Ecdsa}, {H::Sha256, S::Rsa},
          {H::Sha384, S::Rsa},   {H::Sha512, S::Rsa},   {H::Ed25519, S::Ed25519}};
}

Result<std::vector<SignatureScheme>> parse_signature_schemes(std::span<const uint16_t> codes,
                                                             bool allow_insecure_hashes) {
  // Only an empty input gets the defaults. A non-empty list whose entries are all dropped fails
  // below instead.
  if (codes.empty()) return default_signature_schemes();
  std::vector<SignatureScheme> out;
  for (uint16_t code : codes) {
    auto s = SignatureScheme::from_u16(code);
    // The signature byte is checked before the hash byte, so 0x0000 reports
    // ErrInvalidSignatureAlgorithm and not a hash error.
    if (s.signature == SignatureAlgorithm::Unsupported) return fail(Error::Kind::ErrInvalidSignatureAlgorithm);
    if (is_invalid(s.hash)) return fail(Error::Kind::ErrInvalidHashAlgorithm);
    // Insecure hashes are skipped without an error, and only after both validity checks have
    // passed.
    if (is_insecure(s.hash) && !allow_insecure_hashes) continue;
    out.push_back(s);
  }
  if (out.empty()) return fail(Error::Kind::ErrNoAvailableSignatureSchemes);
  return out;
}

}  // namespace dtls
