/*
 * Checks each error's user message and debug form against a table. The table covers plain kinds,
 * kinds carrying text, a wrapped integer-parse error, UTF-8 errors and the syntax error that marks
 * one character of its text.
 */
#include <gtest/gtest.h>

#include "sdp/src/error.hpp"

namespace {

using sdp::Error;
using sdp::ErrorKind;

TEST(SdpError, MessagesAndDebugForms) {
  struct Case {
    Error e;
    std::string message;
    std::string debug;
  };
  // Plain kinds convert straight to Error, so they need no factory call.
  const Case cases[] = {
      {ErrorKind::CodecNotFound, "codec not found", "CodecNotFound"},
      {ErrorKind::PayloadTypeNotFound, "payload type not found", "PayloadTypeNotFound"},
      {Error::invalid_syntax("c="), "SdpInvalidSyntax: c=", "SdpInvalidSyntax(\"c=\")"},
      {Error::invalid_value("in"), "SdpInvalidValue: in", "SdpInvalidValue(\"in\")"},
      {ErrorKind::SdpEmptyTimeDescription, "sdp: empty time_descriptions", "SdpEmptyTimeDescription"},
      {Error::parse_int(util::Error::ParseIntKind::PosOverflow), "parse int: number too large to fit in target type",
       "ParseInt(ParseIntError { kind: PosOverflow })"},
      {Error::parse_ext_map("x"), "parse extmap: x", "ParseExtMap(\"x\")"},
      {Error::invalid_utf8_stream(), "io error: stream did not contain valid UTF-8", ""},
      {Error::utf8({{0xC3}, 0, std::nullopt}), "utf-8 error: incomplete utf-8 byte sequence from index 0",
       "Utf8(FromUtf8Error { valid_up_to: 0, error_len: None })"},
      {Error::syntax_error("a=bad", 2), "a= --> b <-- ad", "SyntaxError { s: \"a=bad\", p: 2 }"},
      {Error::syntax_error("xyz", 0), " --> x <-- yz", ""},
      {Error::syntax_error("xyz", 2), "xy --> z <-- ", ""},
      {Error::syntax_error("\xc3\xa9t\xc3\xa9", 1), "\xc3\xa9 --> t <-- \xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.message);
    // An empty debug string in the table means only the message is checked.
    if (!c.debug.empty()) {
      EXPECT_EQ(c.e.debug(), c.debug);
    }
  }
  // The stream error has an underlying cause attached, not just a kind.
  EXPECT_NE(Error::invalid_utf8_stream().cause(), nullptr);
}

}  // namespace
