// Reading facts out of parsed session descriptions: direction, DTLS fingerprint and setup
// role, ICE-lite, media sections by kind or mid, simulcast RIDs, codecs, remote candidates.
// Pure functions over the SDP model; none keeps state or waits.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ice/src/candidate/candidate.hpp"
#include "sdp/src/description/session.hpp"
#include "webrtc/src/error.hpp"
#include "webrtc/src/peer_connection/sdp/session_description.hpp"
#include "webrtc/src/rtp_transceiver/rtp_codec.hpp"

namespace webrtc {

// The DTLS role: what the peer's "setup" asks for, and what we take.
enum class DTLSRole : uint8_t { Unspecified = 0, Auto = 1, Client = 2, Server = 3 };

enum class SimulcastDirection : uint8_t { Send = 0, Recv = 1 };

struct SimulcastRid {
  std::string id;
  SimulcastDirection direction = SimulcastDirection::Send;
  std::string params;  // the rest of the "rid" line after the direction, separators kept
  bool paused = false;
  bool operator==(const SimulcastRid&) const = default;
};

enum class RidParseError : uint8_t { Syntax = 0, Direction = 1 };
std::string_view to_string(RidParseError e);

struct RTCDtlsFingerprint {
  std::string algorithm;
  std::string value;
  bool operator==(const RTCDtlsFingerprint&) const = default;
};

RTCRtpTransceiverDirection direction_from_attributes(std::span<const sdp::Attribute> attributes);
// The one fingerprint of the description (session or media level; all must agree).
Result<RTCDtlsFingerprint> extract_fingerprint(const sdp::SessionDescription& d);
bool has_application_media_section(std::span<const sdp::MediaDescription> media);
const sdp::MediaDescription* application_media_description(const RTCSessionDescription& desc);
const sdp::MediaDescription* media_description_by_mid(std::string_view mid, const RTCSessionDescription& desc);
bool has_ice_lite_attribute(std::span<const sdp::Attribute> session_attributes);
// The role the peer asks for: "active" → Client, "passive" → Server, anything else → Auto.
DTLSRole dtls_role_from_setup_attribute(std::span<const sdp::MediaDescription> media);
// Malformed "rid" lines are logged and skipped.
std::vector<SimulcastRid> rids_from_media_description(std::span<const sdp::Attribute> attributes);
// The codecs an audio or video section offers, in the order of its formats.
Result<std::vector<RTCRtpCodecParameters>> codecs_from_media_description(const sdp::MediaDescription& m);

// One "candidate" attribute value as an ICE candidate.
ice::Result<std::shared_ptr<ice::Candidate>> parse_candidate_line(std::string_view value);
// Every "candidate" line of every media section, in order. A line that does not parse is
// logged and skipped; it does not refuse the description.
std::vector<std::shared_ptr<ice::Candidate>> remote_candidates(const sdp::SessionDescription& d);

}  // namespace webrtc
