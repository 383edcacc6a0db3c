/*
 * Builds the Mdns and Turn variants, each holding a shared, immutable copy of the given layer
 * error.
 */
#include "ice/src/error.hpp"
#include "mdns/src/error.hpp"
#include "turn/src/error.hpp"

namespace ice {

Error Error::mdns(const ::mdns::Error& err) { return Error(Kind::Mdns, std::make_shared<const ::mdns::Error>(err)); }
Error Error::turn(const ::turn::Error& err) { return Error(Kind::Turn, std::make_shared<const ::turn::Error>(err)); }

}  // namespace ice
