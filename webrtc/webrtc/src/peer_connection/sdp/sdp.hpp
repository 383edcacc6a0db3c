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
// The direction a section offers: its own attribute, else the session's, else sendrecv (the
// default of RFC 8866 6.7).
RTCRtpTransceiverDirection offered_direction(const sdp::SessionDescription& d, const sdp::MediaDescription& m);
// The fingerprints that apply to the transport this side uses, in line order: every
// "fingerprint" line of the first of `transport_sections` (a BUNDLE group's tagged section) when
// it has any, else the session's (RFC 8122 5, RFC 8843 7). Other sections are not looked at. An entry is an algorithm and a value, neither changed.
Result<std::vector<RTCDtlsFingerprint>> extract_fingerprints(const sdp::SessionDescription& d);
bool has_application_media_section(std::span<const sdp::MediaDescription> media);
const sdp::MediaDescription* application_media_description(const RTCSessionDescription& desc);
const sdp::MediaDescription* media_description_by_mid(std::string_view mid, const RTCSessionDescription& desc);
bool has_ice_lite_attribute(std::span<const sdp::Attribute> session_attributes);
// The role the peer asks for: "active" → Client, "passive" → Server, anything else → Auto. The
// first "setup" of the media sections decides; without one, the session's (RFC 4145 4).
DTLSRole dtls_role_from_setup_attribute(std::span<const sdp::Attribute> session_attributes,
                                        std::span<const sdp::MediaDescription> media);
// The mids of the session's first BUNDLE group, or none when it has no such group.
std::vector<std::string_view> bundle_group_mids(const sdp::SessionDescription& d);
// The section whose transport this side uses: the first "application" section, else the first
// section; none without sections.
const sdp::MediaDescription* transport_section(const sdp::SessionDescription& d);
// The sections that share that transport: the whole BUNDLE group when that section is in it
// (in the group's order, so its first section first), else that section alone.
std::vector<const sdp::MediaDescription*> transport_sections(const sdp::SessionDescription& d);
// Malformed "rid" lines are logged and skipped.
std::vector<SimulcastRid> rids_from_media_description(std::span<const sdp::Attribute> attributes);
// The codecs an audio or video section offers, in the order of its formats. A format without
// "rtpmap" (a static payload type) is left out: it is no codec this side can name.
Result<std::vector<RTCRtpCodecParameters>> codecs_from_media_description(const sdp::MediaDescription& m);

// One "candidate" attribute value as an ICE candidate.
ice::Result<std::shared_ptr<ice::Candidate>> parse_candidate_line(std::string_view value);
// Every "candidate" line of every media section, in order. A line that does not parse is
// logged and skipped; it does not refuse the description.
std::vector<std::shared_ptr<ice::Candidate>> remote_candidates(const sdp::SessionDescription& d);

}  // namespace webrtc
