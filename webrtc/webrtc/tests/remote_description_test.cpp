// Reading facts out of remote descriptions: fingerprints, setup role, ICE-lite, direction,
// RIDs, codecs and candidates, on hand-made tables and on Chromium's offers.
#include <gtest/gtest.h>

#include "sdp_fixtures.hpp"
#include "webrtc/src/peer_connection/sdp/sdp.hpp"

namespace {

using sdp::Attribute;
using webrtc::ErrorKind;

// Builds a bare media section with fixed transport fields (port pair {9, nullopt} and the
// UDP/TLS/RTP/SAVPF proto list), so each test varies only the kind, the attributes and the format
// list. The default format "0" keeps the section well-formed when a caller does not care about
// codecs.
sdp::MediaDescription section(std::string media, std::vector<Attribute> attrs, std::vector<std::string> formats = {"0"}) {
  sdp::MediaDescription m;
  m.media_name = {std::move(media), {9, std::nullopt}, {"UDP", "TLS", "RTP", "SAVPF"}, std::move(formats)};
  m.attributes = std::move(attrs);
  return m;
}

// RFC 8122 5: every fingerprint of the transport this side uses is kept (several, of several
// hashes); a section's own apply to it, else the session's; other sections are not compared.
TEST(RemoteDescription, FingerprintTable) {
  using FP = webrtc::RTCDtlsFingerprint;
  // fp is the one-line "algorithm value" form the attribute carries, and one is what it must parse
  // into. A single space separates the two parts, so the "two spaces" and "no space" cases below
  // must fail.
  const std::string fp = "sha-256 AB:CD";
  const std::vector<FP> one = {{"sha-256", "AB:CD"}};
  // A set error means the call must fail with exactly that kind. Otherwise want is compared
  // element by element, so both the order and the letter case of algorithm and value must match
  // what the attributes gave.
  struct Case {
    const char* name;
    std::vector<Attribute> session;
    std::vector<std::vector<Attribute>> media;
    std::optional<ErrorKind> error;
    std::vector<FP> want = {};
    int application = -1;     // the data section, by index; the others are audio
    const char* bundle = "";  // the session's BUNDLE group, when not empty
  };
  // In these cases, which section is "the transport this side uses" depends on three things:
  // application (the data section's index), bundle (a BUNDLE group whose first tag names a section
  // by mid) or, without either, the first section. Fingerprints of any other section never reach
  // the result and never cause a conflict.
  const Case cases[] = {
      {"session only", {Attribute("fingerprint", fp)}, {{}, {}}, {}, one},
      {"session without value, media values", {Attribute("fingerprint")}, {{Attribute("fingerprint", fp)}, {Attribute("fingerprint", fp)}}, {}, one},
      {"every fingerprint of a level kept", {}, {{Attribute("fingerprint", "sha-1 00:11"), Attribute("fingerprint", fp)}}, {},
       {{"sha-1", "00:11"}, {"sha-256", "AB:CD"}}},
      {"several at session level, in upper case",
       {Attribute("fingerprint", "SHA-512 EF"), Attribute("fingerprint", "SHA-256 AB:CD")}, {{}}, {},
       {{"SHA-512", "EF"}, {"SHA-256", "AB:CD"}}},
      {"the data section's own, not the session's",
       {Attribute("fingerprint", fp)},
       {{Attribute("mid", "0"), Attribute("fingerprint", "sha-512 EF"), Attribute("fingerprint", fp)}},
       {},
       {{"sha-512", "EF"}, {"sha-256", "AB:CD"}},
       0},
      {"a data section without its own takes the session's",
       {Attribute("fingerprint", fp)}, {{Attribute("fingerprint", "sha-1 00")}, {}}, {}, one, 1},
      {"other sections are not compared",
       {Attribute("fingerprint", "sha-256 00")},
       {{Attribute("fingerprint", "sha-1 00")}, {Attribute("fingerprint", fp)}, {Attribute("fingerprint", "sha-256 ab:cd")}},
       {},
       one,
       1},
      {"without an application section the first section's",
       {}, {{Attribute("fingerprint", fp)}, {Attribute("fingerprint", "sha-256 ab:cd")}}, {}, one},
      {"of a BUNDLE group, the tagged section's own",
       {Attribute("fingerprint", "sha-256 00")},
       {{Attribute("mid", "0")}, {Attribute("mid", "a"), Attribute("fingerprint", fp)}, {Attribute("mid", "b"), Attribute("fingerprint", "sha-1 00")}},
       {},
       one,
       0,
       "BUNDLE a 0"},
      {"a BUNDLE-tagged section without its own takes the session's, not a later section's",
       {Attribute("fingerprint", fp)},
       {{Attribute("mid", "0")}, {Attribute("mid", "1"), Attribute("fingerprint", "sha-256 BB:BB")}},
       {},
       one,
       1,
       "BUNDLE 0 1"},
      {"a malformed second line", {}, {{Attribute("fingerprint", fp), Attribute("fingerprint", "x")}},
       ErrorKind::ErrSessionDescriptionInvalidFingerprint},
      {"none", {}, {{}}, ErrorKind::ErrSessionDescriptionNoFingerprint},
      {"only another section has one", {}, {{Attribute("fingerprint", fp)}, {}}, ErrorKind::ErrSessionDescriptionNoFingerprint, {}, 1},
      {"two spaces", {Attribute("fingerprint", "sha-256  AB:CD")}, {}, ErrorKind::ErrSessionDescriptionInvalidFingerprint},
      {"no space", {Attribute("fingerprint", "sha-256")}, {}, ErrorKind::ErrSessionDescriptionInvalidFingerprint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sdp::SessionDescription d;
    d.attributes = c.session;
    // The group line is appended after the case's session attributes, so session fingerprints keep
    // their place ahead of it.
    if (*c.bundle) d.attributes.emplace_back("group", c.bundle);
    for (const auto& attrs : c.media) {
      // Only the section whose index equals application becomes "application". With the default -1
      // every section is audio, which exercises the first-section fallback.
      const bool data = static_cast<int>(d.media_descriptions.size()) == c.application;
      d.media_descriptions.push_back(section(data ? "application" : "audio", attrs));
    }
    auto f = webrtc::extract_fingerprints(d);
    if (c.error) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().kind(), *c.error);
    } else {
      ASSERT_TRUE(f.has_value()) << f.error().message();
      EXPECT_EQ(*f, c.want);
    }
  }
  // Only the wording of the conflicting-fingerprints error is pinned here.
  EXPECT_EQ(webrtc::Error(ErrorKind::ErrSessionDescriptionConflictingFingerprints).message(),
            "set_remote_description called with multiple conflicting fingerprint");
}

