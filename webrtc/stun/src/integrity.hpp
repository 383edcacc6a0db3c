// MESSAGE-INTEGRITY (HMAC-SHA1, short-term and long-term keys) and FINGERPRINT (CRC-32).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "stun/src/message.hpp"

namespace stun {

inline constexpr size_t kMessageIntegritySize = 20;
inline constexpr size_t kFingerprintSize = 4;
inline constexpr uint32_t kFingerprintXor = 0x5354554E;

// MESSAGE-INTEGRITY with its key. The key is secret: it is wiped when the object goes and never
// printed. A keyed HMAC context is made on first use and reused; copies make their own.
class MessageIntegrity final : public Setter {
 public:
  // An empty key.
  MessageIntegrity();
  // The key is the password's bytes (ICE).
  static MessageIntegrity new_short_term(std::string_view password);
  // The key is MD5(username ":" realm ":" password) (TURN).
  static MessageIntegrity new_long_term(std::string_view username, std::string_view realm,
                                        std::string_view password);

  MessageIntegrity(const MessageIntegrity& o);
  MessageIntegrity& operator=(const MessageIntegrity& o);
  MessageIntegrity(MessageIntegrity&&) noexcept;
  MessageIntegrity& operator=(MessageIntegrity&&) noexcept;
  ~MessageIntegrity() override;

  const std::vector<uint8_t>& key() const { return key_; }

  // Appends MESSAGE-INTEGRITY; fails with ErrFingerprintBeforeIntegrity after a FINGERPRINT.
  Result<void> add_to(Message& m) const override;
  // Checks the first MESSAGE-INTEGRITY of a decoded message (constant-time comparison), and
  // then the FINGERPRINT when the message carries one. ErrAttributeNotFound without
  // MESSAGE-INTEGRITY, ErrIntegrityMismatch or ErrFingerprintMismatch on a mismatch.
  Result<void> check(const Message& m) const;

 private:
  struct Ctx;
  explicit MessageIntegrity(std::vector<uint8_t> key);
  // HMAC-SHA1 of the parts, in order.
  std::array<uint8_t, kMessageIntegritySize> hmac(std::span<const uint8_t> a, std::span<const uint8_t> b) const;
  std::vector<uint8_t> key_;
  mutable std::unique_ptr<Ctx> ctx_;
};

// FINGERPRINT: CRC-32 of the message before it, XOR 0x5354554E.
class Fingerprint final : public Setter {
 public:
  Fingerprint() = default;
  Result<void> add_to(Message& m) const override;
  // Checks the FINGERPRINT of a decoded message: ErrAttributeNotFound without one,
  // ErrFingerprintMismatch when it does not match.
  static Result<void> check(const Message& m);
};

inline const Fingerprint kFingerprint{};

// CRC-32 (ISO-HDLC) of the bytes.
uint32_t crc32(std::span<const uint8_t> b);

}  // namespace stun
