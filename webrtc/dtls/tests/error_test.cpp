/*
 * Pins down how DTLS errors print, chain and compare. Each error has a display message and a debug
 * form. Wrapped errors from io, util, UTF-8, point encoding, AES, P-256, channel sends, keying
 * material and certificate generation carry their inner text into both forms. Some of them also
 * expose the wrapped value through cause(). Kind-only errors and plain text or size payloads have
 * no cause, and equality looks at the payload as well as the kind.
 */
#include "dtls/src/error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using dtls::Error;
using Kind = dtls::Error::Kind;

TEST(DtlsError, DisplayAndDebugForms) {
  struct Case {
    Error error;
    std::string message;
    std::string debug;
  };
  // Errors built from a bare Kind print a fixed text and the kind's name. Errors with payloads
  // include them, as the sizes 3000001 and 2000000 appear in both forms.
  const std::vector<Case> cases = {
      {Kind::ErrConnClosed, "conn is closed", "ErrConnClosed"},
      {Kind::ErrCookieTooLong, "cookie must not be longer then 255 bytes", "ErrCookieTooLong"},
      {Kind::ErrUnhandledContextType, "unhandled contentType", "ErrUnhandledContextType"},
      {Kind::ErrDtlspacketInvalidLength, "packet is too short", "ErrDtlspacketInvalidLength"},
      {Kind::ErrInvalidEcdsasignature, "ECDSA signature contained zero or negative values", "ErrInvalidEcdsasignature"},
      {Kind::ErrInvalidCertificate, "no certificate provided", "ErrInvalidCertificate"},
      {Kind::ErrNoSupportedEllipticCurves,
       "client requested zero or more elliptic curves that are not supported by the server",
       "ErrNoSupportedEllipticCurves"},
      {Kind::ErrAlertFatalOrClose, "Alert is Fatal or Close Notify", "ErrAlertFatalOrClose"},
      {Error::fragment_buffer_overflow(3000001, 2000000),
       "Fragment buffer overflow. New size 3000001 is greater than specified max 2000000",
       "ErrFragmentBufferOverflow { new_size: 3000001, max_size: 2000000 }"},
      {Error::unexpected_eof(), "io error: failed to fill whole buffer",
       "Io(IoError(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" }))"},
      {Error::util(util::Error(util::Error::Kind::ErrBufferFull)), "buffer: full", "Util(ErrBufferFull)"},
      {Error::utf8({{0xff}, 0, 1}), "utf8: invalid utf-8 sequence of 1 bytes from index 0",
       "Utf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {Error::utf8({{0x61, 0xe2}, 1, std::nullopt}), "utf8: incomplete utf-8 byte sequence from index 1",
       "Utf8(Utf8Error { valid_up_to: 1, error_len: None })"},
      {Error::sec1_point_encoding(), "elliptic curve point encoding error", "Sec1(PointEncoding)"},
      {Error::aes_invalid_length(), "Invalid Length", "Aes(InvalidLength)"},
      {Error::p256(), "crypto error", "P256(P256Error(Error))"},
      {Error::mpsc_send("channel closed"), "mpsc send: channel closed", "MpscSend(\"channel closed\")"},
      {Error::keying_material(util::KeyingMaterialExporterError::Kind::HandshakeInProgress),
       "keying material: tls handshake is in progress", "KeyingMaterial(HandshakeInProgress)"},
      {Error::invalid_pem("no key"), "invalid PEM: no key", "InvalidPEM(\"no key\")"},
      {Error::certificate_generation("bad name"), "bad name", "CertificateGeneration(\"bad name\")"},
      {Error::keying_material(util::KeyingMaterialExporterError::io(util::IoError(util::IoKind::Other, "x"))),
       "keying material: export_keying_material io: io error: x",
       "KeyingMaterial(Io(IoError(Custom { kind: Other, error: \"x\" })))"},
      {Error::util(util::Error::parse_int(util::Error::ParseIntKind::Empty)),
       "parse int: cannot parse integer from empty string", "Util(ParseInt(ParseIntError { kind: Empty }))"},
      {Error::other("invalid dns name"), "invalid dns name", "Other(\"invalid dns name\")"},
  };
  for (const auto& c : cases) {
    // The debug form is streamed on a message mismatch to name the case.
    EXPECT_EQ(c.error.message(), c.message) << c.debug;
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(DtlsError, SourcesFollowTheWrappedValue) {
  // An error holding only a kind, a text or sizes has no cause.
  EXPECT_EQ(Error::other("invalid dns name").cause(), nullptr);
  EXPECT_EQ(Error(Kind::ErrConnClosed).cause(), nullptr);
  EXPECT_EQ(Error::fragment_buffer_overflow(1, 2).cause(), nullptr);
  EXPECT_EQ(Error::mpsc_send("x").cause(), nullptr);

  // The io error chains two levels deep: first the IoError, then the host error inside it.
  auto io = Error::unexpected_eof();
  auto io_src = io.cause();
  ASSERT_NE(io_src, nullptr);
  EXPECT_EQ(io_src->message(), "io error: failed to fill whole buffer");  // the IoError itself
  ASSERT_NE(io_src->cause(), nullptr);
  EXPECT_EQ(io_src->cause()->message(), "failed to fill whole buffer");   // the host error

  auto p = Error::p256().cause();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->debug(), "P256Error(Error)");
  ASSERT_NE(p->cause(), nullptr);
  EXPECT_EQ(p->cause()->debug(), "Error");

  // The certificate generation text is itself the cause, so its debug form is the quoted string.
  auto cg = Error::certificate_generation("bad name").cause();
  ASSERT_NE(cg, nullptr);
  EXPECT_EQ(cg->message(), "bad name");
  EXPECT_EQ(cg->debug(), "\"bad name\"");

  auto km = Error::keying_material(util::KeyingMaterialExporterError::Kind::CipherSuiteUnset).cause();
  ASSERT_NE(km, nullptr);
  EXPECT_EQ(km->debug(), "CipherSuiteUnset");

  auto u = Error::util(util::Error::other("x")).cause();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->debug(), "Other(\"x\")");
}

