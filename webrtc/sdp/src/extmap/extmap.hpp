// One "extmap" attribute (RFC 8285): an RTP header extension id, its direction and URI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdp/src/error.hpp"

namespace sdp {

enum class ExtMapDirection : uint8_t { Unspecified, Sendrecv, Sendonly, Recvonly, Inactive };

struct ExtMapEntry {
  int64_t value = 0;  // 1 to 255: one-byte (1-14) and two-byte (1-255) header ids
  ExtMapDirection direction = ExtMapDirection::Unspecified;
  std::string uri;  // normalised text of the parsed URI
  std::optional<std::string> ext_attr;

  // Reads "extmap:<id>[/<direction>] <uri> [<attributes>]".
  static Result<ExtMapEntry> parse(std::string_view text);
  bool operator==(const ExtMapEntry&) const = default;
};

}  // namespace sdp
