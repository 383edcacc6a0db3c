// Bookkeeping of the transport-wide congestion-control receiver: the transport-wide sequence
// number and arrival time of every incoming packet, turned on each tick into feedback packets.
#pragma once

#include <cstdint>
#include <vector>

#include "rtcp/src/transport_layer_cc.hpp"
#include "util/src/serial.hpp"

namespace interceptor {

class TwccRecorder {
 public:
  explicit TwccRecorder(uint32_t sender_ssrc = 0) : sender_ssrc_(sender_ssrc) {}

  // Notes one packet. Sequence numbers are placed on one line by half-range unwrapping, so a
  // packet from before a wrap that arrives after it keeps its place.
  void record(uint32_t media_ssrc, uint16_t sequence_number, int64_t arrival_time_us);

  // The feedback for everything recorded since the last call, in as many packets as the
  // receive deltas need; nothing while fewer than two packets are recorded. A sequence number
  // recorded twice is reported once, with its first arrival.
  std::vector<rtcp::TransportLayerCc> build_feedback_packets();

  // Back to the initial state with a new sender SSRC.
  void reset(uint32_t sender_ssrc);

  size_t pending() const { return received_.size(); }

 private:
  struct PacketInfo {
    int64_t arrival_time;
    int64_t sequence_number;  // unwrapped
  };
  std::vector<PacketInfo> received_;
  util::SerialUnwrapper<16> unwrapper_;
  uint32_t sender_ssrc_ = 0;
  uint32_t media_ssrc_ = 0;
  uint8_t fb_pkt_count_ = 0;
};

}  // namespace interceptor
