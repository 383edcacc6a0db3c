/*
 * Checks how RTCSessionDescription is written to and read from JSON: it is written as a compact
 * object with exact escapes, and it is read back from an object or a two-element array. Refusals
 * must give exact reader texts with a line and column, and deep nesting is refused by a limit. The
 * tests also pin the names of RTCSdpType, and every refusal case is compared by its full text.
 */
#include "webrtc/src/peer_connection/sdp/session_description.hpp"

#include <gtest/gtest.h>

namespace {

using webrtc::RTCSdpType;
using webrtc::RTCSessionDescription;

TEST(RTCSessionDescription, WritesCompactJsonWithExactEscapes) {
  struct Case {
    RTCSdpType type;
    std::string sdp;
    std::string json;
  };
  // Each case must round-trip: to_json gives exactly the json column, and from_json of that json
  // gives back the type and sdp.
  const Case cases[] = {
      {RTCSdpType::Answer, "v=0\r\n", R"({"type":"answer","sdp":"v=0\r\n"})"},
      {RTCSdpType::Unspecified, "", R"({"type":"Unspecified","sdp":""})"},
      {RTCSdpType::Offer, std::string("a\tb\x01/c\x1f\x7f\"\\\b\f"),
       R"({"type":"offer","sdp":"a\tb\u0001/c\u001f)" "\x7f" R"(\"\\\b\f"})"},
      {RTCSdpType::Pranswer, "caf\xc3\xa9", "{\"type\":\"pranswer\",\"sdp\":\"caf\xc3\xa9\"}"},
      {RTCSdpType::Rollback, "x", R"({"type":"rollback","sdp":"x"})"},
  };
  for (const auto& c : cases) {
    RTCSessionDescription d{c.type, c.sdp, nullptr};
    EXPECT_EQ(d.to_json(), c.json);
    auto back = RTCSessionDescription::from_json(c.json);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->sdp_type, c.type);
    EXPECT_EQ(back->sdp, c.sdp);
    // from_json fills only type and sdp and leaves the parsed description null.
    EXPECT_EQ(back->parsed, nullptr);
  }
  // The object has no whitespace. Counting 1 brace, 6 for "type", 1 colon, 8 for "answer", 1
  // comma, 5 for "sdp", 1 colon, 9 for the escaped sdp and 1 brace gives 33.
  EXPECT_EQ((RTCSessionDescription{RTCSdpType::Answer, "v=0\r\n", nullptr}.to_json().size()), 33u);
}

TEST(RTCSessionDescription, ReadsObjectAndArrayForms) {
  struct Case {
    const char* json;
    RTCSdpType type;
    const char* sdp;
  };
  const Case cases[] = {
      {R"({"sdp":"v=0\r\n","type":"offer"})", RTCSdpType::Offer, "v=0\r\n"},
      {R"({"type":"answer","extra":[1,{"a":null}],"sdp":"s"})", RTCSdpType::Answer, "s"},
      {R"(["offer","v=0"])", RTCSdpType::Offer, "v=0"},
      {" \n{ \"type\" : \"Unspecified\" , \"sdp\" : \"\\u00e9\\ud83d\\ude00\" }\r\n", RTCSdpType::Unspecified,
       "\xc3\xa9\xf0\x9f\x98\x80"},
      {R"({"type":{"pranswer":null},"sdp":"x"})", RTCSdpType::Pranswer, "x"},
  };
  for (const auto& c : cases) {
    auto d = RTCSessionDescription::from_json(c.json);
    ASSERT_TRUE(d.has_value()) << c.json << ": " << d.error().message();
    EXPECT_EQ(d->sdp_type, c.type);
    EXPECT_EQ(d->sdp, c.sdp);
  }
}

// text() is the bare reason without a position. Variant names are case-sensitive, so "Offer" and
// "OFFER" fail, while "Unspecified" is the only capitalised one.
TEST(RTCSessionDescription, RefusesWithReaderMessages) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"({"type":"offer"})", "missing field `sdp`"},
      {R"({})", "missing field `type`"},
      {R"({"type":"Offer","sdp":""})",
       "unknown variant `Offer`, expected one of `Unspecified`, `offer`, `pranswer`, `answer`, `rollback`"},
      {R"({"type":"OFFER","sdp":""})",
       "unknown variant `OFFER`, expected one of `Unspecified`, `offer`, `pranswer`, `answer`, `rollback`"},
      {R"({"type":"offer","type":"answer","sdp":""})", "duplicate field `type`"},
      {R"(["offer"])", "invalid length 1, expected struct RTCSessionDescription with 2 elements"},
      {R"([])", "invalid length 0, expected struct RTCSessionDescription with 2 elements"},
      {R"(["offer","x","y"])", "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct RTCSessionDescription"},
      {R"("offer")", "invalid type: string \"offer\", expected struct RTCSessionDescription"},
      {R"({"type":"offer","sdp":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":{"offer":1},"sdp":""})", "invalid type: integer `1`, expected unit value"},
      {R"({"type":"offer","sdp":""} x)", "trailing characters"},
      {R"({"type":"offer","sdp":"a)", "EOF while parsing a string"},
      {"{\"type\":\"offer\",\"sdp\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"({"type":"offer","sdp":"\ud800"})", "unexpected end of hex escape"},
      {R"({"type":"offer",})", "trailing comma"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto d = RTCSessionDescription::from_json(c.json);
    ASSERT_FALSE(d.has_value()) << c.json;
    EXPECT_EQ(d.error().text(), c.text) << c.json;
  }
}

TEST(RTCSessionDescription, RefusalCarriesLineAndColumn) {
  auto d = RTCSessionDescription::from_json("{\n  \"type\": \"offer\"\n}");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().line(), 3u);
  EXPECT_EQ(d.error().column(), 1u);
  EXPECT_EQ(d.error().message(), "missing field `sdp` at line 3 column 1");
}

// The 100000 unclosed brackets must stop at a nesting limit with a refusal rather than recurse
// without bound.
TEST(RTCSessionDescription, DeepNestingIsRefusedNotOverflowed) {
  std::string deep = R"({"type":"offer","sdp":"","x":)" + std::string(100000, '[');
  auto d = RTCSessionDescription::from_json(deep);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text(), "recursion limit exceeded");
}

// to_string gives the wire name, debug_name the enumerator name, and a value-initialised type is
// Unspecified at 0.
TEST(RTCSdpType, DisplayAndDebugNames) {
  EXPECT_EQ(webrtc::to_string(RTCSdpType::Unspecified), "Unspecified");
  EXPECT_EQ(webrtc::to_string(RTCSdpType::Pranswer), "pranswer");
  EXPECT_EQ(webrtc::debug_name(RTCSdpType::Pranswer), "Pranswer");
  EXPECT_EQ(static_cast<int>(RTCSdpType{}), 0);
}

}  // namespace
