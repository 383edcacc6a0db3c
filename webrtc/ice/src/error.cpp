#include "ice/src/error.hpp"

namespace ice {

FL_ERROR_KIND_NAME(ErrorKind, FL_ICE_ERROR_UNIT, FL_ICE_ERROR_PAYLOAD)

std::string Error::message() const {
  switch (kind()) {
    FL_ICE_ERROR_UNIT(FL_ERROR_TEXT_CASE)
    case Kind::ParseIp: return "parse addr: " + get<util::Error>()->cause()->message();
    default: return ErrorBase::message();
  }
}

// The parsers' failures show as util::Error shows them.
std::string Error::debug() const {
  if (kind() == Kind::ParseInt || kind() == Kind::ParseIp) return get<util::Error>()->debug();
  return ErrorBase::debug();
}

std::shared_ptr<const util::ErrorInterface> Error::cause() const {
  if (kind() == Kind::ParseInt || kind() == Kind::ParseIp) return get<util::Error>()->cause();
  return ErrorBase::cause();
}

}  // namespace ice
