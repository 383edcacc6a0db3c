// Error values of the shared utilities, and the interface every layer's error implements.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace util {

// What every error of the stack offers: its message (fixed text, placeholders filled), its
// debugging form (the variant's name, wrapped errors' debugging forms in parentheses) and
// its cause (the wrapped error, if any).
class ErrorInterface {
 public:
  virtual ~ErrorInterface() = default;
  virtual std::string message() const = 0;
  virtual std::string debug() const = 0;
  virtual std::shared_ptr<const ErrorInterface> cause() const { return nullptr; }
};

// Renders a text as a quoted literal for debugging forms: quotation marks, backslashes and
// control characters escaped.
std::string debug_quote(std::string_view text);

// The kinds of operating-system I/O failures the stack distinguishes.
enum class IoKind : uint8_t {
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
  InvalidData,
  TimedOut,
  UnexpectedEof,
  Unsupported,
  OutOfMemory,
};
const char* io_kind_name(IoKind kind);

// An operating-system I/O error: a system error code, or a kind with a text of our own.
class IoError final : public ErrorInterface {
 public:
  explicit IoError(std::error_code code);
  IoError(IoKind kind, std::string text);

  IoKind kind() const { return kind_; }
  std::error_code code() const { return code_; }
  // The I/O error's own text, without the "io error: " prefix.
  const std::string& text() const { return text_; }

  std::string message() const override;  // "io error: " + text
  std::string debug() const override;    // IoError(Os { .. }) or IoError(Custom { .. })
  std::shared_ptr<const ErrorInterface> cause() const override;
  bool operator==(const IoError& o) const {
    return kind_ == o.kind_ && code_ == o.code_ && text_ == o.text_;
  }

 private:
  std::error_code code_;
  IoKind kind_;
  std::string text_;
};

// A boxed error of another layer, carried inside util::Error::Std.
class StdError final : public ErrorInterface {
 public:
  explicit StdError(std::shared_ptr<const ErrorInterface> inner) : inner_(std::move(inner)) {}
  const std::shared_ptr<const ErrorInterface>& inner() const { return inner_; }
  std::string message() const override { return inner_ ? inner_->message() : std::string(); }
  std::string debug() const override;
  // No cause of its own: a cause chain stops here.

 private:
  std::shared_ptr<const ErrorInterface> inner_;
};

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

// The error enumeration of the shared utilities. Every other layer's error carries it as
// its variant `Util`; foreign errors enter through `Io` (operating system) and `Std`
// (another layer).
class Error final : public ErrorInterface {
 public:
  enum class Kind : uint8_t {
#define FL_X(name, text) name,
    FL_UTIL_ERROR_UNIT(FL_X)
#undef FL_X
    ParseIpnet,
    ParseIp,
    ParseInt,
    Io,
    Utf8,
    Std,
    Other,
  };

  enum class ParseIpKind : uint8_t { Ip, Ipv4, Ipv6, SocketAddr, SocketAddrV4, SocketAddrV6 };
  enum class ParseIntKind : uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow, Zero };
  struct Utf8Failure {
    std::vector<uint8_t> bytes;
    size_t valid_up_to = 0;
    std::optional<size_t> error_len;
    bool operator==(const Utf8Failure&) const = default;
  };

  // A variant without payload. Kinds with a payload must use the named constructors.
  Error(Kind kind);  // NOLINT(google-explicit-constructor): Error(Kind::ErrBufferFull) reads well

  static Error parse_ipnet();
  static Error parse_ip(ParseIpKind kind);
  static Error parse_int(ParseIntKind kind);
  static Error io(std::error_code code);
  static Error io(IoKind kind, std::string text);
  static Error io(IoError err);
  static Error utf8(Utf8Failure failure);
  static Error std_error(std::shared_ptr<const ErrorInterface> inner);
  // Boxes an error of another layer.
  template <class E>
    requires std::derived_from<E, ErrorInterface>
  static Error wrap(E err) {
    return std_error(std::make_shared<const E>(std::move(err)));
  }
  static Error other(std::string text);
  // The refusal of a `Conn` operation that has no meaning for an implementation.
  static Error not_applicable_io() { return io(IoKind::Other, "Not applicable"); }
  static Error not_applicable_other() { return other("Not applicable"); }

  Kind kind() const { return kind_; }
  // The payload of Io (nullptr otherwise).
  const IoError* io_error() const;
  // The text of Other (empty otherwise).
  const std::string& text() const;

  std::string message() const override;
  std::string debug() const override;
  std::shared_ptr<const ErrorInterface> cause() const override;

  bool operator==(const Error& o) const;
  bool operator==(Kind k) const { return kind_ == k; }

 private:
  Error(Kind kind, std::shared_ptr<const void> payload);
  Kind kind_;
  // The payload, by kind: ParseIp → ParseIpKind, ParseInt → ParseIntKind, Io → IoError,
  // Utf8 → Utf8Failure, Std → StdError, Other → std::string.
  std::shared_ptr<const void> payload_;
  template <class T>
  const T& payload() const {
    return *static_cast<const T*>(payload_.get());
  }
};

const char* kind_name(Error::Kind kind);
inline std::ostream& operator<<(std::ostream& os, const ErrorInterface& e) {
  return os << e.debug() << " \"" << e.message() << "\"";
}

// The error of the keying-material export offered by DTLS to SRTP.
class KeyingMaterialExporterError final : public ErrorInterface {
 public:
  enum class Kind : uint8_t {
    HandshakeInProgress,
    ContextUnsupported,
    ReservedExportKeyingMaterial,
    CipherSuiteUnset,
    Io,
    Hash,
  };
  KeyingMaterialExporterError(Kind kind);  // NOLINT(google-explicit-constructor)
  static KeyingMaterialExporterError io(IoError err);
  static KeyingMaterialExporterError hash(std::string text);

  Kind kind() const { return kind_; }
  std::string message() const override;
  std::string debug() const override;
  std::shared_ptr<const ErrorInterface> cause() const override;
  bool operator==(const KeyingMaterialExporterError& o) const;

 private:
  Kind kind_;
  std::shared_ptr<const IoError> io_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace util
