// The accept path of the SCTP transport: every stream the peer opens becomes a data channel once
// its DATA_CHANNEL_OPEN is read, each stream on its own, so that an open that never completes
// holds up no other channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "sctp/src/association/association.hpp"
#include "util/src/sync/handler_slot.hpp"
#include "webrtc/src/api/setting_engine.hpp"
#include "webrtc/src/data_channel/data_channel.hpp"

namespace webrtc::detail {

// Streams whose first message is still incomplete wait for it aside, at most this many at once
// (a newer one makes the oldest give way) and each at most this long; then the stream is
// closed (reset), which the peer sees as the channel's end.
inline constexpr size_t kMaxPendingOpens = 16;
inline constexpr std::chrono::seconds kPendingOpenTimeLimit{30};

// Where accepted channels go.
struct AcceptSink {
  std::shared_ptr<std::vector<std::shared_ptr<RTCDataChannel>>> channels;  // each until it is Closed
  std::shared_ptr<util::sync::HandlerSlot<std::shared_ptr<RTCDataChannel>>> handler;
  std::shared_ptr<uint32_t> accepted;
  std::shared_ptr<SettingEngine> setting_engine;
};

// Accepts the peer's channels until the association ends: each one is reported to the handler
// (then counted, and listed until it is Closed) and opened. Returns when the association
// accepts no more streams.
util::awaitable<void> accept_peer_channels(std::shared_ptr<sctp::Association> association, AcceptSink sink);

}  // namespace webrtc::detail
