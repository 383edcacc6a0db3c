// Building answers: setup role, matched sections, rejected media, codecs, RIDs, BUNDLE,
// candidate placement and the SDP origin, on Chromium's offers and on hand-made tables.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ice/src/detail/test_access.hpp"
#include "sdp_fixtures.hpp"
#include "webrtc/src/peer_connection/sdp/answer.hpp"

namespace {

using sdp::Attribute;
using webrtc::ConnectionRole;
using webrtc::DTLSRole;
using webrtc::ErrorKind;
using webrtc::RTCIceGatheringState;

// A host candidate with foundation "4242"; by default UDP component 1, with no TCP type. The
// result of new_host_candidate is dereferenced unchecked, so the arguments must make a valid
// candidate.
std::shared_ptr<ice::Candidate> host(std::string address, uint16_t port, uint16_t component = 1,
                                     ice::TcpType tcp = ice::TcpType::Unspecified, std::string network = "udp") {
  ice::HostCandidateConfig c{{.network = std::move(network), .address = std::move(address), .port = port,
                              .component = component, .foundation = "4242"},
                             tcp};
  return *ice::new_host_candidate(std::move(c));
}

std::shared_ptr<ice::Candidate> srflx() {
  ice::SrflxCandidateConfig c{{.network = "udp", .address = "203.0.113.9", .port = 4000, .component = 1, .foundation = "77"},
                              "10.55.0.2",
                              5000};
  return *ice::new_srflx_candidate(std::move(c));
}

// A server-reflexive candidate whose network type is no longer one we know: it cannot be
// written into a description.
std::shared_ptr<ice::Candidate> unwritable() {
  auto c = srflx();
  ice::detail::TestAccess::set_network_type_raw(*c, 0x7f);
  return c;
}

// An offer whose SDP text is a fixture file read as it stands.
webrtc::RTCSessionDescription offer(const std::string& fixture) {
  webrtc::RTCSessionDescription d;
  d.sdp_type = webrtc::RTCSdpType::Offer;
  d.sdp = webrtc_fixtures::read(fixture);
  return d;
}

// Inputs shared by most tests: fixed ICE credentials, one lowercase sha-256 fingerprint (the
// answer writes it in upper case), a host and a srflx candidate, and gathering Complete, which
// adds end-of-candidates.
webrtc::AnswerInputs inputs(webrtc::RTCSessionDescription remote) {
  webrtc::AnswerInputs in;
  in.remote = std::move(remote);
  in.ice = {"UfRg", "0123456789abcdefghijklmn"};
  in.fingerprints = {{"sha-256", "ab:cd:ef"}};
  in.candidates = {host("10.55.0.2", 5000), srflx()};
  in.gathering_state = RTCIceGatheringState::Complete;
  return in;
}

std::vector<std::string> values(const sdp::MediaDescription& m, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& a : m.attributes)
    if (a.key == key) out.push_back(a.value.value_or("<none>"));
  return out;
}

// The whole answer text to a data-only Chromium offer is compared byte for byte. Session id,
// version and candidate priorities come from the answer and from fresh candidates, so only their
// placement is checked.
TEST(Answer, ChromiumDataOfferGivesTheExpectedAnswer) {
  webrtc::SdpOrigin origin;
  auto a = webrtc::create_answer(inputs(offer("chromium_data_offer.sdp")), origin);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  const auto& d = *a->description.parsed;
  EXPECT_EQ(a->description.sdp_type, webrtc::RTCSdpType::Answer);
  // The offer is actpass and neither side is lite, so the answer takes active, which makes this
  // side the DTLS client.
  EXPECT_EQ(a->role, ConnectionRole::Active);
  EXPECT_EQ(webrtc::dtls_role_for(a->role), DTLSRole::Client);
  const std::string expected = fmt::format(
      "v=0\r\n"
      "o=- {} {} IN IP4 0.0.0.0\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=fingerprint:sha-256 AB:CD:EF\r\n"
      "a=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=setup:active\r\n"
      "a=mid:0\r\n"
      "a=sendrecv\r\n"
      "a=sctp-port:5000\r\n"
      "a=ice-ufrag:UfRg\r\n"
      "a=ice-pwd:0123456789abcdefghijklmn\r\n"
      "a=candidate:4242 1 udp {} 10.55.0.2 5000 typ host\r\n"
      "a=candidate:77 1 udp {} 203.0.113.9 4000 typ srflx raddr 10.55.0.2 rport 5000\r\n"
      "a=end-of-candidates\r\n",
      d.origin.session_id, d.origin.session_version, host("10.55.0.2", 5000)->priority(), srflx()->priority());
  // The single data section carries setup, mid, direction, SCTP port, credentials and both
  // candidates, and ends with end-of-candidates because gathering is Complete.
  EXPECT_EQ(a->description.sdp, expected);

  // The answer reads back and writes the same text, and a reader of it finds what it needs.
  auto again = sdp::SessionDescription::unmarshal(a->description.sdp);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->marshal(), a->description.sdp);
  // The fingerprint reads back upper case, though the inputs gave it lower case.
  EXPECT_EQ(webrtc::extract_fingerprints(d)->at(0).value, "AB:CD:EF");
  EXPECT_EQ(webrtc::dtls_role_from_setup_attribute(d.attributes, d.media_descriptions), DTLSRole::Client);
  EXPECT_EQ(webrtc::remote_candidates(d).size(), 2u);
  // create_answer stores the origin it wrote, so later answers can continue from it.
  EXPECT_EQ(origin.session_id, d.origin.session_id);
  EXPECT_EQ(origin.session_version, d.origin.session_version);
}

