// Typed STUN attributes: USERNAME/REALM/NONCE/SOFTWARE texts, XOR-coded transport addresses
// and ERROR-CODE.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "stun/src/message.hpp"
#include "util/src/runtime.hpp"

namespace stun {

inline constexpr size_t kMaxUsernameSize = 513;
inline constexpr size_t kMaxRealmSize = 763;
inline constexpr size_t kMaxNonceSize = 763;
inline constexpr size_t kMaxSoftwareSize = 763;

// USERNAME, REALM, NONCE or SOFTWARE.
class TextAttribute final : public Setter {
 public:
  AttrType attr;
  std::string text;

  TextAttribute() = default;
  TextAttribute(AttrType a, std::string t) : attr(a), text(std::move(t)) {}

  // Fails with ErrAttributeSizeOverflow past the type's limit, Other for a type that is not one
  // of the four text types; appends nothing then.
  Result<void> add_to(Message& m) const override;
  // The first attribute of that type, which must be valid UTF-8.
  static Result<TextAttribute> get_from_as(const Message& m, AttrType t);
  const std::string& to_string() const { return text; }
  bool operator==(const TextAttribute& o) const { return attr == o.attr && text == o.text; }
};

// A transport address XOR-coded with the magic cookie and the transaction id:
// XOR-MAPPED-ADDRESS, and through add_to_as/get_from_as XOR-PEER-ADDRESS and
// XOR-RELAYED-ADDRESS.
class XorMappedAddress final : public Setter {
 public:
  util::IpAddr ip;
  uint16_t port = 0;

  XorMappedAddress() = default;
  XorMappedAddress(util::IpAddr i, uint16_t p) : ip(i), port(p) {}
  explicit XorMappedAddress(const util::SocketAddr& a) : ip(a.address()), port(a.port()) {}

  Result<void> add_to(Message& m) const override { return add_to_as(m, kAttrXorMappedAddress); }
  Result<void> add_to_as(Message& m, AttrType t) const;
  static Result<XorMappedAddress> get_from(const Message& m) { return get_from_as(m, kAttrXorMappedAddress); }
  static Result<XorMappedAddress> get_from_as(const Message& m, AttrType t);

  util::SocketAddr socket_addr() const { return {ip, port}; }
  // "ip:port" ("[ip]:port" for IPv6).
  std::string to_string() const;
  bool operator==(const XorMappedAddress& o) const { return ip == o.ip && port == o.port; }
};

using ErrorCode = uint16_t;
inline constexpr ErrorCode kCodeTryAlternate = 300;
inline constexpr ErrorCode kCodeBadRequest = 400;
inline constexpr ErrorCode kCodeUnauthorized = 401;
inline constexpr ErrorCode kCodeUnknownAttribute = 420;
inline constexpr ErrorCode kCodeStaleNonce = 438;
inline constexpr ErrorCode kCodeRoleConflict = 487;
inline constexpr ErrorCode kCodeServerError = 500;

// ERROR-CODE, read only.
struct ErrorCodeAttribute {
  ErrorCode code = 0;
  std::vector<uint8_t> reason;

  static Result<ErrorCodeAttribute> get_from(const Message& m);
  // "<code>: <reason>"; bytes of the reason that are not UTF-8 show as U+FFFD.
  std::string to_string() const;
};


}  // namespace stun
