// The one way tests and benchmarks reach what an association and its streams keep hidden.
#pragma once

#include <cstdint>

#include "sctp/src/association/association.hpp"
#include "sctp/src/association/detail/association_internal.hpp"
#include "sctp/src/stream/stream.hpp"

namespace sctp::detail {

struct TestAccess {
  static AssociationInternal& internal(const Association& a) { return *a.internal_; }
  static bool release_buffer(Stream& s, int64_t n) { return s.release_buffer(n); }
  static const ReassemblyQueue& reassembly_queue(Stream& s) { return s.reassembly_queue(); }
  // What the stream counts in the association's receive window (its chunks, and itself).
  static size_t held_cost(const Stream& s) { return s.held_cost(); }
};

}  // namespace sctp::detail
