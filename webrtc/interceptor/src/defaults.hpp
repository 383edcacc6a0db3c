// The interceptors every peer connection carries: generic NACK both ways, sender and receiver
// reports, and transport-wide congestion-control feedback.
#pragma once

#include "interceptor/src/chain.hpp"

namespace interceptor {

// Appends, with default options, the builders of the NACK responder, the NACK generator, the
// receiver reports, the sender reports and the transport-wide feedback receiver, in that
// order. The peer-connection layer's add_default_interceptors registers the media engine's side
// (the "nack", "nack pli" and "transport-cc" feedback, the sequence-number extension) first.
void add_default_builders(Registry& registry);

}  // namespace interceptor