// The setup role of the answer follows the offer; our DTLS role agrees with what we write.
TEST(Answer, SetupRoleTable) {
  // One row per situation: the offered section setup (none when nullopt), ICE-lite on either side,
  // the configured answering role, and the role the answer must take.
  struct Case {
    std::optional<std::string> offered;
    bool remote_lite;
    bool local_lite;
    DTLSRole configured;
    ConnectionRole want;
    std::optional<std::string> session = std::nullopt;  // a session-level "setup" (RFC 4145 4)
  };
  // Examples traced: actpass with neither side lite gives Active; actpass from a lite peer gives
  // Passive, unless this side is lite too. An offer of active always gives Passive, even when
  // Client is configured. With no section setup, the session-level one decides; when the section
  // has one, the section's wins.
  const Case cases[] = {
      {"actpass", false, false, DTLSRole::Unspecified, ConnectionRole::Active},
      {"actpass", true, false, DTLSRole::Unspecified, ConnectionRole::Passive},
      {"actpass", true, true, DTLSRole::Unspecified, ConnectionRole::Active},
      {"active", false, false, DTLSRole::Unspecified, ConnectionRole::Passive},
      {"active", false, false, DTLSRole::Client, ConnectionRole::Passive},
      {"passive", false, false, DTLSRole::Unspecified, ConnectionRole::Active},
      {"passive", true, false, DTLSRole::Server, ConnectionRole::Active},
      {"actpass", false, false, DTLSRole::Auto, ConnectionRole::Active},
      {"actpass", false, false, DTLSRole::Client, ConnectionRole::Active},
      {"actpass", false, false, DTLSRole::Server, ConnectionRole::Passive},
      {std::nullopt, false, false, DTLSRole::Unspecified, ConnectionRole::Active},
      {"holdconn", true, false, DTLSRole::Unspecified, ConnectionRole::Passive},
      {std::nullopt, false, false, DTLSRole::Unspecified, ConnectionRole::Passive, "active"},
      {std::nullopt, false, false, DTLSRole::Client, ConnectionRole::Active, "passive"},
      {std::nullopt, true, false, DTLSRole::Unspecified, ConnectionRole::Active, "passive"},
      {"actpass", false, false, DTLSRole::Unspecified, ConnectionRole::Active, "active"},  // the section's decides
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} lite {}/{} configured {} session {}", c.offered.value_or("-"), c.remote_lite,
                             c.local_lite, static_cast<int>(c.configured), c.session.value_or("-")));
    auto remote = webrtc_fixtures::parse("chromium_data_offer.sdp");
    auto& attrs = remote.media_descriptions[0].attributes;
    // The fixture's own setup is removed first, so each case's offered value is the only one in
    // the section.
    std::erase_if(attrs, [](const Attribute& a) { return a.key == "setup"; });
    if (c.offered) attrs.emplace_back("setup", *c.offered);
    if (c.remote_lite) remote.attributes.emplace_back("ice-lite");
    if (c.session) remote.attributes.emplace_back("setup", *c.session);
    // Starts from empty inputs and sets the offer by hand, because the offer is built from the
    // edited parsed fixture rather than a file.
    auto in = inputs({});
    in.remote.sdp_type = webrtc::RTCSdpType::Offer;
    in.remote.sdp = remote.marshal();
    in.answering_dtlsrole = c.configured;
    in.ice_lite = c.local_lite;
    webrtc::SdpOrigin origin;
    auto a = webrtc::create_answer(std::move(in), origin);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->role, c.want);
    const auto& m = a->description.parsed->media_descriptions.at(0);
    // Exactly one setup attribute is written in the section, and it names the role taken.
    EXPECT_EQ(values(m, "setup"), std::vector<std::string>{std::string(webrtc::to_string(c.want))});
    // The role the peer reads from our answer is the opposite of the one we take.
    const DTLSRole ours = webrtc::dtls_role_for(c.want);
    const DTLSRole theirs =
        webrtc::dtls_role_from_setup_attribute(a->description.parsed->attributes, a->description.parsed->media_descriptions);
    EXPECT_EQ(ours, theirs);  // "active" in our answer: the peer sees Client asked of us, and we are the client
  }
}

