/*
 * Parses an SDP fmtp line into a map from lower-cased keys to values, and compares two parsed
 * lines by generic or H.264 rules. Parsing splits on semicolons, trims Unicode white space from
 * each piece, and picks the H.264 variant by MIME type. Matching then compares the maps the parser
 * built.
 */
#include "webrtc/src/rtp_transceiver/fmtp.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace webrtc {

namespace {

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b, char (*fold)(char)) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

// Unicode white space in UTF-8, beyond the ASCII set.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// ASCII space and tab through carriage return take one byte; a wide space takes its full UTF-8
// length, so trim always removes whole characters.
size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  if (s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r')) return 1;
  for (auto w : kWideSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}
size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  const char c = s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : kWideSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}
std::string_view trim(std::string_view s) {
  while (size_t n = space_at_front(s)) s.remove_prefix(n);
  while (size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

// Pairs of hexadecimal digits; none for an odd count or any other character.
std::optional<std::vector<uint8_t>> hex_bytes(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: "0a" gives hi 0 and lo 10, so the byte is 10.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Every key both maps hold has values equal ignoring case.
bool shared_keys_agree(const Fmtp::Parameters& a, const Fmtp::Parameters& b) {
  // Keys only one side holds are ignored, so a line lacking a parameter still matches one that
  // sets it.
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it != b.end() && !equal_ignoring_case(v, it->second, upper)) return false;
  }
  return true;
}

}  // namespace

// Looks the key up exactly as given; the parser stored lower-cased keys, so a mixed-case key is
// not found.
std::optional<std::string> Fmtp::parameter(std::string_view key) const {
  auto it = parameters_.find(std::string(key));
  if (it == parameters_.end()) return std::nullopt;
  return it->second;
}

bool GenericFmtp::matches(const Fmtp& other) const {
  if (other.kind() != Kind::Generic) return false;
  // Here case is ignored for the MIME type and for values; equals requires both to be identical.
  if (!equal_ignoring_case(mime_type_, other.mime_type(), lower_char)) return false;
  return shared_keys_agree(parameters_, other.parameters()) && shared_keys_agree(other.parameters(), parameters_);
}

bool GenericFmtp::equals(const Fmtp& other) const {
  return other.kind() == Kind::Generic && mime_type_ == other.mime_type() && parameters_ == other.parameters();
}

bool H264Fmtp::matches(const Fmtp& other) const {
  if (other.kind() != Kind::H264) return false;
  const auto mode = parameter("packetization-mode");
  const auto other_mode = other.parameter("packetization-mode");
  // Both lines must carry packetization-mode, and the two values must have the same text, compared
  // with case.
  if (!mode || !other_mode || *mode != *other_mode) return false;
  const auto id = parameter("profile-level-id");
  const auto other_id = other.parameter("profile-level-id");
  if (!id || !other_id) return false;
  const auto a = hex_bytes(*id);
  const auto b = hex_bytes(*other_id);
  if (!a || !b || a->size() < 2 || b->size() < 2) return false;
  // Only the first two decoded bytes decide; later bytes may differ. Example: "0a0b0c" and
  // "0a0bff" match, while "0a0b0c" and "0a0c0c" do not.
  return (*a)[0] == (*b)[0] && (*a)[1] == (*b)[1];
}

bool H264Fmtp::equals(const Fmtp& other) const {
  return other.kind() == Kind::H264 && parameters_ == other.parameters();
}

std::unique_ptr<Fmtp> parse_fmtp(std::string_view mime_type, std::string_view line) {
  Fmtp::Parameters params;
  size_t start = 0;
  while (true) {
    const size_t end = line.find(';', start);
    // Only the whole piece is trimmed, not the space around "=": "x = 1" gives key "x " and value
    // " 1".
    const auto piece = trim(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    const size_t eq = piece.find('=');
    std::string key(piece.substr(0, eq));
    std::transform(key.begin(), key.end(), key.begin(), lower_char);
    // A piece without "=" stores an empty value, so "a;b=1" gives a with "" and b with "1"; an
    // empty line yields one entry whose key and value are both empty.
    params[std::move(key)] = eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (equal_ignoring_case(mime_type, "video/h264", lower_char)) return std::make_unique<H264Fmtp>(std::move(params));
  return std::make_unique<GenericFmtp>(std::string(mime_type), std::move(params));
}

}  // namespace webrtc
