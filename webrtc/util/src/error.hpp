// Error values of the shared utilities.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "util/src/error_base.hpp"

namespace util {

// The kinds of operating-system I/O failures the stack distinguishes.
enum class IoKind : uint8_t {
  // Also the kind of every error code outside the system and generic categories, and of any
  // unmapped errno.
  Other,
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  // No errno maps to InvalidData or UnexpectedEof; they appear only through the kind-and-text or
  // kind-and-inner constructors.
  InvalidData,
  TimedOut,
  UnexpectedEof,
  Unsupported,
  OutOfMemory,
};
// Returns the enumerator's own name, or "Other" for a value outside them.
const char* io_kind_name(IoKind kind);

// An operating-system I/O error: a system error code, or a kind with a text of our own, or a
// kind with another error as its cause (its message is the text).
class IoError final : public ErrorInterface {
 public:
  // Explicit, so an error_code never turns into an IoError unnoticed; the kind is derived from the
  // code's category and value, and the text from its message.
  explicit IoError(std::error_code code);
  // Leaves the code at zero, so the debugging form is Custom { kind, error }.
  IoError(IoKind kind, std::string text);
  // The text is the inner error's message, taken at construction; a later cause call returns inner
  // itself.
  IoError(IoKind kind, std::shared_ptr<const ErrorInterface> inner);

  IoKind kind() const { return kind_; }
  // Zero for errors built from a kind, which is what selects the Custom debugging form.
  std::error_code code() const { return code_; }
  // The I/O error's own text, without the "io error: " prefix.
  const std::string& text() const { return text_; }

  std::string message() const override;  // "io error: " + text
  std::string debug() const override;    // IoError(Os { .. }) or IoError(Custom { .. })
  // The wrapped error, or the system error itself.
  std::shared_ptr<const ErrorInterface> cause() const override;
  // inner_ is not compared, so two errors with the same kind, code and text are equal even when
  // they wrap different cause objects.
  bool operator==(const IoError& o) const {
    return kind_ == o.kind_ && code_ == o.code_ && text_ == o.text_;
  }

 private:
  // Default (zero) unless built from a system error code.
  std::error_code code_;
  // Derived from code_ by the first constructor, given directly by the other two.
  IoKind kind_;
  std::string text_;
  // Null unless built with an inner error; when set, cause returns it instead of making a leaf.
  std::shared_ptr<const ErrorInterface> inner_;
};

// Each X(name, text) entry is an error kind without payload and its fixed message. The list is
// passed to FL_ERROR_KINDS and FL_ERROR_KIND_NAME below and, through FL_ERROR_TEXT_CASE, gives
// Error::message its unit cases. Adding an entry here gives it a kind and its text with no other
// change.
#define FL_UTIL_ERROR_UNIT(X)                                                            \
  X(ErrBufferFull, "buffer: full")                                                       \
  X(ErrBufferClosed, "buffer: closed")                                                   \
  X(ErrBufferShort, "buffer: short")                                                     \
  X(ErrPacketTooBig, "packet too big")                                                   \
  X(ErrTimeout, "i/o timeout")                                                           \
  X(ErrClosedListener, "udp: listener closed")                                           \
  X(ErrListenQueueExceeded, "udp: listen queue exceeded")                                \
  X(ErrClosedListenerAcceptCh, "udp: listener accept ch closed")                         \
  X(ErrObsCannotBeNil, "obs cannot be nil")                                              \
  X(ErrUseClosedNetworkConn, "se of closed network connection")                          \
  X(ErrAddrNotUdpAddr, "addr is not a net.UDPAddr")                                      \
  X(ErrLocAddr, "something went wrong with locAddr")                                     \
  X(ErrAlreadyClosed, "already closed")                                                  \
  X(ErrNoRemAddr, "no remAddr defined")                                                  \
  X(ErrAddressAlreadyInUse, "address already in use")                                    \
  X(ErrNoSuchUdpConn, "no such UDPConn")                                                 \
  X(ErrCannotRemoveUnspecifiedIp, "cannot remove unspecified IP by the specified IP")    \
  X(ErrNoAddressAssigned, "no address assigned")                                         \
  X(ErrNatRequiresMapping, "1:1 NAT requires more than one mapping")                     \
  X(ErrMismatchLengthIp, "length mismtach between mappedIPs and localIPs")               \
  X(ErrNonUdpTranslationNotSupported, "non-udp translation is not supported yet")        \
  X(ErrNoAssociatedLocalAddress, "no associated local address")                          \
  X(ErrNoNatBindingFound, "no NAT binding found")                                        \
  X(ErrHasNoPermission, "has no permission")                                             \
  X(ErrHostnameEmpty, "host name must not be empty")                                     \
  X(ErrFailedToParseIpaddr, "failed to parse IP address")                                \
  X(ErrNoInterface, "no interface is available")                                         \
  X(ErrNotFound, "not found")                                                            \
  X(ErrUnexpectedNetwork, "unexpected network")                                          \
  X(ErrCantAssignRequestedAddr, "can't assign requested address")                        \
  X(ErrUnknownNetwork, "unknown network")                                                \
  X(ErrNoRouterLinked, "no router linked")                                               \
  X(ErrInvalidPortNumber, "invalid port number")                                         \
  X(ErrUnexpectedTypeSwitchFailure, "unexpected type-switch failure")                    \
  X(ErrBindFailed, "bind failed")                                                        \
  X(ErrEndPortLessThanStart, "end port is less than the start")                          \
  X(ErrPortSpaceExhausted, "port space exhausted")                                       \
  X(ErrVnetDisabled, "vnet is not enabled")                                              \
  X(ErrInvalidLocalIpInStaticIps, "invalid local IP in static_ips")                      \
  X(ErrLocalIpBeyondStaticIpsSubset, "mapped in static_ips is beyond subnet")            \
  X(ErrLocalIpNoStaticsIpsAssociated, "all static_ips must have associated local IPs")   \
  X(ErrRouterAlreadyStarted, "router already started")                                   \
  X(ErrRouterAlreadyStopped, "router already stopped")                                   \
  X(ErrStaticIpIsBeyondSubnet, "static IP is beyond subnet")                             \
  X(ErrAddressSpaceExhausted, "address space exhausted")                                 \
  X(ErrNoIpaddrEth0, "no IP address is assigned for eth0")                               \
  X(ErrInvalidMask, "Invalid mask")

// The kinds that carry a payload; Error::message builds each of their texts by hand.
#define FL_UTIL_ERROR_PAYLOAD(X) X(ParseIpnet) X(ParseIp) X(ParseInt) X(Io) X(Utf8) X(Std) X(Other)
// ErrorKind holds both the unit kinds and the payload kinds, as Error::message switches over both.
FL_ERROR_KINDS(ErrorKind, FL_UTIL_ERROR_UNIT, FL_UTIL_ERROR_PAYLOAD)

enum class ParseIpKind : uint8_t { Ip, Ipv4, Ipv6, SocketAddr, SocketAddrV4, SocketAddrV6 };
// Zero is a kind here, the failure "number would be zero for non-zero type", not a value.
enum class ParseIntKind : uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow, Zero };

