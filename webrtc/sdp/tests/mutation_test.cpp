// The reader fed mutated Chromium offers: truncations, byte flips, spliced lines and huge
// counts. It must refuse or accept without a crash (the sanitizers watch), and whatever it
// accepts must write and read back to the same description.
#include <gtest/gtest.h>

#include <random>

#include "fixtures.hpp"
#include "sdp/src/description/session.hpp"

namespace {

using sdp::SessionDescription;

void check(const std::string& text) {
  auto d = SessionDescription::unmarshal(text);
  if (!d) {
    EXPECT_FALSE(d.error().message().empty());
    return;
  }
  auto again = SessionDescription::unmarshal(d->marshal());
  ASSERT_TRUE(again.has_value()) << again.error().message() << "\n" << d->marshal();
  EXPECT_EQ(*again, *d);
}

TEST(SdpReaderMutation, SeededMutationsNeverCrashAndRoundTrip) {
  std::mt19937 rng(20261214);
  const char* const kInteresting[] = {"=", "\r\n", "\n", ":", " ", "/", "\xff", "\xc3", "\xe2\x80\xa8",
                                      "18446744073709551616", "-1", "+", "a=", "m=audio 9 RTP/AVP 0\r\n", "t=0 0\r\n"};
  size_t accepted = 0;
  for (const char* name : sdp_fixtures::kOffers) {
    const std::string base = sdp_fixtures::read(name);
    ASSERT_FALSE(base.empty());
    for (int round = 0; round < 1500; ++round) {
      std::string t = base;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !t.empty(); ++e) {
        size_t at = rng() % t.size();
        switch (rng() % 5) {
          case 0: t.resize(at); break;                                        // truncation
          case 1: t[at] = static_cast<char>(t[at] ^ (1u << (rng() % 8))); break;  // bit flip
          case 2: t[at] = static_cast<char>(rng() & 0xff); break;              // byte replaced
          case 3: t.insert(at, kInteresting[rng() % std::size(kInteresting)]); break;
          case 4: t.erase(at, 1 + rng() % 16); break;
        }
      }
      check(t);
      if (SessionDescription::unmarshal(t)) ++accepted;
    }
  }
  // The mutations must not all be refused at the first line, or this test checks little.
  EXPECT_GT(accepted, 500u);
}

// Huge counts of lines, sections and candidates, and a huge single line, are refused early.
TEST(SdpReaderMutation, HugeCountsAreRefused) {
  const std::string base = sdp_fixtures::read("chromium_data_offer.sdp");
  const std::string cand = "a=candidate:1 1 udp 1 10.0.0.1 9 typ host\r\n";
  std::string many_candidates = base;
  for (int i = 0; i < 1000; ++i) many_candidates += cand;
  std::string many_sections = base;
  for (int i = 0; i < 300; ++i) many_sections += "m=audio 9 RTP/AVP 0\r\n";
  std::string many_attributes = base;
  for (int i = 0; i < 1100; ++i) many_attributes += "a=x\r\n";
  std::string long_line = base + "a=" + std::string(5000, 'x') + "\r\n";
  std::string huge = base;
  while (huge.size() < 600 * 1024) huge += "a=x\r\n";
  for (const auto* t : {&many_candidates, &many_sections, &many_attributes, &long_line, &huge}) {
    auto d = SessionDescription::unmarshal(*t);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), sdp::ErrorKind::SdpInvalidSyntax);
    EXPECT_LT(d.error().message().size(), 200u) << d.error().message();
  }
}

}  // namespace
