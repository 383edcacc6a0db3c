// The default interceptors of every peer connection, with what the media engine must offer for
// them: generic NACK (with picture loss indication) on video, transport-wide congestion-control
// feedback and its sequence-number extension on audio and video.
#pragma once

#include "interceptor/src/chain.hpp"
#include "webrtc/src/api/media_engine/media_engine.hpp"
#include "webrtc/src/error.hpp"

namespace webrtc {

// Registers the feedback and the extension on the engine, then appends the NACK responder, the
// NACK generator, the receiver and the sender reports and the transport-wide feedback receiver
// to the registry, in that order. The codecs must be registered first: feedback only goes to
// codecs that exist. A failing extension registration ends it with that error and leaves the
// registry as it was; what was registered on the engine by then stays.
Result<void> add_default_interceptors(interceptor::Registry& registry, MediaEngine& media_engine);

}  // namespace webrtc
