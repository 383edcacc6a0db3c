/*
 * Names the ICE error kinds from both lists and builds messages: the listed texts for fixed-text
 * kinds, and prefixed payload messages for ParseIp and ParseInt.
 */
#include "ice/src/error.hpp"

namespace ice {

FL_ERROR_KIND_NAME(ErrorKind, FL_ICE_ERROR_UNIT, FL_ICE_ERROR_PAYLOAD)

std::string Error::message() const {
  switch (kind()) {
    FL_ICE_ERROR_UNIT(FL_ERROR_TEXT_CASE)
    case Kind::ParseIp: return "parse addr: " + ErrorBase::message();
    case Kind::ParseInt: return "parse int: " + ErrorBase::message();
    default: return ErrorBase::message();
  }
}

}  // namespace ice
