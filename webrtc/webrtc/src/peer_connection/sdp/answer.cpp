/*
 * Writes the local SDP answer. create_answer parses the remote offer when needed, picks the DTLS
 * setup role and calls generate_matched_sdp. That function builds one MediaSection per offered m=
 * line (data, unused, or bound by mid to a transceiver snapshot) and hands them to populate_sdp.
 * populate_sdp renders each section through rejected_section, data_section or add_transceiver_sdp,
 * puts the local candidates in the first non-rejected section and lists the non-rejected mids in a
 * BUNDLE group. add_local_candidates_to_description re-parses a written description to add
 * candidates later. The caller's SdpOrigin is read and updated, so successive answers share one
 * session id.
 */
#include "webrtc/src/peer_connection/sdp/answer.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "sdp/src/util/text.hpp"
#include "util/src/ascii.hpp"
#include "util/src/log.hpp"

namespace webrtc {

namespace {

const std::shared_ptr<spdlog::logger>& answer_log() {
  static const auto log = util::log::get("webrtc::peer_connection::sdp");
  return log;
}

sdp::ConnectionInformation any_ip4() { return {"IN", "IP4", sdp::ConnectionAddress{"0.0.0.0", std::nullopt, std::nullopt}}; }

// Compares the line against every attribute's value whatever its key, so a match on any value
// counts as already present.
sdp::MediaDescription append_candidate_if_new(std::string line, sdp::MediaDescription m) {
  for (const auto& a : m.attributes)
    if (a.value == line) return m;
  m.attributes.emplace_back("candidate", std::move(line));
  return m;
}

void add_fingerprints(sdp::MediaDescription& m, std::span<const RTCDtlsFingerprint> fingerprints) {
  // Writes one attribute per fingerprint, with the value upper-cased and the algorithm kept as
  // given.
  for (const auto& f : fingerprints) m = std::move(m).with_fingerprint(f.algorithm, util::ascii_upper(f.value));
}

// Removes the prefix as many times as it repeats, so "audio/audio/opus" becomes "opus". A MIME
// type with another prefix is left whole.
std::string_view strip_repeated(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// When rejected is set, populate_sdp neither puts candidates into the section nor lists its mid in
// the BUNDLE group.
struct WrittenSection {
  sdp::MediaDescription media;
  bool rejected = false;
};

Result<WrittenSection> add_transceiver_sdp(MediaSection& section, const PopulateSdpParams& params,
                                           const IceCredentials& ice, std::span<const RTCDtlsFingerprint> fingerprints) {
  if (section.transceivers.empty()) return util::fail(Error(ErrorKind::ErrSDPZeroTransceivers));
  // Only the first snapshot is read, and populate_sdp refuses sections with more than one. It is a
  // reference, so the initial_track_id recorded below lands in the section's own snapshot, which
  // generate_matched_sdp later hands out.
  TransceiverSnapshot& t = section.transceivers[0];
  const std::string kind(to_string(t.kind));

  sdp::MediaDescription m;
  m.media_name = {kind, {9, std::nullopt}, {"UDP", "TLS", "RTP", "SAVPF"}, {}};
  m.connection_information = any_ip4();
  m.with_value_attribute("setup", std::string(to_string(params.connection_role)));
  m.with_value_attribute("mid", section.id);
  m = std::move(m).with_ice_credentials(ice.ufrag, ice.pwd);
  m.with_property_attribute("rtcp-mux").with_property_attribute("rtcp-rsize");

  // With no codecs there are two outcomes. A transceiver with a track to send fails. Otherwise the
  // section is written with port 0 and format "0", without mid, credentials or direction.
  if (t.codecs.empty()) {
    if (t.track) return util::fail(Error(ErrorKind::ErrSenderWithNoCodecs));
    sdp::MediaDescription rejected;
    rejected.media_name = {kind, {0, std::nullopt}, {"UDP", "TLS", "RTP", "SAVPF"}, {"0"}};
    rejected.connection_information = any_ip4();
    return WrittenSection{std::move(rejected), true};
  }
  for (const auto& c : t.codecs) {
    // For payload type 111, "audio/opus", 48000 Hz and 2 channels, this gives format "111" and
    // rtpmap "111 opus/48000/2". With channels 0, the last part is left off.
    m.media_name.formats.push_back(fmt::format("{}", c.payload_type));
    std::string_view name = strip_repeated(strip_repeated(c.capability.mime_type, "audio/"), "video/");
    std::string rtpmap = fmt::format("{} {}/{}", c.payload_type, name, c.capability.clock_rate);
    if (c.capability.channels != 0) rtpmap += fmt::format("/{}", c.capability.channels);
    m.with_value_attribute("rtpmap", std::move(rtpmap));
    if (!c.capability.sdp_fmtp_line.empty())
      m.with_value_attribute("fmtp", fmt::format("{} {}", c.payload_type, c.capability.sdp_fmtp_line));
    // A feedback without parameter ends after its type: a trailing blank is no part of the
    // grammar, and readers that trim lines would not read back what we wrote.
    for (const auto& fb : c.capability.rtcp_feedback) {
      m.with_value_attribute("rtcp-fb", fb.parameter.empty() ? fmt::format("{} {}", c.payload_type, fb.typ)
                                                              : fmt::format("{} {} {}", c.payload_type, fb.typ, fb.parameter));
    }
  }
  for (const auto& ext : t.header_extensions) {
    // Each URI is parsed and normalized with boost.url before writing. One URI that does not parse
    // fails the whole answer.
    auto parsed = boost::urls::parse_uri(ext.uri);
    if (!parsed) return util::fail(Error::parse_url(parsed.error().message()));
    boost::urls::url u(*parsed);
    u.normalize();
    m.with_property_attribute(fmt::format("extmap:{} {}", ext.id, u.buffer()));
  }
  // The offer's directions flip here. For rids a (send) and b (send, paused), this writes "rid:a
  // recv", "rid:b recv" and "simulcast:recv a;~b". When both directions occur, the recv list comes
  // first.
  if (!section.rids.empty()) {
    std::vector<std::string> recv, send;
    for (const auto& r : section.rids) {
      const std::string listed = r.paused ? "~" + r.id : r.id;
      if (r.direction == SimulcastDirection::Send) {
        m.with_value_attribute("rid", r.id + " recv");
        recv.push_back(listed);
      } else {
        m.with_value_attribute("rid", r.id + " send");
        send.push_back(listed);
      }
    }
    std::string simulcast;
    if (!recv.empty()) simulcast = fmt::format("recv {}", fmt::join(recv, ";"));
    if (!send.empty()) simulcast += fmt::format("{}send {}", simulcast.empty() ? "" : " ", fmt::join(send, ";"));
    m.with_value_attribute("simulcast", std::move(simulcast));
  }
  // Writes four ssrc attributes for the sender's SSRC. The stream id serves as cname, msid stream
  // and mslabel; the track id serves as msid track and label.
  if (t.track) {
    const auto& tr = *t.track;
    m.with_value_attribute("ssrc", fmt::format("{} cname:{}", t.ssrc, tr.stream_id));
    m.with_value_attribute("ssrc", fmt::format("{} msid:{} {}", t.ssrc, tr.stream_id, tr.id));
    m.with_value_attribute("ssrc", fmt::format("{} mslabel:{}", t.ssrc, tr.stream_id));
    m.with_value_attribute("ssrc", fmt::format("{} label:{}", t.ssrc, tr.id));
  }
  // The first answer that sees a track records its id. Later answers keep writing that recorded id
  // in msid, even after the sender's track changes or is gone.
  if (t.track && !t.initial_track_id) {
    for (const auto& sid : t.stream_ids) m.with_property_attribute(fmt::format("msid:{} {}", sid, t.track->id));
    t.initial_track_id = t.track->id;
  } else if (t.initial_track_id) {
    for (const auto& sid : t.stream_ids) m.with_property_attribute(fmt::format("msid:{} {}", sid, *t.initial_track_id));
  }
  // For example, offered sendonly with own sendrecv gives recvonly.
  m.with_property_attribute(std::string(to_string(answer_direction(section.offered_direction, t.direction))));
  if (params.media_description_fingerprint) add_fingerprints(m, fingerprints);
  return WrittenSection{std::move(m), false};
}

// A section this side does not use, rejected in place (RFC 3264 6).
sdp::MediaDescription rejected_section(const MediaSection& section) {
  sdp::MediaDescription m;
  // Keeps the offer's media, protocol and formats, sets only the port to 0 and writes no
  // attributes.
  m.media_name = section.offered;
  m.media_name.port = {0, std::nullopt};
  m.connection_information = any_ip4();
  return m;
}

sdp::MediaDescription data_section(const MediaSection& section, const PopulateSdpParams& params,
                                   const IceCredentials& ice, std::span<const RTCDtlsFingerprint> fingerprints) {
  // An offer of SCTP over DTLS over TCP (RFC 8841 4.1) is accepted and answered with the protocol
  // it was offered with (JSEP 5.1.3, 5.3.1); ICE decides which candidates carry it.
  const std::vector<std::string> tcp = {"TCP", "DTLS", "SCTP"};
  sdp::MediaDescription m;
  // The offer's protocol is echoed only when it is exactly TCP/DTLS/SCTP; any other offer gets
  // UDP/DTLS/SCTP. The section is always sendrecv on SCTP port 5000.
  m.media_name = {"application", {9, std::nullopt}, section.offered.protos == tcp ? tcp : std::vector<std::string>{"UDP", "DTLS", "SCTP"},
                  {"webrtc-datachannel"}};
  m.connection_information = any_ip4();
  m.with_value_attribute("setup", std::string(to_string(params.connection_role)));
  m.with_value_attribute("mid", section.id);
  m.with_property_attribute("sendrecv").with_property_attribute("sctp-port:5000");
  m = std::move(m).with_ice_credentials(ice.ufrag, ice.pwd);
  if (params.media_description_fingerprint) add_fingerprints(m, fingerprints);
  return m;
}

}  // namespace

std::string_view to_string(ConnectionRole r) {
  switch (r) {
    case ConnectionRole::Active: return "active";
    case ConnectionRole::Passive: return "passive";
    case ConnectionRole::Actpass: return "actpass";
    case ConnectionRole::Holdconn: return "holdconn";
    // Any other value, Unspecified included, prints as "Unspecified".
    default: return "Unspecified";
  }
}

DTLSRole dtls_role_for(ConnectionRole ours) {
  switch (ours) {
    case ConnectionRole::Active: return DTLSRole::Client;
    case ConnectionRole::Passive: return DTLSRole::Server;
    // Actpass, Holdconn and Unspecified leave the DTLS role as Auto.
    default: return DTLSRole::Auto;
  }
}

// Builds a new candidate from c's fields with the component set to 1, and marshals that. Host
// candidates keep their TCP type. Any other known type becomes a derived candidate with its
// related address, default-constructed when c has none. Unspecified stays an "unknown candidate
// type" error.
ice::Result<std::string> local_candidate_line(const ice::Candidate& c) {
  ice::CandidateConfig base;
  base.network = ice::network_type_short_name(c.network_type());
  base.address = c.address();
  base.port = c.port();
  base.component = 1;
  base.priority = c.priority();
  base.foundation = c.foundation();
  ice::Result<std::shared_ptr<ice::Candidate>> copy = std::unexpected(ice::Error::other("unknown candidate type"));
  if (c.candidate_type() == ice::CandidateType::Host) {
    copy = ice::new_host_candidate(ice::HostCandidateConfig{std::move(base), c.tcp_type()});
  } else if (c.candidate_type() != ice::CandidateType::Unspecified) {
    auto related = c.related_address().value_or(ice::CandidateRelatedAddress{});
    copy = ice::new_derived_candidate(ice::SrflxCandidateConfig{std::move(base), related.address, related.port},
                                      c.candidate_type());
  }
  if (!copy) return std::unexpected(copy.error());
  return (*copy)->marshal();
}

Result<sdp::MediaDescription> add_candidates_to_media_descriptions(LocalCandidates candidates,
                                                                   sdp::MediaDescription media,
                                                                   RTCIceGatheringState state) {
  // Counts lines produced, duplicates included, so a list whose lines are all already present
  // still succeeds.
  size_t written = 0;
  for (const auto& c : candidates) {
    auto line = local_candidate_line(*c);
    if (!line) {
      answer_log()->warn("cannot write local candidate {}: {}", c->to_string(), line.error().message());
      continue;
    }
    ++written;
    media = append_candidate_if_new(std::move(*line), std::move(media));
  }
  if (!candidates.empty() && written == 0) return util::fail(Error(ErrorKind::ErrICECandidatesConversionFailed));
  // Added only once, even when the section is processed again.
  if (state == RTCIceGatheringState::Complete && !media.attribute("end-of-candidates"))
    media.with_property_attribute("end-of-candidates");
  return media;
}

Result<std::optional<RTCSessionDescription>> add_local_candidates_to_description(
    const std::optional<RTCSessionDescription>& desc, LocalCandidates candidates, RTCIceGatheringState state) {
  // With no description, the result is none. Text that does not parse is returned as it was, not
  // as an error.
  if (!desc) return std::nullopt;
  auto parsed = sdp::SessionDescription::unmarshal(desc->sdp);
  if (!parsed) return desc;
  sdp::SessionDescription d = std::move(*parsed);
  const auto bundle = bundle_group_mids(d);
  for (auto& m : d.media_descriptions) {
    // Only the first section that is not rejected gets the candidates, and only if its mid is in
    // the BUNDLE group when a group exists. The loop stops there.
    if (m.media_name.port.value == 0) continue;
    if (!bundle.empty()) {
      auto mid = m.attribute("mid");
      if (!mid || !*mid || std::find(bundle.begin(), bundle.end(), **mid) == bundle.end()) continue;
    }
    m = FL_TRY(add_candidates_to_media_descriptions(candidates, std::move(m), state));
    break;
  }
  RTCSessionDescription out;
  out.sdp_type = desc->sdp_type;
  out.sdp = d.marshal();
  // The parsed form stored next to the text is the one that text was marshalled from.
  out.parsed = std::make_shared<const sdp::SessionDescription>(std::move(d));
  return out;
}

Result<sdp::SessionDescription> populate_sdp(sdp::SessionDescription d, std::span<const RTCDtlsFingerprint> fingerprints,
                                             LocalCandidates candidates, const IceCredentials& ice,
                                             std::span<MediaSection> media_sections, const PopulateSdpParams& params) {
  std::vector<std::string> bundle;
  bool candidates_placed = false;
  for (auto& section : media_sections) {
    WrittenSection w;
    if (section.unused) {
      w = WrittenSection{rejected_section(section), true};
    } else if (section.is_data) {
      // A data section must carry no transceiver and an RTP section at most one.
      // add_transceiver_sdp itself refuses a section with none.
      if (!section.transceivers.empty()) return util::fail(Error(ErrorKind::ErrSDPMediaSectionMediaDataChanInvalid));
      w.media = data_section(section, params, ice, fingerprints);
    } else {
      if (section.transceivers.size() > 1) return util::fail(Error(ErrorKind::ErrSDPMediaSectionMultipleTrackInvalid));
      w = FL_TRY(add_transceiver_sdp(section, params, ice, fingerprints));
    }
    if (!w.rejected) {
      // Candidates go into the first section of the bundle, which carries the transport.
      if (!candidates_placed) {
        w.media = FL_TRY(add_candidates_to_media_descriptions(candidates, std::move(w.media), params.ice_gathering_state));
        candidates_placed = true;
      }
      // Rejected sections are never bundled, so their mids stay out of the group.
      bundle.push_back(section.id);
    }
    d.media_descriptions.push_back(std::move(w.media));
  }
  // Fingerprints are written either in each written section or once at session level, never both.
  if (!params.media_description_fingerprint) {
    for (const auto& f : fingerprints) d.attributes.emplace_back("fingerprint", f.algorithm + " " + util::ascii_upper(f.value));
  }
  if (params.is_icelite) d.attributes.emplace_back("ice-lite");
  // With accepted mids "0" and "1" this writes "group:BUNDLE 0 1". When every section is rejected,
  // no group is written.
  if (!bundle.empty()) d.attributes.emplace_back("group", fmt::format("BUNDLE {}", fmt::join(bundle, " ")));
  return d;
}

RTCRtpTransceiverDirection answer_direction(std::optional<RTCRtpTransceiverDirection> offered,
                                            RTCRtpTransceiverDirection own) {
  using D = RTCRtpTransceiverDirection;
  // Out-of-range values fall back to Unspecified before the switch.
  if (static_cast<uint8_t>(own) > 4) own = D::Unspecified;
  const D o = offered.value_or(D::Unspecified);
  // Offered recvonly with own recvonly gives inactive. With no offered direction, the
  // transceiver's own direction is returned as is, Unspecified included.
  switch (o) {
    case D::Sendonly:
      return own == D::Sendrecv || own == D::Recvonly ? D::Recvonly : D::Inactive;
    case D::Recvonly:
      return own == D::Sendrecv || own == D::Sendonly ? D::Sendonly : D::Inactive;
    case D::Inactive: return D::Inactive;
    default: return own;
  }
}

ConnectionRole answer_connection_role(DTLSRole answering_dtlsrole, const sdp::SessionDescription* remote,
                                      bool local_ice_lite) {
  const DTLSRole asked =
      remote ? dtls_role_from_setup_attribute(remote->attributes, remote->media_descriptions) : DTLSRole::Auto;
  // A remote asking to be the DTLS client makes us passive, and one asking to be the server makes
  // us active. Only without such a request does the configured role decide.
  if (asked == DTLSRole::Client) return ConnectionRole::Passive;
  if (asked == DTLSRole::Server) return ConnectionRole::Active;
  switch (answering_dtlsrole) {
    case DTLSRole::Client: return ConnectionRole::Active;
    case DTLSRole::Server: return ConnectionRole::Passive;
    default: break;
  }
  const bool remote_lite = remote && has_ice_lite_attribute(remote->attributes);
  return remote_lite && !local_ice_lite ? ConnectionRole::Passive : ConnectionRole::Active;
}

Result<sdp::SessionDescription> generate_matched_sdp(AnswerInputs& in, ConnectionRole role,
                                                     std::vector<TransceiverSnapshot>* matched) {
  sdp::SessionDescription d = sdp::SessionDescription::new_jsep(false);
  std::vector<MediaSection> sections;
  // Matching works on a copy, so in.transceivers stays unchanged. Erasing each match from the copy
  // means a snapshot binds at most one section.
  std::vector<TransceiverSnapshot> available = in.transceivers;
  if (in.remote.parsed) {
    // One answer section per offered one, in place (RFC 3264 6); what this side does not use is
    // rejected there.
    const sdp::SessionDescription& offer = *in.remote.parsed;
    // The transport section counts as data only when it is an application section. A mid-less one
    // then fails, while any other mid-less section is merely answered as rejected.
    const sdp::MediaDescription* data = transport_section(offer);
    if (data && data->media_name.media != "application") data = nullptr;
    for (const auto& m : offer.media_descriptions) {
      auto mid = m.attribute("mid");
      const bool has_mid = mid && *mid;
      if (has_mid && (*mid)->empty()) return util::fail(Error(ErrorKind::ErrPeerConnRemoteDescriptionWithoutMidValue));
      if (&m == data && !has_mid) return util::fail(Error(ErrorKind::ErrPeerConnRemoteDataSectionWithoutMid));
      MediaSection section;
      section.id = has_mid ? std::string(**mid) : std::string();
      section.offered = m.media_name;
      const RTPCodecType kind = codec_type_from_media(m.media_name.media);
      // Sections are classified in this order: application with a mid is data; no mid or unknown
      // kind is unused; anything else must find a snapshot with the same mid, or the answer fails.
      if (has_mid && m.media_name.media == "application") {
        section.is_data = true;
      } else if (!has_mid || kind == RTPCodecType::Unspecified) {
        section.unused = true;
      } else {
        auto it = std::find_if(available.begin(), available.end(), [&](const auto& t) { return t.mid == section.id; });
        if (it == available.end()) return util::fail(Error(ErrorKind::ErrPeerConnTransceiverMidNil));
        TransceiverSnapshot t = std::move(*it);
        available.erase(it);
        t.negotiated = true;
        section.transceivers.push_back(std::move(t));
        section.rids = rids_from_media_description(m.attributes);
        section.offered_direction = offered_direction(offer, m);
      }
      sections.push_back(std::move(section));
    }
  }
  // Checked after matching, so a mid error in the offer is reported before a missing certificate.
  if (in.fingerprints.empty()) return util::fail(Error(ErrorKind::ErrNonCertificate));
  PopulateSdpParams params;
  params.media_description_fingerprint = in.fingerprints_per_media;
  params.is_icelite = in.ice_lite;
  // New and Gathering pass through. Any other state, Unspecified included, is written as Complete
  // and adds end-of-candidates.
  params.ice_gathering_state = in.gathering_state == RTCIceGatheringState::New || in.gathering_state == RTCIceGatheringState::Gathering
                                   ? in.gathering_state
                                   : RTCIceGatheringState::Complete;
  params.connection_role = role;
  auto out = FL_TRY(populate_sdp(std::move(d), in.fingerprints, in.candidates, in.ice, sections, params));
  // The snapshots are moved out after populate_sdp, so they carry the initial_track_id it
  // recorded.
  if (matched) {
    for (auto& s : sections)
      for (auto& t : s.transceivers) matched->push_back(std::move(t));
  }
  return out;
}

Result<Answer> create_answer(AnswerInputs in, SdpOrigin& origin) {
  if (!in.remote.parsed) {
    if (in.remote.sdp.empty()) return util::fail(Error(ErrorKind::ErrNoRemoteDescription));
    auto parsed = sdp::SessionDescription::unmarshal(in.remote.sdp);
    if (!parsed) return util::fail(Error::sdp(std::move(parsed).error()));
    in.remote.parsed = std::make_shared<const sdp::SessionDescription>(std::move(*parsed));
  }
  Answer answer;
  answer.role = answer_connection_role(in.answering_dtlsrole, in.remote.parsed.get(), in.ice_lite);
  sdp::SessionDescription d = FL_TRY(generate_matched_sdp(in, answer.role, &answer.matched));
  // If the first answer's generated origin has version 0, the stored origin becomes (id, 1); a
  // nonzero version is stored as is. Each later answer writes the stored id with the stored
  // version plus one, whatever origin was freshly generated.
  if (origin.session_version == 0) {
    // A version of 0 would read as "nothing stored"; start from 1 then.
    if (d.origin.session_version == 0) d.origin.session_version = 1;
    origin = {d.origin.session_id, d.origin.session_version};
  } else {
    origin.session_version += 1;
    d.origin.session_id = origin.session_id;
    d.origin.session_version = origin.session_version;
  }
  answer.description.sdp_type = RTCSdpType::Answer;
  answer.description.sdp = d.marshal();
  answer.description.parsed = std::make_shared<const sdp::SessionDescription>(std::move(d));
  return answer;
}

}  // namespace webrtc
