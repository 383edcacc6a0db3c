// Hexadecimal and base64 codecs, UTF-8 validation and the strict decimal integer parser that
// the signalling texts use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"

namespace ferrylink {

// Lower-case hexadecimal, two digits per byte, high half first.
std::string hex_encode(std::span<const uint8_t> bytes);
// Two digits per byte; 0-9, a-f and A-F. Odd length, then the first bad character, refused.
Result<std::vector<uint8_t>> hex_decode(std::string_view text);

// Standard alphabet (RFC 4648, "+" and "/") with "=" padding.
std::string base64_encode(std::span<const uint8_t> bytes);
inline std::string base64_encode(std::string_view text) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
// Strict: padding where the length calls for it, zero bits after the last data bit, and no
// character outside the alphabet (no line breaks or blanks).
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

// The length of the longest valid UTF-8 prefix; equal to the size when all of it is valid.
size_t utf8_valid_up_to(std::string_view text);
inline bool is_utf8(std::string_view text) { return utf8_valid_up_to(text) == text.size(); }

// A signed 64-bit decimal integer: an optional sign, then one or more digits, nothing else.
Result<int64_t> parse_i64(std::string_view text);

}  // namespace ferrylink
