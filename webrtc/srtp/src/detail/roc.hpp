// Rollover-counter estimation (RFC 3711 Appendix A): a received sequence number belongs to the
// cycle that puts its index closest to the highest index seen so far.
#pragma once

#include <cstdint>

#include "util/src/serial.hpp"

namespace srtp::detail {

// The packet index line of one stream. The counter only moves forward: a late packet from the
// previous cycle is processed with that cycle's counter and changes nothing.
class RolloverState {
 public:
  using Seq = util::Serial<16>;
  static constexpr int64_t kIndexLimit = int64_t{1} << 48;

  // The counter to process `seq` with. Before the first cycle seen it is 0xFFFFFFFF.
  uint32_t estimate(uint16_t seq) const { return static_cast<uint32_t>(unwrap_.index_of(Seq(seq)) >> 16); }
  // Whether `seq` would need an index past 2^48 - 1.
  bool exhausted(uint16_t seq) const { return unwrap_.index_of(Seq(seq)) >= kIndexLimit; }
  void update(uint16_t seq) { unwrap_.commit(unwrap_.index_of(Seq(seq))); }

  uint32_t roc() const { return unwrap_.highest() ? static_cast<uint32_t>(*unwrap_.highest() >> 16) : 0; }
  uint16_t highest() const { return unwrap_.highest() ? static_cast<uint16_t>(*unwrap_.highest()) : 0; }

 private:
  util::SerialUnwrapper<16> unwrap_;
};

}  // namespace srtp::detail