// Each answer made with the same origin keeps the session id and raises the session version by
// one, starting from the version stored by the previous call.
TEST(Answer, SessionVersionGrowsFromTheStoredOne) {
  webrtc::SdpOrigin origin;
  auto first = webrtc::create_answer(inputs(offer("chromium_data_offer.sdp")), origin);
  auto second = webrtc::create_answer(inputs(offer("chromium_data_offer.sdp")), origin);
  auto third = webrtc::create_answer(inputs(offer("chromium_data_offer.sdp")), origin);
  ASSERT_TRUE(first && second && third);
  const auto& o1 = first->description.parsed->origin;
  const auto& o2 = second->description.parsed->origin;
  const auto& o3 = third->description.parsed->origin;
  EXPECT_EQ(o2.session_id, o1.session_id);
  EXPECT_EQ(o3.session_id, o1.session_id);
  EXPECT_EQ(o2.session_version, o1.session_version + 1);
  EXPECT_EQ(o3.session_version, o1.session_version + 2);
  EXPECT_EQ(origin.session_version, o3.session_version);
}

// A transceiver snapshot for a mid. When a section is given, the snapshot takes the first two of
// its codecs (the section must list at least two) and one mid header extension with id 4. Without
// one, the snapshot has no codecs, and the tests expect its section to be rejected.
webrtc::TransceiverSnapshot transceiver(std::string mid, webrtc::RTPCodecType kind, const sdp::MediaDescription* codecs_of,
                                        webrtc::RTCRtpTransceiverDirection dir = webrtc::RTCRtpTransceiverDirection::Recvonly) {
  webrtc::TransceiverSnapshot t;
  t.mid = std::move(mid);
  t.kind = kind;
  t.direction = dir;
  if (codecs_of) {
    auto all = *webrtc::codecs_from_media_description(*codecs_of);
    t.codecs.assign(all.begin(), all.begin() + 2);
    t.header_extensions = {{"urn:ietf:params:rtp-hdrext:sdes:mid", 4}};
  }
  return t;
}

