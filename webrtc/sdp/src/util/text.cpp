/*
 * Provides the byte-level text tools the SDP parsers share: a UTF-8 validity check and
 * Unicode-aware white-space detection, trimming, field splitting and single-character splitting.
 * white_space_at underlies trim, fields and the codec parsers, so they all treat the same
 * multi-byte characters as white space. The returned views point into the caller's string and are
 * valid only while it lives.
 */
#include "sdp/src/util/text.hpp"

namespace sdp::text {

// Returns nullopt for valid input; otherwise it returns the lead-byte offset of the bad sequence
// with the count of bytes rejected there, or no count when input ends mid-sequence.
std::optional<Utf8Check> check_utf8(std::string_view bytes) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  auto cont = [&](size_t at, uint8_t lo, uint8_t hi) { return at < n && b[at] >= lo && b[at] <= hi; };
  while (i < n) {
    uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      // The narrowed second-byte ranges reject overlong forms (E0, F0), UTF-16 surrogates (ED) and
      // code points above U+10FFFF (F4).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Bytes 80-C1 and F5-FF can never start a sequence, so they are rejected as one bad byte.
      return Utf8Check{i, 1};
    }
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= n) return Utf8Check{i, std::nullopt};
      // Only the second byte uses the narrowed range, and later bytes take any continuation value.
      bool ok = k == 1 ? cont(i + k, lo, hi) : cont(i + k, 0x80, 0xBF);
      if (!ok) return Utf8Check{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

// Returns the byte length of a white-space character starting at i: 1 for ASCII space and 09-0D, 2
// or 3 for Unicode white space, and 0 otherwise.
size_t white_space_at(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  const auto c0 = static_cast<uint8_t>(s[i]);
  if (c0 < 0x80) return c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D) ? 1 : 0;
  // Only these lead bytes can begin a multi-byte white-space character, so all others return 0
  // early.
  if (c0 != 0xC2 && c0 != 0xE1 && c0 != 0xE2 && c0 != 0xE3) return 0;
  auto at = [&](size_t k) -> uint8_t { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0; };
  uint8_t c = at(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

namespace {

// Length of the white-space character that ends just before `end`, 0 if none does.
size_t white_space_before(std::string_view s, size_t end) {
  // Tries the 1-, 2- and 3-byte lengths, so a character is found only when it ends exactly at
  // `end`.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (white_space_at(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

// Both ends are stripped of Unicode white space, and text that is all white space becomes empty.
std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t w = white_space_at(s, begin);
    if (w == 0) break;
    begin += w;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t w = white_space_before(s, end);
    if (w == 0) break;
    end -= w;
  }
  return s.substr(begin, end - begin);
}

// Runs of white space act as one separator and no empty fields appear, for example "  a  b " gives
// {"a", "b"}.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    size_t w = white_space_at(s, i);
    if (w) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += w;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Empty parts are kept and the result always has at least one element, for example "a//b" gives
// {"a", "", "b"} and "" gives {""}.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace sdp::text