// The address parser's failure ("invalid IP address syntax", AddrParseError(Ip)).
class AddrParseError final : public ErrorInterface {
 public:
  // Explicit, so a bare ParseIpKind does not become an error unnoticed.
  explicit AddrParseError(ParseIpKind kind) : kind_(kind) {}
  ParseIpKind kind() const { return kind_; }
  std::string message() const override;
  std::string debug() const override;
  // Equal exactly when the kinds match; there is no other state.
  bool operator==(const AddrParseError& o) const { return kind_ == o.kind_; }

 private:
  ParseIpKind kind_;
};

// The integer parser's failure ("invalid digit found in string", ParseIntError { kind: .. }).
class ParseIntError final : public ErrorInterface {
 public:
  // Explicit for the same reason as AddrParseError.
  explicit ParseIntError(ParseIntKind kind) : kind_(kind) {}
  ParseIntKind kind() const { return kind_; }
  std::string message() const override;
  std::string debug() const override;
  bool operator==(const ParseIntError& o) const { return kind_ == o.kind_; }

 private:
  ParseIntKind kind_;
};

// The payload of Error's Utf8 kind; its text, debugging form and cause come from
// utf8_failure_text, utf8_failure_debug and utf8_failure_cause.
struct Utf8Failure {
  std::vector<uint8_t> bytes;
  size_t valid_up_to = 0;
  std::optional<size_t> error_len;
  // Compared field by field, so an absent error_len differs from any present value, zero included.
  bool operator==(const Utf8Failure&) const = default;
};
// A boxed error of another layer, carried by util::Error::Std.
using BoxedError = std::shared_ptr<const ErrorInterface>;

