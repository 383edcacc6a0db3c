// ASCII case folding for the protocol tokens that compare without regard to case (URL schemes,
// network types, RID directions, fingerprints, log levels), and trimming of ASCII white space.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace util {

// `s` with its ASCII letters in lower case; every other byte as it is.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `s` with its ASCII letters in upper case; every other byte as it is.
inline std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// `s` without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
inline std::string_view ascii_trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace util
