/*
 * Implements the concrete cipher suites behind the CipherSuite interface, plus the factories that
 * build them from ids. Each suite starts with no protection object. init derives a key block from
 * the master secret and both randoms, splits it into local and remote halves by role, and stores a
 * GCM, CBC or CCM object. encrypt_into and decrypt_into then forward to that object and fail until
 * init has succeeded. cipher_suites_from_ids turns a configured id list into a connection's suites
 * and filters them by the PSK flags.
 */
#include "dtls/src/cipher_suite/cipher_suite.hpp"

#include <optional>

#include "dtls/src/crypto/crypto_aead.hpp"
#include "dtls/src/crypto/crypto_cbc.hpp"

namespace dtls {

namespace {

// These messages are returned by ProtectedSuite when encrypt or decrypt is called before a
// successful init.
const char* kNotInitEncrypt = "CipherSuite has not been initialized, unable to encrypt";
const char* kNotInitDecrypt = "CipherSuite has not been initialized, unable to decrypt";

// Holds the key block split from this side's point of view: local slices protect what it sends,
// and remote slices open what it receives. The spans borrow from the EncryptionKeys given to
// directions, so they must be used while that object lives, as each init does by calling create
// before `keys` goes out of scope.
struct Directions {
  std::span<const uint8_t> local_mac, local_key, local_iv, remote_mac, remote_key, remote_iv;
};

// A client writes with the client keys and reads with the server's, and a server does the reverse.
// Both peers must pass the same randoms and opposite roles for each side's remote keys to match
// the other's local keys.
Directions directions(const EncryptionKeys& k, bool is_client) {
  if (is_client) {
    return {k.client_mac_key, k.client_write_key, k.client_write_iv, k.server_mac_key, k.server_write_key, k.server_write_iv};
  }
  return {k.server_mac_key, k.server_write_key, k.server_write_iv, k.client_mac_key, k.client_write_key, k.client_write_iv};
}

// A suite whose protection is one of the record-protection objects.
template <class Crypto>
class ProtectedSuite : public CipherSuite {
 public:
  // This is true once any init has stored a protection object; a later failed init leaves it true
  // with the older keys.
  bool is_initialized() const override { return crypto_.has_value(); }
  Status encrypt_into(const RecordLayerHeader& header, std::span<const uint8_t> raw,
                      std::vector<uint8_t>& out) const override {
    if (!crypto_) return fail(Error::other(kNotInitEncrypt));
    return crypto_->encrypt_into(header, raw, out);
  }
  Status decrypt_into(std::span<const uint8_t> in, std::vector<uint8_t>& out) const override {
    if (!crypto_) return fail(Error::other(kNotInitDecrypt));
    return crypto_->decrypt_into(in, out);
  }

 protected:
  // Empty until init succeeds; each successful init replaces it through emplace.
  std::optional<Crypto> crypto_;
};

// This base holds the key set-up shared by the ECDHE and PSK AES-128-GCM suites; the subclasses
// differ only in id, certificate type and is_psk.
class CipherSuiteAes128GcmBase : public ProtectedSuite<CryptoGcm> {
 public:
  Status init(std::span<const uint8_t> master, std::span<const uint8_t> client_random,
              std::span<const uint8_t> server_random, bool is_client) override {
    // The hash comes from hash_func(), which none of these suites override, so it is SHA-256. Only
    // the key and IV slices reach CryptoGcm; the MAC slices are not used.
    auto keys = prf_encryption_keys(master, client_random, server_random, 0, 16, 4, hash_func());
    if (!keys) return fail(keys.error());
    auto d = directions(*keys, is_client);
    // If derivation or create fails, the function returns before emplace, so any earlier
    // protection stays in place.
    auto c = CryptoGcm::create(d.local_key, d.local_iv, d.remote_key, d.remote_iv);
    if (!c) return fail(c.error());
    crypto_.emplace(std::move(*c));
    return {};
  }
};

class CipherSuiteAes128Gcm final : public CipherSuiteAes128GcmBase {
 public:
  // rsa_ only selects between the RSA and ECDSA variants, which share the same protection; it
  // changes id and certificate_type and nothing else.
  explicit CipherSuiteAes128Gcm(bool rsa) : rsa_(rsa) {}
  CipherSuiteId id() const override {
    return rsa_ ? CipherSuiteId::Tls_Ecdhe_Rsa_With_Aes_128_Gcm_Sha256 : CipherSuiteId::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256;
  }
  ClientCertificateType certificate_type() const override {
    return rsa_ ? ClientCertificateType::RsaSign : ClientCertificateType::EcdsaSign;
  }
  bool is_psk() const override { return false; }