// What an answer needs from each of Chromium's offers.
TEST(RemoteDescription, ChromiumOffersGiveFingerprintSetupAndData) {
  // Each name is a captured Chromium offer read as raw text. The loop checks that all four agree
  // on fingerprint shape, setup role, ICE-lite and data-section values.
  for (const char* name : {"chromium_data_offer.sdp", "chromium_av_offer.sdp", "chromium_simulcast_offer.sdp",
                           "chromium_data_concealed_offer.sdp"}) {
    SCOPED_TRACE(name);
    webrtc::RTCSessionDescription desc{webrtc::RTCSdpType::Offer, webrtc_fixtures::read(name), nullptr};
    auto d = desc.unmarshal();
    ASSERT_TRUE(d.has_value()) << d.error().message();
    auto fs = webrtc::extract_fingerprints(*d);
    ASSERT_TRUE(fs.has_value()) << fs.error().message();
    // Each of these offers carries exactly one fingerprint line.
    ASSERT_EQ(fs->size(), 1u);
    const auto* f = &fs->front();
    EXPECT_EQ(f->algorithm, "sha-256");
    // SHA-256 gives 32 bytes, each written as two hex digits and joined by 31 colons: 64 + 31 =
    // 95, which is 32 * 3 - 1.
    EXPECT_EQ(f->value.size(), 32u * 3 - 1);
    // Only upper-case hex digits and colons occur in the value.
    for (char c : f->value) EXPECT_TRUE(c == ':' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'));
    EXPECT_EQ(webrtc::dtls_role_from_setup_attribute(d->attributes, d->media_descriptions), webrtc::DTLSRole::Auto);  // actpass
    EXPECT_FALSE(webrtc::has_ice_lite_attribute(d->attributes));
    // d is moved into the shared parsed form and is not touched again. From here on, every section
    // pointer points into desc.parsed.
    desc.parsed = std::make_shared<const sdp::SessionDescription>(std::move(*d));
    const auto* data = webrtc::application_media_description(desc);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(*data->attribute("sctp-port").value(), "5000");
    EXPECT_EQ(*data->attribute("max-message-size").value(), "262144");
    // The mid lookup hands back the very pointer that the application lookup returned, not a copy.
    EXPECT_EQ(webrtc::media_description_by_mid(*data->attribute("mid").value(), desc), data);
  }
  // "x=" is not an SDP line type. unmarshal refuses the whole text with kind Sdp, and the message
  // names the offending key.
  webrtc::RTCSessionDescription bad{webrtc::RTCSdpType::Offer, "v=0\r\nx=1\r\n", nullptr};
  auto refused = bad.unmarshal();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Sdp);
  EXPECT_EQ(refused.error().message(), "SdpInvalidSyntax: x=");
}

