/*
 * Checks the text forms of stun::Error: message() for display, debug() for a structured form with
 * quoted payloads, cause() for the inner error, and text() for the url payload. A second test pins
 * down equality across kinds and payloads, including the cases where differing text still compares
 * equal and where an error compares unequal to itself.
 */
#include <gtest/gtest.h>

#include "stun/src/error.hpp"

namespace {

using stun::Error;

TEST(StunError, TextsDebugFormsAndCauses) {
  const Error wrapped = Error::util(util::Error(util::Error::Kind::ErrBufferFull));
  EXPECT_EQ(wrapped.message(), "buffer: full");
  EXPECT_EQ(wrapped.debug(), "Util(ErrBufferFull)");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "buffer: full");

  EXPECT_EQ(Error(Error::Kind::ErrFingerprintBeforeIntegrity).message(), "FINGERPRINT before MESSAGE-INTEGRITY attribute");
  EXPECT_EQ(Error(Error::Kind::ErrHost).debug(), "ErrHost");
  EXPECT_EQ(Error::other("x\"y").debug(), "Other(\"x\\\"y\")");
  EXPECT_EQ(Error::other("x").cause(), nullptr);
  EXPECT_EQ(Error::mpsc_send("gone").message(), "mpsc send: gone");
  EXPECT_EQ(Error::url("empty host").message(), "url parse: empty host");
  EXPECT_EQ(Error::utf8({{0xff}, 0, 1}).message(), "utf8: invalid utf-8 sequence of 1 bytes from index 0");
  // For io errors message() shows only the IoError's text, while debug() shows its kind and text.
  EXPECT_EQ(Error::io(util::IoError(util::IoKind::TimedOut, "slow")).message(), "io error: slow");
  EXPECT_EQ(Error::io(util::IoError(util::IoKind::TimedOut, "slow")).debug(),
            "Io(IoError(Custom { kind: TimedOut, error: \"slow\" }))");
  EXPECT_EQ(Error::mpsc_send("gone").debug(), "MpscSend(\"gone\")");
  EXPECT_EQ(Error::url("empty host").debug(), "Url(\"empty host\")");
  // The cause of a url error is a ParseError whose debug form has no text; the string is reached
  // through text() instead.
  EXPECT_EQ(Error::url("empty host").cause()->debug(), "ParseError");
  EXPECT_EQ(Error::url("empty host").text(), "empty host");
  EXPECT_EQ(Error::utf8({{0xe2, 0x82}, 0, std::nullopt}).debug(), "Utf8(Utf8Error { valid_up_to: 0, error_len: None })");
  EXPECT_EQ(Error::utf8({{0xff}, 0, 1}).cause()->message(), "invalid utf-8 sequence of 1 bytes from index 0");
}

// Equality compares kind and payload, but for io only the IoKind counts, so texts "one" and "two"
// compare equal. Util errors with equal plain text are equal, yet a util::Error wrapping a
// stun::Error is not equal even to itself.
TEST(StunError, Equality) {
  EXPECT_EQ(Error::other("a"), Error::other("a"));
  EXPECT_NE(Error::other("a"), Error::other("b"));
  EXPECT_NE(Error::other("a"), Error::mpsc_send("a"));
  EXPECT_EQ(Error::io(util::IoError(util::IoKind::TimedOut, "one")), Error::io(util::IoError(util::IoKind::TimedOut, "two")));
  EXPECT_NE(Error::io(util::IoError(util::IoKind::TimedOut, "one")), Error::io(util::IoError(util::IoKind::Other, "one")));
  EXPECT_EQ(Error::util(util::Error::other("t")), Error::util(util::Error::other("t")));
  auto boxed = util::Error::wrap(Error(Error::Kind::ErrHost));
  EXPECT_NE(Error::util(boxed), Error::util(boxed));
}

}  // namespace
