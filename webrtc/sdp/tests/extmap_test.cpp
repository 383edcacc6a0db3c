/*
 * Tests ExtMapEntry::parse on a table of extmap texts, checking either the whole entry or the
 * exact error message. It then turns every extmap attribute of a captured Chromium offer back into
 * text with Attribute::to_string, and that text must parse too.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "sdp/src/description/session.hpp"
#include "sdp/src/extmap/extmap.hpp"

namespace {

using sdp::ExtMapDirection;
using sdp::ExtMapEntry;

TEST(SdpExtMap, ParseTable) {
  struct Case {
    const char* text;
    std::optional<ExtMapEntry> want;
    std::string error;
  };
  // Entries hold id, direction, URI and optional extension attributes. A direction with a further
  // slash ("a/b") is accepted and left Unspecified, while one unknown word is refused. "-1" gets
  // the range message, not a digit error. Without the colon, the whole text is quoted.
  const Case cases[] = {
      {"extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid", ExtMapEntry{1, ExtMapDirection::Unspecified, "urn:ietf:params:rtp-hdrext:sdes:mid", {}}, ""},
      {"extmap:255/sendonly http://example.com/x attr", ExtMapEntry{255, ExtMapDirection::Sendonly, "http://example.com/x", "attr"}, ""},
      {"extmap:2/a/b urn:x", ExtMapEntry{2, ExtMapDirection::Unspecified, "urn:x", {}}, ""},
      // Ids cover the two-byte header form: 1 to 255.
      {"extmap:0 urn:x", {}, "parse extmap: 0 -- extmap key must be in the range 1-255"},
      {"extmap:256 urn:x", {}, "parse extmap: 256 -- extmap key must be in the range 1-255"},
      {"extmap:-1 urn:x", {}, "parse extmap: -1 -- extmap key must be in the range 1-255"},
      {"extmap:3/sometimes urn:x", {}, "parse extmap: unknown direction from sometimes"},
      {"extmap:x urn:x", {}, "parse int: invalid digit found in string"},
      {"extmap:3", {}, "parse extmap: extmap:3"},
      {"extmap 3 urn:x", {}, "parse extmap: extmap 3 urn:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // parse takes the full attribute text, key and colon included.
    auto e = ExtMapEntry::parse(c.text);
    if (c.want) {
      ASSERT_TRUE(e.has_value()) << e.error().message();
      EXPECT_EQ(*e, *c.want);
    } else {
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().message(), c.error);
    }
  }
}

TEST(SdpExtMap, EveryChromiumExtmapParses) {
  auto d = sdp::SessionDescription::unmarshal(sdp_fixtures::read("chromium_av_offer.sdp"));
  ASSERT_TRUE(d.has_value());
  size_t n = 0;
  for (const auto& m : d->media_descriptions) {
    for (const auto& a : m.attributes) {
      if (a.key != "extmap") continue;
      // to_string rebuilds the "key:value" form that parse expects.
      auto e = ExtMapEntry::parse(a.to_string());
      ASSERT_TRUE(e.has_value()) << a.to_string() << ": " << e.error().message();
      ++n;
    }
  }
  // Makes sure the fixture really has many extmap lines, so the loop above checked something.
  EXPECT_GT(n, 10u);
}

}  // namespace
