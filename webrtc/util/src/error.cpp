/*
 * Builds the text, debugging and cause forms of the utility errors. An errno-to-IoKind mapping
 * fills IoError's kind. Error's unit kinds take their fixed texts from the FL_UTIL_ERROR_UNIT
 * list, while payload kinds prefix or pass on their payload's text. Kinds that Error does not
 * handle itself in debug and cause fall back to ErrorBase.
 */
#include "util/src/error.hpp"

#include "util/src/utf8.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace util {

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

const char* io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::Other: return "Other";
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::AddrInUse: return "AddrInUse";
    case IoKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::OutOfMemory: return "OutOfMemory";
  }
  // Reached only for a value outside the enumerators.
  return "Other";
}

namespace {
IoKind kind_of(std::error_code code) {
  // Codes of other categories may reuse the same numbers with other meanings, so only system and
  // generic codes are mapped.
  if (code.category() != std::system_category() && code.category() != std::generic_category()) {
    return IoKind::Other;
  }
  switch (code.value()) {
    case ENOENT: return IoKind::NotFound;
    // EACCES and EPERM both map to PermissionDenied.
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case ENOMEM: return IoKind::OutOfMemory;
    case EOPNOTSUPP: return IoKind::Unsupported;
    default: return IoKind::Other;
  }
}
}  // namespace

// inner_ stays null, so cause builds a leaf from the system error's text.
IoError::IoError(std::error_code code) : code_(code), kind_(kind_of(code)), text_(code.message()) {}
// code_ stays default (zero), which selects the Custom debugging form.
IoError::IoError(IoKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
// The text is the inner error's message taken now; a null inner gives an empty text.
IoError::IoError(IoKind kind, std::shared_ptr<const ErrorInterface> inner)
    : kind_(kind), text_(inner ? inner->message() : std::string()), inner_(std::move(inner)) {}

std::string IoError::message() const { return "io error: " + text_; }

namespace {
// The debugging form of the I/O error's own failure: a system error or a custom text.
std::string os_debug(std::error_code code, IoKind kind, const std::string& text) {
  // A non-zero code selects the Os form, a zero code the Custom form.
  if (code) return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code.value(), io_kind_name(kind), debug_quote(text));
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_kind_name(kind), debug_quote(text));
}
}  // namespace

std::string IoError::debug() const { return "IoError(" + os_debug(code_, kind_, text_) + ")"; }

// The wrapped error, or the operating-system error itself.
std::shared_ptr<const ErrorInterface> IoError::cause() const {
  if (inner_) return inner_;
  // Without a wrapped error, a new leaf carrying the text and the Os or Custom form is made on
  // each call.
  return std::make_shared<LeafError>(text_, os_debug(code_, kind_, text_));
}

FL_ERROR_KIND_NAME(ErrorKind, FL_UTIL_ERROR_UNIT, FL_UTIL_ERROR_PAYLOAD)

namespace {
const char* parse_ip_text(ParseIpKind k) {
  switch (k) {
    case ParseIpKind::Ip: return "invalid IP address syntax";
    case ParseIpKind::Ipv4: return "invalid IPv4 address syntax";
    case ParseIpKind::Ipv6: return "invalid IPv6 address syntax";
    case ParseIpKind::SocketAddr: return "invalid socket address syntax";
    case ParseIpKind::SocketAddrV4: return "invalid IPv4 socket address syntax";
    case ParseIpKind::SocketAddrV6: return "invalid IPv6 socket address syntax";
  }
  return "";
}

const char* parse_ip_name(ParseIpKind k) {
  switch (k) {
    case ParseIpKind::Ip: return "Ip";
    case ParseIpKind::Ipv4: return "Ipv4";
    case ParseIpKind::Ipv6: return "Ipv6";
    // The socket kinds print shorter names than their enumerators; for example, SocketAddrV4
    // prints as SocketV4.
    case ParseIpKind::SocketAddr: return "Socket";
    case ParseIpKind::SocketAddrV4: return "SocketV4";
    case ParseIpKind::SocketAddrV6: return "SocketV6";
  }
  return "";
}

const char* parse_int_text(ParseIntKind k) {
  switch (k) {
    case ParseIntKind::Empty: return "cannot parse integer from empty string";
    case ParseIntKind::InvalidDigit: return "invalid digit found in string";
    case ParseIntKind::PosOverflow: return "number too large to fit in target type";
    case ParseIntKind::NegOverflow: return "number too small to fit in target type";
    case ParseIntKind::Zero: return "number would be zero for non-zero type";
  }
  return "";
}

const char* parse_int_name(ParseIntKind k) {
  switch (k) {
    case ParseIntKind::Empty: return "Empty";
    case ParseIntKind::InvalidDigit: return "InvalidDigit";
    case ParseIntKind::PosOverflow: return "PosOverflow";
    case ParseIntKind::NegOverflow: return "NegOverflow";
    case ParseIntKind::Zero: return "Zero";
  }
  return "";
}
}  // namespace

