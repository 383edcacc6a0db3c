// What this side can send and receive as media (codecs per kind with their RTCP feedback, RTP
// header extensions) and, once a remote description was applied, what the peer negotiated.
//
// Registration runs while the engine is owned by one party, before it is shared; the
// negotiated part grows afterwards, on the runtime thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "sdp/src/description/session.hpp"
#include "webrtc/src/error.hpp"
#include "webrtc/src/rtp_transceiver/codec_match.hpp"
#include "webrtc/src/rtp_transceiver/rtp_codec.hpp"

namespace webrtc {

struct MediaEngineHeaderExtension {
  std::string uri;
  bool is_audio = false;
  bool is_video = false;
  bool operator==(const MediaEngineHeaderExtension&) const = default;
};

struct RTCRtpParameters {
  std::vector<RTCRtpHeaderExtensionParameters> header_extensions;
  std::vector<RTCRtpCodecParameters> codecs;
};

class MediaEngine {
 public:
  static constexpr size_t kMaxHeaderExtensions = 15;

  // Registration (exclusive owner only).
  Result<void> register_codec(RTCRtpCodecParameters codec, RTPCodecType kind);
  // Opus 111, G722 9, PCMU 0, PCMA 8; VP8 96, VP9 98/100, H.264 102/127/125/108/123, AV1 41,
  // ulpfec 116.
  Result<void> register_default_codecs();
  // Appended to every codec of the kind registered so far (no duplicate check).
  void register_feedback(RTCPFeedback feedback, RTPCodecType kind);
  Result<void> register_header_extension(std::string uri, RTPCodecType kind);
  // A new engine with the registrations and nothing negotiated.
  std::shared_ptr<MediaEngine> copy_registrations() const;

  // Queries.
  std::vector<RTCRtpCodecParameters> codecs_by_kind(RTPCodecType kind) const;
  // The direction does not change the result. Before negotiation every registered extension of
  // the kind gets an id (the peer's if it named one, else the one proposed before, else the
  // smallest free from 1 to 14, remembered).
  RTCRtpParameters rtp_parameters_by_kind(RTPCodecType kind, RTCRtpTransceiverDirection direction);
  Result<RTCRtpParameters> codec_by_payload_type(uint8_t payload_type) const;
  // (id, audio, video) of a negotiated extension; (0, false, false) when none.
  std::tuple<int64_t, bool, bool> header_extension_id(std::string_view uri) const;
  void push_codecs(std::vector<RTCRtpCodecParameters> codecs, RTPCodecType kind);

  // Learning from a remote description: the first audio and the first video section fix the
  // negotiated codecs of their kind; their "extmap" ids are recorded.
  Result<void> learn_remote_description(const sdp::SessionDescription& desc);
  Result<CodecMatch> classify_remote_codec(const RTCRtpCodecParameters& remote, RTPCodecType kind,
                                           std::span<const RTCRtpCodecParameters> exact,
                                           std::span<const RTCRtpCodecParameters> partial) const;
  void update_header_extension(int64_t id, std::string_view uri, RTPCodecType kind);

  const std::vector<RTCRtpCodecParameters>& audio_codecs() const { return audio_codecs_; }
  const std::vector<RTCRtpCodecParameters>& video_codecs() const { return video_codecs_; }
  const std::vector<MediaEngineHeaderExtension>& header_extensions() const { return header_extensions_; }
  const std::map<int64_t, MediaEngineHeaderExtension>& negotiated_header_extensions() const { return negotiated_; }
  const std::map<int64_t, MediaEngineHeaderExtension>& proposed_header_extensions() const { return proposed_; }
  bool negotiated_audio() const { return negotiated_audio_; }
  bool negotiated_video() const { return negotiated_video_; }

 private:
  std::vector<RTCRtpCodecParameters> video_codecs_;
  std::vector<RTCRtpCodecParameters> audio_codecs_;
  std::vector<MediaEngineHeaderExtension> header_extensions_;
  std::vector<RTCRtpCodecParameters> negotiated_video_codecs_;
  std::vector<RTCRtpCodecParameters> negotiated_audio_codecs_;
  std::map<int64_t, MediaEngineHeaderExtension> proposed_;
  std::map<int64_t, MediaEngineHeaderExtension> negotiated_;
  bool negotiated_video_ = false;
  bool negotiated_audio_ = false;
};

// The given codecs that the engine knows for the kind (a payload type 0 takes the engine's,
// in the caller's list too); the engine's list when none is given.
std::vector<RTCRtpCodecParameters> filter_codecs_by_media_engine(std::vector<RTCRtpCodecParameters>& codecs,
                                                                 const MediaEngine& engine, RTPCodecType kind);

// "extmap" URI → id of one media section (a later line for the same URI wins).
sdp::Result<std::map<std::string, int64_t>> extension_ids_of_section(const sdp::MediaDescription& m);

}  // namespace webrtc
