/*
 * Computes and verifies the two trailing integrity attributes of a Message. Each add_to raises the
 * header length to include the attribute about to be appended, then hashes or checksums raw. It
 * restores length and lets Message::add append the result, which rewrites the length field. Each
 * check reverses this on a decoded message: it finds the attribute's offset in raw, rebuilds a
 * header whose length ends at that attribute, and processes that header plus the attribute bytes
 * before it. MessageIntegrity::check then runs Fingerprint::check when a FINGERPRINT was decoded.
 */
#include "stun/src/integrity.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <boost/crc.hpp>

#include "util/src/byteorder.hpp"

namespace stun {

uint32_t crc32(std::span<const uint8_t> b) {
  boost::crc_32_type crc;
  crc.process_bytes(b.data(), b.size());
  return crc.checksum();
}

namespace {
// The HMAC algorithm, fetched once for the process (fetching is costly in OpenSSL 3).
EVP_MAC* hmac_algorithm() {
  // A function-local static is initialised once, thread-safely, and is never freed.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
EVP_MD* md5_algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

// The byte offset in `raw` of the first attribute of type t, walking the attribute area.
std::optional<size_t> offset_of(const Message& m, AttrType t) {
  // The walk stops at the smaller of the buffer size and the declared length, so it never reads
  // past raw.
  const size_t end = std::min(m.raw.size(), kMessageHeaderSize + m.length);
  size_t off = kMessageHeaderSize;
  while (off + kAttributeHeaderSize <= end) {
    const uint16_t at = util::load_be16(m.raw.data() + off);
    const uint16_t len = util::load_be16(m.raw.data() + off + 2);
    if (at == t.value) return off;
    // Values are padded to 4 bytes: a length of 5 advances 4 + 8 = 12 bytes.
    off += kAttributeHeaderSize + ((static_cast<size_t>(len) + 3) & ~size_t{3});
  }
  return std::nullopt;
}

// The header with its length field replaced.
std::array<uint8_t, kMessageHeaderSize> header_with_length(const Message& m, size_t length) {
  std::array<uint8_t, kMessageHeaderSize> h{};
  std::memcpy(h.data(), m.raw.data(), kMessageHeaderSize);
  // Only bytes 2..3 change, holding the length truncated to 16 bits.
  util::store_be16(h.data() + 2, static_cast<uint16_t>(length));
  return h;
}
}  // namespace

struct MessageIntegrity::Ctx {
  EVP_MAC_CTX* ctx = nullptr;
  ~Ctx() { EVP_MAC_CTX_free(ctx); }
};

MessageIntegrity::MessageIntegrity() = default;
MessageIntegrity::MessageIntegrity(std::vector<uint8_t> key) : key_(std::move(key)) {}

MessageIntegrity MessageIntegrity::new_short_term(std::string_view password) {
  return MessageIntegrity(std::vector<uint8_t>(password.begin(), password.end()));
}

MessageIntegrity MessageIntegrity::new_long_term(std::string_view username, std::string_view realm,
                                                 std::string_view password) {
  std::string joined;
  joined.reserve(username.size() + realm.size() + password.size() + 2);
  joined.append(username).append(":").append(realm).append(":").append(password);
  std::vector<uint8_t> key(16);
  unsigned int n = 0;
  // The key is the 16-byte MD5 digest of "username:realm:password".
  const int ok = EVP_Digest(joined.data(), joined.size(), key.data(), &n, md5_algorithm(), nullptr);
  // The joined string contains the password, so it is wiped before it is freed.
  OPENSSL_cleanse(joined.data(), joined.size());
  if (ok != 1 || n != 16) std::abort();  // MD5 is built into every OpenSSL we link
  return MessageIntegrity(std::move(key));
}

// The HMAC context is not copied; the copy keys its own on its first hmac call.
MessageIntegrity::MessageIntegrity(const MessageIntegrity& o) : Setter(o), key_(o.key_) {}
MessageIntegrity& MessageIntegrity::operator=(const MessageIntegrity& o) {
  if (this != &o) {
    // The old key is wiped before it is replaced. The context keyed with it is dropped, so the
    // next hmac rekeys with the new key.
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_ = o.key_;
    ctx_.reset();
  }
  return *this;
}
MessageIntegrity::MessageIntegrity(MessageIntegrity&& o) noexcept
    : Setter(o), key_(std::move(o.key_)), ctx_(std::move(o.ctx_)) {}
MessageIntegrity& MessageIntegrity::operator=(MessageIntegrity&& o) noexcept {
  if (this != &o) {
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_ = std::move(o.key_);
    // The context moves along with the key it was keyed with.
    ctx_ = std::move(o.ctx_);
  }
  return *this;
}
MessageIntegrity::~MessageIntegrity() {
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

std::array<uint8_t, kMessageIntegritySize> MessageIntegrity::hmac(std::span<const uint8_t> a,
                                                                  std::span<const uint8_t> b) const {
  // An empty vector's data() may be null, so an empty key is passed as the address of this byte
  // with length zero.
  static const uint8_t empty_key = 0;
  bool ok = true;
  if (!ctx_) {
    ctx_ = std::make_unique<Ctx>();
    ctx_->ctx = EVP_MAC_CTX_new(hmac_algorithm());
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    // The first call creates the context and keys it, with SHA1 as the digest.
    ok = ctx_->ctx != nullptr &&
         EVP_MAC_init(ctx_->ctx, key_.empty() ? &empty_key : key_.data(), key_.size(), params) == 1;
  } else {
    ok = EVP_MAC_init(ctx_->ctx, nullptr, 0, nullptr) == 1;  // same key, fresh state
  }
  std::array<uint8_t, kMessageIntegritySize> out{};
  size_t n = 0;
  // The two parts are fed in order, so hashing header then body equals hashing them joined. n must
  // come back as 20.
  ok = ok && EVP_MAC_update(ctx_->ctx, a.data(), a.size()) == 1 &&
       EVP_MAC_update(ctx_->ctx, b.data(), b.size()) == 1 &&
       EVP_MAC_final(ctx_->ctx, out.data(), &n, out.size()) == 1 && n == out.size();
  if (!ok) std::abort();  // HMAC-SHA1 is built into every OpenSSL we link
  return out;
}

Result<void> MessageIntegrity::add_to(Message& m) const {
  // FINGERPRINT has to stay last, so integrity cannot be added after one.
  if (m.contains(kAttrFingerprint)) return std::unexpected(Error(Error::Kind::ErrFingerprintBeforeIntegrity));
  const uint32_t length = m.length;
  // Example: with 8 bytes of attributes, the length is written as 32 (8 + 4 + 20). The HMAC then
  // covers raw, which still ends before the new attribute. add appends 24 bytes and sets length 32
  // for good.
  m.length += kAttributeHeaderSize + kMessageIntegritySize;
  m.write_length();
  const auto mac = hmac(m.raw, {});
  m.length = length;
  m.add(kAttrMessageIntegrity, mac);
  return {};
}

Result<void> MessageIntegrity::check(const Message& m) const {
  // The value comes from the decoded list; offset_of locates the same first occurrence in raw.
  const RawAttribute* attr = m.find(kAttrMessageIntegrity);
  if (!attr) return std::unexpected(Error(Error::Kind::ErrAttributeNotFound));
  const auto off = offset_of(m, kAttrMessageIntegrity);
  if (!off) return std::unexpected(Error(Error::Kind::ErrIntegrityMismatch));
  // The header counts the attributes up to and including MESSAGE-INTEGRITY.
  const auto header = header_with_length(m, *off - kMessageHeaderSize + kAttributeHeaderSize + kMessageIntegritySize);
  // Example: with MESSAGE-INTEGRITY at offset 44, the header's length becomes 24 + 4 + 20 = 48,
  // and the HMAC covers that header and raw bytes 20..43.
  const auto mac = hmac(header, std::span<const uint8_t>(m.raw).subspan(kMessageHeaderSize, *off - kMessageHeaderSize));
  // A value of the wrong size is a mismatch. CRYPTO_memcmp takes the same time wherever the bytes
  // differ.
  if (attr->value.size() != mac.size() || CRYPTO_memcmp(attr->value.data(), mac.data(), mac.size()) != 0) {
    return std::unexpected(Error(Error::Kind::ErrIntegrityMismatch));
  }
  if (m.contains(kAttrFingerprint)) return Fingerprint::check(m);
  return {};
}

Result<void> Fingerprint::add_to(Message& m) const {
  const uint32_t length = m.length;
  m.length += kAttributeHeaderSize + kFingerprintSize;
  m.write_length();
  // The CRC covers the header, with the raised length, and every attribute so far; the result is
  // then XORed with kFingerprintXor.
  const uint32_t v = crc32(m.raw) ^ kFingerprintXor;
  m.length = length;
  std::array<uint8_t, 4> b{};
  util::store_be32(b.data(), v);
  m.add(kAttrFingerprint, b);
  return {};
}

Result<void> Fingerprint::check(const Message& m) {
  const RawAttribute* attr = m.find(kAttrFingerprint);
  if (!attr) return std::unexpected(Error(Error::Kind::ErrAttributeNotFound));
  const auto off = offset_of(m, kAttrFingerprint);
  // The value must be exactly 4 bytes before it is read as a 32-bit number.
  if (!off || attr->value.size() != kFingerprintSize) return std::unexpected(Error(Error::Kind::ErrFingerprintMismatch));
  const auto header = header_with_length(m, *off - kMessageHeaderSize + kAttributeHeaderSize + kFingerprintSize);
  boost::crc_32_type crc;
  // The rebuilt header matches what add_to hashed when FINGERPRINT was appended, so a message
  // built that way checks clean.
  crc.process_bytes(header.data(), header.size());
  crc.process_bytes(m.raw.data() + kMessageHeaderSize, *off - kMessageHeaderSize);
  if ((crc.checksum() ^ kFingerprintXor) != util::load_be32(attr->value.data())) {
    return std::unexpected(Error(Error::Kind::ErrFingerprintMismatch));
  }
  return {};
}

}  // namespace stun