TEST(RemoteDescription, DirectionSetupAndIceLite) {
  using D = webrtc::RTCRtpTransceiverDirection;
  // The first direction attribute in the list wins, so recvonly before sendrecv gives Recvonly. A
  // value after the name is ignored, and a list without any direction gives Unspecified.
  EXPECT_EQ(webrtc::direction_from_attributes(std::vector{Attribute("recvonly"), Attribute("sendrecv")}), D::Recvonly);
  EXPECT_EQ(webrtc::direction_from_attributes(std::vector{Attribute("sendrecv", "x")}), D::Sendrecv);
  EXPECT_EQ(webrtc::direction_from_attributes(std::vector{Attribute("mid", "0")}), D::Unspecified);

  using R = webrtc::DTLSRole;
  struct Case {
    std::vector<std::vector<Attribute>> media;
    R want;
    std::vector<Attribute> session = {};
  };
  // active maps to Client and passive to Server. actpass, holdconn, a valueless setup and no setup
  // all map to Auto. The first section that has a setup attribute decides, and empty sections
  // before it are skipped. The session's value is used only when no section has one, so a
  // section's actpass beats a session-level active.
  const Case setups[] = {
      {{{Attribute("setup", "active")}}, R::Client},
      {{{Attribute("setup", "passive")}}, R::Server},
      {{{Attribute("setup", "actpass")}}, R::Auto},
      {{{Attribute("setup", "holdconn")}}, R::Auto},
      {{{Attribute("setup")}}, R::Auto},
      {{{}}, R::Auto},
      {{{}, {Attribute("setup", "passive")}}, R::Server},
      {{{Attribute("setup", "actpass")}, {Attribute("setup", "active")}}, R::Auto},
      // Session level (RFC 4145 4): used when no section has its own.
      {{{}}, R::Client, {Attribute("setup", "active")}},
      {{{}, {}}, R::Server, {Attribute("setup", "passive")}},
      {{}, R::Client, {Attribute("setup", "active")}},
      {{{Attribute("setup", "actpass")}}, R::Auto, {Attribute("setup", "active")}},
      {{{Attribute("setup", "passive")}}, R::Server, {Attribute("setup", "active")}},
  };
  for (const auto& c : setups) {
    std::vector<sdp::MediaDescription> media;
    for (const auto& attrs : c.media) media.push_back(section("audio", attrs));
    EXPECT_EQ(webrtc::dtls_role_from_setup_attribute(c.session, media), c.want);
  }
  // Surrounding spaces around ice-lite are tolerated, but the match is case-sensitive, so ICE-LITE
  // is not recognised.
  EXPECT_TRUE(webrtc::has_ice_lite_attribute(std::vector{Attribute(" ice-lite ")}));
  EXPECT_FALSE(webrtc::has_ice_lite_attribute(std::vector{Attribute("ICE-LITE")}));
}

