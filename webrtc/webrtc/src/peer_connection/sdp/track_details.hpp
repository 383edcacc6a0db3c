// The incoming tracks a remote description announces: one record per track of every audio or
// video section that may send to us, with its mid, kind, msid identifiers, SSRCs, the SSRC of
// its retransmission flow and, for simulcast, its RIDs. Pure functions over the SDP model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdp/src/description/session.hpp"
#include "webrtc/src/rtp_transceiver/rtp_codec.hpp"

namespace webrtc {

struct TrackDetails {
  std::string mid;
  RTPCodecType kind = RTPCodecType::Unspecified;
  std::string stream_id;  // first msid token
  std::string id;         // second msid token
  std::vector<uint32_t> ssrcs;  // one for a track of "ssrc" lines, none for a simulcast track
  uint32_t repair_ssrc = 0;     // the retransmission flow repairing this track; 0: none
  std::vector<std::string> rids;
  bool operator==(const TrackDetails&) const = default;
};

// Sections marked "recvonly", without a valued "mid", or of other media than "audio" and
// "video" contribute nothing. An SSRC that does not parse is logged and only its line skipped.
std::vector<TrackDetails> track_details_from_sdp(const sdp::SessionDescription& d);

// The first record holding the SSRC (or the RID), if any.
std::optional<TrackDetails> track_details_for_ssrc(const std::vector<TrackDetails>& tracks, uint32_t ssrc);
std::optional<TrackDetails> track_details_for_rid(const std::vector<TrackDetails>& tracks, std::string_view rid);
// Removes, in place and keeping the order, every record holding the SSRC.
void filter_track_with_ssrc(std::vector<TrackDetails>& tracks, uint32_t ssrc);

}  // namespace webrtc