// Matched codecs, rejected sections, BUNDLE and the section that carries the candidates.
TEST(Answer, ChromiumAudioVideoOfferSections) {
  using K = webrtc::RTPCodecType;
  // The fixture has three sections, in the order audio, video and data; the cases index them so.
  const auto av = webrtc_fixtures::parse("chromium_av_offer.sdp");
  const auto* audio = &av.media_descriptions.at(0);
  const auto* video = &av.media_descriptions.at(1);
  struct Case {
    const char* name;
    bool audio_codecs;
    bool video_codecs;
    std::vector<std::string> ports;  // of the answer's m= lines
    std::string bundle;
    size_t candidates_in;  // index of the section with the candidates
  };
  // A rejected section gets port 0 and leaves the BUNDLE group. Candidates go to the first
  // accepted section, so rejecting audio moves them to index 1, and rejecting both media moves
  // them to the data section.
  const Case cases[] = {
      {"all accepted", true, true, {"9", "9", "9"}, "BUNDLE 0 1 2", 0},
      {"video rejected", true, false, {"9", "0", "9"}, "BUNDLE 0 2", 0},
      {"audio rejected", false, true, {"0", "9", "9"}, "BUNDLE 1 2", 1},
      {"media rejected", false, false, {"0", "0", "9"}, "BUNDLE 2", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = inputs(offer("chromium_av_offer.sdp"));
    // The transceivers are listed video first: sections are matched by mid, not by list order.
    in.transceivers = {transceiver("1", K::Video, c.video_codecs ? video : nullptr),
                       transceiver("0", K::Audio, c.audio_codecs ? audio : nullptr)};
    webrtc::SdpOrigin origin;
    auto a = webrtc::create_answer(std::move(in), origin);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    const auto& d = *a->description.parsed;
    ASSERT_EQ(d.media_descriptions.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const auto& m = d.media_descriptions[i];
      EXPECT_EQ(m.media_name.port.to_string(), c.ports[i]);
      EXPECT_EQ(values(m, "candidate").size(), i == c.candidates_in ? 2u : 0u) << i;
      // A rejected section keeps no attributes and a lone format "0".
      if (c.ports[i] == "0") {
        EXPECT_TRUE(m.attributes.empty());
        EXPECT_EQ(m.media_name.formats, std::vector<std::string>{"0"});
      }
    }
    // end-of-candidates appears once in the whole answer, in the section that carries the
    // candidates.
    EXPECT_EQ(values(d.media_descriptions[0], "end-of-candidates").size() +
                  values(d.media_descriptions[1], "end-of-candidates").size() +
                  values(d.media_descriptions[2], "end-of-candidates").size(),
              1u);
    ASSERT_FALSE(d.attributes.empty());
    // The BUNDLE group is expected as the last session-level attribute, listing only the accepted
    // mids.
    EXPECT_EQ(d.attributes.back(), Attribute("group", c.bundle));
    // Two matched entries are expected in section order, the first for mid "0", even when the
    // audio section is rejected.
    ASSERT_EQ(a->matched.size(), 2u);
    EXPECT_TRUE(a->matched[0].negotiated);
    EXPECT_EQ(a->matched[0].mid, "0");
    if (c.audio_codecs) {
      const auto& m = d.media_descriptions[0];
      // The two codecs the transceiver took from the offer: opus 111 and red 63. Their fmtp and
      // rtcp-fb lines are copied, and only opus has transport-cc feedback.
      EXPECT_EQ(m.media_name.formats, (std::vector<std::string>{"111", "63"}));
      EXPECT_EQ(values(m, "rtpmap"), (std::vector<std::string>{"111 opus/48000/2", "63 red/48000/2"}));
      EXPECT_EQ(values(m, "fmtp"), (std::vector<std::string>{"111 minptime=10;useinbandfec=1", "63 111/111"}));
      EXPECT_EQ(values(m, "rtcp-fb"), std::vector<std::string>{"111 transport-cc"});
      EXPECT_EQ(values(m, "extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid"), std::vector<std::string>{"<none>"});
      EXPECT_EQ(values(m, "recvonly"), std::vector<std::string>{"<none>"});  // offer sendrecv, we receive
    }
    auto again = sdp::SessionDescription::unmarshal(a->description.sdp);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->marshal(), a->description.sdp);
  }
}

// Each RID the offer sends is answered with "recv", and the simulcast attribute lists them in
// offer order.
TEST(Answer, SimulcastRidsAreMirrored) {
  using K = webrtc::RTPCodecType;
  const auto sim = webrtc_fixtures::parse("chromium_simulcast_offer.sdp");
  auto in = inputs(offer("chromium_simulcast_offer.sdp"));
  in.transceivers = {transceiver("0", K::Audio, &sim.media_descriptions[0]), transceiver("1", K::Video, &sim.media_descriptions[1])};
  webrtc::SdpOrigin origin;
  auto a = webrtc::create_answer(std::move(in), origin);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  const auto& video = a->description.parsed->media_descriptions.at(1);
  EXPECT_EQ(values(video, "rid"), (std::vector<std::string>{"h recv", "m recv", "l recv"}));
  EXPECT_EQ(values(video, "simulcast"), std::vector<std::string>{"recv h;m;l"});
}

