/*
 * Converts RTCSessionDescription to and from its JSON form, and hands its SDP text to the sdp
 * parser. to_json writes the type's to_string name and the escaped sdp. from_json reads both
 * fields through the json helpers and read_type, which matches names against kTypes with the same
 * to_string, so what is written reads back. unmarshal is separate from JSON and leaves the record
 * unchanged.
 */
#include "webrtc/src/peer_connection/sdp/session_description.hpp"

#include <array>

#include <fmt/format.h>

namespace webrtc {

namespace {

// Lists every variant, so read_type can find each one by its to_string name.
constexpr std::array<RTCSdpType, 5> kTypes = {RTCSdpType::Unspecified, RTCSdpType::Offer, RTCSdpType::Pranswer,
                                              RTCSdpType::Answer, RTCSdpType::Rollback};

json::Result<RTCSdpType> read_type(const json::Value& v) {
  auto by_name = [&](const std::string& name, const json::Value& at) -> json::Result<RTCSdpType> {
    for (auto t : kTypes) {
      // Matching is case-sensitive: "offer" and "Unspecified" match, "Offer" does not.
      if (to_string(t) == name) return t;
    }
    return std::unexpected(json::Error(
        fmt::format("unknown variant `{}`, expected one of `Unspecified`, `offer`, `pranswer`, `answer`, `rollback`",
                    name),
        at.line, at.column));
  };
  if (v.type == json::Value::Type::String) return by_name(v.text, v);
  if (v.type == json::Value::Type::Object && v.keys.size() == 1) {
    // The externally tagged form of a unit variant: {"offer": null}.
    const json::Value& unit = v.items[0];
    // The key has no value node of its own, so an unknown-name error is reported at the unit
    // value's position.
    json::Value key;
    key.line = unit.line;
    key.column = unit.column;
    auto t = by_name(v.keys[0], key);
    if (!t) return t;
    // The name is checked before the value, so {"bogus": 1} reports the unknown name rather than
    // the non-null value.
    if (unit.type != json::Value::Type::Null) return std::unexpected(json::invalid_type(unit, "unit value"));
    return t;
  }
  return std::unexpected(json::invalid_type(v, "string or map"));
}

}  // namespace

std::string_view to_string(RTCSdpType t) {
  switch (t) {
    case RTCSdpType::Unspecified: return "Unspecified";
    case RTCSdpType::Offer: return "offer";
    case RTCSdpType::Pranswer: return "pranswer";
    case RTCSdpType::Answer: return "answer";
    case RTCSdpType::Rollback: return "rollback";
  }
  return "Unspecified";
}

std::string_view debug_name(RTCSdpType t) {
  switch (t) {
    case RTCSdpType::Unspecified: return "Unspecified";
    case RTCSdpType::Offer: return "Offer";
    case RTCSdpType::Pranswer: return "Pranswer";
    case RTCSdpType::Answer: return "Answer";
    case RTCSdpType::Rollback: return "Rollback";
  }
  return "Unspecified";
}

std::string RTCSessionDescription::to_json() const {
  std::string out;
  // Leaves room for the fixed text and for the quotes around an unescaped sdp; escapes can still
  // grow the string past this.
  out.reserve(sdp.size() + 32);
  out += "{\"type\":";
  json::append_string(out, to_string(sdp_type));
  out += ",\"sdp\":";
  json::append_string(out, sdp);
  out += '}';
  return out;
}

json::Result<RTCSessionDescription> RTCSessionDescription::from_json(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kFields = {"type", "sdp"};
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto fields = json::read_struct(*doc, "RTCSessionDescription", kFields);
  if (!fields) return std::unexpected(fields.error());
  // read_struct gives the fields in kFields order: index 0 is type and index 1 is sdp.
  auto type = read_type(*(*fields)[0]);
  if (!type) return std::unexpected(type.error());
  const json::Value& sdp_value = *(*fields)[1];
  if (!sdp_value.is_string()) return std::unexpected(json::invalid_type(sdp_value, "a string"));
  RTCSessionDescription d;
  d.sdp_type = *type;
  d.sdp = sdp_value.text;
  return d;
}

Result<sdp::SessionDescription> RTCSessionDescription::unmarshal() const {
  auto d = sdp::SessionDescription::unmarshal(sdp);
  // The sdp error is moved into the Sdp variant of the webrtc Error.
  if (!d) return util::fail(Error::sdp(std::move(d).error()));
  return std::move(*d);
}

}  // namespace webrtc