std::string AddrParseError::message() const { return parse_ip_text(kind_); }
std::string AddrParseError::debug() const { return fmt::format("AddrParseError({})", parse_ip_name(kind_)); }
std::string ParseIntError::message() const { return parse_int_text(kind_); }
std::string ParseIntError::debug() const { return fmt::format("ParseIntError {{ kind: {} }}", parse_int_name(kind_)); }

std::string Error::message() const {
  switch (kind()) {
    // The unit kinds' cases come from the FL_UTIL_ERROR_UNIT list through FL_ERROR_TEXT_CASE.
    FL_UTIL_ERROR_UNIT(FL_ERROR_TEXT_CASE)
    case Kind::ParseIpnet: return "parse ipnet: invalid IP address syntax";
    // ParseIp and ParseInt prefix ErrorBase's message; for example, ParseInt(InvalidDigit) gives
    // "parse int: invalid digit found in string".
    case Kind::ParseIp: return "parse ip: " + ErrorBase::message();
    case Kind::ParseInt: return "parse int: " + ErrorBase::message();
    // Utf8 builds its text from the stored failure through utf8_failure_text.
    case Kind::Utf8: return "utf8: " + utf8_failure_text(*get<Utf8Failure>());
    case Kind::Std:
    case Kind::Io:
    // These kinds pass ErrorBase's message through without a prefix.
    case Kind::Other: return ErrorBase::message();
  }
  return {};
}

std::string Error::debug() const {
  switch (kind()) {
    // ParseIpnet carries no payload, so its debugging form and its cause name a fixed
    // AddrParseError of kind Ip.
    case Kind::ParseIpnet: return "ParseIpnet(AddrParseError(Ip))";
    case Kind::Utf8: return "Utf8(" + utf8_failure_debug(*get<Utf8Failure>()) + ")";
    // Std nests the boxed error's own debugging form inside StdError(...).
    case Kind::Std: return "Std(StdError(" + (*get<BoxedError>())->debug() + "))";
    default: return ErrorBase::debug();
  }
}

std::shared_ptr<const ErrorInterface> Error::cause() const {
  switch (kind()) {
    // A new AddrParseError is made on each call.
    case Kind::ParseIpnet: return std::make_shared<AddrParseError>(ParseIpKind::Ip);
    case Kind::Utf8: return utf8_failure_cause(*get<Utf8Failure>());
    default: return ErrorBase::cause();
  }
}

bool Error::payloads_equal(const Payload& a, const Payload& b) {
  const auto* x = std::get_if<BoxedError>(&a);
  const auto* y = std::get_if<BoxedError>(&b);
  // Two boxed errors are equal when both message and debug form match, even as distinct objects;
  // comparing the shared_ptrs would compare only the pointers.
  if (x && y) return (*x)->message() == (*y)->message() && (*x)->debug() == (*y)->debug();
  // Any other pair, including one boxed payload and one not, uses the variant's ==, where
  // different alternatives are unequal.
  return a == b;
}

FL_ERROR_KIND_NAME(KeyingMaterialExporterErrorKind, FL_KEYING_MATERIAL_ERROR_UNIT, FL_KEYING_MATERIAL_ERROR_PAYLOAD)

std::string KeyingMaterialExporterError::message() const {
  switch (kind()) {
    FL_KEYING_MATERIAL_ERROR_UNIT(FL_ERROR_TEXT_CASE)
    case Kind::Io: return "export_keying_material io: " + ErrorBase::message();
    // Hash prefixes its text payload as returned by text().
    case Kind::Hash: return "export_keying_material hash: " + text();
  }
  return "";
}

}  // namespace util
