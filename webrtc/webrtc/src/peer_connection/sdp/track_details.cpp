/*
 * Builds TrackDetails records from the audio and video sections of a description, and finds them
 * by SSRC or RID. Within a section, attributes are read in line order and carry state: the latest
 * msid sets the ids that following ssrc lines take. Each FID group records a repair SSRC, which
 * removes that SSRC's own record and suppresses later ones. A section that has RIDs and known ids
 * collapses into one simulcast record.
 */
#include "webrtc/src/peer_connection/sdp/track_details.hpp"

#include <algorithm>
#include <unordered_map>

#include "sdp/src/util/text.hpp"
#include "util/src/log.hpp"
#include "webrtc/src/peer_connection/sdp/sdp.hpp"

namespace webrtc {

namespace {

// Uses the same log name as the sdp.cpp logger.
const std::shared_ptr<spdlog::logger>& track_details_log() {
  static const auto log = util::log::get("webrtc::peer_connection::sdp");
  return log;
}

bool holds(const TrackDetails& t, uint32_t ssrc) {
  return std::find(t.ssrcs.begin(), t.ssrcs.end(), ssrc) != t.ssrcs.end();
}

std::optional<uint32_t> parse_ssrc(std::string_view text) {
  auto v = sdp::text::parse_int<uint32_t>(text);
  if (!v) {
    // Example: "abc", or "4294967296" (past uint32), logs a warning and yields nothing, so only
    // that line is skipped.
    track_details_log()->warn("Failed to parse SSRC: {}", util::ParseIntError(v.error()).message());
    return std::nullopt;
  }
  return *v;
}

}  // namespace

std::vector<TrackDetails> track_details_from_sdp(const sdp::SessionDescription& d) {
  std::vector<TrackDetails> out;
  for (const auto& media : d.media_descriptions) {
    const auto& attrs = media.attributes;
    // Only an explicit "recvonly" in the section excludes it; a session-level direction is not
    // consulted.
    if (std::any_of(attrs.begin(), attrs.end(), [](const auto& a) { return a.key == "recvonly"; })) continue;
    auto mid_attr = media.attribute("mid");
    if (!mid_attr || !*mid_attr) continue;
    const std::string mid(**mid_attr);
    RTPCodecType kind;
    if (media.media_name.media == "audio")
      kind = RTPCodecType::Audio;
    else if (media.media_name.media == "video")
      kind = RTPCodecType::Video;
    else
      continue;

    std::vector<TrackDetails> section;
    std::unordered_map<uint32_t, uint32_t> repairs;  // repair SSRC → the SSRC it repairs
    std::string stream_id, track_id;
    for (const auto& a : attrs) {
      if (!a.value) continue;
      if (a.key == "ssrc-group") {
        auto pieces = sdp::text::split(*a.value, ' ');
        // Only "FID <base> <repair>" groups are used; other semantics or token counts are ignored.
        if (pieces.size() != 3 || pieces[0] != "FID") continue;
        auto base = parse_ssrc(pieces[1]);
        if (!base) continue;
        auto repair = parse_ssrc(pieces[2]);
        if (!repair) continue;
        repairs[*repair] = *base;
        // A repair SSRC that was already read as its own ssrc line loses its record, and the
        // repairs check skips any later lines for it.
        std::erase_if(section, [&](const TrackDetails& t) { return holds(t, *repair); });
      } else if (a.key == "msid") {
        auto pieces = sdp::text::split(*a.value, ' ');
        if (pieces.size() == 2) {
          stream_id = std::string(pieces[0]);
          track_id = std::string(pieces[1]);
        }
      } else if (a.key == "ssrc") {
        auto pieces = sdp::text::split(*a.value, ' ');
        auto ssrc = parse_ssrc(pieces[0]);
        if (!ssrc) continue;
        if (repairs.contains(*ssrc)) continue;
        // A line of the form "<ssrc> msid:<stream> <track>" replaces the ids, and the new ids last
        // for later ssrc lines in this section.
        if (pieces.size() == 3 && pieces[1].starts_with("msid:")) {
          stream_id = std::string(pieces[1].substr(5));
          track_id = std::string(pieces[2]);
        }
        uint32_t repair_ssrc = 0;
        // repair_ssrc comes only from FID groups read before this line; a group that appears after
        // every line of its base leaves that record's repair at 0.
        for (const auto& [r, base] : repairs)
          if (base == *ssrc) repair_ssrc = r;
        // Repeated lines for one SSRC replace its latest record, so e.g. "1 cname:x" then "1
        // msid:s t" leaves one record with ids s and t.
        auto found = std::find_if(section.rbegin(), section.rend(), [&](const auto& t) { return holds(t, *ssrc); });
        if (found == section.rend()) {
          section.push_back(TrackDetails{mid, kind, stream_id, track_id, {*ssrc}, repair_ssrc, {}});
        } else {
          *found = TrackDetails{mid, kind, stream_id, track_id, {*ssrc}, repair_ssrc, {}};
        }
      }
    }
    auto rids = rids_from_media_description(attrs);
    // With RIDs and both ids known, all the section's SSRC records are replaced by one record with
    // no SSRCs that lists every RID id, whatever its direction.
    if (!rids.empty() && !stream_id.empty() && !track_id.empty()) {
      TrackDetails simulcast{mid, kind, stream_id, track_id, {}, 0, {}};
      for (auto& r : rids) simulcast.rids.push_back(std::move(r.id));
      section.assign(1, std::move(simulcast));
    }
    out.insert(out.end(), std::make_move_iterator(section.begin()), std::make_move_iterator(section.end()));
  }
  return out;
}

std::optional<TrackDetails> track_details_for_ssrc(const std::vector<TrackDetails>& tracks, uint32_t ssrc) {
  for (const auto& t : tracks)
    if (holds(t, ssrc)) return t;
  return std::nullopt;
}

std::optional<TrackDetails> track_details_for_rid(const std::vector<TrackDetails>& tracks, std::string_view rid) {
  for (const auto& t : tracks)
    if (std::find(t.rids.begin(), t.rids.end(), rid) != t.rids.end()) return t;
  return std::nullopt;
}

void filter_track_with_ssrc(std::vector<TrackDetails>& tracks, uint32_t ssrc) {
  std::erase_if(tracks, [&](const TrackDetails& t) { return holds(t, ssrc); });
}

}  // namespace webrtc
