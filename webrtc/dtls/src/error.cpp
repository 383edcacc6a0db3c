#include "dtls/src/error.hpp"

#include <fmt/format.h>

namespace dtls {

namespace {

struct FragmentSizes {
  uint64_t new_size;
  uint64_t max_size;
};

// A leaf error with a fixed text and debug form.
class LeafError final : public util::ErrorInterface {
 public:
  LeafError(std::string text, std::string debug) : text_(std::move(text)), debug_(std::move(debug)) {}
  std::string message() const override { return text_; }
  std::string debug() const override { return debug_; }

 private:
  std::string text_;
  std::string debug_;
};

// The elliptic-curve arithmetic error; its inner curve error carries no data.
class P256Error final : public util::ErrorInterface {
 public:
  std::string message() const override { return "crypto error"; }
  std::string debug() const override { return "P256Error(Error)"; }
  std::shared_ptr<const util::ErrorInterface> cause() const override {
    return std::make_shared<LeafError>("crypto error", "Error");
  }
};

std::string utf8_text(const util::Error::Utf8Failure& f) {
  if (f.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *f.error_len, f.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", f.valid_up_to);
}

std::string utf8_debug(const util::Error::Utf8Failure& f) {
  return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", f.valid_up_to,
                     f.error_len ? fmt::format("Some({})", *f.error_len) : std::string("None"));
}

const char* unit_message(Error::Kind kind) {
  switch (kind) {
#define FL_X(name, text) \
  case Error::Kind::name: return text;
    FL_DTLS_ERROR_UNIT(FL_X)
#undef FL_X
    default: return "";
  }
}

bool holds_text(Error::Kind k) {
  return k == Error::Kind::Other || k == Error::Kind::MpscSend || k == Error::Kind::InvalidPEM ||
         k == Error::Kind::CertificateGeneration;
}

}  // namespace

const char* kind_name(Error::Kind kind) {
  switch (kind) {
#define FL_X(name, text) \
  case Error::Kind::name: return #name;
    FL_DTLS_ERROR_UNIT(FL_X)
#undef FL_X
    case Error::Kind::ErrFragmentBufferOverflow: return "ErrFragmentBufferOverflow";
    case Error::Kind::Io: return "Io";
    case Error::Kind::Util: return "Util";
    case Error::Kind::Utf8: return "Utf8";
    case Error::Kind::Sec1: return "Sec1";
    case Error::Kind::Aes: return "Aes";
    case Error::Kind::P256: return "P256";
    case Error::Kind::CertificateGeneration: return "CertificateGeneration";
    case Error::Kind::MpscSend: return "MpscSend";
    case Error::Kind::KeyingMaterial: return "KeyingMaterial";
    case Error::Kind::InvalidPEM: return "InvalidPEM";
    case Error::Kind::Other: return "Other";
  }
  return "";
}

Error::Error(Kind kind) : kind_(kind) {}
Error::Error(Kind kind, std::shared_ptr<const void> payload) : kind_(kind), payload_(std::move(payload)) {}

Error Error::fragment_buffer_overflow(uint64_t new_size, uint64_t max_size) {
  return Error(Kind::ErrFragmentBufferOverflow, std::make_shared<const FragmentSizes>(FragmentSizes{new_size, max_size}));
}
Error Error::io(IoError err) { return Error(Kind::Io, std::make_shared<const IoError>(std::move(err))); }
Error Error::unexpected_eof() { return io(IoError(util::IoKind::UnexpectedEof, "failed to fill whole buffer")); }
Error Error::util(util::Error err) { return Error(Kind::Util, std::make_shared<const util::Error>(std::move(err))); }
Error Error::utf8(util::Error::Utf8Failure failure) {
  return Error(Kind::Utf8, std::make_shared<const util::Error::Utf8Failure>(std::move(failure)));
}
Error Error::sec1_point_encoding() {
  return Error(Kind::Sec1, std::make_shared<const LeafError>("elliptic curve point encoding error", "PointEncoding"));
}
Error Error::aes_invalid_length() {
  return Error(Kind::Aes, std::make_shared<const LeafError>("Invalid Length", "InvalidLength"));
}
Error Error::p256() { return Error(Kind::P256, std::make_shared<const P256Error>()); }
Error Error::certificate_generation(std::string text) {
  return Error(Kind::CertificateGeneration, std::make_shared<const std::string>(std::move(text)));
}
Error Error::mpsc_send(std::string text) { return Error(Kind::MpscSend, std::make_shared<const std::string>(std::move(text))); }
Error Error::keying_material(util::KeyingMaterialExporterError err) {
  return Error(Kind::KeyingMaterial, std::make_shared<const util::KeyingMaterialExporterError>(std::move(err)));
}
Error Error::invalid_pem(std::string text) {
  return Error(Kind::InvalidPEM, std::make_shared<const std::string>(std::move(text)));
}
Error Error::other(std::string text) { return Error(Kind::Other, std::make_shared<const std::string>(std::move(text))); }

const std::string& Error::text() const {
  static const std::string empty;
  return holds_text(kind_) ? payload<std::string>() : empty;
}
const IoError* Error::io_error() const { return kind_ == Kind::Io ? &payload<IoError>() : nullptr; }
const util::Error* Error::util_error() const { return kind_ == Kind::Util ? &payload<util::Error>() : nullptr; }
const util::KeyingMaterialExporterError* Error::keying_material_error() const {
  return kind_ == Kind::KeyingMaterial ? &payload<util::KeyingMaterialExporterError>() : nullptr;
}
uint64_t Error::new_size() const {
  return kind_ == Kind::ErrFragmentBufferOverflow ? payload<FragmentSizes>().new_size : 0;
}
uint64_t Error::max_size() const {
  return kind_ == Kind::ErrFragmentBufferOverflow ? payload<FragmentSizes>().max_size : 0;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::ErrFragmentBufferOverflow: {
      const auto& s = payload<FragmentSizes>();
      return fmt::format("Fragment buffer overflow. New size {} is greater than specified max {}", s.new_size,
                         s.max_size);
    }
    case Kind::Io: return payload<IoError>().message();
    case Kind::Util: return payload<util::Error>().message();
    case Kind::Utf8: return "utf8: " + utf8_text(payload<util::Error::Utf8Failure>());
    case Kind::Sec1:
    case Kind::Aes:
    case Kind::P256: return payload<util::ErrorInterface>().message();
    case Kind::CertificateGeneration: return payload<std::string>();
    case Kind::MpscSend: return "mpsc send: " + payload<std::string>();
    case Kind::KeyingMaterial: return "keying material: " + payload<util::KeyingMaterialExporterError>().message();
    case Kind::InvalidPEM: return "invalid PEM: " + payload<std::string>();
    case Kind::Other: return payload<std::string>();
    default: return unit_message(kind_);
  }
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::ErrFragmentBufferOverflow: {
      const auto& s = payload<FragmentSizes>();
      return fmt::format("ErrFragmentBufferOverflow {{ new_size: {}, max_size: {} }}", s.new_size, s.max_size);
    }
    case Kind::Io: return "Io(" + payload<IoError>().debug() + ")";
    case Kind::Util: return "Util(" + payload<util::Error>().debug() + ")";
    case Kind::Utf8: return "Utf8(" + utf8_debug(payload<util::Error::Utf8Failure>()) + ")";
    case Kind::Sec1:
    case Kind::Aes:
    case Kind::P256: return std::string(kind_name(kind_)) + "(" + payload<util::ErrorInterface>().debug() + ")";
    case Kind::KeyingMaterial: return "KeyingMaterial(" + payload<util::KeyingMaterialExporterError>().debug() + ")";
    case Kind::CertificateGeneration:
    case Kind::MpscSend:
    case Kind::InvalidPEM:
    case Kind::Other: return std::string(kind_name(kind_)) + "(" + util::debug_quote(payload<std::string>()) + ")";
    default: return kind_name(kind_);
  }
}

