/*
 * Tests SessionDescription::unmarshal on captured Chromium offers, on accepted variants with
 * per-case checks, on refusals with their kind and message, and under tight ReaderLimits. Every
 * accepted text must also go through marshal and unmarshal and compare equal, so reader and writer
 * are tested together. sdp_fixtures::read returns empty for a missing file, which is why the
 * fixture tests first assert the text is not empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "sdp/src/description/session.hpp"

namespace {

using sdp::ErrorKind;
using sdp::SessionDescription;

const std::string kMinimal = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";

TEST(SdpReader, ChromiumOffersReadWriteAndReadBackUnchanged) {
  for (const char* name : sdp_fixtures::kOffers) {
    SCOPED_TRACE(name);
    const std::string text = sdp_fixtures::read(name);
    ASSERT_FALSE(text.empty());
    // If the fixtures were rewritten with LF line ends, the byte-for-byte comparison below could
    // no longer hold.
    ASSERT_NE(text.find("\r\n"), std::string::npos) << "fixture lost its CR LF line ends";
    auto d = SessionDescription::unmarshal(text);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    // Chromium writes lines in the order and form we write them, so the text comes back byte for byte.
    EXPECT_EQ(d->marshal(), text);
    // This compares as values, which still holds where the text need not come back byte for byte.
    auto again = SessionDescription::unmarshal(d->marshal());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *d);
  }
}

TEST(SdpReader, ChromiumDataOfferValues) {
  auto d = SessionDescription::unmarshal(sdp_fixtures::read("chromium_data_offer.sdp"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->origin.username, "-");
  EXPECT_EQ(d->origin.session_version, 2u);
  ASSERT_EQ(d->media_descriptions.size(), 1u);
  const auto& m = d->media_descriptions[0];
  EXPECT_EQ(m.media_name.media, "application");
  EXPECT_EQ(m.media_name.protos, (std::vector<std::string>{"UDP", "DTLS", "SCTP"}));
  EXPECT_EQ(m.media_name.formats, std::vector<std::string>{"webrtc-datachannel"});
  // attribute() returns an optional holding an optional value: the outer one says the key is
  // present, the inner one holds its value, so .value()-> reaches the string.
  EXPECT_EQ(m.attribute("ice-ufrag").value()->size(), 4u);
  EXPECT_EQ(m.attribute("ice-pwd").value()->size(), 24u);
  EXPECT_EQ(*m.attribute("setup").value(), "actpass");
  EXPECT_EQ(*m.attribute("mid").value(), "0");
  EXPECT_EQ(*m.attribute("sctp-port").value(), "5000");
  EXPECT_EQ(*m.attribute("max-message-size").value(), "262144");
  EXPECT_TRUE(m.attribute("fingerprint").value()->starts_with("sha-256 "));
  // The value is everything after the colon, so the leading space before WMS is kept.
  EXPECT_EQ(d->attributes[2], sdp::Attribute("msid-semantic", " WMS"));
  EXPECT_FALSE(m.attribute("end-of-candidates").has_value());
}

// Descriptions the reader accepts, and a check of what it stored.
TEST(SdpReader, AcceptedForms) {
  // check may be null; such cases only parse and round-trip.
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const SessionDescription&)> check;
  };
  const Case cases[] = {
      {"lf line ends", "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nt=0 0\n", nullptr},
      {"no final line end", "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0", nullptr},
      {"blank lines", "v=0\r\n\r\no=- 1 2 IN IP4 0.0.0.0\r\n\n\ns=-\r\nt=0 0\r\n\r\n", nullptr},
      {"spaces around the version", "v= 0 \r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", nullptr},
      {"connection address kept verbatim", kMinimal + "m=audio 9 RTP/AVP 0\r\nc=IN IP4 224.2.36.42/127\r\n",
       [](const SessionDescription& d) {
         // The address keeps "/127" inside its text; no ttl is split off when reading, although
         // the writer can print ttl and range fields.
         const auto& c = *d.media_descriptions[0].connection_information;
         EXPECT_EQ(c.address->address, "224.2.36.42/127");
         EXPECT_FALSE(c.address->ttl.has_value());
       }},
      {"connection without address", "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nc=IN IP6\r\nt=0 0\r\n",
       [](const SessionDescription& d) { EXPECT_FALSE(d.connection_information->address.has_value()); }},
      {"experimental bandwidth", "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nb=X-YZ:5\r\nt=0 0\r\n",
       [](const SessionDescription& d) { EXPECT_EQ(d.bandwidth[0], (sdp::Bandwidth{true, "YZ", 5})); }},
      {"repeat times with units", kMinimal + "r=7d 1h 0 25h\r\n",
       [](const SessionDescription& d) {
         // 7d is 7 × 86400 = 604800 s, 1h is 3600 s and 25h is 90000 s; a bare 0 stays 0.
         EXPECT_EQ(d.time_descriptions[0].repeat_times[0], (sdp::RepeatTime{604800, 3600, {0, 90000}}));
       }},
      {"time zones", kMinimal + "z=10 -1h 20 0\r\n",
       [](const SessionDescription& d) {
         // z= reads pairs of time and offset: (10, -1h = -3600) and (20, 0).
         EXPECT_EQ(d.time_zones, (std::vector<sdp::TimeZone>{{10, -3600}, {20, 0}}));
       }},
      {"attributes", kMinimal + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=recvonly\r\na=fmtp:\r\n",
       [](const SessionDescription& d) {
         const auto& a = d.media_descriptions[0].attributes;
         EXPECT_EQ(a[0], sdp::Attribute("rtpmap", "111 opus/48000/2"));
         EXPECT_EQ(a[1], sdp::Attribute("recvonly"));
         // "a=recvonly" has no value, while "a=fmtp:" has an empty value; the two are stored
         // differently.
         EXPECT_EQ(a[2], sdp::Attribute("fmtp", ""));
       }},
      {"SCTP over DTLS over TCP (RFC 8841)", kMinimal + "m=application 9 TCP/DTLS/SCTP webrtc-datachannel\r\n",
       [](const SessionDescription& d) {
         // The transport text splits at each slash, three parts here.
         EXPECT_EQ(d.media_descriptions[0].media_name.protos, (std::vector<std::string>{"TCP", "DTLS", "SCTP"}));
       }},
      {"port range", kMinimal + "m=audio 9/2 RTP/AVP 0\r\n",
       [](const SessionDescription& d) { EXPECT_EQ(d.media_descriptions[0].media_name.port.range, 2); }},
      {"media lines in any order, title replaced", kMinimal + "m=audio 9 RTP/AVP 0\r\na=x\r\ni=one\r\nc=IN IP4 1.2.3.4\r\na=y\r\nb=AS:1\r\ni=two\r\n",
       [](const SessionDescription& d) { EXPECT_EQ(d.media_descriptions[0].media_title, "two"); }},
      {"ends after session attributes", kMinimal + "a=group:BUNDLE 0\r\n", nullptr},
      {"first mid attribute counts", kMinimal + "m=audio 9 RTP/AVP 0\r\na=mid\r\na=mid:0\r\n",
       [](const SessionDescription& d) {
         // The valueless a=mid comes first, so attribute("mid") finds it present but without a
         // value, even though "mid:0" follows.
         auto mid = d.media_descriptions[0].attribute("mid");
         ASSERT_TRUE(mid.has_value());
         EXPECT_FALSE(mid->has_value());
       }},
      {"uri", "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nu=http://Example.com/a\r\nt=0 0\r\n",
       [](const SessionDescription& d) { EXPECT_EQ(d.uri, "http://example.com/a"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = SessionDescription::unmarshal(c.text);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    if (c.check) c.check(*d);
    // Accepted text must also survive writing and reading again unchanged.
    auto again = SessionDescription::unmarshal(d->marshal());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *d);
  }
}

// Refusals: the kind and the exact message.
TEST(SdpReader, Refusals) {
  // No t= line here, so the head alone is refused; the cases append one where they need it.
  const std::string head = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\n";
  struct Case {
    std::string text;
    // The kind tells apart similar UTF-8 failures. A bad byte in an attribute value gives Io with
    // the stream message. A bad byte in a key, or a character cut off at the end, gives Utf8 with
    // the index inside that line.
    ErrorKind kind;
    // An empty message means only the kind is checked, as for the bad URI.
    std::string message;
  };
  // Empty or blank-only text fails with no detail. c= after b=, or a= before t=, is refused at
  // session level, so the line order is enforced. A lower-case network type is an invalid value. A
  // negative session id is an invalid digit. A repeat count too big for seconds is an invalid
  // value, a lone unit letter is an empty number, and port 65536 overflows.
  const Case cases[] = {
      {"", ErrorKind::SdpInvalidSyntax, "SdpInvalidSyntax: "},
      {"\r\n\n", ErrorKind::SdpInvalidSyntax, "SdpInvalidSyntax: "},
      {"v=1\r\n", ErrorKind::SdpInvalidSyntax, "SdpInvalidSyntax: 1"},
      {"v=\r\n", ErrorKind::ParseInt, "parse int: cannot parse integer from empty string"},
      {"v=0\r\no=- 1 2 IN IP4\r\n", ErrorKind::SdpInvalidSyntax, "SdpInvalidSyntax: `o=- 1 2 IN IP4`"},
      {"v=0\r\no=- 1 2 in IP4 0.0.0.0\r\n", ErrorKind::SdpInvalidValue, "SdpInvalidValue: in"},
      {"v=0\r\no=- -1 2 IN IP4 0.0.0.0\r\n", ErrorKind::ParseInt, "parse int: invalid digit found in string"},
      {head + "b=AS:1\r\nc=IN IP4 1.2.3.4\r\nt=0 0\r\n", ErrorKind::SdpInvalidSyntax, "SdpInvalidSyntax: c="},
      {head + "a=x\r\nt=0 0\r\n", ErrorKind::SdpInvalidSyntax, "SdpInvalidSyntax: a="},
      {head + "b=AS\r\nt=0 0\r\n", ErrorKind::SdpInvalidSyntax, "SdpInvalidSyntax: `b=AS`"},
      {head + "b=XY:1\r\nt=0 0\r\n", ErrorKind::SdpInvalidValue, "SdpInvalidValue: XY"},
      {head + "b=AS:1:2\r\nt=0 0\r\n", ErrorKind::SdpInvalidSyntax, "SdpInvalidSyntax: `b=AS:1:2`"},
      {head + "t=0 0\r\nz=10\r\n", ErrorKind::SdpInvalidSyntax, "SdpInvalidSyntax: `z=10`"},
      {head + "t=0 0\r\nr=9223372036854775807d 1 0\r\n", ErrorKind::SdpInvalidValue,
       "SdpInvalidValue: 9223372036854775807d"},
      {head + "t=0 0\r\nr=h 1 0\r\n", ErrorKind::ParseInt, "parse int: cannot parse integer from empty string"},
      {head + "t=0 0\r\nm=audio 9 RTP/avp 0\r\n", ErrorKind::SdpInvalidValue, "SdpInvalidValue: RTP/avp"},
      {head + "t=0 0\r\nm=audio 65536 RTP/AVP 0\r\n", ErrorKind::ParseInt,
       "parse int: number too large to fit in target type"},
      {head + "t=0 0\r\nm=audio 9 RTP/AVP\r\n", ErrorKind::SdpInvalidSyntax, "SdpInvalidSyntax: `m=audio 9 RTP/AVP`"},
      {head + "t=0 0\r\nm=speech 9 RTP/AVP 0\r\n", ErrorKind::SdpInvalidValue, "SdpInvalidValue: speech"},
      {head + "t=0 0\r\nabc=1\r\n", ErrorKind::SdpInvalidSyntax, "SdpInvalidSyntax: abc="},
      {head + "t=0 0\r\nx=1\r\n", ErrorKind::SdpInvalidSyntax, "SdpInvalidSyntax: x="},
      {head + "t=0 0\r\na=k\xff\r\n", ErrorKind::Io, "io error: stream did not contain valid UTF-8"},
      {head + "t=0 0\r\n\xc3=1\r\n", ErrorKind::Utf8, "utf-8 error: invalid utf-8 sequence of 1 bytes from index 0"},
      {head + "t=0 0\r\nx\xc3", ErrorKind::Utf8, "utf-8 error: incomplete utf-8 byte sequence from index 1"},
      {head + "t=0 0\r\na\xff=1\r\n", ErrorKind::Utf8, "utf-8 error: invalid utf-8 sequence of 1 bytes from index 1"},
      {head, ErrorKind::SdpInvalidSyntax, "SdpInvalidSyntax: "},
      {head + "t=0 0\r\nt=1\r\n", ErrorKind::SdpInvalidSyntax, "SdpInvalidSyntax: `t=1`"},
      {head + "u=not a url\r\nt=0 0\r\n", ErrorKind::ParseUrl, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = SessionDescription::unmarshal(c.text);
    ASSERT_FALSE(d.has_value());
    // On a wrong kind the debug form is printed, which shows any payload.
    EXPECT_EQ(d.error().kind(), c.kind) << d.error().debug();
    if (!c.message.empty()) {
      EXPECT_EQ(d.error().message(), c.message);
    }
  }
}

// A peer's text is bounded in every dimension; each refusal names the line and the limit.
TEST(SdpReader, LimitsRefuseWithTheLine) {
  // Small limits, so each bound can be crossed with a few lines.
  const sdp::ReaderLimits limits{.max_text_bytes = 4000,
                                 .max_line_bytes = 100,
                                 .max_media_sections = 2,
                                 .max_attributes_per_part = 5,
                                 .max_candidates_per_section = 2,
                                 .max_time_entries = 3};
  const std::string cand = "a=candidate:1 1 udp 1 10.0.0.1 9 typ host\r\n";
  const std::string m = "m=audio 9 RTP/AVP 0\r\n";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {std::string(4001, 'v'), "SdpInvalidSyntax: description of 4001 bytes is larger than the limit of 4000 bytes"},
      {kMinimal + "a=" + std::string(100, 'x') + "\r\n", "SdpInvalidSyntax: line 5 (a=) is longer than 100 bytes"},
      {kMinimal + std::string(120, 'x') + "=1\r\n", "SdpInvalidSyntax: line 5 has no key within 100 bytes"},
      {kMinimal + m + m + m, "SdpInvalidSyntax: line 7 (m=): more than 2 media sections"},
      {kMinimal + m + cand + cand + cand, "SdpInvalidSyntax: line 8 (a=): more than 2 candidates in one media section"},
      {kMinimal + m + "a=1\r\na=2\r\na=3\r\na=4\r\na=5\r\na=6\r\n", "SdpInvalidSyntax: line 11 (a=): more than 5 attributes"},
      {kMinimal + "a=1\r\na=2\r\na=3\r\na=4\r\na=5\r\na=6\r\n", "SdpInvalidSyntax: line 10 (a=): more than 5 attributes"},
      {kMinimal + "t=0 0\r\nt=0 0\r\nt=0 0\r\n", "SdpInvalidSyntax: line 7 (t=): more than 3 time descriptions"},
      {kMinimal + "z=1 1 2 2 3 3 4 4\r\n", "SdpInvalidSyntax: line 5 (z=): more than 3 time zones"},
  };
  for (const auto& c : cases) {
    // The texts run up to 4001 bytes, so the trace shows only the first 200.
    SCOPED_TRACE(c.text.substr(0, 200));
    auto d = SessionDescription::unmarshal(c.text, limits);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), c.message);
  }
  // Candidates are counted per section: two sections of two candidates each are fine.
  EXPECT_TRUE(SessionDescription::unmarshal(kMinimal + m + cand + cand + m + cand + cand, limits).has_value());
}

}  // namespace
