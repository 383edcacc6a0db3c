// The receiver start task: a remote track is announced only once its codec is known, which the
// payload type of its first packet tells.
#include "util/src/log.hpp"
#include "webrtc/src/peer_connection/detail/internal.hpp"

namespace webrtc::detail {

namespace {

const std::shared_ptr<spdlog::logger>& receiver_start_log() {
  static const auto log = util::log::get("webrtc::peer_connection::peer_connection_internal");
  return log;
}

util::awaitable<void> receiver_start_task(std::shared_ptr<TrackRemote> track, std::shared_ptr<OnTrackSlot> slot,
                                          std::shared_ptr<RTCRtpReceiver> receiver,
                                          std::shared_ptr<RTCRtpTransceiver> transceiver, size_t receive_mtu) {
  std::vector<uint8_t> storage(receive_mtu);
  const std::span<uint8_t> buf(storage);
  // The peek learns the codec and leaves the packet for the application's first read.
  auto first = co_await track->peek(buf);
  if (!first) {
    receiver_start_log()->warn("Could not determine PayloadType for SSRC {} ({})", track->ssrc(), first.error().message());
    co_return;
  }
  if (auto ok = track->update_codec(first->first); !ok) {
    receiver_start_log()->warn("Failed to set codec settings for track SSRC {} ({})", track->ssrc(), ok.error().message());
    co_return;
  }
  auto ex = co_await util::asio::this_coro::executor;
  dispatch_on_track(ex, std::move(slot), std::move(track), std::move(receiver), std::move(transceiver));
}

}  // namespace

void spawn_receiver_start_task(const util::Executor& ex, std::shared_ptr<TrackRemote> track,
                               std::shared_ptr<OnTrackSlot> slot, std::shared_ptr<RTCRtpReceiver> receiver,
                               std::shared_ptr<RTCRtpTransceiver> transceiver, size_t receive_mtu) {
  util::spawn(ex,
              receiver_start_task(std::move(track), std::move(slot), std::move(receiver), std::move(transceiver),
                                  receive_mtu),
              "receiver start");
}

}  // namespace webrtc::detail