// The error enumeration of the shared utilities. Every other layer's error carries it as
// its variant `Util`; foreign errors enter through `Io` (operating system) and `Std`
// (another layer).
class Error final : public ErrorBase<Error, ErrorKind, AddrParseError, ParseIntError, IoError, Utf8Failure,
                                     BoxedError, std::string> {
 public:
  using ErrorBase::ErrorBase;
  using ParseIpKind = util::ParseIpKind;
  using ParseIntKind = util::ParseIntKind;
  using Utf8Failure = util::Utf8Failure;

  // Returns the bare kind, relying on ErrorBase converting a kind alone into an error; message,
  // debug and cause supply its fixed AddrParseError(Ip) texts.
  static Error parse_ipnet() { return Kind::ParseIpnet; }
  // Each payload kind pairs its kind with one payload alternative: ParseIp with an AddrParseError,
  // ParseInt with a ParseIntError.
  static Error parse_ip(ParseIpKind kind) { return {Kind::ParseIp, AddrParseError(kind)}; }
  static Error parse_int(ParseIntKind kind) { return {Kind::ParseInt, ParseIntError(kind)}; }
  // The code's category and value decide the IoKind; for example, ENOENT in the generic category
  // gives NotFound, and a code of another category gives Other.
  static Error io(std::error_code code) { return io(IoError(code)); }
  static Error io(IoKind kind, std::string text) { return io(IoError(kind, std::move(text))); }
  // An I/O failure of the given kind caused by another error (its message is the text).
  template <class E>
    requires std::derived_from<E, ErrorInterface>
  static Error io(IoKind kind, E err) {
    // The error is moved into a new shared const object owned by the IoError; the IoError's text
    // is that error's message.
    return io(IoError(kind, std::make_shared<const E>(std::move(err))));
  }
  // Every io overload ends here, so each Io error carries exactly one IoError payload.
  static Error io(IoError err) { return {Kind::Io, std::move(err)}; }
  static Error utf8(Utf8Failure failure) { return {Kind::Utf8, std::move(failure)}; }
  static Error std_error(BoxedError inner) { return {Kind::Std, std::move(inner)}; }
  // Boxes an error of another layer.
  template <class E>
    requires std::derived_from<E, ErrorInterface>
  static Error wrap(E err) {
    // Boxed errors are later compared by message and debugging form, not by pointer, in
    // payloads_equal.
    return std_error(std::make_shared<const E>(std::move(err)));
  }
  // Other carries its text as a plain string payload.
  static Error other(std::string text) { return {Kind::Other, std::move(text)}; }
  // The refusal of a `Conn` operation that has no meaning for an implementation.
  static Error not_applicable_io() { return io(IoKind::Other, "Not applicable"); }
  // Same words as not_applicable_io but of kind Other with a string payload rather than Io, so the
  // two forms differ in kind and in message ("io error: Not applicable" against "Not applicable").
  static Error not_applicable_other() { return other("Not applicable"); }

  // The payload of Io (nullptr otherwise).
  const IoError* io_error() const { return get<IoError>(); }

  // Unit kinds give their fixed text; ParseIp, ParseInt and Utf8 prefix their payload's text; Std,
  // Io and Other pass ErrorBase's text through.
  std::string message() const override;
  // Overrides only ParseIpnet, Utf8 and Std; every other kind uses ErrorBase's form.
  std::string debug() const override;
  // The wrapped error; Std: the boxed error itself.
  std::shared_ptr<const ErrorInterface> cause() const override;
  // Boxed errors compare by message and debugging form.
  static bool payloads_equal(const Payload& a, const Payload& b);
};

// The unit kinds of the exporter error with their fixed messages, expanded through
// FL_ERROR_TEXT_CASE in its message.
#define FL_KEYING_MATERIAL_ERROR_UNIT(X)                                                                \
  X(HandshakeInProgress, "tls handshake is in progress")                                               \
  X(ContextUnsupported, "context is not supported for export_keying_material")                         \
  X(ReservedExportKeyingMaterial, "export_keying_material can not be used with a reserved label")      \
  X(CipherSuiteUnset, "no cipher suite for export_keying_material")

// Io carries an IoError payload, Hash a string.
#define FL_KEYING_MATERIAL_ERROR_PAYLOAD(X) X(Io) X(Hash)
FL_ERROR_KINDS(KeyingMaterialExporterErrorKind, FL_KEYING_MATERIAL_ERROR_UNIT, FL_KEYING_MATERIAL_ERROR_PAYLOAD)

// The error of the keying-material export offered by DTLS to SRTP.
class KeyingMaterialExporterError final
    : public ErrorBase<KeyingMaterialExporterError, KeyingMaterialExporterErrorKind, IoError, std::string> {
 public:
  using ErrorBase::ErrorBase;
  // Its message prefixes ErrorBase's message with "export_keying_material io: ".
  static KeyingMaterialExporterError io(IoError err) { return {Kind::Io, std::move(err)}; }
  // Its message is "export_keying_material hash: " followed by the given text.
  static KeyingMaterialExporterError hash(std::string text) { return {Kind::Hash, std::move(text)}; }
  // Only message is overridden; debug and cause come from ErrorBase.
  std::string message() const override;
};

// The return type of fallible utility operations, such as every Conn operation: a value, or a
// util::Error.
template <class T>
using Result = std::expected<T, Error>;

}  // namespace util
