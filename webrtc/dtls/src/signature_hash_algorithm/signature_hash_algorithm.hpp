// Hash and signature algorithm codes (RFC 5246 section 7.4.1.4.1, RFC 8422) and schemes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dtls/src/error.hpp"

namespace dtls {

// Wire codes; the reader turns 7 and every code above 8 into `Unsupported`.
enum class HashAlgorithm : uint8_t {
  None = 0,
  Md5 = 1,
  Sha1 = 2,
  Sha224 = 3,
  Sha256 = 4,
  Sha384 = 5,
  Sha512 = 6,
  Ed25519 = 8,
  Unsupported = 255,
};
HashAlgorithm hash_algorithm_from(uint8_t code);
// Md5 and Sha1.
bool is_insecure(HashAlgorithm h);
// None and Unsupported.
bool is_invalid(HashAlgorithm h);

// Wire codes; the reader turns every other code into `Unsupported`.
enum class SignatureAlgorithm : uint8_t { Rsa = 1, Ecdsa = 3, Ed25519 = 7, Unsupported = 255 };
SignatureAlgorithm signature_algorithm_from(uint8_t code);

// One (hash, signature) pair. Its 16-bit form has the hash code in the high byte.
struct SignatureScheme {
  HashAlgorithm hash = HashAlgorithm::Unsupported;
  SignatureAlgorithm signature = SignatureAlgorithm::Unsupported;

  static SignatureScheme from_u16(uint16_t code);
  uint16_t to_u16() const { return static_cast<uint16_t>((static_cast<uint16_t>(hash) << 8) | static_cast<uint8_t>(signature)); }
  bool operator==(const SignatureScheme&) const = default;
};

// ECDSA-SHA256, -SHA384, -SHA512, RSA-SHA256, -SHA384, -SHA512, Ed25519.
std::vector<SignatureScheme> default_signature_schemes();

// The connection's scheme list from configured 16-bit codes: an empty list gives the default
// list; a signature byte other than 1, 3, 7 is ErrInvalidSignatureAlgorithm; a hash that is
// neither accepted nor insecure is ErrInvalidHashAlgorithm; insecure hashes are dropped unless
// allowed; an empty result is ErrNoAvailableSignatureSchemes.
Result<std::vector<SignatureScheme>> parse_signature_schemes(std::span<const uint16_t> codes,
                                                             bool allow_insecure_hashes);

}  // namespace dtls
