#include "ice/src/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "util/src/ascii.hpp"

namespace ice {

std::string_view to_string(SchemeType s) {
  switch (s) {
    case SchemeType::Stun: return "stun";
    case SchemeType::Stuns: return "stuns";
    case SchemeType::Turn: return "turn";
    case SchemeType::Turns: return "turns";
    default: return "unknown";
  }
}

std::string_view to_string(ProtoType p) {
  switch (p) {
    case ProtoType::Udp: return "udp";
    case ProtoType::Tcp: return "tcp";
    default: return "unknown";
  }
}

ProtoType proto_type_from_text(std::string_view text) {
  if (text == "udp") return ProtoType::Udp;
  if (text == "tcp") return ProtoType::Tcp;
  return ProtoType::Unknown;
}

namespace {

// Returns -1 for any character that is not a hex digit, so callers test one value for both
// validity and the digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding: percent escapes, '+' as a space.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // For example, "%2F" gives 2*16+15 = 47, which is '/'. A '%' not followed by two hex digits
      // is copied unchanged, as in a trailing "%4".
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Empty pieces are skipped, so "a&&b" gives two pairs. A piece without '=' gets an empty value.
// Only the first '=' splits, so "k=a=b" gives the value "a=b".
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(form_decode(piece), std::string());
      } else {
        pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

Error url_error(std::string message) { return Error::parse_url(message, "ParseError(" + util::debug_quote(message) + ")"); }

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  if (text.find("//") != std::string_view::npos) return std::unexpected(Error(Error::Kind::ErrInvalidUrl));
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::unexpected(Error(Error::Kind::ErrSchemeType));
  std::string rewritten;
  rewritten.reserve(text.size() + 2);
  rewritten.append(text.substr(0, colon));
  rewritten.append("://");
  rewritten.append(text.substr(colon + 1));

  auto parsed = boost::urls::parse_uri(rewritten);
  if (!parsed) return std::unexpected(url_error(parsed.error().message()));
  const boost::urls::url_view& u = *parsed;

  // The scheme is matched case-insensitively. An unknown scheme stays Unknown and is refused only
  // at the query switch.
  const std::string scheme = util::ascii_lower(u.scheme());
  SchemeType st = SchemeType::Unknown;
  if (scheme == "stun") st = SchemeType::Stun;
  else if (scheme == "stuns") st = SchemeType::Stuns;
  else if (scheme == "turn") st = SchemeType::Turn;
  else if (scheme == "turns") st = SchemeType::Turns;

  // The explicit port: digits only, at most 65535; an empty port counts as none.
  std::optional<uint16_t> port;
  if (u.has_port() && !u.port().empty()) {
    std::string_view p = u.port();
    // Capping the port at five digits keeps the accumulated value small. "70000" passes this
    // check, then is refused as above 65535.
    if (p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::unexpected(url_error("invalid port number"));
    }
    unsigned v = 0;
    for (char c : p) v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return std::unexpected(url_error("invalid port number"));
    port = static_cast<uint16_t>(v);
  }

  std::string host_text(u.encoded_host());
  std::string_view host = util::ascii_trim(host_text);
  // A missing authority or a host of only whitespace gives ErrHost.
  if (!u.has_authority() || host.empty()) return std::unexpected(Error(Error::Kind::ErrHost));
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);

  Url url;
  url.scheme = st;
  // The host is stored without brackets, so "[::1]" is kept as "::1".
  url.host = std::string(host);
  // Without an explicit port, STUN and TURN take 3478 and their secure forms take 5349. Unknown
  // takes 0 but is refused below.
  switch (st) {
    case SchemeType::Stun:
    case SchemeType::Turn: url.port = port.value_or(3478); break;
    case SchemeType::Stuns:
    case SchemeType::Turns: url.port = port.value_or(5349); break;
    default: url.port = port.value_or(0); break;
  }

  auto pairs = u.has_query() ? form_pairs(u.encoded_query()) : std::vector<std::pair<std::string, std::string>>{};
  switch (st) {
    case SchemeType::Unknown: return std::unexpected(Error(Error::Kind::ErrSchemeType));
    case SchemeType::Stun:
    case SchemeType::Stuns:
      // STUN accepts no query at all.
      if (!pairs.empty()) return std::unexpected(Error(Error::Kind::ErrStunQuery));
      url.proto = st == SchemeType::Stun ? ProtoType::Udp : ProtoType::Tcp;
      break;
    case SchemeType::Turn:
    case SchemeType::Turns:
      // TURN accepts at most one pair. It must be "transport" with exactly "udp" or "tcp", so
      // "transport=TCP" gives ErrProtoType.
      if (pairs.size() >= 2) return std::unexpected(Error(Error::Kind::ErrInvalidQuery));
      if (pairs.empty()) {
        url.proto = st == SchemeType::Turn ? ProtoType::Udp : ProtoType::Tcp;
      } else {
        if (pairs[0].first != "transport") return std::unexpected(Error(Error::Kind::ErrInvalidQuery));
        auto proto = proto_type_from_text(pairs[0].second);
        if (proto == ProtoType::Unknown) return std::unexpected(Error(Error::Kind::ErrProtoType));
        url.proto = proto;
      }
      break;
  }
  return url;
}

std::string Url::to_string() const {
  // For example, host "::1" with port 3478 and scheme stun prints as "stun:[::1]:3478".
  std::string h = host.find("::") != std::string::npos ? "[" + host + "]" : host;
  if (scheme == SchemeType::Turn || scheme == SchemeType::Turns) {
    return fmt::format("{}:{}:{}?transport={}", ice::to_string(scheme), h, port, ice::to_string(proto));
  }
  return fmt::format("{}:{}:{}", ice::to_string(scheme), h, port);
}

}  // namespace ice
