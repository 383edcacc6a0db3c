// Cipher-suite numbers known to the DTLS layer.
#pragma once

#include <cstdint>

namespace dtls {

// Any number outside the nine known ones is held as `Unsupported` (0x00A9).
enum class CipherSuiteId : uint16_t {
  Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256 = 0xc02b,
  Tls_Ecdhe_Rsa_With_Aes_128_Gcm_Sha256 = 0xc02f,
  Tls_Ecdhe_Ecdsa_With_Aes_256_Cbc_Sha = 0xc00a,
  Tls_Ecdhe_Rsa_With_Aes_256_Cbc_Sha = 0xc014,
  Tls_Psk_With_Aes_128_Gcm_Sha256 = 0x00a8,
  Tls_Psk_With_Aes_128_Ccm = 0xc0a4,
  Tls_Psk_With_Aes_128_Ccm_8 = 0xc0a8,
  Tls_Ecdhe_Ecdsa_With_Aes_128_Ccm = 0xc0ac,
  Tls_Ecdhe_Ecdsa_With_Aes_128_Ccm_8 = 0xc0ae,
  Unsupported = 0x00a9,
};

CipherSuiteId cipher_suite_id_from(uint16_t number);
// The suite's name, "Unsupported CipherSuiteID" for Unsupported.
const char* to_string(CipherSuiteId id);

}  // namespace dtls
