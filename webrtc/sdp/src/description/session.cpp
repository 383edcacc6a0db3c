/*
 * Writes a session description out as SDP text and builds the starting JSEP description, plus the
 * small helpers the description types use. marshal_to walks the session fields in a fixed order
 * and then each media section, and file-local helpers emit the c=, b= and a= lines shared by both
 * levels. new_jsep fills only the mandatory session fields, so a fresh description marshals to the
 * v=, o=, s= and t= lines, with a= identity only when asked for. The MediaDescription builders
 * append attributes in call order, which is the order they are written in.
 */
#include "sdp/src/description/session.hpp"

#include <chrono>

#include <fmt/format.h>

#include "util/src/rand.hpp"

namespace sdp {

namespace {

// The key already carries its "=", so callers pass "s=" rather than "s".
void line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += value;
  out += "\r\n";
}

void append_connection(std::string& out, const ConnectionInformation& c) {
  out += "c=";
  out += c.network_type;
  out += ' ';
  out += c.address_type;
  // Without an address, the line ends after the address type, for example "c=IN IP4".
  if (c.address) {
    out += ' ';
    out += c.address->to_string();
  }
  out += "\r\n";
}

void append_bandwidth(std::string& out, const Bandwidth& b) {
  out += "b=";
  // The reader strips "X-" from the type and records it in the flag, so it is put back here.
  if (b.experimental) out += "X-";
  out += b.bandwidth_type;
  out += ':';
  fmt::format_to(std::back_inserter(out), "{}\r\n", b.bandwidth);
}

void append_attribute(std::string& out, const Attribute& a) {
  out += "a=";
  out += a.key;
  if (a.value) {
    out += ':';
    out += *a.value;
  }
  out += "\r\n";
}

// Writes no separator before the first part, and an empty container adds nothing.
template <class Strings>
void join(std::string& out, const Strings& parts, std::string_view sep) {
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += sep;
    first = false;
    out += p;
  }
}

}  // namespace

std::string ConnectionAddress::to_string() const {
  std::string s = address;
  if (ttl) s += fmt::format("/{}", *ttl);
  if (range) s += fmt::format("/{}", *range);
  return s;
}

std::string Attribute::to_string() const { return value ? key + ":" + *value : key; }

std::string RangedPort::to_string() const {
  // For example, value 9 with range 2 gives "9/2", and with no range it gives "9".
  return range ? fmt::format("{}/{}", value, *range) : fmt::format("{}", value);
}

// This is a linear scan, so when a key appears more than once, the later attributes with that key
// are never returned.
std::optional<std::optional<std::string_view>> MediaDescription::attribute(std::string_view key) const {
  for (const auto& a : attributes) {
    if (a.key != key) continue;
    if (!a.value) return std::optional<std::string_view>();
    return std::optional<std::string_view>(*a.value);
  }
  return std::nullopt;
}

// These builders are rvalue-qualified and move *this out, so they chain on temporaries, while the
// two reference-returning builders below chain on a named object.
MediaDescription MediaDescription::with_fingerprint(std::string algorithm, std::string value) && {
  attributes.emplace_back("fingerprint", algorithm + " " + value);
  return std::move(*this);
}

MediaDescription MediaDescription::with_ice_credentials(std::string ufrag, std::string pwd) && {
  attributes.emplace_back("ice-ufrag", std::move(ufrag));
  attributes.emplace_back("ice-pwd", std::move(pwd));
  return std::move(*this);
}

MediaDescription& MediaDescription::with_value_attribute(std::string key, std::string value) {
  attributes.emplace_back(std::move(key), std::move(value));
  return *this;
}

MediaDescription& MediaDescription::with_property_attribute(std::string key) {
  attributes.emplace_back(std::move(key));
  return *this;
}