// Offers the answer builder refuses, and sections it leaves out.
TEST(Answer, SectionMatchingTable) {
  // A minimal session head; each case appends its own media sections.
  const std::string head = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  using K = webrtc::RTPCodecType;
  struct Case {
    const char* name;
    std::string sdp;
    std::vector<webrtc::TransceiverSnapshot> transceivers;
    std::optional<ErrorKind> error;
    size_t sections;
  };
  // A case expects either an error kind, or success with that many sections, every one rejected.
  const Case cases[] = {
      // Each offered section is answered in place (RFC 3264 6); here each is rejected.
      {"message media only", head + "m=message 9 UDP 0\r\na=mid:0\r\na=sendrecv\r\n", {}, {}, 1},
      {"audio without direction", head + "m=audio 9 RTP/AVP 0\r\na=mid:0\r\n", {transceiver("0", K::Audio, nullptr)}, {}, 1},
      {"audio without mid", head + "m=audio 9 RTP/AVP 0\r\na=sendrecv\r\n", {}, {}, 1},
      {"data section without mid",
       head + "m=audio 9 RTP/AVP 0\r\na=sendrecv\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", {},
       ErrorKind::ErrPeerConnRemoteDataSectionWithoutMid, 0},
      {"empty mid", head + "m=audio 9 RTP/AVP 0\r\na=mid:\r\na=sendrecv\r\n", {}, ErrorKind::ErrPeerConnRemoteDescriptionWithoutMidValue, 0},
      {"no transceiver", head + "m=audio 9 RTP/AVP 0\r\na=mid:0\r\na=sendrecv\r\n", {}, ErrorKind::ErrPeerConnTransceiverMidNil, 0},
      {"mid shared by two sections",
       head + "m=video 9 RTP/AVP 96\r\na=mid:v\r\na=sendrecv\r\nm=video 9 RTP/AVP 96\r\na=mid:v\r\na=sendrecv\r\n",
       {transceiver("v", K::Video, nullptr)}, ErrorKind::ErrPeerConnTransceiverMidNil, 0},
      {"not an offer", "v=0\r\n", {}, ErrorKind::Sdp, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    webrtc::RTCSessionDescription remote;
    remote.sdp = c.sdp;
    auto in = inputs(remote);
    in.transceivers = c.transceivers;
    webrtc::SdpOrigin origin;
    auto a = webrtc::create_answer(std::move(in), origin);
    // On an error no description comes back; on success every section has port 0.
    if (c.error) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().kind(), *c.error) << a.error().debug();
    } else {
      ASSERT_TRUE(a.has_value()) << a.error().message();
      EXPECT_EQ(a->description.parsed->media_descriptions.size(), c.sections);
      for (const auto& m : a->description.parsed->media_descriptions) EXPECT_EQ(m.media_name.port.value, 0);
      // No empty BUNDLE group when no section was accepted.
      EXPECT_EQ(a->description.sdp.find("group"), std::string::npos);
    }
  }
  // Without any fingerprint there is no answer; with no remote description at all,
  // ErrNoRemoteDescription comes first.
  auto no_cert = inputs(offer("chromium_data_offer.sdp"));
  no_cert.fingerprints.clear();
  webrtc::SdpOrigin origin;
  EXPECT_EQ(webrtc::create_answer(std::move(no_cert), origin).error().kind(), ErrorKind::ErrNonCertificate);
  EXPECT_EQ(webrtc::create_answer(webrtc::AnswerInputs{}, origin).error().kind(), ErrorKind::ErrNoRemoteDescription);
}

