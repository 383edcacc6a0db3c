// The error type of the DTLS layer: one value for every failure of records, handshake
// messages, cryptography and the connection.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "util/src/error.hpp"

namespace dtls {

// The host I/O error carried by `Error::Kind::Io` ("io error: " + the host text).
using IoError = util::IoError;

#define FL_DTLS_ERROR_UNIT(X)                                                                          \
  X(ErrConnClosed, "conn is closed")                                                                   \
  X(ErrDeadlineExceeded, "read/write timeout")                                                         \
  X(ErrBufferTooSmall, "buffer is too small")                                                          \
  X(ErrContextUnsupported, "context is not supported for export_keying_material")                      \
  X(ErrDtlspacketInvalidLength, "packet is too short")                                                 \
  X(ErrHandshakeInProgress, "handshake is in progress")                                                \
  X(ErrInvalidContentType, "invalid content type")                                                     \
  X(ErrInvalidMac, "invalid mac")                                                                      \
  X(ErrInvalidPacketLength, "packet length and declared length do not match")                          \
  X(ErrReservedExportKeyingMaterial, "export_keying_material can not be used with a reserved label")   \
  X(ErrCertificateVerifyNoCertificate, "client sent certificate verify but we have no certificate to verify") \
  X(ErrCipherSuiteNoIntersection, "client+server do not support any shared cipher suites")             \
  X(ErrCipherSuiteUnset, "server hello can not be created without a cipher suite")                     \
  X(ErrClientCertificateNotVerified, "client sent certificate but did not verify it")                  \
  X(ErrClientCertificateRequired, "server required client verification, but got none")                 \
  X(ErrClientNoMatchingSrtpProfile, "server responded with SRTP Profile we do not support")            \
  X(ErrClientRequiredButNoServerEms,                                                                    \
    "client required Extended Master Secret extension, but server does not support it")                \
  X(ErrCompressionMethodUnset, "server hello can not be created without a compression method")         \
  X(ErrCookieMismatch, "client+server cookie does not match")                                          \
  X(ErrCookieTooLong, "cookie must not be longer then 255 bytes")                                      \
  X(ErrIdentityNoPsk, "PSK Identity Hint provided but PSK is nil")                                     \
  X(ErrInvalidCertificate, "no certificate provided")                                                  \
  X(ErrInvalidCipherSpec, "cipher spec invalid")                                                       \
  X(ErrInvalidCipherSuite, "invalid or unknown cipher suite")                                          \
  X(ErrInvalidClientKeyExchange, "unable to determine if ClientKeyExchange is a public key or PSK Identity") \
  X(ErrInvalidCompressionMethod, "invalid or unknown compression method")                              \
  X(ErrInvalidEcdsasignature, "ECDSA signature contained zero or negative values")                     \
  X(ErrInvalidEllipticCurveType, "invalid or unknown elliptic curve type")                             \
  X(ErrInvalidExtensionType, "invalid extension type")                                                 \
  X(ErrInvalidHashAlgorithm, "invalid hash algorithm")                                                 \
  X(ErrInvalidNamedCurve, "invalid named curve")                                                       \
  X(ErrInvalidPrivateKey, "invalid private key type")                                                  \
  X(ErrNamedCurveAndPrivateKeyMismatch, "named curve and private key type does not match")             \
  X(ErrInvalidSniFormat, "invalid server name format")                                                 \
  X(ErrInvalidSignatureAlgorithm, "invalid signature algorithm")                                       \
  X(ErrKeySignatureMismatch, "expected and actual key signature do not match")                         \
  X(ErrNilNextConn, "Conn can not be created with a nil nextConn")                                     \
  X(ErrNoAvailableCipherSuites, "connection can not be created, no CipherSuites satisfy this Config")  \
  X(ErrNoAvailableSignatureSchemes, "connection can not be created, no SignatureScheme satisfy this Config") \
  X(ErrNoCertificates, "no certificates configured")                                                   \
  X(ErrNoConfigProvided, "no config provided")                                                         \
  X(ErrNoSupportedEllipticCurves,                                                                       \
    "client requested zero or more elliptic curves that are not supported by the server")              \
  X(ErrUnsupportedProtocolVersion, "unsupported protocol version")                                     \
  X(ErrPskAndCertificate, "Certificate and PSK provided")                                              \
  X(ErrPskAndIdentityMustBeSetForClient, "PSK and PSK Identity Hint must both be set for client")      \
  X(ErrRequestedButNoSrtpExtension, "SRTP support was requested but server did not respond with use_srtp extension") \
  X(ErrServerMustHaveCertificate, "Certificate is mandatory for server")                               \
  X(ErrServerNoMatchingSrtpProfile, "client requested SRTP but we have no matching profiles")          \
  X(ErrServerRequiredButNoClientEms,                                                                    \
    "server requires the Extended Master Secret extension, but the client does not support it")        \
  X(ErrVerifyDataMismatch, "expected and actual verify data does not match")                           \
  X(ErrHandshakeMessageUnset, "handshake message unset, unable to marshal")                            \
  X(ErrInvalidFlight, "invalid flight number")                                                         \
  X(ErrKeySignatureGenerateUnimplemented, "unable to generate key signature, unimplemented")           \
  X(ErrKeySignatureVerifyUnimplemented, "unable to verify key signature, unimplemented")               \
  X(ErrLengthMismatch, "data length and declared length do not match")                                 \
  X(ErrNotEnoughRoomForNonce, "buffer not long enough to contain nonce")                               \
  X(ErrNotImplemented, "feature has not been implemented yet")                                         \
  X(ErrSequenceNumberOverflow, "sequence number overflow")                                             \
  X(ErrUnableToMarshalFragmented, "unable to marshal fragmented handshakes")                           \
  X(ErrInvalidFsmTransition, "invalid state machine transition")                                       \
  X(ErrApplicationDataEpochZero, "ApplicationData with epoch of 0")                                    \
  X(ErrUnhandledContextType, "unhandled contentType")                                                  \
  X(ErrContextCanceled, "context canceled")                                                            \
  X(ErrEmptyFragment, "empty fragment")                                                                \
  X(ErrAlertFatalOrClose, "Alert is Fatal or Close Notify")

// These kinds carry data and have no fixed text. Error::message has no default branch. A kind
// added here therefore needs its own case there, or its message falls through to an empty string.
#define FL_DTLS_ERROR_PAYLOAD(X) \
  X(ErrFragmentBufferOverflow) X(Io) X(Util) X(Utf8) X(Sec1) X(Aes) X(P256) X(CertificateGeneration) X(MpscSend) \
  X(KeyingMaterial) X(InvalidPEM) X(Other)
// Takes the same three arguments as FL_ERROR_KIND_NAME in error.cpp, so both lists must stay in
// step between the two expansions.
FL_ERROR_KINDS(ErrorKind, FL_DTLS_ERROR_UNIT, FL_DTLS_ERROR_PAYLOAD)

namespace detail {
// The two sizes of ErrFragmentBufferOverflow.
struct FragmentSizes {
  // The size that was asked for; message() prints it first.
  uint64_t new_size = 0;
  // The limit that new_size went past.
  uint64_t max_size = 0;
  // Two payloads match only when both sizes match.
  bool operator==(const FragmentSizes&) const = default;
};

// The elliptic-curve arithmetic error; its inner curve error carries no data.
class P256Error final : public util::ErrorInterface {
 public:
  // Fixed text, because the curve error carries nothing to print.
  std::string message() const override { return "crypto error"; }
  std::string debug() const override { return "P256Error(Error)"; }
  // Each call builds a new leaf with the same text and the debug name "Error".
  std::shared_ptr<const util::ErrorInterface> cause() const override {
    return std::make_shared<util::LeafError>("crypto error", "Error");
  }
  // Every P256Error equals every other, since it has no state to compare.
  bool operator==(const P256Error&) const { return true; }
};
}  // namespace detail

// text() is the text of Other, MpscSend, InvalidPEM and CertificateGeneration.
class Error final : public util::ErrorBase<Error, ErrorKind, detail::FragmentSizes, IoError, util::Error, util::Utf8Failure,
                                           util::LeafError, detail::P256Error, std::string,
                                           util::KeyingMaterialExporterError> {
 public:
  using ErrorBase::ErrorBase;

  // Both sizes are kept, so message() and debug() can print them later.
  static Error fragment_buffer_overflow(uint64_t new_size, uint64_t max_size) {
    return {Kind::ErrFragmentBufferOverflow, detail::FragmentSizes{new_size, max_size}};
  }
  // The host error is moved in; message() takes its text from ErrorBase.
  static Error io(IoError err) { return {Kind::Io, std::move(err)}; }
  // The end of input inside a field of a byte format: Io with "failed to fill whole buffer".
  static Error unexpected_eof() { return io(IoError(util::IoKind::UnexpectedEof, "failed to fill whole buffer")); }
  // Wraps an error of the shared util layer under Kind::Util.
  static Error util(util::Error err) { return {Kind::Util, std::move(err)}; }
  // The UTF-8 failure is rendered by the util helpers in message(), debug() and cause().
  static Error utf8(util::Utf8Failure failure) { return {Kind::Utf8, std::move(failure)}; }
  // A malformed SEC1 point encoding ("elliptic curve point encoding error").
  static Error sec1_point_encoding() {
    // A leaf error, so its message is this text and its debug name is "PointEncoding".
    return {Kind::Sec1, util::LeafError("elliptic curve point encoding error", "PointEncoding")};
  }
  // The block cipher's refusal of a key or IV of the wrong length ("Invalid Length").
  static Error aes_invalid_length() { return {Kind::Aes, util::LeafError("Invalid Length", "InvalidLength")}; }
  // An elliptic-curve arithmetic failure ("crypto error").
  static Error p256() { return {Kind::P256, detail::P256Error()}; }
  // The text is stored as a plain string. cause() later wraps it as a leaf error.
  static Error certificate_generation(std::string text) { return {Kind::CertificateGeneration, std::move(text)}; }
  // message() prefixes this text with "mpsc send: ".
  static Error mpsc_send(std::string text) { return {Kind::MpscSend, std::move(text)}; }
  // message() prefixes the exporter error's message with "keying material: ".
  static Error keying_material(util::KeyingMaterialExporterError err) { return {Kind::KeyingMaterial, std::move(err)}; }
  // message() prefixes this text with "invalid PEM: ".
  static Error invalid_pem(std::string text) { return {Kind::InvalidPEM, std::move(text)}; }
  // message() shows this text as it is, through ErrorBase.
  static Error other(std::string text) { return {Kind::Other, std::move(text)}; }

  // Payload accessors; nullptr for another kind.
  const IoError* io_error() const { return get<IoError>(); }
  // Null unless the kind is Util.
  const util::Error* util_error() const { return get<util::Error>(); }
  // Null unless the kind is KeyingMaterial.
  const util::KeyingMaterialExporterError* keying_material_error() const {
    return get<util::KeyingMaterialExporterError>();
  }
  // The two sizes of ErrFragmentBufferOverflow (0 otherwise).
  uint64_t new_size() const { return get<detail::FragmentSizes>() ? get<detail::FragmentSizes>()->new_size : 0; }
  // Checks that the payload exists before reading it, so an error of any other kind yields 0.
  uint64_t max_size() const { return get<detail::FragmentSizes>() ? get<detail::FragmentSizes>()->max_size : 0; }

  // Defined in error.cpp. Unit kinds use their table text, and some payload kinds add a prefix.
  std::string message() const override;
  // Only ErrFragmentBufferOverflow and Utf8 have their own form; the rest come from ErrorBase.
  std::string debug() const override;
  // Utf8 and CertificateGeneration build their own cause; other kinds use ErrorBase's.
  std::shared_ptr<const util::ErrorInterface> cause() const override;
};

// Every fallible call of the DTLS layer returns its value or an Error through this alias; Status
// is the form for calls with no value.
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

using util::fail;
// A failure of a kind without payload.
inline std::unexpected<Error> fail(Error::Kind kind) { return util::fail(Error(kind)); }

}  // namespace dtls
