/*
 * Checks util::Error's message and debug text for each way of building one, how cause() chains
 * through wrapped and io errors, the same texts for KeyingMaterialExporterError, and equality.
 * Debug forms spell out the nesting of wrappers, so each row fixes both the user text and the
 * structure. Cause chains are walked through cause() on the returned pointers, whose last link is
 * null.
 */
#include "util/src/error.hpp"

#include <gtest/gtest.h>

namespace {

using util::Error;
using Kind = util::Error::Kind;

// One row per error: the exact text of message() and of debug().
struct MessageCase {
  Error error;
  std::string message;
  std::string debug;
};

TEST(UtilError, MessagesAndDebugForms) {
  // In the utf8 rows a truncated sequence, with no error length, reads "incomplete" and shows
  // None, while one invalid byte shows Some(1). The io rows print a Custom record holding the kind
  // and the inner message.
  const std::vector<MessageCase> cases = {
      {Kind::ErrBufferFull, "buffer: full", "ErrBufferFull"},
      {Kind::ErrUseClosedNetworkConn, "se of closed network connection", "ErrUseClosedNetworkConn"},
      {Kind::ErrMismatchLengthIp, "length mismtach between mappedIPs and localIPs", "ErrMismatchLengthIp"},
      {Kind::ErrInvalidMask, "Invalid mask", "ErrInvalidMask"},
      {Error::parse_ipnet(), "parse ipnet: invalid IP address syntax", "ParseIpnet(AddrParseError(Ip))"},
      {Error::parse_ip(Error::ParseIpKind::SocketAddrV4), "parse ip: invalid IPv4 socket address syntax",
       "ParseIp(AddrParseError(SocketV4))"},
      {Error::parse_int(Error::ParseIntKind::PosOverflow), "parse int: number too large to fit in target type",
       "ParseInt(ParseIntError { kind: PosOverflow })"},
      {Error::wrap(Error::other("x")), "x", "Std(StdError(Other(\"x\")))"},
      {Error::io(util::IoKind::Other, Error(Kind::ErrBufferClosed)), "io error: buffer: closed",
       "Io(IoError(Custom { kind: Other, error: \"buffer: closed\" }))"},
      {Error::parse_int(Error::ParseIntKind::InvalidDigit), "parse int: invalid digit found in string",
       "ParseInt(ParseIntError { kind: InvalidDigit })"},
      {Error::io(util::IoKind::Other, "Not applicable"), "io error: Not applicable",
       "Io(IoError(Custom { kind: Other, error: \"Not applicable\" }))"},
      {Error::other(""), "", "Other(\"\")"},
      {Error::other("a\"b"), "a\"b", "Other(\"a\\\"b\")"},
      {Error::utf8({{0xff}, 0, 1}), "utf8: invalid utf-8 sequence of 1 bytes from index 0",
       "Utf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {Error::utf8({{0xe2, 0x82}, 0, std::nullopt}), "utf8: incomplete utf-8 byte sequence from index 0",
       "Utf8(Utf8Error { valid_up_to: 0, error_len: None })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Unit kinds and Other carry no cause.
TEST(UtilError, CauseChains) {
  EXPECT_EQ(Error(Kind::ErrBufferFull).cause(), nullptr);
  EXPECT_EQ(Error::other("x").cause(), nullptr);
  // The parsers' failures end the chain as typed leaves.
  ASSERT_NE(Error::parse_ip(Error::ParseIpKind::Ipv4).cause(), nullptr);
  // The cause of a parse failure is the typed parser error, shown in its own debug form.
  EXPECT_EQ(Error::parse_ip(Error::ParseIpKind::Ipv4).cause()->debug(), "AddrParseError(Ipv4)");
  EXPECT_EQ(Error::parse_ipnet().cause()->message(), "invalid IP address syntax");

  // An io error chains two deep: first the IoError, whose message keeps the "io error: " prefix,
  // then the bare inner text.
  auto io = Error::io(util::IoKind::Other, "Not applicable");
  auto io_cause = io.cause();
  ASSERT_NE(io_cause, nullptr);
  EXPECT_EQ(io_cause->message(), "io error: Not applicable");
  ASSERT_NE(io_cause->cause(), nullptr);
  EXPECT_EQ(io_cause->cause()->message(), "Not applicable");

  // Std shows the wrapped message unchanged and the chain stops at the StdError.
  auto wrapped = Error::wrap(Error(Kind::ErrBufferClosed));
  // The chain stops at the StdError: its cause has no cause of its own.
  EXPECT_EQ(wrapped.message(), "buffer: closed");
  EXPECT_EQ(wrapped.debug(), "Std(StdError(ErrBufferClosed))");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->cause(), nullptr);
}

TEST(UtilError, IoFailureKeepsTheErrorThatCausedIt) {
  auto e = Error::io(util::IoKind::ConnectionAborted, Error(Kind::ErrBufferClosed));
  // The io kind given at construction is kept apart from the inner error, which stays reachable
  // two links down.
  EXPECT_EQ(e.io_error()->kind(), util::IoKind::ConnectionAborted);
  auto io = e.cause();
  ASSERT_NE(io, nullptr);
  auto inner = io->cause();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->debug(), "ErrBufferClosed");

  // A boxed error of another layer is the cause itself, and its own chain goes on.
  auto boxed = Error::wrap(e);
  // The boxed error's cause is e itself, so that chain goes on to e's IoError.
  ASSERT_NE(boxed.cause(), nullptr);
  EXPECT_EQ(boxed.cause()->debug(), e.debug());
  EXPECT_NE(boxed.cause()->cause(), nullptr);
}

TEST(UtilError, KeyingMaterialExporterError) {
  using K = util::KeyingMaterialExporterError;
  // Each message names the failing step after "export_keying_material", and the hash text is
  // quoted in its debug form.
  EXPECT_EQ(K(K::Kind::HandshakeInProgress).message(), "tls handshake is in progress");
  auto io = K::io(util::IoError(util::IoKind::Other, "Not applicable"));
  EXPECT_EQ(io.message(), "export_keying_material io: io error: Not applicable");
  EXPECT_EQ(K::hash("bad").debug(), "Hash(\"bad\")");
  EXPECT_EQ(K::hash("bad").message(), "export_keying_material hash: bad");
  EXPECT_EQ(io.debug(), "Io(IoError(Custom { kind: Other, error: \"Not applicable\" }))");
  EXPECT_EQ(K(K::Kind::ReservedExportKeyingMaterial).message(),
            "export_keying_material can not be used with a reserved label");
  EXPECT_EQ(K(K::Kind::CipherSuiteUnset).debug(), "CipherSuiteUnset");
}

TEST(UtilError, Equality) {
  // Payloads take part in equality: wrapped errors compare by their inner error and parse_ip by
  // its kind.
  EXPECT_EQ(Error(Kind::ErrTimeout), Error(Kind::ErrTimeout));
  EXPECT_NE(Error(Kind::ErrTimeout), Error(Kind::ErrBufferFull));
  EXPECT_EQ(Error::other("a"), Error::other("a"));
  EXPECT_NE(Error::other("a"), Error::other("b"));
  EXPECT_TRUE(Error(Kind::ErrTimeout) == Kind::ErrTimeout);
  EXPECT_EQ(Error::wrap(Error::other("a")), Error::wrap(Error::other("a")));
  EXPECT_NE(Error::wrap(Error::other("a")), Error::wrap(Error::other("b")));
  EXPECT_NE(Error::parse_ip(Error::ParseIpKind::Ip), Error::parse_ip(Error::ParseIpKind::Ipv4));
}

}  // namespace