std::shared_ptr<const util::ErrorInterface> Error::cause() const {
  switch (kind_) {
    case Kind::Io: return std::static_pointer_cast<const IoError>(payload_);
    case Kind::Util: return std::static_pointer_cast<const util::Error>(payload_);
    case Kind::Utf8: {
      const auto& f = payload<util::Error::Utf8Failure>();
      return std::make_shared<LeafError>(utf8_text(f), utf8_debug(f));
    }
    case Kind::Sec1:
    case Kind::Aes:
    case Kind::P256: return std::static_pointer_cast<const util::ErrorInterface>(payload_);
    case Kind::CertificateGeneration:
      return std::make_shared<LeafError>(payload<std::string>(), util::debug_quote(payload<std::string>()));
    case Kind::KeyingMaterial: return std::static_pointer_cast<const util::KeyingMaterialExporterError>(payload_);
    default: return nullptr;
  }
}

bool Error::operator==(const Error& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::ErrFragmentBufferOverflow:
      return new_size() == o.new_size() && max_size() == o.max_size();
    case Kind::Io: return payload<IoError>() == o.payload<IoError>();
    case Kind::Util: return payload<util::Error>() == o.payload<util::Error>();
    case Kind::Utf8: return payload<util::Error::Utf8Failure>() == o.payload<util::Error::Utf8Failure>();
    case Kind::KeyingMaterial:
      return payload<util::KeyingMaterialExporterError>() == o.payload<util::KeyingMaterialExporterError>();
    case Kind::Sec1:
    case Kind::Aes:
    case Kind::P256: return message() == o.message() && debug() == o.debug();
    case Kind::CertificateGeneration:
    case Kind::MpscSend:
    case Kind::InvalidPEM:
    case Kind::Other: return payload<std::string>() == o.payload<std::string>();
    default: return true;
  }
}

}  // namespace dtls
