/*
 * Implements the hexadecimal and base64 codecs, the UTF-8 prefix check and the decimal integer
 * parser as separate functions with no shared state. The two private helpers map a character back
 * to its digit value, or to -1 when it is not one. Each decoder returns either its whole output or
 * an Error that names the offending character or offset, never part of the bytes.
 */
#include "lib/codec.hpp"

#include <fmt/format.h>

namespace ferrylink {

namespace {
// Indexed by a 4-bit half of a byte: 0xA7 gives 'a' from the high half, then '7'.
constexpr char kHexDigits[] = "0123456789abcdef";
// Indexed by a 6-bit group; b64_value below is its inverse.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Callers treat any negative result as "not a hexadecimal digit".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 'A' maps to 0, 'a' to 26, '0' to 52; '=' and every other byte give -1, so padding has to be
// stripped before the lookup.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string hex_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

Result<std::vector<uint8_t>> hex_decode(std::string_view text) {
  // Checked first so that the loop can always read text[i + 1].
  if (text.size() % 2 != 0) return std::unexpected(Error::odd_length());
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    // The position is counted in the text, not in the output: "0g" reports 'g' at position 1.
    if (hi < 0) return std::unexpected(Error::invalid_hex_character(text[i], i));
    int lo = hex_value(text[i + 1]);
    if (lo < 0) return std::unexpected(Error::invalid_hex_character(text[i + 1], i + 1));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes packed into 24 bits, then read out as four 6-bit groups from the top.
    uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One leftover byte gives two symbols, whose last four bits are zero, and "==": 0x4D becomes
  // "TQ==".
  if (rest == 1) {
    uint32_t v = bytes[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  // Padding: at most two "=", only at the end of the last group of four.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  // An '=' left in the body, such as a third padding character or one in the middle, is refused
  // here as an invalid byte.
  for (size_t i = 0; i < body.size(); ++i) {
    if (b64_value(body[i]) < 0) {
      return std::unexpected(
          Error::invalid_base64(fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned>(static_cast<uint8_t>(body[i])), i)));
    }
  }
  // A lone symbol in the last group carries only 6 bits, less than one byte.
  if (body.size() % 4 == 1) return std::unexpected(Error::invalid_base64("Encoded text cannot have a 6-bit remainder."));
  // The padded length must be a multiple of four, so unpadded "QQ" is refused, while "QQ==" and
  // "QUI=" pass.
  if ((body.size() + pad) % 4 != 0 || (pad > 0 && body.size() % 4 + pad != 4)) {
    return std::unexpected(Error::invalid_base64("Invalid padding"));
  }
  std::vector<uint8_t> out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  // Each symbol adds 6 bits to acc; once 8 or more are held, the top 8 become a byte and only the
  // bits not yet emitted are kept.
  for (char c : body) {
    acc = (acc << 6) | static_cast<uint32_t>(b64_value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be the zeros the encoder fills in, so each byte string has exactly one
  // accepted encoding: "TR==" would give 0x4D with leftover bits 0001 and is refused.
  if (acc != 0) {
    size_t last = body.size() - 1;
    return std::unexpected(Error::invalid_base64(
        fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(static_cast<uint8_t>(body[last])), last)));
  }
  return out;
}

// Steps one encoded character at a time and stops at the first malformed one; ASCII bytes advance
// by one.
size_t utf8_valid_up_to(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t min;
    uint32_t cp;
    // The lead byte sets the length and the smallest code point that length may carry; a
    // continuation byte or a lead of 0xF8 and above stops the scan.
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text stops at its lead byte: "a\xC3" yields 1.
    if (i + len > n) return i;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    // Refuses overlong forms (0xC0 0x80 decodes to 0, below 0x80), code points past 0x10FFFF such
    // as those led by 0xF5, and the UTF-16 surrogates, such as 0xED 0xA0 0x80 for 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return n;
}

Result<int64_t> parse_i64(std::string_view text) {
  using K = util::Error::ParseIntKind;
  // An empty text is Empty, while a lone sign counts as InvalidDigit.
  if (text.empty()) return std::unexpected(Error::parse_int(K::Empty));
  bool negative = false;
  std::string_view digits = text;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    digits = text.substr(1);
    if (digits.empty()) return std::unexpected(Error::parse_int(K::InvalidDigit));
  }
  // Accumulate towards the sign so that INT64_MIN is reachable.
  int64_t v = 0;
  for (char c : digits) {
    // Blanks, separators and a second sign are all refused: " 1", "1_000" and "--1". Leading zeros
    // are accepted: "007" gives 7.
    if (c < '0' || c > '9') return std::unexpected(Error::parse_int(K::InvalidDigit));
    int d = c - '0';
    // For "-9223372036854775808" the digits are subtracted from 0 and the value ends exactly at
    // INT64_MIN, whereas "9223372036854775808" overflows on its last addition and reports
    // PosOverflow.
    if (__builtin_mul_overflow(v, int64_t{10}, &v) ||
        (negative ? __builtin_sub_overflow(v, int64_t{d}, &v) : __builtin_add_overflow(v, int64_t{d}, &v))) {
      return std::unexpected(Error::parse_int(negative ? K::NegOverflow : K::PosOverflow));
    }
  }
  return v;
}

}  // namespace ferrylink
