// Text helpers shared by the reader and the codec attribute parsers: UTF-8 checks, Unicode
// white space, and decimal integers read strictly (optional sign, digits, nothing else).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/src/error.hpp"

namespace sdp::text {

struct Utf8Check {
  size_t valid_up_to = 0;
  std::optional<size_t> error_len;  // nullopt: the text ends inside a character
};
// nullopt when the bytes are valid UTF-8.
std::optional<Utf8Check> check_utf8(std::string_view bytes);

// Length of the Unicode white-space character at `i` of valid UTF-8, 0 if it is none.
size_t white_space_at(std::string_view s, size_t i);
// Without leading and trailing Unicode white space.
std::string_view trim(std::string_view s);
// The pieces between runs of Unicode white space, empty pieces dropped.
std::vector<std::string_view> fields(std::string_view s);
// Splits at every occurrence of `sep`, keeping empty pieces.
std::vector<std::string_view> split(std::string_view s, char sep);

template <class T>
std::expected<T, util::Error::ParseIntKind> parse_int(std::string_view s) {
  using K = util::Error::ParseIntKind;
  if (s.empty()) return std::unexpected(K::Empty);
  bool negative = false;
  if (s[0] == '+' || (std::is_signed_v<T> && s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(K::InvalidDigit);
  }
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(K::InvalidDigit);
    T d = static_cast<T>(c - '0');
    if (negative) {
      if (v < (std::numeric_limits<T>::min() + d) / 10) return std::unexpected(K::NegOverflow);
      v = static_cast<T>(v * 10 - d);
    } else {
      if (v > (std::numeric_limits<T>::max() - d) / 10) return std::unexpected(K::PosOverflow);
      v = static_cast<T>(v * 10 + d);
    }
  }
  return v;
}

}  // namespace sdp::text