TEST(RemoteDescription, SectionsByKindAndMid) {
  webrtc::RTCSessionDescription desc;
  // A description whose parsed pointer is still null yields no data section rather than an error.
  EXPECT_EQ(webrtc::application_media_description(desc), nullptr);
  auto d = std::make_shared<sdp::SessionDescription>();
  // The audio section's first mid has no value and its second is "a". Because only the first mid
  // counts, "a" is never found.
  d->media_descriptions = {section("audio", {Attribute("mid"), Attribute("mid", "a")}),
                           section("video", {Attribute("mid", "v")}), section("application", {Attribute("mid", "d")})};
  desc.parsed = d;
  EXPECT_EQ(webrtc::media_description_by_mid("v", desc), &d->media_descriptions[1]);
  EXPECT_EQ(webrtc::media_description_by_mid("a", desc), nullptr);  // only the first mid of a section counts
  EXPECT_EQ(webrtc::application_media_description(desc), &d->media_descriptions[2]);
  // This check takes the section vector directly and does not go through an RTCSessionDescription.
  EXPECT_TRUE(webrtc::has_application_media_section(d->media_descriptions));
}

TEST(RemoteDescription, RidsAndSimulcast) {
  using webrtc::SimulcastDirection;
  using webrtc::SimulcastRid;
  struct Case {
    const char* name;
    std::vector<Attribute> attrs;
    std::vector<SimulcastRid> want;
  };
  // Directions are matched case-insensitively ("SEND" works), but only "send" and "recv" are
  // accepted, and they must follow the id after exactly one space. Any other line is dropped
  // silently. The last field of each expected rid is its paused flag: a "~" before an id in the
  // simulcast value sets it, the last mention of an id decides it, and a valueless simulcast line
  // clears every flag.
  const Case cases[] = {
      {"capital direction", {Attribute("rid", "a SEND")}, {{"a", SimulcastDirection::Send, "", false}}},
      {"malformed lines skipped",
       {Attribute("rid", "a"), Attribute("rid"), Attribute("rid", "b sendonly"), Attribute("rid", "c  send"),
        Attribute("rid", "d recv")},
       {{"d", SimulcastDirection::Recv, "", false}}},
      // Restrictions keep their separators.
      {"params kept", {Attribute("rid", "h send pt=96;max-width=1280 max-fps=30")},
       {{"h", SimulcastDirection::Send, "pt=96;max-width=1280 max-fps=30", false}}},
      {"paused ids", {Attribute("rid", "a send"), Attribute("rid", "b send"), Attribute("simulcast", "send a;~b")},
       {{"a", SimulcastDirection::Send, "", false}, {"b", SimulcastDirection::Send, "", true}}},
      {"last mention wins", {Attribute("rid", "a send"), Attribute("simulcast", "send ~a,a")},
       {{"a", SimulcastDirection::Send, "", false}}},
      {"simulcast without value resets", {Attribute("rid", "a send"), Attribute("simulcast", "send ~a"), Attribute("simulcast")},
       {{"a", SimulcastDirection::Send, "", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(webrtc::rids_from_media_description(c.attrs), c.want);
  }
  // In this offer the video section is the second one, and it lists three send rids; the first is
  // "h" and the last is "l".
  auto d = webrtc_fixtures::parse("chromium_simulcast_offer.sdp");
  ASSERT_EQ(d.media_descriptions.size(), 3u);
  auto rids = webrtc::rids_from_media_description(d.media_descriptions[1].attributes);
  ASSERT_EQ(rids.size(), 3u);
  EXPECT_EQ(rids[0].id, "h");
  EXPECT_EQ(rids[2].id, "l");
  for (const auto& r : rids) EXPECT_EQ(r.direction, SimulcastDirection::Send);
}

TEST(RemoteDescription, CodecsOfASection) {
  using webrtc::RTCPFeedback;
  // Format 0 has no rtpmap line, so only payload type 111 yields a codec. It collects its fmtp and
  // rtcp-fb lines by payload type.
  auto opus = section("audio",
                      {Attribute("rtpmap", "111 opus/48000/2"), Attribute("fmtp", "111 minptime=10;useinbandfec=1"),
                       Attribute("rtcp-fb", "111 transport-cc")},
                      {"111", "0"});
  auto codecs = webrtc::codecs_from_media_description(opus);
  ASSERT_TRUE(codecs.has_value());
  ASSERT_EQ(codecs->size(), 1u);  // payload type 0 without rtpmap is skipped
  // The MIME type is the section's kind joined with the rtpmap name ("audio/opus"). Clock rate and
  // channels come from the rtpmap, the fmtp text is stored without its payload-type prefix, and
  // the feedback line becomes {type, empty parameter}.
  EXPECT_EQ((*codecs)[0], (webrtc::RTCRtpCodecParameters{{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {{"transport-cc", ""}}}, 111, ""}));

  auto fb = section("video", {Attribute("rtpmap", "96 VP8/90000"), Attribute("rtcp-fb", "96 nack"),
                              Attribute("rtcp-fb", "96 nack pli"), Attribute("rtcp-fb", "96 a b c"),
                              Attribute("rtpmap", "97 x/1/70000")},
                    {"96", "97"});
  codecs = webrtc::codecs_from_media_description(fb);
  ASSERT_TRUE(codecs.has_value());
  // "nack" gives an empty parameter and "nack pli" gives "pli". "a b c", with more than two words,
  // keeps only its type "a", also with an empty parameter.
  EXPECT_EQ((*codecs)[0].capability.rtcp_feedback,
            (std::vector<RTCPFeedback>{{"nack", ""}, {"nack", "pli"}, {"a", ""}}));
  EXPECT_EQ((*codecs)[1].capability.channels, 0);

  // A static payload type needs no rtpmap (RFC 8866 6.6): not refused, and no codec named here.
  auto missing = webrtc::codecs_from_media_description(
      section("audio", {Attribute("rtcp-fb", "8 transport-cc"), Attribute("rtpmap", "111 opus/48000/2")}, {"8", "9", "111"}));
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  ASSERT_EQ(missing->size(), 1u);
  EXPECT_EQ((*missing)[0].payload_type, 111);
  // A non-numeric format such as "webrtc-datachannel" fails the whole call with the integer
  // parser's error instead of being skipped.
  auto data = webrtc::codecs_from_media_description(section("application", {}, {"webrtc-datachannel"}));
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().message(), "parse int: invalid digit found in string");

  // Chromium's audio section: opus first, with its feedback and parameters.
  auto av = webrtc_fixtures::parse("chromium_av_offer.sdp");
  // at() throws instead of reading past the end if the fixture has fewer sections than expected.
  auto chromium = webrtc::codecs_from_media_description(av.media_descriptions.at(0));
  ASSERT_TRUE(chromium.has_value()) << chromium.error().message();
  ASSERT_FALSE(chromium->empty());
  EXPECT_EQ((*chromium)[0].capability.mime_type, "audio/opus");
  EXPECT_EQ((*chromium)[0].capability.channels, 2);
  EXPECT_EQ((*chromium)[0].capability.sdp_fmtp_line, "minptime=10;useinbandfec=1");
  auto video = webrtc::codecs_from_media_description(av.media_descriptions.at(1));
  ASSERT_TRUE(video.has_value()) << video.error().message();
  EXPECT_EQ((*video)[0].capability.mime_type, "video/VP8");
}

// Every candidate form Chromium writes, read from its offers (and a .local host by hand).
TEST(RemoteDescription, CandidateForms) {
  auto data = webrtc_fixtures::parse("chromium_data_offer.sdp");
  // The data offer carries three candidates in order: a UDP host, a server-reflexive one whose
  // related address is that host, and an active TCP one on port 9.
  auto cands = webrtc::remote_candidates(data);
  ASSERT_EQ(cands.size(), 3u);
  EXPECT_EQ(cands[0]->candidate_type(), ice::CandidateType::Host);
  EXPECT_EQ(cands[0]->address(), "10.55.0.1");
  EXPECT_EQ(cands[0]->network_type(), ice::NetworkType::Udp4);
  EXPECT_EQ(cands[1]->candidate_type(), ice::CandidateType::ServerReflexive);
  EXPECT_EQ(cands[1]->address(), "203.0.113.7");
  EXPECT_EQ(cands[1]->port(), 40000);
  ASSERT_TRUE(cands[1]->related_address().has_value());
  EXPECT_EQ(cands[1]->related_address()->address, "10.55.0.1");
  // The reflexive candidate's related port is the host candidate's own port.
  EXPECT_EQ(cands[1]->related_address()->port, cands[0]->port());
  EXPECT_EQ(cands[2]->tcp_type(), ice::TcpType::Active);
  EXPECT_EQ(cands[2]->port(), 9);
  EXPECT_EQ(cands[2]->priority(), 1518280447u);
  // In the concealed offer only one candidate remains, and its related address reads as 0.0.0.0.
  auto concealed = webrtc::remote_candidates(webrtc_fixtures::parse("chromium_data_concealed_offer.sdp"));
  ASSERT_EQ(concealed.size(), 1u);
  EXPECT_EQ(concealed[0]->related_address()->address, "0.0.0.0");

  // A .local hostname is kept as the address string as written, and the trailing generation and
  // network-id pairs do not stop parsing.
  auto local = webrtc::parse_candidate_line(
      "1 1 udp 2122260223 3f0c2a55-7f1c-4d3e-9c1b-2b9a6a0f6d11.local 54321 typ host generation 0 network-id 1");
  ASSERT_TRUE(local.has_value()) << local.error().message();
  EXPECT_EQ((*local)->address(), "3f0c2a55-7f1c-4d3e-9c1b-2b9a6a0f6d11.local");
  EXPECT_EQ((*local)->component(), 1);
  // A component written with a leading plus sign still parses, here as 2.
  auto plus = webrtc::parse_candidate_line("1 +2 udp 1 10.0.0.1 9 typ host");
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ((*plus)->component(), 2);
}

TEST(RemoteDescription, MalformedCandidateLinesAreSkipped) {
  struct Case {
    const char* line;
    std::string error;
  };
  // The cases are: only 5 fields, which is too few; component 65536, which is one past the largest
  // 16-bit value; an unknown typ; raddr/rport with the port missing; and tcptype with no value.
  // Each is refused with the error shown.
  const Case bad[] = {
      {"1 1 udp 1 10.0.0.1", "ErrAttributeTooShortIceCandidate (5)"},
      {"1 65536 udp 1 10.0.0.1 9 typ host", "parse int: number too large to fit in target type"},
      {"1 1 udp 1 10.0.0.1 9 typ xyz", "ErrUnknownCandidateType (xyz)"},
      {"1 1 udp 1 10.0.0.1 9 typ srflx raddr 10.0.0.2 rport", "ErrParseRelatedAddr: incorrect length"},
      {"1 1 tcp 1 10.0.0.1 9 typ host tcptype", "ErrParseType: incorrect length"},
  };
  auto d = webrtc_fixtures::parse("chromium_data_offer.sdp");
  for (const auto& c : bad) {
    SCOPED_TRACE(c.line);
    auto r = webrtc::parse_candidate_line(c.line);
    ASSERT_FALSE(r.has_value());
    // Matching a substring allows messages that wrap the key error in more text.
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    // Each bad line is inserted right after the first section's first attribute, so the bad lines
    // sit in front of the fixture's good candidates.
    d.media_descriptions[0].attributes.insert(d.media_descriptions[0].attributes.begin() + 1, Attribute("candidate", c.line));
  }
  // The good lines around the bad ones still come through.
  EXPECT_EQ(webrtc::remote_candidates(d).size(), 3u);
}

}  // namespace