TEST(DtlsError, UnitTextsAreDistinctAndEqualityFollowsPayload) {
  std::set<std::string> texts;
  // Kinds run from 0 up to ErrAlertFatalOrClose. With ErrFragmentBufferOverflow at 65, that makes
  // 65 kinds, and 65 entries in the set show that no two share a message.
  for (int k = 0; k <= static_cast<int>(Kind::ErrAlertFatalOrClose); ++k) {
    texts.insert(Error(static_cast<Kind>(k)).message());
  }
  EXPECT_EQ(texts.size(), 65u);
  EXPECT_EQ(static_cast<int>(Kind::ErrFragmentBufferOverflow), 65);
  // These assertions pin the numeric values of the kinds, so inserting a kind before them fails
  // here.
  EXPECT_EQ(static_cast<int>(Kind::Other), 76);
  // Equality compares the payload: Other errors with different text differ, and mpsc_send and
  // other with the same text differ by kind.
  EXPECT_EQ(Error::other("a"), Error::other("a"));
  EXPECT_NE(Error::other("a"), Error::other("b"));
  EXPECT_NE(Error::fragment_buffer_overflow(1, 2), Error::fragment_buffer_overflow(1, 3));
  EXPECT_EQ(Error::unexpected_eof(), Error::unexpected_eof());
  EXPECT_EQ(Error::p256(), Error::p256());
  EXPECT_NE(Error::sec1_point_encoding(), Error::aes_invalid_length());
  EXPECT_NE(Error::mpsc_send("a"), Error::other("a"));

  EXPECT_EQ(Error::fragment_buffer_overflow(1, 2).new_size(), 1u);
  EXPECT_EQ(Error::fragment_buffer_overflow(1, 2).max_size(), 2u);
  // Accessors for a payload the error lacks give empty values: 0 for sizes and null for io_error.
  EXPECT_EQ(Error::other("t").new_size(), 0u);
  EXPECT_EQ(Error::invalid_pem("t").text(), "t");
  EXPECT_EQ(Error::unexpected_eof().io_error()->kind(), util::IoKind::UnexpectedEof);
  EXPECT_EQ(Error::other("t").io_error(), nullptr);
  // fail builds a Status holding the error, and that error compares equal to its bare kind.
  dtls::Status refused = dtls::fail(Kind::ErrConnClosed);
  EXPECT_EQ(refused.error(), Kind::ErrConnClosed);
}

}  // namespace
