/*
 * Reads connection parameters from TOML text and writes them back as TOML-style lines with secrets
 * masked. from_toml visits the top-level keys in the order they appear in the text and sends each
 * known key to a typed reader. The first failing reader ends the parse with an error that gives
 * the key path and the node's source line and column. Unknown keys are skipped, and Type,
 * WebRTCMode and ICEServers are required. masked() writes each present field in a fixed order,
 * hiding URL credentials and secret values behind kSecretMask.
 */
#include "bin/ferrylink/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <toml++/toml.h>

#include "webrtc/src/json.hpp"

namespace ferrylink {

namespace {

// Names the node's kind, and for scalars its value, for use in "invalid type" messages. Every kind
// not listed, including dates and times, is reported as "datetime".
std::string describe(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string " + util::debug_quote(n.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", n.as_floating_point()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "datetime";
  }
}

// Uses the position where the node starts in the source, so the message points at the offending
// value rather than at its key.
Error at(std::string_view text, std::string_view path, const toml::node& n) {
  const auto& b = n.source().begin;
  return Error::other(fmt::format("{} for key `{}` at line {} column {}", text, path, b.line, b.column));
}

Error invalid_type(const toml::node& n, std::string_view path, std::string_view expected) {
  return at(fmt::format("invalid type: {}, expected {}", describe(n), expected), path, n);
}

Result<std::string> read_string(const toml::node& n, std::string_view path) {
  if (auto s = n.as_string()) return s->get();
  return std::unexpected(invalid_type(n, path, "a string"));
}

Result<bool> read_bool(const toml::node& n, std::string_view path) {
  if (auto b = n.as_boolean()) return b->get();
  return std::unexpected(invalid_type(n, path, "a boolean"));
}

// toml++ stores integers as signed 64-bit, so only negatives need rejecting. For example, -1 gives
// "invalid value: integer `-1`, expected u64".
Result<uint64_t> read_u64(const toml::node& n, std::string_view path) {
  auto i = n.as_integer();
  if (!i) return std::unexpected(invalid_type(n, path, "u64"));
  if (i->get() < 0) return std::unexpected(at(fmt::format("invalid value: integer `{}`, expected u64", i->get()), path, n));
  return static_cast<uint64_t>(i->get());
}

// Each element is read under an indexed path such as "ICEServers[0].URLs[2]", and the first
// element that is not a string aborts the whole read.
Result<std::vector<std::string>> read_strings(const toml::node& n, std::string_view path) {
  auto a = n.as_array();
  if (!a) return std::unexpected(invalid_type(n, path, "a sequence"));
  std::vector<std::string> out;
  for (size_t i = 0; i < a->size(); ++i) {
    auto s = read_string(*a->get(i), fmt::format("{}[{}]", path, i));
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Needs at least four elements and reads only the first four, so [0,1,2,3,9] yields {0,1,2,3}. A
// shorter array fails before any element is checked.
Result<std::array<uint64_t, 4>> read_cores(const toml::node& n, std::string_view path) {
  auto a = n.as_array();
  if (!a) return std::unexpected(invalid_type(n, path, "a sequence"));
  if (a->size() < 4) {
    return std::unexpected(at(fmt::format("invalid length {}, expected an array of length 4", a->size()), path, n));
  }
  std::array<uint64_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    auto v = read_u64(*a->get(i), fmt::format("{}[{}]", path, i));
    if (!v) return std::unexpected(v.error());
    out[i] = *v;
  }
  return out;
}

// The members of a table in document order (the table itself keeps them sorted by name).
std::vector<std::pair<std::string_view, const toml::node*>> in_document_order(const toml::table& t) {
  std::vector<std::pair<std::string_view, const toml::node*>> members;
  for (auto&& [k, v] : t) members.emplace_back(k.str(), &v);
  // Sorts by line, then by column, so the members come back in the order they were written. This
  // makes the first bad member in the text the one that gets reported.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    const auto& x = a.second->source().begin;
    const auto& y = b.second->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return members;
}

// Accepts two forms. The positional array form is [urls, username, credential], needs at least
// three elements and ignores any extras. The table form uses the keys URLs, Username and
// Credential. In the table form, unknown keys are ignored and only URLs is required.
Result<ICEServer> read_server(const toml::node& n, std::string_view path) {
  ICEServer s;
  if (auto a = n.as_array()) {
    if (a->size() < 3) {
      return std::unexpected(
          at(fmt::format("invalid length {}, expected struct ICEServer with 3 elements", a->size()), path, n));
    }
    auto urls = read_strings(*a->get(0), fmt::format("{}[0]", path));
    if (!urls) return std::unexpected(urls.error());
    auto user = read_string(*a->get(1), fmt::format("{}[1]", path));
    if (!user) return std::unexpected(user.error());
    auto cred = read_string(*a->get(2), fmt::format("{}[2]", path));
    if (!cred) return std::unexpected(cred.error());
    s.urls = std::move(*urls);
    s.username = std::move(*user);
    s.credential = std::move(*cred);
    return s;
  }
  auto t = n.as_table();
  if (!t) return std::unexpected(invalid_type(n, path, "struct ICEServer"));
  bool have_urls = false;
  for (auto [key, value] : in_document_order(*t)) {
    std::string sub = fmt::format("{}.{}", path, key);
    if (key == "URLs") {
      auto urls = read_strings(*value, sub);
      if (!urls) return std::unexpected(urls.error());
      s.urls = std::move(*urls);
      have_urls = true;
    } else if (key == "Username" || key == "Credential") {
      auto v = read_string(*value, sub);
      if (!v) return std::unexpected(v.error());
      (key == "Username" ? s.username : s.credential) = std::move(*v);
    }
  }
  // Checked after the loop, so a type error in Username or Credential is reported before a missing
  // URLs.
  if (!have_urls) return std::unexpected(at("missing field `URLs`", path, n));
  return s;
}

Result<std::vector<ICEServer>> read_servers(const toml::node& n) {
  auto a = n.as_array();
  if (!a) return std::unexpected(invalid_type(n, "ICEServers", "a sequence"));
  std::vector<ICEServer> out;
  for (size_t i = 0; i < a->size(); ++i) {
    auto s = read_server(*a->get(i), fmt::format("ICEServers[{}]", i));
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Stores the value on success and passes the error back otherwise, which keeps the key dispatch in
// from_toml to one line per key.
template <class T>
std::optional<Error> assign(std::optional<T>& field, Result<T> r) {
  if (!r) return r.error();
  field = std::move(*r);
  return std::nullopt;
}

// An absent field writes nothing. With secret set, the whole value is replaced by the quoted mask,
// so neither its content nor its length shows.
void line_string(std::string& out, std::string_view key, const std::optional<std::string>& v, bool secret = false) {
  if (!v) return;
  out += fmt::format("{} = {}\n", key, secret ? webrtc::json::quote(kSecretMask) : webrtc::json::quote(*v));
}
void line_bool(std::string& out, std::string_view key, const std::optional<bool>& v) {
  if (v) out += fmt::format("{} = {}\n", key, *v);
}
void line_u64(std::string& out, std::string_view key, const std::optional<uint64_t>& v) {
  if (v) out += fmt::format("{} = {}\n", key, *v);
}

}  // namespace

Result<ConnectionParameters> ConnectionParameters::from_toml(std::string_view text) {
  // Strips a leading UTF-8 byte order mark, which the TOML parser would otherwise reject.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // Turns the parser's exception into an Error carrying the parser's description and the start
    // position it reports.
    return std::unexpected(Error::other(fmt::format("{} at line {} column {}", e.description(),
                                                    e.source().begin.line, e.source().begin.column)));
  }
  ConnectionParameters p;
  std::optional<std::string> type, mode;
  std::optional<std::vector<ICEServer>> servers;
  for (auto [key, value] : in_document_order(doc)) {
    const toml::node& n = *value;
    std::optional<Error> bad;
    if (key == "Type") bad = assign(type, read_string(n, key));
    else if (key == "WebRTCMode") bad = assign(mode, read_string(n, key));
    else if (key == "Address") bad = assign(p.address, read_string(n, key));
    else if (key == "Port") bad = assign(p.port, read_string(n, key));
    else if (key == "ICEServers") bad = assign(servers, read_servers(n));
    else if (key == "Ordered") bad = assign(p.ordered, read_bool(n, key));
    else if (key == "ConHost") bad = assign(p.con_host, read_bool(n, key));
    else if (key == "Publish") bad = assign(p.publish, read_bool(n, key));
    else if (key == "PublishType") bad = assign(p.publish_type, read_string(n, key));
    else if (key == "PublishEndpoint") bad = assign(p.publish_endpoint, read_string(n, key));
    else if (key == "PublishAuthType") bad = assign(p.publish_auth_type, read_string(n, key));
    else if (key == "PublishAuthUser") bad = assign(p.publish_auth_user, read_string(n, key));
    else if (key == "PublishAuthPass") bad = assign(p.publish_auth_pass, read_string(n, key));
    else if (key == "PeerAuthType") bad = assign(p.peer_auth_type, read_string(n, key));
    else if (key == "PeerPSK") bad = assign(p.peer_psk, read_string(n, key));
    else if (key == "nsTimeout") bad = assign(p.ns_timeout, read_u64(n, key));
    else if (key == "TimeoutCountMax") bad = assign(p.timeout_count_max, read_u64(n, key));
    else if (key == "PinnedCores") bad = assign(p.pinned_cores, read_cores(n, key));
    else if (key == "ICEListenAddressPort") bad = assign(p.ice_listen_address_port, read_string(n, key));
    // Stops at the first failing key. Fields set before that point are dropped along with p.
    if (bad) return std::unexpected(*bad);
  }
  // The required fields are checked only after every present key has parsed, so a type error
  // anywhere in the text wins over a missing field.
  if (!type) return std::unexpected(Error::other("missing field `Type`"));
  if (!mode) return std::unexpected(Error::other("missing field `WebRTCMode`"));
  if (!servers) return std::unexpected(Error::other("missing field `ICEServers`"));
  p.type = std::move(*type);
  p.webrtc_mode = std::move(*mode);
  p.ice_servers = std::move(*servers);
  return p;
}

std::string mask_url_credentials(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}{}{}", url.substr(0, start), kSecretMask, url.substr(start + at));
}

// Writes fields in a fixed order, not the order they had in the source. ICEServers is always
// written, even when the list is empty. In ICE servers the username stays readable while the
// credential is masked, but PublishAuthUser is masked as a secret.
std::string ConnectionParameters::masked() const {
  std::string out;
  line_string(out, "Type", type);
  line_string(out, "WebRTCMode", webrtc_mode);
  line_string(out, "Address", address);
  line_string(out, "Port", port);
  out += "ICEServers = [";
  for (size_t i = 0; i < ice_servers.size(); ++i) {
    const auto& s = ice_servers[i];
    std::vector<std::string> urls;
    for (const auto& u : s.urls) urls.push_back(webrtc::json::quote(mask_url_credentials(u)));
    out += fmt::format("{}{{ URLs = [{}]", i ? ", " : "", fmt::join(urls, ", "));
    if (s.username) out += fmt::format(", Username = {}", webrtc::json::quote(*s.username));
    if (s.credential) out += fmt::format(", Credential = {}", webrtc::json::quote(kSecretMask));
    out += " }";
  }
  out += "]\n";
  line_bool(out, "Ordered", ordered);
  line_bool(out, "ConHost", con_host);
  line_bool(out, "Publish", publish);
  line_string(out, "PublishType", publish_type);
  // The endpoint first goes through URL masking, so a user and password embedded in it are hidden
  // while the host and path stay readable.
  if (publish_endpoint) line_string(out, "PublishEndpoint", mask_url_credentials(*publish_endpoint));
  line_string(out, "PublishAuthType", publish_auth_type);
  line_string(out, "PublishAuthUser", publish_auth_user, true);
  line_string(out, "PublishAuthPass", publish_auth_pass, true);
  line_string(out, "PeerAuthType", peer_auth_type);
  line_string(out, "PeerPSK", peer_psk, true);
  line_u64(out, "nsTimeout", ns_timeout);
  line_u64(out, "TimeoutCountMax", timeout_count_max);
  // Prints all four cores as plain integers.
  if (pinned_cores) out += fmt::format("PinnedCores = [{}]\n", fmt::join(*pinned_cores, ", "));
  line_string(out, "ICEListenAddressPort", ice_listen_address_port);
  return out;
}

}  // namespace ferrylink
