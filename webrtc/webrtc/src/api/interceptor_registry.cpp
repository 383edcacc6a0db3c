/*
 * Registers NACK and PLI feedback for video, and transport-cc feedback plus its header extension
 * for video and audio, on the media engine, then appends the default interceptor builders to the
 * registry.
 */
#include "webrtc/src/api/interceptor_registry.hpp"

#include "interceptor/src/defaults.hpp"
#include "interceptor/src/twcc/receiver.hpp"

namespace webrtc {

Result<void> add_default_interceptors(interceptor::Registry& registry, MediaEngine& media_engine) {
  media_engine.register_feedback(RTCPFeedback{"nack", ""}, RTPCodecType::Video);
  media_engine.register_feedback(RTCPFeedback{"nack", "pli"}, RTPCodecType::Video);
  for (const auto kind : {RTPCodecType::Video, RTPCodecType::Audio}) {
    media_engine.register_feedback(RTCPFeedback{"transport-cc", ""}, kind);
    // If the audio extension fails, the video entries stay on the engine and no builders are
    // added.
    FL_TRY(media_engine.register_header_extension(std::string(interceptor::kTransportCcUri), kind));
  }
  interceptor::add_default_builders(registry);
  return {};
}

}  // namespace webrtc
