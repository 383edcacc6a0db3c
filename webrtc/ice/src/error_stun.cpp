/*
 * Builds the Stun variant around a shared, immutable copy, and reads it back only when the kind is
 * Stun.
 */
#include "ice/src/error.hpp"
#include "stun/src/error.hpp"

namespace ice {

Error Error::stun(const ::stun::Error& err) { return Error(Kind::Stun, std::make_shared<const ::stun::Error>(err)); }

const ::stun::Error* Error::stun_error() const {
  return kind_ == Kind::Stun ? static_cast<const ::stun::Error*>(payload_.get()) : nullptr;
}

}  // namespace ice