SessionDescription SessionDescription::new_jsep(bool identity) {
  SessionDescription d;
  d.origin.username = "-";
  // The mask clears the top bit, so an all-ones random value becomes 2^63 - 1.
  d.origin.session_id = util::random_u64() & ((uint64_t{1} << 63) - 1);
  // The fraction of the current second in nanoseconds, as every JSEP description starts with.
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // If the clock reads before the epoch, session_version stays 0.
  if (since_epoch.count() >= 0) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // For example, 1.25 s after the epoch gives 250,000,000, and the result always lies in 0 to
    // 999,999,999.
    d.origin.session_version = static_cast<uint64_t>(ns % 1'000'000'000);
  }
  d.origin.network_type = "IN";
  d.origin.address_type = "IP4";
  d.origin.unicast_address = "0.0.0.0";
  d.session_name = "-";
  // A default TimeDescription has both times at 0 and no repeats, so it marshals as "t=0 0".
  d.time_descriptions.push_back(TimeDescription{});
  if (identity) d.attributes.emplace_back("identity");
  return d;
}

// marshal_to appends to out and never clears it, so marshal starts it from an empty string.
std::string SessionDescription::marshal() const {
  std::string out;
  marshal_to(out);
  return out;
}

void SessionDescription::marshal_to(std::string& out) const {
  fmt::format_to(std::back_inserter(out), "v={}\r\n", version);
  fmt::format_to(std::back_inserter(out), "o={} {} {} {} {} {}\r\n", origin.username, origin.session_id,
                 origin.session_version, origin.network_type, origin.address_type, origin.unicast_address);
  line(out, "s=", session_name);
  if (session_information) line(out, "i=", *session_information);
  if (uri) line(out, "u=", *uri);
  if (email_address) line(out, "e=", *email_address);
  if (phone_number) line(out, "p=", *phone_number);
  if (connection_information) append_connection(out, *connection_information);
  for (const auto& b : bandwidth) append_bandwidth(out, b);
  for (const auto& t : time_descriptions) {
    fmt::format_to(std::back_inserter(out), "t={} {}\r\n", t.timing.start_time, t.timing.stop_time);
    for (const auto& r : t.repeat_times) {
      // The writer always emits plain second counts, for example interval 604800, duration 3600
      // and offsets {0, 90000} give "r=604800 3600 0 90000".
      fmt::format_to(std::back_inserter(out), "r={} {}", r.interval, r.duration);
      for (auto o : r.offsets) fmt::format_to(std::back_inserter(out), " {}", o);
      out += "\r\n";
    }
  }
  if (!time_zones.empty()) {
    out += "z=";
    bool first = true;
    for (const auto& z : time_zones) {
      // All pairs share one line, for example {(100, -3600), (200, 0)} gives "z=100 -3600 200 0".
      fmt::format_to(std::back_inserter(out), "{}{} {}", first ? "" : " ", z.adjustment_time, z.offset);
      first = false;
    }
    out += "\r\n";
  }
  if (encryption_key) line(out, "k=", *encryption_key);
  for (const auto& a : attributes) append_attribute(out, a);

  // Media sections come after every session-level line, and each m= line is followed only by its
  // own i=, c=, b=, k= and a= lines.
  for (const auto& m : media_descriptions) {
    out += "m=";
    out += m.media_name.media;
    out += ' ';
    out += m.media_name.port.to_string();
    out += ' ';
    // For example, protos {"UDP","TLS","RTP","SAVPF"} give "UDP/TLS/RTP/SAVPF", while formats are
    // separated by spaces.
    join(out, m.media_name.protos, "/");
    out += ' ';
    join(out, m.media_name.formats, " ");
    out += "\r\n";
    if (m.media_title) line(out, "i=", *m.media_title);
    if (m.connection_information) append_connection(out, *m.connection_information);
    for (const auto& b : m.bandwidth) append_bandwidth(out, b);
    if (m.encryption_key) line(out, "k=", *m.encryption_key);
    for (const auto& a : m.attributes) append_attribute(out, a);
  }
}

}  // namespace sdp
