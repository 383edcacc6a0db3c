/*
 * Keeps two layers of media state: what this side registered (codec lists per kind, header
 * extension URIs with audio and video flags) and what a remote description settled (negotiated
 * codec lists, an id-to-extension map, and ids proposed before any answer). Registration fills the
 * first layer. learn_remote_description takes the first audio and the first video section,
 * classifies each remote codec against the registered ones, stores the exact matches (or else the
 * partial ones) and records extmap ids through update_header_extension. Queries read the
 * negotiated layer once the kind's flag is set, and the registered layer before that.
 */
#include "webrtc/src/api/media_engine/media_engine.hpp"

#include <chrono>

#include <fmt/format.h>

#include "sdp/src/extmap/extmap.hpp"
#include "sdp/src/util/text.hpp"
#include "util/src/ascii.hpp"
#include "util/src/log.hpp"
#include "webrtc/src/peer_connection/sdp/sdp.hpp"
#include "webrtc/src/rtp_transceiver/fmtp.hpp"

namespace webrtc {

namespace {

// Built on the first call as a function-local static, then returned by reference to every later
// caller.
const std::shared_ptr<spdlog::logger>& media_engine_log() {
  static const auto log = util::log::get("webrtc::api::media_engine");
  return log;
}

std::string codec_stats_id() {
  // The id is "RTPCodec-" followed by the wall-clock nanoseconds since the epoch at the time of
  // the call.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("RTPCodec-{}", static_cast<uint64_t>(ns.count()));
}

// Appends unless an entry of the same MIME type (byte for byte) and payload type is there.
void add_codec(std::vector<RTCRtpCodecParameters>& list, RTCRtpCodecParameters codec) {
  // The earlier entry wins, so a duplicate with another fmtp line or other feedback is dropped:
  // VP9 98 and VP9 100 both stay, but a second VP8 96 would not.
  for (const auto& c : list)
    if (c.capability.mime_type == codec.capability.mime_type && c.payload_type == codec.payload_type) return;
  list.push_back(std::move(codec));
}

bool flag_for(const MediaEngineHeaderExtension& e, RTPCodecType kind) {
  // Any kind other than audio or video yields false.
  if (kind == RTPCodecType::Audio) return e.is_audio;
  if (kind == RTPCodecType::Video) return e.is_video;
  return false;
}

void set_flag(MediaEngineHeaderExtension& e, RTPCodecType kind) {
  // Only sets a flag and never clears one; other kinds change nothing.
  if (kind == RTPCodecType::Audio) e.is_audio = true;
  if (kind == RTPCodecType::Video) e.is_video = true;
}

RTCRtpCodecParameters codec(std::string mime, uint32_t clock, uint16_t channels, std::string fmtp,
                            std::vector<RTCPFeedback> fb, uint8_t pt) {
  // The stats id is left empty here; register_codec fills it in.
  return {{std::move(mime), clock, channels, std::move(fmtp), std::move(fb)}, pt, {}};
}

}  // namespace

Result<void> MediaEngine::register_codec(RTCRtpCodecParameters c, RTPCodecType kind) {
  // Stamped before the duplicate check, and a duplicate is discarded with success still returned;
  // any kind other than audio goes to the video list.
  c.stats_id = codec_stats_id();
  add_codec(kind == RTPCodecType::Audio ? audio_codecs_ : video_codecs_, std::move(c));
  return {};
}

Result<void> MediaEngine::register_default_codecs() {
  const std::vector<RTCRtpCodecParameters> audio{
      codec("audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}, 111),
      codec("audio/G722", 8000, 0, "", {}, 9),
      codec("audio/PCMU", 8000, 0, "", {}, 0),
      codec("audio/PCMA", 8000, 0, "", {}, 8),
  };
  // Each entry is copied out of the const list; FL_TRY returns the first failure.
  for (auto c : audio) FL_TRY(register_codec(std::move(c), RTPCodecType::Audio));
  // The same feedback set is given to every default video codec except ulpfec.
  const std::vector<RTCPFeedback> fb{{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  const std::vector<RTCRtpCodecParameters> video{
      codec("video/VP8", 90000, 0, "", fb, 96),
      codec("video/VP9", 90000, 0, "profile-id=0", fb, 98),
      codec("video/VP9", 90000, 0, "profile-id=1", fb, 100),
      codec("video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", fb, 102),
      codec("video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f", fb, 127),
      codec("video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", fb, 125),
      codec("video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", fb, 108),
      codec("video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032", fb, 123),
      codec("video/AV1", 90000, 0, "profile-id=0", fb, 41),
      codec("video/ulpfec", 90000, 0, "", {}, 116),
  };
  for (auto c : video) FL_TRY(register_codec(std::move(c), RTPCodecType::Video));
  return {};
}

void MediaEngine::register_feedback(RTCPFeedback feedback, RTPCodecType kind) {
  // Only codecs already in the list get it; any non-audio kind goes to the video list.
  for (auto& c : kind == RTPCodecType::Audio ? audio_codecs_ : video_codecs_) c.capability.rtcp_feedback.push_back(feedback);
}

Result<void> MediaEngine::register_header_extension(std::string uri, RTPCodecType kind) {
  MediaEngineHeaderExtension* found = nullptr;
  for (auto& e : header_extensions_)
    if (e.uri == uri) found = &e;
  if (!found) {
    // The limit counts distinct URIs over both kinds: a sixteenth new URI fails, while adding the
    // other kind to one of fifteen existing URIs succeeds.
    if (header_extensions_.size() >= kMaxHeaderExtensions)
      return fail(Error(ErrorKind::ErrRegisterHeaderExtensionNoFreeID));
    found = &header_extensions_.emplace_back(MediaEngineHeaderExtension{std::move(uri), false, false});
  }
  // Unlike set_flag, any kind other than audio sets the video flag here.
  if (kind == RTPCodecType::Audio)
    found->is_audio = true;
  else
    found->is_video = true;
  return {};
}

std::shared_ptr<MediaEngine> MediaEngine::copy_registrations() const {
  // Only the three registration members are copied; the negotiated lists, proposed_, negotiated_
  // and both flags start empty or false.
  auto m = std::make_shared<MediaEngine>();
  m->video_codecs_ = video_codecs_;
  m->audio_codecs_ = audio_codecs_;
  m->header_extensions_ = header_extensions_;
  return m;
}

std::vector<RTCRtpCodecParameters> MediaEngine::codecs_by_kind(RTPCodecType kind) const {
  switch (kind) {
    // Once a kind is negotiated, its negotiated list is returned even when that list is empty.
    case RTPCodecType::Audio: return negotiated_audio_ ? negotiated_audio_codecs_ : audio_codecs_;
    case RTPCodecType::Video: return negotiated_video_ ? negotiated_video_codecs_ : video_codecs_;
    default: return {};
  }
}

RTCRtpParameters MediaEngine::rtp_parameters_by_kind(RTPCodecType kind, RTCRtpTransceiverDirection) {
  RTCRtpParameters out;
  const bool negotiated = (kind == RTPCodecType::Video && negotiated_video_) ||
                          (kind == RTPCodecType::Audio && negotiated_audio_);
  if (negotiated) {
    // After negotiation, only ids in negotiated_ flagged for this kind are listed; registered URIs
    // the peer did not negotiate are left out.
    for (const auto& [id, e] : negotiated_)
      if (flag_for(e, kind)) out.header_extensions.push_back({e.uri, id});
  } else {
    for (const auto& reg : header_extensions_) {
      if (!flag_for(reg, kind)) continue;
      std::optional<int64_t> id;
      for (auto& [nid, e] : negotiated_)
        if (e.uri == reg.uri) {
          // A URI the peer negotiated under the other kind gains this kind's flag here, so later
          // calls list it for both kinds.
          set_flag(e, kind);
          id = nid;
          break;
        }
      if (!id)
        for (const auto& [pid, e] : proposed_)
          if (e.uri == reg.uri) {
            id = pid;
            break;
          }
      if (!id) {
        // Ids are tried in ascending order: with 1 and 2 negotiated and 3 proposed, the next new
        // URI gets 4 and stays in proposed_ with the registration's flags.
        for (int64_t candidate = 1; candidate <= 14; ++candidate)
          if (!negotiated_.contains(candidate) && !proposed_.contains(candidate)) {
            id = candidate;
            proposed_[candidate] = reg;
            break;
          }
      }
      // With all fourteen ids in use, the extension is left out with a warning rather than failing
      // the call.
      if (!id) {
        media_engine_log()->warn("No available RTP extension ID for {}", reg.uri);
        continue;
      }
      out.header_extensions.push_back({reg.uri, *id});
    }
  }
  out.codecs = codecs_by_kind(kind);
  return out;
}

// Only the negotiated lists are searched, video first, so a payload type present in both resolves
// to video with its video extensions; before any remote description every lookup fails with
// ErrCodecNotFound.
Result<RTCRtpParameters> MediaEngine::codec_by_payload_type(uint8_t payload_type) const {
  const RTCRtpCodecParameters* found = nullptr;
  RTPCodecType kind = RTPCodecType::Video;
  for (const auto& c : negotiated_video_codecs_)
    if (c.payload_type == payload_type) {
      found = &c;
      break;
    }
  if (!found) {
    kind = RTPCodecType::Audio;
    for (const auto& c : negotiated_audio_codecs_)
      if (c.payload_type == payload_type) {
        found = &c;
        break;
      }
  }
  if (!found) return fail(Error(ErrorKind::ErrCodecNotFound));
  RTCRtpParameters out;
  for (const auto& [id, e] : negotiated_)
    if (flag_for(e, kind)) out.header_extensions.push_back({e.uri, id});
  out.codecs.push_back(*found);
  return out;
}

std::tuple<int64_t, bool, bool> MediaEngine::header_extension_id(std::string_view uri) const {
  for (const auto& [id, e] : negotiated_)
    if (e.uri == uri) return {id, e.is_audio, e.is_video};
  return {0, false, false};
}

void MediaEngine::push_codecs(std::vector<RTCRtpCodecParameters> codecs, RTPCodecType kind) {
  // Order is kept and pairs of MIME type and payload type already present are skipped; codecs of
  // any other kind are dropped.
  for (auto& c : codecs) {
    if (kind == RTPCodecType::Video)
      add_codec(negotiated_video_codecs_, std::move(c));
    else if (kind == RTPCodecType::Audio)
      add_codec(negotiated_audio_codecs_, std::move(c));
  }
}

Result<CodecMatch> MediaEngine::classify_remote_codec(const RTCRtpCodecParameters& remote, RTPCodecType kind,
                                                      std::span<const RTCRtpCodecParameters> exact,
                                                      std::span<const RTCRtpCodecParameters> partial) const {
  const auto& registered = kind == RTPCodecType::Audio ? audio_codecs_ : video_codecs_;
  auto fmtp = parse_fmtp(remote.capability.mime_type, remote.capability.sdp_fmtp_line);
  // A codec with an apt parameter is judged by the codec it points to, which must already be in
  // exact or partial; these hold only earlier codecs of the same section, so the order of the
  // section's codecs matters.
  if (auto apt = fmtp->parameter("apt")) {
    auto pt = sdp::text::parse_int<uint8_t>(*apt);
    // An apt that is not a number from 0 to 255 fails the whole learn_remote_description call.
    if (!pt) return fail(Error::parse_int(pt.error()));
    bool in_exact = false, in_partial = false;
    for (const auto& c : exact) in_exact = in_exact || c.payload_type == *pt;
    for (const auto& c : partial) in_partial = in_partial || c.payload_type == *pt;
    if (!in_exact && !in_partial) return CodecMatch::None;
    auto match = fuzzy_find_codec(remote, registered).second;
    // Example: an apt=96 codec whose target VP8 96 matched only partially comes back Partial even
    // when its own fuzzy match is exact.
    if (match == CodecMatch::Exact && !in_exact) return CodecMatch::Partial;
    return match;
  }
  return fuzzy_find_codec(remote, registered).second;
}

void MediaEngine::update_header_extension(int64_t id, std::string_view uri, RTPCodecType kind) {
  // A URI that was never registered changes nothing, not even proposed_.
  for (const auto& reg : header_extensions_) {
    if (reg.uri != uri) continue;
    MediaEngineHeaderExtension* by_uri = nullptr;
    int64_t by_uri_id = 0;
    for (auto& [nid, e] : negotiated_)
      if (e.uri == uri) {
        by_uri = &e;
        by_uri_id = nid;
        break;
      }
    if (by_uri) {
      // A different id for an already negotiated URI only warns; the earlier id is kept.
      if (by_uri_id != id)
        media_engine_log()->warn("Invalid ext id mapping in update_header_extension. {} was negotiated as {}, but was {} in call",
                       uri, by_uri_id, id);
      else
        set_flag(*by_uri, kind);
    } else if (auto it = negotiated_.find(id); it != negotiated_.end()) {
      media_engine_log()->warn("Assigning {} to {} would override previous assignment to {}, no action taken", id, uri,
                     it->second.uri);
    } else {
      // Flagged only for the calling kind, and only if the registration has that kind: a URI
      // registered for video only but announced in an audio section gets both flags false.
      negotiated_[id] = MediaEngineHeaderExtension{std::string(uri), reg.is_audio && kind == RTPCodecType::Audio,
                                                   reg.is_video && kind == RTPCodecType::Video};
    }
    // The id leaves proposed_ in every branch, the warning ones included.
    proposed_.erase(id);
  }
}

Result<void> MediaEngine::learn_remote_description(const sdp::SessionDescription& desc) {
  for (const auto& m : desc.media_descriptions) {
    // The media name is compared in lower case, so "AUDIO" counts as audio.
    const std::string media = util::ascii_lower(m.media_name.media);
    RTPCodecType kind;
    // The flag is set before any codec is checked: a first section whose codecs all fail to match
    // still fixes the kind, and later sections of that kind are skipped.
    if (!negotiated_audio_ && media == "audio") {
      kind = RTPCodecType::Audio;
      negotiated_audio_ = true;
    } else if (!negotiated_video_ && media == "video") {
      kind = RTPCodecType::Video;
      negotiated_video_ = true;
    } else {
      continue;
    }
    // A parse error stops the walk, leaving whatever earlier sections already recorded.
    auto codecs = FL_TRY(codecs_from_media_description(m));
    std::vector<RTCRtpCodecParameters> exact, partial;
    for (auto& c : codecs) {
      auto match = FL_TRY(classify_remote_codec(c, kind, exact, partial));
      if (match == CodecMatch::Exact)
        exact.push_back(std::move(c));
      else if (match == CodecMatch::Partial)
        partial.push_back(std::move(c));
    }
    // Partial matches are used only when there is no exact one; with neither, the section's extmap
    // lines are ignored.
    if (!exact.empty())
      push_codecs(std::move(exact), kind);
    else if (!partial.empty())
      push_codecs(std::move(partial), kind);
    else
      continue;
    auto ids = extension_ids_of_section(m);
    // A malformed extmap line fails the call after the section's codecs were already pushed.
    if (!ids) return fail(Error::sdp(ids.error()));
    for (const auto& [uri, id] : *ids) update_header_extension(id, uri, kind);
  }
  return {};
}

std::vector<RTCRtpCodecParameters> filter_codecs_by_media_engine(std::vector<RTCRtpCodecParameters>& codecs,
                                                                 const MediaEngine& engine, RTPCodecType kind) {
  auto reference = engine.codecs_by_kind(kind);
  // An empty input list yields the engine's whole list for the kind.
  if (codecs.empty()) return reference;
  std::vector<RTCRtpCodecParameters> out;
  for (auto& c : codecs) {
    auto [match_codec, match] = fuzzy_find_codec(c, reference);
    if (match == CodecMatch::None) continue;
    // Payload type 0 counts as unset: a caller's "video/VP8" with 0 becomes 96 with the defaults,
    // and since c is a reference the caller's vector changes too.
    if (c.payload_type == 0) c.payload_type = match_codec.payload_type;
    out.push_back(c);
  }
  return out;
}

sdp::Result<std::map<std::string, int64_t>> extension_ids_of_section(const sdp::MediaDescription& m) {
  std::map<std::string, int64_t> out;
  for (const auto& a : m.attributes) {
    if (a.key != "extmap") continue;
    // Each extmap line is parsed again from its text form, and one bad line fails the whole
    // section.
    auto e = sdp::ExtMapEntry::parse(a.to_string());
    if (!e) return std::unexpected(e.error());
    out[e->uri] = e->value;
  }
  return out;
}

}  // namespace webrtc
