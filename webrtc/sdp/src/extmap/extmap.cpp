/*
 * Parses one extmap attribute text into an id, an optional direction, a normalised URI and
 * optional extension attributes. Parsing stops at the first failure, and the id range and the
 * direction word are checked before the URI.
 */
#include "sdp/src/extmap/extmap.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "sdp/src/util/text.hpp"

namespace sdp {

Result<ExtMapEntry> ExtMapEntry::parse(std::string_view text) {
  // Only the first line is read; its '\n' is kept here and then dropped by trim.
  std::string_view line = text.substr(0, text.find('\n') == std::string_view::npos ? text.size() : text.find('\n') + 1);
  line = text::trim(line);
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return util::fail(Error::parse_ext_map(std::string(line)));
  // After the colon, field 0 is "id[/direction]", field 1 is the URI, and field 2 holds the
  // extension attributes.
  auto f = text::fields(line.substr(colon + 1));
  if (f.size() < 2) return util::fail(Error::parse_ext_map(std::string(line)));
  auto parts = text::split(f[0], '/');
  // split always returns at least one part, so parts[0] exists even for an empty field.
  auto id = text::parse_int<int64_t>(parts[0]);
  if (!id) return util::fail(Error::parse_int(id.error()));
  if (*id < 1 || *id > 255)
    return util::fail(Error::parse_ext_map(std::string(parts[0]) + " -- extmap key must be in the range 1-255"));
  ExtMapEntry e;
  e.value = *id;
  if (parts.size() == 2) {
    if (parts[1] == "sendrecv") {
      e.direction = ExtMapDirection::Sendrecv;
    } else if (parts[1] == "sendonly") {
      e.direction = ExtMapDirection::Sendonly;
    } else if (parts[1] == "recvonly") {
      e.direction = ExtMapDirection::Recvonly;
    } else if (parts[1] == "inactive") {
      e.direction = ExtMapDirection::Inactive;
    } else {
      return util::fail(Error::parse_ext_map("unknown direction from " + std::string(parts[1])));
    }
  }
  auto uri = boost::urls::parse_uri(f[1]);
  if (!uri) return util::fail(Error::parse_url(uri.error().message()));
  // Normalising lowercases the scheme, among other changes, so equal URIs written differently
  // store the same text.
  boost::urls::url u(*uri);
  u.normalize();
  e.uri = std::string(u.buffer());
  // ext_attr is set only when there are exactly three fields.
  if (f.size() == 3) e.ext_attr = std::string(f[2]);
  return e;
}

}  // namespace sdp