// A valid offer with sections this side does not use: one answer m= line per offered one, in
// place (RFC 3264 6). Unused sections are rejected with port 0 and the offer's media, protocol
// and formats; the data section is answered as always, with the protocol it was offered with
// (RFC 8841 4.1); a section without direction attribute offers sendrecv (RFC 8866 6.7).
TEST(Answer, EveryOfferedSectionIsAnsweredInPlace) {
  using K = webrtc::RTPCodecType;
  // Six sections: text, opus with no direction, static PCMA, TCP data, video without mid, and
  // image. The BUNDLE group lists all six mids, although the video section has none.
  const std::string head = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1 2 3 4 5\r\n";
  const std::string creds = "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n";
  const std::string opus = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n";
  const std::string offer = head + "m=text 9 RTP/AVP t140\r\na=mid:0\r\na=rtpmap:98 t140/1000\r\n" +  //
                            opus + "a=mid:1\r\n" +                                                   // no direction
                            "m=audio 9 UDP/TLS/RTP/SAVPF 8\r\na=mid:2\r\na=sendrecv\r\n" +          // PCMA, static
                            "m=application 9 TCP/DTLS/SCTP webrtc-datachannel\r\na=mid:3\r\n" + creds +
                            "a=sctp-port:5000\r\n" + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n" +  // no mid
                            "a=rtpmap:96 VP8/90000\r\na=sendrecv\r\n" + "m=image 9 udptl t38\r\na=mid:5\r\n";
  auto parsed = sdp::SessionDescription::unmarshal(offer);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  webrtc::RTCSessionDescription remote;
  remote.sdp = offer;
  auto in = inputs(remote);
  // A static payload type with no rtpmap yields no codecs, so the transceiver for mid "2" has
  // nothing to answer with.
  auto pcma = webrtc::codecs_from_media_description(parsed->media_descriptions[2]);
  ASSERT_TRUE(pcma.has_value()) << pcma.error().message();
  EXPECT_TRUE(pcma->empty());
  // Only mid "1" gets codecs, its section's own opus entry; mid "2" is left without any.
  in.transceivers = {transceiver("1", K::Audio, nullptr), transceiver("2", K::Audio, nullptr)};
  in.transceivers[0].codecs = *webrtc::codecs_from_media_description(parsed->media_descriptions[1]);
  webrtc::SdpOrigin origin;
  auto a = webrtc::create_answer(std::move(in), origin);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  const auto& d = *a->description.parsed;
  std::vector<std::string> lines;
  for (const auto& m : d.media_descriptions)
    lines.push_back(fmt::format("{} {} {} {}", m.media_name.media, m.media_name.port.to_string(),
                                fmt::join(m.media_name.protos, "/"), fmt::join(m.media_name.formats, " ")));
  // The accepted sections keep their offered protocol, TCP/DTLS/SCTP included. The rejected ones
  // have port 0, and the test expects PCMA's format to read "0" while the others keep the offered
  // formats.
  EXPECT_EQ(lines, (std::vector<std::string>{"text 0 RTP/AVP t140", "audio 9 UDP/TLS/RTP/SAVPF 111",
                                             "audio 0 UDP/TLS/RTP/SAVPF 0", "application 9 TCP/DTLS/SCTP webrtc-datachannel",
                                             "video 0 UDP/TLS/RTP/SAVPF 96", "image 0 udptl t38"}));
  // The opus section offered no direction, so it is taken as sendrecv, and this side's recvonly
  // answers recvonly.
  EXPECT_EQ(values(d.media_descriptions[1], "recvonly").size(), 1u);
  EXPECT_EQ(values(d.media_descriptions[3], "mid"), std::vector<std::string>{"3"});
  for (size_t i : {0, 2, 4, 5}) EXPECT_TRUE(d.media_descriptions[i].attributes.empty()) << i;
  // The text section is rejected, so the candidates go to the opus section, the first accepted
  // one.
  EXPECT_EQ(values(d.media_descriptions[1], "candidate").size(), 2u);  // the first accepted section
  EXPECT_NE(a->description.sdp.find("a=group:BUNDLE 1 3\r\n"), std::string::npos) << a->description.sdp;
}

// Calls populate_sdp directly with two sections: a video one whose transceiver sends a track on
// two streams, and a data one.
TEST(Answer, PopulateWritesFlagsTracksAndMediaFingerprints) {
  using D = webrtc::RTCRtpTransceiverDirection;
  webrtc::TransceiverSnapshot t;
  t.kind = webrtc::RTPCodecType::Video;
  t.direction = D::Sendrecv;
  // One VP8 codec with an empty fmtp line and two feedback entries: the test expects no fmtp
  // attribute and one rtcp-fb line per entry.
  t.codecs = {{{"video/VP8", 90000, 0, "", {{"nack", ""}, {"nack", "pli"}}}, 96, ""}};
  t.ssrc = 1234;
  t.track = webrtc::LocalTrack{"track1", "stream1"};
  t.stream_ids = {"s1", "s2"};
  // The video section was offered sendonly, so its own sendrecv is answered recvonly. The data
  // section gives no offered direction.
  std::vector<webrtc::MediaSection> sections = {{"v", {t}, false, {}, D::Sendonly}, {"d", {}, true, {}, std::nullopt}};
  // Media-level fingerprints put the fingerprint in each section. ICE lite adds a session-level
  // ice-lite ahead of the BUNDLE group.
  webrtc::PopulateSdpParams params{.media_description_fingerprint = true, .is_icelite = true,
                                   .ice_gathering_state = RTCIceGatheringState::Gathering,
                                   .connection_role = ConnectionRole::Passive};
  const std::vector<webrtc::RTCDtlsFingerprint> fps = {{"sha-256", "aa:bb"}};
  auto d = webrtc::populate_sdp(sdp::SessionDescription::new_jsep(false), fps, {}, {"u", "p"}, sections, params);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->attributes, (std::vector<Attribute>{Attribute("ice-lite"), Attribute("group", "BUNDLE v d")}));
  const auto& v = d->media_descriptions[0];
  EXPECT_EQ(values(v, "rtpmap"), std::vector<std::string>{"96 VP8/90000"});
  EXPECT_TRUE(values(v, "fmtp").empty());
  EXPECT_EQ(values(v, "rtcp-fb"), (std::vector<std::string>{"96 nack", "96 nack pli"}));
  // The SSRC lines use the local track's stream id for cname, msid and mslabel, and its track id
  // for label. Separate msid lines use each of the snapshot's stream_ids.
  EXPECT_EQ(values(v, "ssrc"), (std::vector<std::string>{"1234 cname:stream1", "1234 msid:stream1 track1",
                                                          "1234 mslabel:stream1", "1234 label:track1"}));
  EXPECT_EQ(values(v, "msid:s1 track1").size(), 1u);
  EXPECT_EQ(values(v, "msid:s2 track1").size(), 1u);
  EXPECT_EQ(values(v, "recvonly").size(), 1u);  // offered sendonly, own sendrecv
  EXPECT_EQ(values(v, "fingerprint"), std::vector<std::string>{"sha-256 AA:BB"});
  EXPECT_EQ(values(d->media_descriptions[1], "fingerprint"), std::vector<std::string>{"sha-256 AA:BB"});
  EXPECT_EQ(values(d->media_descriptions[1], "setup"), std::vector<std::string>{"passive"});
  // The test expects populate_sdp to record the track id in the caller's sections.
  EXPECT_EQ(sections[0].transceivers[0].initial_track_id, "track1");

  // A sender with a track but no codecs cannot be answered; two transceivers in one section,
  // or a data section with one, are refused.
  sections[0].transceivers[0].codecs.clear();
  // With the codecs cleared, the same section fails.
  EXPECT_EQ(webrtc::populate_sdp({}, fps, {}, {}, sections, params).error().kind(), ErrorKind::ErrSenderWithNoCodecs);
  std::vector<webrtc::MediaSection> two = {{"v", {t, t}, false, {}, std::nullopt}};
  EXPECT_EQ(webrtc::populate_sdp({}, fps, {}, {}, two, params).error().kind(), ErrorKind::ErrSDPMediaSectionMultipleTrackInvalid);
  std::vector<webrtc::MediaSection> data_with_track = {{"d", {t}, true, {}, std::nullopt}};
  EXPECT_EQ(webrtc::populate_sdp({}, fps, {}, {}, data_with_track, params).error().kind(),
            ErrorKind::ErrSDPMediaSectionMediaDataChanInvalid);
}

