/*
 * Tests SessionDescription::marshal on four things: the JSEP starting description, and the fixed
 * order in which every session and media field is written. It also covers r= and z= values read
 * with unit letters, which come back in seconds. Last are the MediaDescription builders that
 * append attributes.
 */
#include <gtest/gtest.h>

#include <regex>

#include "sdp/src/description/session.hpp"

namespace {

using sdp::Attribute;
using sdp::SessionDescription;

TEST(SdpWriter, JsepDescriptionIsFourLines) {
  auto d = SessionDescription::new_jsep(false);
  const std::string text = d.marshal();
  // Only the form is fixed; the two origin numbers may be any digits, and the next lines bound
  // them.
  EXPECT_TRUE(std::regex_match(text, std::regex("v=0\r\no=- (\\d+) (\\d+) IN IP4 0\\.0\\.0\\.0\r\ns=-\r\nt=0 0\r\n")))
      << text;
  EXPECT_LT(d.origin.session_id, uint64_t{1} << 63);
  EXPECT_LT(d.origin.session_version, 1'000'000'000u);
  // With true, an a=identity session attribute follows the t= line.
  EXPECT_TRUE(SessionDescription::new_jsep(true).marshal().ends_with("t=0 0\r\na=identity\r\n"));
}

// Every session and media line, written in the fixed order whatever the fields' history.
TEST(SdpWriter, LineOrderOfEveryField) {
  SessionDescription d;
  d.origin = {"jdoe", 2890844526, 2890842807, "IN", "IP4", "10.47.16.5"};
  d.session_name = "SDP Seminar";
  d.session_information = "A Seminar";
  d.uri = "http://www.example.com/seminars/sdp.pdf";
  d.email_address = "j.doe@example.com (Jane Doe)";
  d.phone_number = "+1 617 555-6011";
  d.connection_information = sdp::ConnectionInformation{"IN", "IP4", sdp::ConnectionAddress{"224.2.17.12", 127, 2}};
  // The true flag writes the type with an "X-" prefix.
  d.bandwidth = {{true, "YZ", 128}, {false, "AS", 256}};
  // Each time description is followed by its own r= lines; the second one has none.
  d.time_descriptions = {{{2873397496, 2873404696}, {{604800, 3600, {0, 90000}}, {86400, 3600, {0, 60}}}},
                         {{0, 0}, {}}};
  d.time_zones = {{10, -3600}, {20, 0}};
  d.encryption_key = "prompt";
  // An empty value still writes the colon ("a=mid:"), while a flag attribute has none.
  d.attributes = {Attribute("recvonly"), Attribute("mid", "")};
  sdp::MediaDescription audio;
  audio.media_name = {"audio", {9, std::nullopt}, {"UDP", "TLS", "RTP", "SAVPF"}, {"111", "0"}};
  audio.media_title = "voice";
  audio.connection_information = sdp::ConnectionInformation{"IN", "IP6", std::nullopt};
  audio.bandwidth = {{false, "TIAS", 64000}};
  audio.encryption_key = "clear:x";
  audio.attributes = {Attribute("rtpmap", "111 opus/48000/2"), Attribute("sendrecv")};
  sdp::MediaDescription empty;
  // Port range 2 is written "9/2"; with no formats, a space is left after the transport.
  empty.media_name = {"video", {9, 2}, {"RTP", "AVP"}, {}};
  sdp::MediaDescription no_protos;
  // With no transport parts the field is empty, which leaves two spaces between port and format.
  no_protos.media_name = {"text", {0, std::nullopt}, {}, {"x"}};
  d.media_descriptions = {audio, empty, no_protos};

  // z= comes after all t= and r= lines, followed by k= and a=. Within a media section the order is
  // i=, c=, b=, k=, a=. A c= with no address prints only network and address type.
  const std::string expected =
      "v=0\r\n"
      "o=jdoe 2890844526 2890842807 IN IP4 10.47.16.5\r\n"
      "s=SDP Seminar\r\n"
      "i=A Seminar\r\n"
      "u=http://www.example.com/seminars/sdp.pdf\r\n"
      "e=j.doe@example.com (Jane Doe)\r\n"
      "p=+1 617 555-6011\r\n"
      "c=IN IP4 224.2.17.12/127/2\r\n"
      "b=X-YZ:128\r\n"
      "b=AS:256\r\n"
      "t=2873397496 2873404696\r\n"
      "r=604800 3600 0 90000\r\n"
      "r=86400 3600 0 60\r\n"
      "t=0 0\r\n"
      "z=10 -3600 20 0\r\n"
      "k=prompt\r\n"
      "a=recvonly\r\n"
      "a=mid:\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"
      "i=voice\r\n"
      "c=IN IP6\r\n"
      "b=TIAS:64000\r\n"
      "k=clear:x\r\n"
      "a=rtpmap:111 opus/48000/2\r\n"
      "a=sendrecv\r\n"
      "m=video 9/2 RTP/AVP \r\n"
      "m=text 0  x\r\n";
  EXPECT_EQ(d.marshal(), expected);
}

// The r= and z= lines read with unit letters come back in seconds.
TEST(SdpWriter, UnitLettersComeBackAsSeconds) {
  auto d = SessionDescription::unmarshal(
      "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nr=7d 1h 0 25h\r\nz=10 -1h 20 0\r\n");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // 7d, 1h and 25h are written as 604800, 3600 and 90000, and -1h as -3600.
  EXPECT_EQ(d->marshal(), "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nr=604800 3600 0 90000\r\nz=10 -3600 20 0\r\n");
}

TEST(SdpModel, AttributeBuilders) {
  sdp::MediaDescription m;
  m.attributes.emplace_back("mid", "0");
  // The builders take the description by rvalue and return it with attributes appended after the
  // ones already there; the fingerprint's hash name and value are joined by one space.
  m = std::move(m).with_fingerprint("sha-256", "AB:CD");
  m = std::move(m).with_ice_credentials("ufrag", "pwd");
  // mid, fingerprint, ice-ufrag and ice-pwd: with_ice_credentials appends two attributes, ufrag
  // first.
  ASSERT_EQ(m.attributes.size(), 4u);
  EXPECT_EQ(m.attributes[1].to_string(), "fingerprint:sha-256 AB:CD");
  EXPECT_EQ(m.attributes[2], Attribute("ice-ufrag", "ufrag"));
  EXPECT_EQ(m.attributes[3], Attribute("ice-pwd", "pwd"));
  // A key that is not there gives an empty outer optional.
  EXPECT_FALSE(m.attribute("absent").has_value());
}

}  // namespace
