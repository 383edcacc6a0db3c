// The in-memory form of one SDP session description: a session part and its media sections,
// holding texts where SDP holds tokens. A plain value: the reader fills it, the writer turns it
// back into text, the answer builder assembles it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdp/src/error.hpp"

namespace sdp {

struct Origin {
  std::string username;
  uint64_t session_id = 0;
  uint64_t session_version = 0;
  std::string network_type;
  std::string address_type;
  std::string unicast_address;
  bool operator==(const Origin&) const = default;
};

struct ConnectionAddress {
  std::string address;
  std::optional<int64_t> ttl;
  std::optional<int64_t> range;
  // address["/" ttl]["/" range]
  std::string to_string() const;
  bool operator==(const ConnectionAddress&) const = default;
};

struct ConnectionInformation {
  std::string network_type;
  std::string address_type;
  std::optional<ConnectionAddress> address;
  bool operator==(const ConnectionInformation&) const = default;
};

struct Bandwidth {
  bool experimental = false;  // the type carried the "X-" prefix (not kept in bandwidth_type)
  std::string bandwidth_type;
  uint64_t bandwidth = 0;
  bool operator==(const Bandwidth&) const = default;
};

struct Timing {
  uint64_t start_time = 0;
  uint64_t stop_time = 0;
  bool operator==(const Timing&) const = default;
};

// Seconds; unit letters of the text form are resolved by the reader.
struct RepeatTime {
  int64_t interval = 0;
  int64_t duration = 0;
  std::vector<int64_t> offsets;
  bool operator==(const RepeatTime&) const = default;
};

struct TimeDescription {
  Timing timing;
  std::vector<RepeatTime> repeat_times;
  bool operator==(const TimeDescription&) const = default;
};

struct TimeZone {
  uint64_t adjustment_time = 0;
  int64_t offset = 0;
  bool operator==(const TimeZone&) const = default;
};

struct Attribute {
  std::string key;
  std::optional<std::string> value;  // absent: a property attribute; present and empty differs

  Attribute() = default;
  explicit Attribute(std::string k, std::optional<std::string> v = std::nullopt)
      : key(std::move(k)), value(std::move(v)) {}
  // key, or key ":" value
  std::string to_string() const;
  bool operator==(const Attribute&) const = default;
};

struct RangedPort {
  int64_t value = 0;
  std::optional<int64_t> range;
  std::string to_string() const;
  bool operator==(const RangedPort&) const = default;
};

struct MediaName {
  std::string media;
  RangedPort port;
  std::vector<std::string> protos;
  std::vector<std::string> formats;
  bool operator==(const MediaName&) const = default;
};

struct MediaDescription {
  MediaName media_name;
  std::optional<std::string> media_title;
  std::optional<ConnectionInformation> connection_information;
  std::vector<Bandwidth> bandwidth;
  std::optional<std::string> encryption_key;
  std::vector<Attribute> attributes;

  // The value of the first attribute with this key: nullopt when there is none; a present
  // optional holding nullopt when that attribute has no value.
  std::optional<std::optional<std::string_view>> attribute(std::string_view key) const;
  // Appends "fingerprint:<algorithm> <value>".
  MediaDescription with_fingerprint(std::string algorithm, std::string value) &&;
  // Appends "ice-ufrag" then "ice-pwd".
  MediaDescription with_ice_credentials(std::string ufrag, std::string pwd) &&;
  MediaDescription& with_value_attribute(std::string key, std::string value);
  MediaDescription& with_property_attribute(std::string key);

  bool operator==(const MediaDescription&) const = default;
};

// How much of a peer's text the reader takes before it refuses it. Every limit is far above
// what a browser sends; each refusal names the limit and the line.
struct ReaderLimits {
  size_t max_text_bytes = 512 * 1024;
  size_t max_line_bytes = 4096;
  size_t max_media_sections = 256;
  size_t max_attributes_per_part = 1024;  // the session part, and each media section
  size_t max_candidates_per_section = 256;
  size_t max_time_entries = 64;  // t= lines, r= lines per t=, z= pairs, b= lines per part
};

struct SessionDescription {
  int64_t version = 0;
  Origin origin;
  std::string session_name;
  std::optional<std::string> session_information;
  std::optional<std::string> uri;  // normalised text of a parsed URI
  std::optional<std::string> email_address;
  std::optional<std::string> phone_number;
  std::optional<ConnectionInformation> connection_information;
  std::vector<Bandwidth> bandwidth;
  std::vector<TimeDescription> time_descriptions;
  std::vector<TimeZone> time_zones;
  std::optional<std::string> encryption_key;
  std::vector<Attribute> attributes;
  std::vector<MediaDescription> media_descriptions;

  // The starting point of offers and answers: "-" origin with a random session id below 2^63,
  // session name "-", one "t=0 0", and a property "identity" when asked for.
  static SessionDescription new_jsep(bool identity);

  // SDP text, every line ended by CR LF, lines in the fixed order of RFC 4566. Never fails.
  std::string marshal() const;
  void marshal_to(std::string& out) const;

  // Reads SDP text; refuses anything out of order or beyond the limits.
  static Result<SessionDescription> unmarshal(std::string_view text, const ReaderLimits& limits = {});
  static Result<SessionDescription> unmarshal(std::span<const uint8_t> bytes, const ReaderLimits& limits = {});

  bool operator==(const SessionDescription&) const = default;
};

}  // namespace sdp
