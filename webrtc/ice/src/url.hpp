// STUN and TURN server URLs in the compact ICE form (RFC 7064, RFC 7065).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ice/src/error.hpp"

namespace ice {

enum class SchemeType : uint8_t { Stun = 0, Stuns = 1, Turn = 2, Turns = 3, Unknown = 4 };
enum class ProtoType : uint8_t { Udp = 0, Tcp = 1, Unknown = 2 };

std::string_view to_string(SchemeType s);
std::string_view to_string(ProtoType p);
// Exactly "udp" or "tcp" (case-sensitive); anything else is Unknown.
ProtoType proto_type_from_text(std::string_view text);

struct Url {
  SchemeType scheme = SchemeType::Unknown;
  std::string host;  // IPv6 without brackets
  uint16_t port = 0;
  std::string username;  // empty after parsing; filled by the caller for TURN
  std::string password;
  ProtoType proto = ProtoType::Unknown;

  static Result<Url> parse(std::string_view text);
  // scheme:host:port, with "?transport=" and the protocol for TURN; an IPv6 host in brackets.
  std::string to_string() const;
  bool is_secure() const { return scheme == SchemeType::Stuns || scheme == SchemeType::Turns; }
  bool operator==(const Url&) const = default;
};

}  // namespace ice