 private:
  bool rsa_;
};

class CipherSuitePskAes128Gcm final : public CipherSuiteAes128GcmBase {
 public:
  CipherSuiteId id() const override { return CipherSuiteId::Tls_Psk_With_Aes_128_Gcm_Sha256; }
  ClientCertificateType certificate_type() const override { return ClientCertificateType::Unsupported; }
  bool is_psk() const override { return true; }
};

// Unlike the GCM and CCM suites, this one passes MAC keys rather than IVs to its protection
// object, and it asks prf_encryption_keys for different lengths.
class CipherSuiteAes256Cbc final : public ProtectedSuite<CryptoCbc> {
 public:
  explicit CipherSuiteAes256Cbc(bool rsa) : rsa_(rsa) {}
  CipherSuiteId id() const override {
    return rsa_ ? CipherSuiteId::Tls_Ecdhe_Rsa_With_Aes_256_Cbc_Sha : CipherSuiteId::Tls_Ecdhe_Ecdsa_With_Aes_256_Cbc_Sha;
  }
  ClientCertificateType certificate_type() const override {
    return rsa_ ? ClientCertificateType::RsaSign : ClientCertificateType::EcdsaSign;
  }
  bool is_psk() const override { return false; }
  Status init(std::span<const uint8_t> master, std::span<const uint8_t> client_random,
              std::span<const uint8_t> server_random, bool is_client) override {
    auto keys = prf_encryption_keys(master, client_random, server_random, 20, 32, 16, hash_func());
    if (!keys) return fail(keys.error());
    auto d = directions(*keys, is_client);
    auto c = CryptoCbc::create(d.local_key, d.local_mac, d.remote_key, d.remote_mac);
    if (!c) return fail(c.error());
    crypto_.emplace(std::move(*c));
    return {};
  }

 private:
  bool rsa_;
};

class CipherSuiteAes128Ccm final : public ProtectedSuite<CryptoCcm> {
 public:
  // One class serves all four CCM ids. The factory passes in the id, the PSK flag, the tag length
  // (which tells CCM from CCM_8) and the certificate type, which the other classes fix in code.
  CipherSuiteAes128Ccm(CipherSuiteId id, bool psk, CryptoCcmTagLen tag, ClientCertificateType type)
      : id_(id), psk_(psk), tag_(tag), type_(type) {}
  CipherSuiteId id() const override { return id_; }
  ClientCertificateType certificate_type() const override { return type_; }
  bool is_psk() const override { return psk_; }
  Status init(std::span<const uint8_t> master, std::span<const uint8_t> client_random,
              std::span<const uint8_t> server_random, bool is_client) override {
    auto keys = prf_encryption_keys(master, client_random, server_random, 0, 16, 4, hash_func());
    if (!keys) return fail(keys.error());
    auto d = directions(*keys, is_client);
    auto c = CryptoCcm::create(tag_, d.local_key, d.local_iv, d.remote_key, d.remote_iv);
    if (!c) return fail(c.error());
    crypto_.emplace(std::move(*c));
    return {};
  }

