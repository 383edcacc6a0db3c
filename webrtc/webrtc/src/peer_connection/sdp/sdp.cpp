/*
 * Derives peer-connection facts from a parsed session description: transceiver direction, DTLS
 * fingerprints and setup role, ICE-lite, the sections that carry the transport, simulcast RIDs,
 * codec parameters and remote ICE candidates. Most functions read the sdp model and return values
 * or pointers into it, so a returned pointer or string_view lives only as long as the description
 * it came from. transport_section feeds transport_sections, which decides whose fingerprints
 * extract_fingerprints reads. Failures come back as Result errors, except in
 * rids_from_media_description and remote_candidates, which log a bad line and go on.
 */
#include "webrtc/src/peer_connection/sdp/sdp.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sdp/src/util/codec.hpp"
#include "sdp/src/util/text.hpp"
#include "util/src/ascii.hpp"
#include "util/src/log.hpp"

namespace webrtc {

namespace {

// The logger is created once, on the first call, under this module's log name; the function-local
// static makes every later call reuse it.
const std::shared_ptr<spdlog::logger>& sdp_log() {
  static const auto log = util::log::get("webrtc::peer_connection::sdp");
  return log;
}

// A peer's text for a log line: quoted with escapes, and cut short.
std::string peer_text(std::string_view s) {
  // Example: a 300-character line logs its first 120 characters quoted, with "..." after the
  // closing quote; a 50-character line logs whole, with no suffix.
  constexpr size_t kMax = 120;
  return util::debug_quote(s.substr(0, kMax)) + (s.size() > kMax ? "..." : "");
}

// The scan is linear, so the first attribute with exactly this key wins and later duplicates are
// ignored; the pointer aims into the span's storage, and it is null when no key matches.
const sdp::Attribute* first(std::span<const sdp::Attribute> attributes, std::string_view key) {
  for (const auto& a : attributes)
    if (a.key == key) return &a;
  return nullptr;
}

template <class T>
ice::Result<T> ice_int(std::string_view s) {
  // Turns the sdp text parser's integer error into an ice parse_int error, so candidate parsing
  // can return ice::Result throughout.
  auto v = sdp::text::parse_int<T>(s);
  if (!v) return std::unexpected(ice::Error::parse_int(v.error()));
  return *v;
}

}  // namespace

// Each text quotes the grammar rule that the error breaks; these are the texts
// rids_from_media_description logs.
std::string_view to_string(RidParseError e) {
  switch (e) {
    case RidParseError::Syntax: return "RFC8851 mandates rid-syntax        = %s\"a=rid:\" rid-id SP rid-dir";
    case RidParseError::Direction: return "RFC8851 mandates rid-dir           = %s\"send\" / %s\"recv\"";
  }
  return "";
}

RTCRtpTransceiverDirection direction_from_attributes(std::span<const sdp::Attribute> attributes) {
  // The first direction attribute in line order decides, so "sendonly" followed by "recvonly"
  // gives Sendonly; with no such attribute the result is Unspecified, which callers take as "look
  // elsewhere".
  for (const auto& a : attributes) {
    if (a.key == "sendrecv") return RTCRtpTransceiverDirection::Sendrecv;
    if (a.key == "sendonly") return RTCRtpTransceiverDirection::Sendonly;
    if (a.key == "recvonly") return RTCRtpTransceiverDirection::Recvonly;
    if (a.key == "inactive") return RTCRtpTransceiverDirection::Inactive;
  }
  return RTCRtpTransceiverDirection::Unspecified;
}

// Example: a section with no direction attribute, in a session that says "inactive", yields
// Inactive; with neither, it yields Sendrecv.
RTCRtpTransceiverDirection offered_direction(const sdp::SessionDescription& d, const sdp::MediaDescription& m) {
  auto own = direction_from_attributes(m.attributes);
  if (own != RTCRtpTransceiverDirection::Unspecified) return own;
  auto session = direction_from_attributes(d.attributes);
  return session != RTCRtpTransceiverDirection::Unspecified ? session : RTCRtpTransceiverDirection::Sendrecv;
}

Result<std::vector<RTCDtlsFingerprint>> extract_fingerprints(const sdp::SessionDescription& d) {
  // RFC 8122 5: a section's own fingerprints apply to its transport; the session's apply to the
  // sections that have none. Only the transport this side uses counts, and of a BUNDLE group that
  // is the tagged (first) section's (RFC 8843 7): its own, else the session's; other sections are
  // not compared.
  auto lines_of = [](std::span<const sdp::Attribute> attributes) {
    // Only valued "fingerprint" attributes count; a fingerprint key without a value is passed
    // over.
    std::vector<std::string_view> lines;
    for (const auto& a : attributes)
      if (a.key == "fingerprint" && a.value) lines.push_back(*a.value);
    return lines;
  };
  const auto sections = transport_sections(d);
  std::vector<std::string_view> lines;
  // When the transport section is bundled, the front of transport_sections is the BUNDLE group's
  // first listed section; otherwise it is the transport section itself. An empty list means there
  // are no media sections, so only the session level is read.
  if (!sections.empty()) lines = lines_of(sections.front()->attributes);
  // The session's lines are only a fallback: if the section has even one fingerprint, no session
  // fingerprints are added.
  if (lines.empty()) lines = lines_of(d.attributes);
  if (lines.empty()) return util::fail(Error(ErrorKind::ErrSessionDescriptionNoFingerprint));
  std::vector<RTCDtlsFingerprint> out;
  for (auto line : lines) {
    auto parts = sdp::text::split(line, ' ');
    // Each value must split into exactly two space-separated parts, e.g. "sha-256 AB:CD" gives
    // algorithm "sha-256" and value "AB:CD"; a third token or a missing value fails the whole
    // call, not just that line.
    if (parts.size() != 2) return util::fail(Error(ErrorKind::ErrSessionDescriptionInvalidFingerprint));
    out.push_back(RTCDtlsFingerprint{std::string(parts[0]), std::string(parts[1])});
  }
  return out;
}

// The media token is matched exactly, so "Application" does not count.
bool has_application_media_section(std::span<const sdp::MediaDescription> media) {
  for (const auto& m : media)
    if (m.media_name.media == "application") return true;
  return false;
}

const sdp::MediaDescription* application_media_description(const RTCSessionDescription& desc) {
  // Without a parsed description there is nothing to search; the raw sdp text is not parsed here.
  if (!desc.parsed) return nullptr;
  for (const auto& m : desc.parsed->media_descriptions)
    if (m.media_name.media == "application") return &m;
  return nullptr;
}

const sdp::MediaDescription* media_description_by_mid(std::string_view mid, const RTCSessionDescription& desc) {
  if (!desc.parsed) return nullptr;
  for (const auto& m : desc.parsed->media_descriptions) {
    // Only each section's first "mid" attribute is compared, and a mid without a value never
    // matches.
    const auto* a = first(m.attributes, "mid");
    if (a && a->value && *a->value == mid) return &m;
  }
  return nullptr;
}

bool has_ice_lite_attribute(std::span<const sdp::Attribute> session_attributes) {
  for (const auto& a : session_attributes)
    if (sdp::text::trim(a.key) == "ice-lite") return true;
  return false;
}

DTLSRole dtls_role_from_setup_attribute(std::span<const sdp::Attribute> session_attributes,
                                        std::span<const sdp::MediaDescription> media) {
  auto role = [](const sdp::Attribute& a) {
    // a.value is optional, so a setup with no value matches neither string and gives Auto, as
    // "actpass" does.
    if (a.value == "active") return DTLSRole::Client;
    if (a.value == "passive") return DTLSRole::Server;
    return DTLSRole::Auto;
  };
  // The first media section that has any "setup" decides, even if later sections ask for another
  // role; the session level is read only when no section has one.
  for (const auto& m : media)
    if (const auto* a = first(m.attributes, "setup")) return role(*a);
  if (const auto* a = first(session_attributes, "setup")) return role(*a);
  return DTLSRole::Auto;
}

std::vector<std::string_view> bundle_group_mids(const sdp::SessionDescription& d) {
  std::vector<std::string_view> mids;
  for (const auto& a : d.attributes) {
    if (a.key != "group" || !a.value) continue;
    // Example: "BUNDLE 0 1 2" gives {"0","1","2"}; a group of other semantics, such as "LS 0 1",
    // is skipped and the search goes on.
    auto f = sdp::text::fields(*a.value);
    if (f.empty() || f[0] != "BUNDLE") continue;
    // Only the first BUNDLE group is taken; the views point into d's attribute text and must not
    // outlive d.
    mids.assign(f.begin() + 1, f.end());
    break;
  }
  return mids;
}

const sdp::MediaDescription* transport_section(const sdp::SessionDescription& d) {
  // An "application" section anywhere wins over earlier audio or video sections.
  for (const auto& m : d.media_descriptions)
    if (m.media_name.media == "application") return &m;
  return d.media_descriptions.empty() ? nullptr : &d.media_descriptions.front();
}

std::vector<const sdp::MediaDescription*> transport_sections(const sdp::SessionDescription& d) {
  std::vector<const sdp::MediaDescription*> sections;
  const auto* used = transport_section(d);
  if (!used) return sections;
  const auto group = bundle_group_mids(d);
  auto mid_of = [](const sdp::MediaDescription& m) -> std::optional<std::string_view> {
    auto mid = m.attribute("mid");
    // A "mid" attribute without a value counts as no mid.
    if (!mid || !*mid) return std::nullopt;
    return **mid;
  };
  auto used_mid = mid_of(*used);
  // Example: the group is "0 1" and the data section has mid "1", so the result is the sections
  // with mids "0" then "1", and the front is mid "0", the tagged section. If the transport section
  // has no mid, or its mid is not in the group, it stands alone.
  if (used_mid && std::find(group.begin(), group.end(), *used_mid) != group.end()) {
    for (auto g : group)
      for (const auto& m : d.media_descriptions)
        if (mid_of(m) == g) {
          // Each group mid takes the first section that carries it; a mid that names no section
          // adds nothing, and a mid listed twice adds its section twice.
          sections.push_back(&m);
          break;
        }
  } else {
    sections.push_back(used);
  }
  return sections;
}

std::vector<SimulcastRid> rids_from_media_description(std::span<const sdp::Attribute> attributes) {
  std::vector<SimulcastRid> rids;
  std::optional<std::string_view> simulcast;
  for (const auto& a : attributes) {
    // Only the last "simulcast" attribute is kept, and it is applied after all rid lines are read,
    // so its place among them does not matter.
    if (a.key == "simulcast") {
      simulcast = a.value ? std::optional<std::string_view>(*a.value) : std::nullopt;
      continue;
    }
    if (a.key != "rid") continue;
    auto refuse = [&](RidParseError e) { sdp_log()->warn("Failed to parse RID: {}", to_string(e)); };
    if (!a.value) {
      refuse(RidParseError::Syntax);
      continue;
    }
    std::string_view v = *a.value;
    // The id is everything before the first space; a rid line with no space at all is a syntax
    // error.
    size_t sp = v.find(' ');
    if (sp == std::string_view::npos) {
      refuse(RidParseError::Syntax);
      continue;
    }
    std::string_view id = v.substr(0, sp);
    std::string_view rest = v.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    // When sp2 is npos, substr takes the rest and the line has no restrictions. The direction is
    // lowercased, so "SEND" is accepted, while the id keeps its case.
    const std::string dir = util::ascii_lower(rest.substr(0, sp2));
    if (dir != "send" && dir != "recv") {
      refuse(RidParseError::Direction);
      continue;
    }
    SimulcastRid r;
    r.id = std::string(id);
    r.direction = dir == "send" ? SimulcastDirection::Send : SimulcastDirection::Recv;
    // The restrictions keep their separators ("max-width=1280;max-height=720" and the like).
    if (sp2 != std::string_view::npos) r.params = std::string(rest.substr(sp2 + 1));
    rids.push_back(std::move(r));
  }
  if (simulcast) {
    auto tokens = sdp::text::split(*simulcast, ' ');
    // The value alternates a direction and a stream list, e.g. "send 1;2,~3 recv 4". The tokens at
    // odd indices ("1;2,~3" and "4") are the lists; ';' separates streams and ',' separates
    // alternatives.
    for (size_t i = 1; i < tokens.size(); i += 2) {
      for (auto alternatives : sdp::text::split(tokens[i], ';')) {
        for (auto id : sdp::text::split(alternatives, ',')) {
          // A '~' prefix marks the rid paused. Only the first rid with that id is updated; ids
          // without a rid line are ignored, and rids the attribute does not name stay unpaused.
          bool paused = id.starts_with('~');
          if (paused) id.remove_prefix(1);
          for (auto& r : rids) {
            if (r.id == id) {
              r.paused = paused;
              break;
            }
          }
        }
      }
    }
  }
  return rids;
}

Result<std::vector<RTCRtpCodecParameters>> codecs_from_media_description(const sdp::MediaDescription& m) {
  // build_codec_map works on a whole session, so a one-section session holding a copy of m limits
  // the map to this section's lines.
  sdp::SessionDescription only;
  only.media_descriptions.push_back(m);
  const auto map = sdp::build_codec_map(only);
  std::vector<RTCRtpCodecParameters> out;
  for (const auto& format : m.media_name.formats) {
    auto pt = sdp::text::parse_int<uint8_t>(format);
    // Every format must be a payload-type number that fits uint8_t; a non-numeric format, or one
    // above 255, fails the whole call.
    if (!pt) return util::fail(Error::parse_int(pt.error()));
    auto it = map.find(*pt);
    // Formats with no map entry or an empty codec name are skipped, and the output keeps format
    // order.
    if (it == map.end() || it->second.name.empty()) continue;
    const sdp::Codec& c = it->second;
    RTCRtpCodecParameters p;
    p.payload_type = *pt;
    // Example: media "video" with codec name "VP8" gives the mime type "video/VP8".
    p.capability.mime_type = m.media_name.media + "/" + c.name;
    p.capability.clock_rate = c.clock_rate;
    // Empty or non-numeric encoding parameters give 0 channels.
    p.capability.channels = sdp::text::parse_int<uint16_t>(c.encoding_parameters).value_or(0);
    p.capability.sdp_fmtp_line = c.fmtp;
    for (const auto& fb : c.rtcp_feedback) {
      auto parts = sdp::text::split(fb, ' ');
      // Example: "nack pli" gives type "nack" with parameter "pli"; "nack" alone, or a line of
      // three or more tokens, keeps only the first token with an empty parameter.
      p.capability.rtcp_feedback.push_back(
          parts.size() == 2 ? RTCPFeedback{std::string(parts[0]), std::string(parts[1])}
                            : RTCPFeedback{std::string(parts[0]), std::string()});
    }
    out.push_back(std::move(p));
  }
  return out;
}

ice::Result<std::shared_ptr<ice::Candidate>> parse_candidate_line(std::string_view value) {
  // The fields are foundation, component, transport, priority, address, port, the "typ" keyword
  // and the type, so fewer than eight is refused; the keyword at index 6 is not checked.
  auto f = sdp::text::fields(value);
  if (f.size() < 8) return util::fail(ice::Error::other(fmt::format("ErrAttributeTooShortIceCandidate ({})", f.size())));
  ice::CandidateConfig base;
  base.foundation = std::string(f[0]);
  base.component = FL_TRY(ice_int<uint16_t>(f[1]));
  base.network = std::string(f[2]);
  base.priority = FL_TRY(ice_int<uint32_t>(f[3]));
  base.address = std::string(f[4]);
  base.port = FL_TRY(ice_int<uint16_t>(f[5]));
  std::string_view typ = f[7];
  std::string related_address;
  uint16_t related_port = 0;
  ice::TcpType tcp_type = ice::TcpType::Unspecified;
  // Only the token right after the type is examined. "raddr" takes the address at ext[1] and the
  // port at ext[3], with ext[2] unchecked; "tcptype" takes ext[1]. Anything else, including a
  // tcptype that follows raddr, is ignored.
  if (f.size() > 8) {
    auto ext = std::span(f).subspan(8);
    if (ext[0] == "raddr") {
      if (ext.size() < 4) return util::fail(ice::Error::other("ErrParseRelatedAddr: incorrect length"));
      related_address = std::string(ext[1]);
      related_port = FL_TRY(ice_int<uint16_t>(ext[3]));
    } else if (ext[0] == "tcptype") {
      if (ext.size() < 2) return util::fail(ice::Error::other("ErrParseType: incorrect length"));
      tcp_type = ice::tcp_type_from_text(ext[1]);
    }
  }
  // Host candidates take the tcp type and drop any related address; the other types take the
  // related address and port, but not the tcp type.
  if (typ == "host") return ice::new_host_candidate(ice::HostCandidateConfig{std::move(base), tcp_type});
  ice::SrflxCandidateConfig derived{std::move(base), std::move(related_address), related_port};
  if (typ == "srflx") return ice::new_srflx_candidate(std::move(derived));
  if (typ == "prflx") return ice::new_prflx_candidate(std::move(derived));
  if (typ == "relay") return ice::new_relay_candidate(ice::RelayCandidateConfig{std::move(derived), nullptr});
  // A type other than host, srflx, prflx or relay is refused, with its text in the message.
  return util::fail(ice::Error::other(fmt::format("ErrUnknownCandidateType ({})", typ)));
}

std::vector<std::shared_ptr<ice::Candidate>> remote_candidates(const sdp::SessionDescription& d) {
  // Caps the per-line warnings: e.g. 10 bad lines log 8 warnings and then one total, "skipped 10".
  constexpr size_t kLoggedLines = 8;
  std::vector<std::shared_ptr<ice::Candidate>> out;
  size_t skipped = 0;
  // Only candidate lines in media sections are read; session-level attributes are not.
  for (const auto& m : d.media_descriptions) {
    for (const auto& a : m.attributes) {
      if (a.key != "candidate" || !a.value) continue;
      auto c = parse_candidate_line(*a.value);
      if (!c) {
        if (++skipped <= kLoggedLines)
          sdp_log()->warn("skipping remote candidate {}: {}", peer_text(*a.value), c.error().message());
        continue;
      }
      out.push_back(std::move(*c));
    }
  }
  if (skipped > kLoggedLines) sdp_log()->warn("skipped {} remote candidates in all", skipped);
  return out;
}

}  // namespace webrtc
