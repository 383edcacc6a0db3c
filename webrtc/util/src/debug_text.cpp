/*
 * Renders raw bytes as an escaped b"..." literal for debugging forms.
 */
#include "util/src/debug_text.hpp"

#include <fmt/format.h>

namespace util {

std::string bytes_literal(std::span<const uint8_t> bytes) {
  std::string out = "b\"";
  for (uint8_t b : bytes) {
    switch (b) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (b >= 0x20 && b <= 0x7E) {
          out += static_cast<char>(b);
        } else {
          // Any other byte becomes two lowercase hex digits; for example, 0x7F gives \x7f and 0xC3
          // gives \xc3.
          out += fmt::format("\\x{:02x}", b);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace util
