/*
 * Maps the 16-bit cipher suite numbers read off the wire to CipherSuiteId values, and gives each
 * id its standard name for logs and errors.
 */
#include "dtls/src/cipher_suite/cipher_suite_id.hpp"

namespace dtls {

// Only the nine numbers listed are cast as they are; any other number becomes Unsupported, which
// cipher_suite_for_id then rejects.
CipherSuiteId cipher_suite_id_from(uint16_t number) {
  switch (number) {
    case 0xc02b: case 0xc02f: case 0xc00a: case 0xc014: case 0x00a8: case 0xc0a4: case 0xc0a8: case 0xc0ac:
    case 0xc0ae:
      return static_cast<CipherSuiteId>(number);
    default: return CipherSuiteId::Unsupported;
  }
}

// Returns string literals, so the pointer stays valid for the whole program. Unsupported and any
// other unnamed value get the default text.
const char* to_string(CipherSuiteId id) {
  using C = CipherSuiteId;
  switch (id) {
    case C::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256: return "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256";
    case C::Tls_Ecdhe_Rsa_With_Aes_128_Gcm_Sha256: return "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256";
    case C::Tls_Ecdhe_Ecdsa_With_Aes_256_Cbc_Sha: return "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA";
    case C::Tls_Ecdhe_Rsa_With_Aes_256_Cbc_Sha: return "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA";
    case C::Tls_Psk_With_Aes_128_Gcm_Sha256: return "TLS_PSK_WITH_AES_128_GCM_SHA256";
    case C::Tls_Psk_With_Aes_128_Ccm: return "TLS_PSK_WITH_AES_128_CCM";
    case C::Tls_Psk_With_Aes_128_Ccm_8: return "TLS_PSK_WITH_AES_128_CCM_8";
    case C::Tls_Ecdhe_Ecdsa_With_Aes_128_Ccm: return "TLS_ECDHE_ECDSA_WITH_AES_128_CCM";
    case C::Tls_Ecdhe_Ecdsa_With_Aes_128_Ccm_8: return "TLS_ECDHE_ECDSA_WITH_AES_128_CCM_8";
    default: return "Unsupported CipherSuiteID";
  }
}

}  // namespace dtls