TEST(Answer, DirectionTable) {
  using D = webrtc::RTCRtpTransceiverDirection;
  // Columns: this side's direction, in this order. Rows: the offered direction, where none behaves
  // like sendrecv.
  const D own[] = {D::Sendrecv, D::Sendonly, D::Recvonly, D::Inactive, D::Unspecified};
  // Examples traced: offered sendonly against own sendrecv answers recvonly; offered recvonly
  // against own recvonly answers inactive; own unspecified stays unspecified only when the offer
  // allows both directions.
  const std::pair<std::optional<D>, std::array<D, 5>> rows[] = {
      {std::nullopt, {D::Sendrecv, D::Sendonly, D::Recvonly, D::Inactive, D::Unspecified}},
      {D::Sendrecv, {D::Sendrecv, D::Sendonly, D::Recvonly, D::Inactive, D::Unspecified}},
      {D::Sendonly, {D::Recvonly, D::Inactive, D::Recvonly, D::Inactive, D::Inactive}},
      {D::Recvonly, {D::Sendonly, D::Sendonly, D::Inactive, D::Inactive, D::Inactive}},
      {D::Inactive, {D::Inactive, D::Inactive, D::Inactive, D::Inactive, D::Inactive}},
  };
  for (const auto& [offered, want] : rows)
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(webrtc::answer_direction(offered, own[i]), want[i]) << i;
}