 private:
  CipherSuiteId id_;
  bool psk_;
  CryptoCcmTagLen tag_;
  ClientCertificateType type_;
};

}  // namespace

// These wrappers return a fresh vector each time; the *_into forms let a caller reuse its buffer
// instead.
Result<std::vector<uint8_t>> CipherSuite::encrypt(const RecordLayerHeader& header, std::span<const uint8_t> raw) const {
  std::vector<uint8_t> out;
  if (auto s = encrypt_into(header, raw, out); !s) return fail(s.error());
  return out;
}

Result<std::vector<uint8_t>> CipherSuite::decrypt(std::span<const uint8_t> in) const {
  std::vector<uint8_t> out;
  if (auto s = decrypt_into(in, out); !s) return fail(s.error());
  return out;
}

// Every suite returned is uninitialised, so init must run before any record is protected.
Result<std::unique_ptr<CipherSuite>> cipher_suite_for_id(CipherSuiteId id) {
  using C = CipherSuiteId;
  using T = CryptoCcmTagLen;
  switch (id) {
    case C::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256: return std::make_unique<CipherSuiteAes128Gcm>(false);
    case C::Tls_Ecdhe_Rsa_With_Aes_128_Gcm_Sha256: return std::make_unique<CipherSuiteAes128Gcm>(true);
    case C::Tls_Ecdhe_Ecdsa_With_Aes_256_Cbc_Sha: return std::make_unique<CipherSuiteAes256Cbc>(false);
    case C::Tls_Ecdhe_Rsa_With_Aes_256_Cbc_Sha: return std::make_unique<CipherSuiteAes256Cbc>(true);
    case C::Tls_Psk_With_Aes_128_Gcm_Sha256: return std::make_unique<CipherSuitePskAes128Gcm>();
    case C::Tls_Psk_With_Aes_128_Ccm:
      return std::make_unique<CipherSuiteAes128Ccm>(id, true, T::CryptoCcmTagLength, ClientCertificateType::Unsupported);
    case C::Tls_Psk_With_Aes_128_Ccm_8:
      return std::make_unique<CipherSuiteAes128Ccm>(id, true, T::CryptoCcm8TagLength, ClientCertificateType::Unsupported);
    case C::Tls_Ecdhe_Ecdsa_With_Aes_128_Ccm:
      return std::make_unique<CipherSuiteAes128Ccm>(id, false, T::CryptoCcmTagLength, ClientCertificateType::EcdsaSign);
    case C::Tls_Ecdhe_Ecdsa_With_Aes_128_Ccm_8:
      return std::make_unique<CipherSuiteAes128Ccm>(id, false, T::CryptoCcm8TagLength, ClientCertificateType::EcdsaSign);
    // Any other id, Unsupported included, ends here.
    default: return fail(Error::Kind::ErrInvalidCipherSuite);
  }
}

// cipher_suites_from_ids keeps this order whenever the configured list is empty.
std::vector<CipherSuiteId> default_cipher_suite_ids() {
  return {CipherSuiteId::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256, CipherSuiteId::Tls_Ecdhe_Ecdsa_With_Aes_256_Cbc_Sha,
          CipherSuiteId::Tls_Ecdhe_Rsa_With_Aes_128_Gcm_Sha256, CipherSuiteId::Tls_Ecdhe_Rsa_With_Aes_256_Cbc_Sha};
}

Result<std::vector<std::unique_ptr<CipherSuite>>> cipher_suites_from_ids(std::span<const CipherSuiteId> ids,
                                                                         bool exclude_psk, bool exclude_non_psk) {
  // The defaults live in a local so that `ids` can point at them for the rest of the function;
  // assigning the temporary from default_cipher_suite_ids() directly would leave `ids` dangling.
  auto defaults = default_cipher_suite_ids();
  if (ids.empty()) ids = defaults;
  std::vector<std::unique_ptr<CipherSuite>> all;
  // Every id is checked before any filtering, so an unsupported id fails the whole call even if
  // the flags would have dropped it. Duplicate ids are kept, and each yields its own suite.
  for (auto id : ids) {
    auto s = cipher_suite_for_id(id);
    if (!s) return fail(s.error());
    all.push_back(std::move(*s));
  }
  std::vector<std::unique_ptr<CipherSuite>> out;
  for (auto& s : all) {
    // PSK suites are dropped when exclude_psk is set, and the others when exclude_non_psk is set.
    // For example, an empty `ids` with exclude_non_psk leaves nothing, because all four defaults
    // are non-PSK.
    if (s->is_psk() ? exclude_psk : exclude_non_psk) continue;
    out.push_back(std::move(s));
  }
  // This also happens when both flags are set, since every suite is then dropped.
  if (out.empty()) return fail(Error::Kind::ErrNoAvailableCipherSuites);
  return out;
}

}  // namespace dtls
