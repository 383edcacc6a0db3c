// Transmission sequence numbers (32 bits) and stream sequence numbers (16 bits): wire numbers
// that wrap, ordered and stepped as serial numbers.
#pragma once

#include "util/src/serial.hpp"

namespace sctp {

using Tsn = util::Serial<32>;
using Ssn = util::Serial<16>;

}  // namespace sctp