// Candidates: component 1 only, once each, end-of-candidates once; failures are logged and
// skipped, and a section with none left fails.
TEST(AnswerCandidates, AddedOnceForComponentOne) {
  sdp::MediaDescription m;
  m.media_name = {"application", {9, std::nullopt}, {"UDP", "DTLS", "SCTP"}, {"webrtc-datachannel"}};
  // Four candidates: a host of component 2, a TCP active host, one that cannot be written, and a
  // host with a .local name.
  const std::vector<std::shared_ptr<ice::Candidate>> cands = {
      host("10.55.0.2", 5000, 2), host("10.55.0.2", 9, 1, ice::TcpType::Active, "tcp"),
      unwritable(), host("a1b2.local", 6000)};
  auto once = webrtc::add_candidates_to_media_descriptions(cands, m, RTCIceGatheringState::Complete);
  ASSERT_TRUE(once.has_value()) << once.error().message();
  auto lines = values(*once, "candidate");
  // Three lines come from four candidates: the unwritable one is skipped. The component-2 host is
  // still written, as component 1.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_EQ(l.substr(0, 7), "4242 1 ") << l;
  EXPECT_NE(lines[1].find(" tcp "), std::string::npos);
  EXPECT_NE(lines[1].find("tcptype active"), std::string::npos);
  EXPECT_NE(lines[2].find("a1b2.local 6000 typ host"), std::string::npos);
  EXPECT_EQ(cands[0]->component(), 2);  // the agent's candidate is not touched
  // Adding the same candidates again changes nothing: no line and no end-of-candidates is
  // repeated.
  auto twice = webrtc::add_candidates_to_media_descriptions(cands, *once, RTCIceGatheringState::Complete);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice, *once);
  // While gathering, no end-of-candidates is written.
  auto gathering = webrtc::add_candidates_to_media_descriptions(cands, m, RTCIceGatheringState::Gathering);
  EXPECT_TRUE(values(*gathering, "end-of-candidates").empty());
  // No candidates with gathering Complete leaves only end-of-candidates.
  auto none = webrtc::add_candidates_to_media_descriptions({}, m, RTCIceGatheringState::Complete);
  EXPECT_EQ(none->attributes, std::vector<Attribute>{Attribute("end-of-candidates")});

  const std::vector<std::shared_ptr<ice::Candidate>> broken = {unwritable()};
  // When every candidate fails to convert, the call fails instead of writing an empty section.
  auto failed = webrtc::add_candidates_to_media_descriptions(broken, m, RTCIceGatheringState::Complete);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::ErrICECandidatesConversionFailed);
}

TEST(AnswerCandidates, LocalDescriptionGetsThemInTheFirstBundledSection) {
  const std::string head = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::vector<std::shared_ptr<ice::Candidate>> cands = {host("10.55.0.2", 5000)};
  struct Case {
    const char* name;
    std::string sdp;
    std::optional<size_t> section;
  };
  // Candidates go to the first section that is accepted (port not 0) and bundled. With no group,
  // being accepted is enough; with no media, nothing is added.
  const Case cases[] = {
      {"first section", head + "a=group:BUNDLE 0 1\r\nm=audio 9 RTP/AVP 0\r\na=mid:0\r\nm=application 9 UDP/DTLS/SCTP x\r\na=mid:1\r\n", 0},
      {"first rejected", head + "a=group:BUNDLE 1\r\nm=audio 0 RTP/AVP 0\r\nm=application 9 UDP/DTLS/SCTP x\r\na=mid:1\r\n", 1},
      {"outside the bundle", head + "a=group:BUNDLE 1\r\nm=audio 9 RTP/AVP 0\r\na=mid:0\r\nm=application 9 UDP/DTLS/SCTP x\r\na=mid:1\r\n", 1},
      {"no group", head + "m=audio 0 RTP/AVP 0\r\nm=application 9 UDP/DTLS/SCTP x\r\n", 1},
      {"no media", head, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    webrtc::RTCSessionDescription desc{webrtc::RTCSdpType::Answer, c.sdp, nullptr};
    auto out = webrtc::add_local_candidates_to_description(desc, cands, RTCIceGatheringState::Complete);
    ASSERT_TRUE(out.has_value() && out->has_value());
    const auto& d = *(*out)->parsed;
    for (size_t i = 0; i < d.media_descriptions.size(); ++i)
      EXPECT_EQ(values(d.media_descriptions[i], "candidate").size(), c.section == i ? 1u : 0u) << i;
    // The returned text is the re-marshaled parsed description.
    EXPECT_EQ((*out)->sdp, d.marshal());
  }
  // Text that does not parse comes back unchanged, without an error.
  webrtc::RTCSessionDescription garbage{webrtc::RTCSdpType::Answer, "not sdp", nullptr};
  auto unchanged = webrtc::add_local_candidates_to_description(garbage, cands, RTCIceGatheringState::Complete);
  EXPECT_EQ((*unchanged)->sdp, "not sdp");
  // No description gives a successful empty result.
  EXPECT_FALSE(webrtc::add_local_candidates_to_description(std::nullopt, cands, RTCIceGatheringState::Complete)->has_value());
  const std::vector<std::shared_ptr<ice::Candidate>> broken = {unwritable()};
  webrtc::RTCSessionDescription one{webrtc::RTCSdpType::Answer, cases[0].sdp, nullptr};
  // A description whose only candidate cannot be written fails as a whole.
  EXPECT_FALSE(webrtc::add_local_candidates_to_description(one, broken, RTCIceGatheringState::Complete).has_value());
}

}  // namespace
