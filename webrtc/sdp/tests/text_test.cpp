/*
 * Checks trim and fields with Unicode white space beyond ASCII. Checks where check_utf8 says valid
 * text ends and how long it says the bad sequence is. Checks parse_int's sign, digit and overflow
 * rules for several integer widths.
 */
#include <gtest/gtest.h>

#include "sdp/src/util/text.hpp"

namespace {

namespace text = sdp::text;

TEST(SdpText, TrimAndFieldsUseUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string trimmed;
    std::vector<std::string> fields;
  };
  // trim keeps inner white space, as in "a  b", while fields splits at any run of it; the
  // ideographic space between a and b both divides the fields and survives trim.
  const Case cases[] = {
      {"", "", {}},
      {" \t\r\n", "", {}},
      {"  a  b\t", "a  b", {"a", "b"}},
      {"\xc2\xa0" "a" "\xe2\x80\xa8", "a", {"a"}},                       // no-break space, line separator
      {"a\xe3\x80\x80" "b" "\xe3\x80\x80", "a\xe3\x80\x80" "b", {"a", "b"}},  // ideographic space
      {"\xc3\xa9t\xc3\xa9 ", "\xc3\xa9t\xc3\xa9", {"\xc3\xa9t\xc3\xa9"}},      // é is no white space
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b", {"x\xe2\x80\x8b"}},                 // zero-width space is none either
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::trim(c.in), c.trimmed);
    auto f = text::fields(c.in);
    // fields returns string_views, which are copied into strings for the comparison.
    EXPECT_EQ(std::vector<std::string>(f.begin(), f.end()), c.fields);
  }
}

TEST(SdpText, Utf8CheckAndIntegers) {
  struct Utf8Case {
    std::string in;
    std::optional<std::pair<size_t, std::optional<size_t>>> bad;
  };
  // Each bad pair is valid_up_to and then error_len. "a\xe2\x82" ends inside a character, so the
  // length is nullopt. With an "a" after those two bytes, the cut sequence has length 2. The
  // overlong, surrogate and last rejected sequence each fail at their first byte with length 1.
  const Utf8Case utf8[] = {
      {"abc", {}},
      {"\xf0\x9f\x98\x80", {}},
      {"a\xff", std::pair{1, 1}},
      {"a\xe2\x82", std::pair{1, std::nullopt}},
      {"\xe0\x80\x80", std::pair{0, 1}},  // overlong
      {"\xed\xa0\x80", std::pair{0, 1}},  // surrogate
      {"\xf4\x90\x80\x80", std::pair{0, 1}},
      {"\xe2\x82" "a", std::pair{0, 2}},
  };
  for (const auto& c : utf8) {
    auto r = text::check_utf8(c.in);
    ASSERT_EQ(r.has_value(), c.bad.has_value()) << c.in;
    if (r) {
      EXPECT_EQ(r->valid_up_to, c.bad->first);
      EXPECT_EQ(r->error_len, c.bad->second);
    }
  }
  using K = util::Error::ParseIntKind;
  // A leading '+' is taken for every type.
  EXPECT_EQ(text::parse_int<uint16_t>("+65535"), 65535);
  EXPECT_EQ(text::parse_int<uint16_t>("65536").error(), K::PosOverflow);
  // For unsigned types a '-' is not a sign, so it fails as a digit and not as an overflow.
  EXPECT_EQ(text::parse_int<uint16_t>("-1").error(), K::InvalidDigit);
  // The negative branch builds the value by subtracting digits, so the lowest value is reached
  // without overflowing the positive side.
  EXPECT_EQ(text::parse_int<int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(text::parse_int<int64_t>("-9223372036854775809").error(), K::NegOverflow);
  // A sign with nothing after it is InvalidDigit, not Empty, because the empty check runs before
  // the sign is removed.
  EXPECT_EQ(text::parse_int<int32_t>("-").error(), K::InvalidDigit);
  EXPECT_EQ(text::parse_int<uint8_t>("").error(), K::Empty);
  // Nothing is trimmed: a leading space is an invalid digit.
  EXPECT_EQ(text::parse_int<uint8_t>(" 1").error(), K::InvalidDigit);
}

}  // namespace
