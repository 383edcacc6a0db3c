#include "util/src/error.hpp"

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
  return "Other";
}

namespace {
IoKind kind_of(std::error_code code) {
  if (code.category() != std::system_category() && code.category() != std::generic_category()) {
    return IoKind::Other;
  }
  switch (code.value()) {
    case ENOENT: return IoKind::NotFound;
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

IoError::IoError(std::error_code code) : code_(code), kind_(kind_of(code)), text_(code.message()) {}
IoError::IoError(IoKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

std::string IoError::message() const { return "io error: " + text_; }

std::string IoError::debug() const {
  if (code_) {
    return fmt::format("IoError(Os {{ code: {}, kind: {}, message: {} }})", code_.value(),
                       io_kind_name(kind_), debug_quote(text_));
  }
  return fmt::format("IoError(Custom {{ kind: {}, error: {} }})", io_kind_name(kind_),
                     debug_quote(text_));
}

namespace {
// The operating-system error itself, as the cause of an IoError.
class OsError final : public ErrorInterface {
 public:
  OsError(IoKind kind, std::string text, int code) : kind_(kind), text_(std::move(text)), code_(code) {}
  std::string message() const override { return text_; }
  std::string debug() const override {
    if (code_ != 0) {
      return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code_, io_kind_name(kind_),
                         debug_quote(text_));
    }
    return fmt::format("Custom {{ kind: {}, error: {} }}", io_kind_name(kind_), debug_quote(text_));
  }

 private:
  IoKind kind_;
  std::string text_;
  int code_;
};

class TextError final : public ErrorInterface {
 public:
  TextError(std::string name, std::string text) : name_(std::move(name)), text_(std::move(text)) {}
  std::string message() const override { return text_; }
  std::string debug() const override { return name_; }

 private:
  std::string name_;
  std::string text_;
};
}  // namespace

std::shared_ptr<const ErrorInterface> IoError::cause() const {
  return std::make_shared<OsError>(kind_, text_, code_.value());
}

std::string StdError::debug() const {
  return "StdError(" + (inner_ ? inner_->debug() : std::string()) + ")";
}

const char* kind_name(Error::Kind kind) {
  switch (kind) {
#define FL_X(name, text) \
  case Error::Kind::name: return #name;
    FL_UTIL_ERROR_UNIT(FL_X)
#undef FL_X
    case Error::Kind::ParseIpnet: return "ParseIpnet";
    case Error::Kind::ParseIp: return "ParseIp";
    case Error::Kind::ParseInt: return "ParseInt";
    case Error::Kind::Io: return "Io";
    case Error::Kind::Utf8: return "Utf8";
    case Error::Kind::Std: return "Std";
    case Error::Kind::Other: return "Other";
  }
  return "?";
}

namespace {
const char* unit_message(Error::Kind kind) {
  switch (kind) {
#define FL_X(name, text) \
  case Error::Kind::name: return text;
    FL_UTIL_ERROR_UNIT(FL_X)
#undef FL_X
    default: return "";
  }
}

const char* parse_ip_text(Error::ParseIpKind k) {
  switch (k) {
    case Error::ParseIpKind::Ip: return "invalid IP address syntax";
    case Error::ParseIpKind::Ipv4: return "invalid IPv4 address syntax";
    case Error::ParseIpKind::Ipv6: return "invalid IPv6 address syntax";
    case Error::ParseIpKind::SocketAddr: return "invalid socket address syntax";
    case Error::ParseIpKind::SocketAddrV4: return "invalid IPv4 socket address syntax";
    case Error::ParseIpKind::SocketAddrV6: return "invalid IPv6 socket address syntax";
  }
  return "";
}

const char* parse_int_text(Error::ParseIntKind k) {
  switch (k) {
    case Error::ParseIntKind::Empty: return "cannot parse integer from empty string";
    case Error::ParseIntKind::InvalidDigit: return "invalid digit found in string";
    case Error::ParseIntKind::PosOverflow: return "number too large to fit in target type";
    case Error::ParseIntKind::NegOverflow: return "number too small to fit in target type";
    case Error::ParseIntKind::Zero: return "number would be zero for non-zero type";
  }
  return "";
}

const char* parse_int_name(Error::ParseIntKind k) {
  switch (k) {
    case Error::ParseIntKind::Empty: return "Empty";
    case Error::ParseIntKind::InvalidDigit: return "InvalidDigit";
    case Error::ParseIntKind::PosOverflow: return "PosOverflow";
    case Error::ParseIntKind::NegOverflow: return "NegOverflow";
    case Error::ParseIntKind::Zero: return "Zero";
  }
  return "";
}

std::string utf8_text(const Error::Utf8Failure& f) {
  if (f.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *f.error_len, f.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", f.valid_up_to);
}
}  // namespace

Error::Error(Kind kind) : kind_(kind) {}
Error::Error(Kind kind, std::shared_ptr<const void> payload) : kind_(kind), payload_(std::move(payload)) {}

Error Error::parse_ipnet() { return Error(Kind::ParseIpnet, nullptr); }
Error Error::parse_ip(ParseIpKind kind) { return Error(Kind::ParseIp, std::make_shared<const ParseIpKind>(kind)); }
Error Error::parse_int(ParseIntKind kind) {
  return Error(Kind::ParseInt, std::make_shared<const ParseIntKind>(kind));
}
Error Error::io(std::error_code code) { return io(IoError(code)); }
Error Error::io(IoKind kind, std::string text) { return io(IoError(kind, std::move(text))); }
Error Error::io(IoError err) { return Error(Kind::Io, std::make_shared<const IoError>(std::move(err))); }
Error Error::utf8(Utf8Failure failure) {
  return Error(Kind::Utf8, std::make_shared<const Utf8Failure>(std::move(failure)));
}
Error Error::std_error(std::shared_ptr<const ErrorInterface> inner) {
  return Error(Kind::Std, std::make_shared<const StdError>(std::move(inner)));
}
Error Error::other(std::string text) { return Error(Kind::Other, std::make_shared<const std::string>(std::move(text))); }

const IoError* Error::io_error() const { return kind_ == Kind::Io ? &payload<IoError>() : nullptr; }

const std::string& Error::text() const {
  static const std::string empty;
  return kind_ == Kind::Other ? payload<std::string>() : empty;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::ParseIpnet: return "parse ipnet: invalid IP address syntax";
    case Kind::ParseIp: return std::string("parse ip: ") + parse_ip_text(payload<ParseIpKind>());
    case Kind::ParseInt: return std::string("parse int: ") + parse_int_text(payload<ParseIntKind>());
    case Kind::Io: return payload<IoError>().message();
    case Kind::Utf8: return "utf8: " + utf8_text(payload<Utf8Failure>());
    case Kind::Std: return payload<StdError>().message();
    case Kind::Other: return payload<std::string>();
    default: return unit_message(kind_);
  }
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::ParseIpnet: return "ParseIpnet(AddrParseError(Ip))";
    case Kind::ParseIp: {
      static const char* names[] = {"Ip", "Ipv4", "Ipv6", "Socket", "SocketV4", "SocketV6"};
      return fmt::format("ParseIp(AddrParseError({}))", names[static_cast<int>(payload<ParseIpKind>())]);
    }
    case Kind::ParseInt:
      return fmt::format("ParseInt(ParseIntError {{ kind: {} }})", parse_int_name(payload<ParseIntKind>()));
    case Kind::Io: return "Io(" + payload<IoError>().debug() + ")";
    case Kind::Utf8: {
      const auto& f = payload<Utf8Failure>();
      return fmt::format("Utf8(Utf8Error {{ valid_up_to: {}, error_len: {} }})", f.valid_up_to,
                         f.error_len ? fmt::format("Some({})", *f.error_len) : std::string("None"));
    }
    case Kind::Std: return "Std(" + payload<StdError>().debug() + ")";
    case Kind::Other: return "Other(" + debug_quote(payload<std::string>()) + ")";
    default: return kind_name(kind_);
  }
}

std::shared_ptr<const ErrorInterface> Error::cause() const {
  switch (kind_) {
    case Kind::ParseIpnet:
      return std::make_shared<TextError>("AddrParseError(Ip)", "invalid IP address syntax");
    case Kind::ParseIp:
      return std::make_shared<TextError>("AddrParseError", parse_ip_text(payload<ParseIpKind>()));
    case Kind::ParseInt:
      return std::make_shared<TextError>("ParseIntError", parse_int_text(payload<ParseIntKind>()));
    case Kind::Utf8: return std::make_shared<TextError>("Utf8Error", utf8_text(payload<Utf8Failure>()));
    case Kind::Io: return std::static_pointer_cast<const IoError>(payload_);
    case Kind::Std: return std::static_pointer_cast<const StdError>(payload_);
    default: return nullptr;
  }
}

bool Error::operator==(const Error& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::ParseIp: return payload<ParseIpKind>() == o.payload<ParseIpKind>();
    case Kind::ParseInt: return payload<ParseIntKind>() == o.payload<ParseIntKind>();
    case Kind::Io: return payload<IoError>() == o.payload<IoError>();
    case Kind::Utf8: return payload<Utf8Failure>() == o.payload<Utf8Failure>();
    case Kind::Std: return message() == o.message() && debug() == o.debug();
    case Kind::Other: return payload<std::string>() == o.payload<std::string>();
    default: return true;
  }
}

KeyingMaterialExporterError::KeyingMaterialExporterError(Kind kind) : kind_(kind) {}
KeyingMaterialExporterError KeyingMaterialExporterError::io(IoError err) {
  KeyingMaterialExporterError e(Kind::Io);
  e.io_ = std::make_shared<const IoError>(std::move(err));
  return e;
}
KeyingMaterialExporterError KeyingMaterialExporterError::hash(std::string text) {
  KeyingMaterialExporterError e(Kind::Hash);
  e.text_ = std::move(text);
  return e;
}

std::string KeyingMaterialExporterError::message() const {
  switch (kind_) {
    case Kind::HandshakeInProgress: return "tls handshake is in progress";
    case Kind::ContextUnsupported: return "context is not supported for export_keying_material";
    case Kind::ReservedExportKeyingMaterial: return "export_keying_material can not be used with a reserved label";
    case Kind::CipherSuiteUnset: return "no cipher suite for export_keying_material";
    case Kind::Io: return "export_keying_material io: " + io_->message();
    case Kind::Hash: return "export_keying_material hash: " + text_;
  }
  return "";
}

std::string KeyingMaterialExporterError::debug() const {
  switch (kind_) {
    case Kind::HandshakeInProgress: return "HandshakeInProgress";
    case Kind::ContextUnsupported: return "ContextUnsupported";
    case Kind::ReservedExportKeyingMaterial: return "ReservedExportKeyingMaterial";
    case Kind::CipherSuiteUnset: return "CipherSuiteUnset";
    case Kind::Io: return "Io(" + io_->debug() + ")";
    case Kind::Hash: return "Hash(" + debug_quote(text_) + ")";
  }
  return "";
}

std::shared_ptr<const ErrorInterface> KeyingMaterialExporterError::cause() const {
  return kind_ == Kind::Io ? io_ : nullptr;
}

bool KeyingMaterialExporterError::operator==(const KeyingMaterialExporterError& o) const {
  if (kind_ != o.kind_) return false;
  if (kind_ == Kind::Io) return *io_ == *o.io_;
  return text_ == o.text_;
}

}  // namespace util
