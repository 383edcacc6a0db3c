/*
 * Renders DTLS errors as text: message() gives the display text, debug() a structured form and
 * cause() the underlying error. Unit kinds take their fixed text from the table that
 * FL_ERROR_TEXT_CASE expands. Payload kinds add a prefix to their carried text or format their two
 * sizes. Kinds without a special case defer to ErrorBase.
 */
#include "dtls/src/error.hpp"

#include <fmt/format.h>

#include "util/src/utf8.hpp"

namespace dtls {

FL_ERROR_KIND_NAME(ErrorKind, FL_DTLS_ERROR_UNIT, FL_DTLS_ERROR_PAYLOAD)

std::string Error::message() const {
  switch (kind()) {
    FL_DTLS_ERROR_UNIT(FL_ERROR_TEXT_CASE)
    case Kind::ErrFragmentBufferOverflow:
      // For example, sizes 9000 and 8192 read "Fragment buffer overflow. New size 9000 is greater
      // than specified max 8192".
      return fmt::format("Fragment buffer overflow. New size {} is greater than specified max {}", new_size(),
                         max_size());
    case Kind::Utf8: return "utf8: " + util::utf8_failure_text(*get<util::Utf8Failure>());
    case Kind::MpscSend: return "mpsc send: " + text();
    case Kind::KeyingMaterial: return "keying material: " + ErrorBase::message();
    case Kind::InvalidPEM: return "invalid PEM: " + text();
    case Kind::Io:
    case Kind::Util:
    case Kind::Sec1:
    case Kind::Aes:
    case Kind::P256:
    case Kind::CertificateGeneration:
    case Kind::Other: return ErrorBase::message();
  }
  return {};
}

std::string Error::debug() const {
  switch (kind()) {
    case Kind::ErrFragmentBufferOverflow:
      return fmt::format("ErrFragmentBufferOverflow {{ new_size: {}, max_size: {} }}", new_size(), max_size());
    case Kind::Utf8: return "Utf8(" + util::utf8_failure_debug(*get<util::Utf8Failure>()) + ")";
    default: return ErrorBase::debug();
  }
}

std::shared_ptr<const util::ErrorInterface> Error::cause() const {
  switch (kind()) {
    case Kind::Utf8: return util::utf8_failure_cause(*get<util::Utf8Failure>());
    // The stored text becomes a leaf cause whose debug form is that text quoted.
    case Kind::CertificateGeneration: return std::make_shared<util::LeafError>(text(), util::debug_quote(text()));
    default: return ErrorBase::cause();
  }
}

}  // namespace dtls
