// Reading the identifiers an unannounced RTP stream carries in its header extensions: the media
// section's mid, the RTP stream id and the repaired RTP stream id.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <vector>

#include "interceptor/src/interceptor.hpp"
#include "rtp/src/packet.hpp"
#include "webrtc/src/api/media_engine/media_engine.hpp"
#include "webrtc/src/error.hpp"

namespace webrtc::detail {

inline constexpr std::string_view kSdesMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kSdesRtpStreamIdUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view kSdesRepairRtpStreamIdUri = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";

// Probes running at once: the 25th stream that arrives while 24 are examined is refused.
inline constexpr size_t kProbeLimit = 25;
// Passes of the probing loop, each reading one packet or trying one match.
inline constexpr int kProbePasses = 11;
// A probe whose stream stays silent this long gives the stream up.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{5000};

struct ProbeIds {
  std::string mid;
  std::string rid;
  std::string rsid;
  uint8_t payload_type = 0;
  bool operator==(const ProbeIds&) const = default;
};

// The negotiated ids of the three header extensions (their low bytes).
struct ProbeExtensionIds {
  uint8_t mid = 0;
  uint8_t rid = 0;
  uint8_t rsid = 0;
};

// The identifiers of the packet's header extensions with these ids (empty when absent) and its
// payload type (read from the header whether or not it carries extensions). An identifier that
// is not UTF-8 fails with Utf8.
Result<ProbeIds> probe_ids(const rtp::Header& header, uint8_t mid_id, uint8_t rid_id, uint8_t rsid_id);
// The packet read from its bytes (one that does not parse fails with Util) and its identifiers.
Result<std::pair<rtp::Packet, ProbeIds>> parse_probe_packet(const util::Bytes& bytes, uint8_t mid_id, uint8_t rid_id,
                                                            uint8_t rsid_id);

// What a probe has learnt from the first packet of its stream.
struct Probe {
  uint32_t ssrc = 0;
  ProbeExtensionIds ids;
  ProbeIds found;               // the identifiers of the latest packet read
  RTCRtpParameters params;      // of the first packet's payload type
  // The packets read while probing, handed to the track that claims the stream.
  std::vector<std::pair<rtp::Packet, interceptor::Attributes>> buffered;
};

}  // namespace webrtc::detail
