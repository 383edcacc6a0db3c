// Answering the peer's offer and serving the session: the peer connection with our own data
// channel, the answer published through the signalling in use, the handlers that end the
// session, and the forwarding that wires the first peer channel to the worker threads.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bin/ferrylink/config.hpp"
#include "bin/ferrylink/data_channel_port.hpp"
#include "bin/ferrylink/done_channel.hpp"
#include "bin/ferrylink/local_socket.hpp"
#include "bin/ferrylink/queues.hpp"
#include "webrtc/src/data_channel/data_channel.hpp"
#include "webrtc/src/peer_connection/peer_connection.hpp"

namespace ferrylink {

// The peer connection's data channel seen through the forwarding port. The port takes the
// channel's close handler: what is to run at the channel's close is added to the port
// (on_closed).
class RtcDataChannelPort final : public DataChannelPort {
 public:
  // Made on the runtime.
  RtcDataChannelPort(util::Executor ex, std::shared_ptr<webrtc::RTCDataChannel> ch);
  util::Executor executor() const override { return ex_; }
  std::string label() const override { return label_; }
  uint16_t id() const override { return id_; }
  util::awaitable<util::Result<size_t>> send(util::Bytes data) override;
  util::awaitable<util::Result<void>> close() override;
  void on_message(MessageHandler handler) override;
  void on_closed(ClosedHandler handler) override;
  // Whether the channel has closed (its close handlers have run). On the runtime.
  bool closed() const { return closing_->closed; }

 private:
  struct Closing {
    bool closed = false;
    uint64_t lost = 0;
    std::vector<ClosedHandler> handlers;
  };
  util::Executor ex_;
  std::shared_ptr<webrtc::RTCDataChannel> ch_;
  std::shared_ptr<Closing> closing_ = std::make_shared<Closing>();
  std::string label_;
  uint16_t id_;
};

class ChannelServer;

struct AcceptOutcome {
  std::optional<webrtc::RTCSessionDescription> local_description;
  webrtc::RTCSessionDescription answer;
  std::shared_ptr<webrtc::RTCPeerConnection> peer_connection;
  std::shared_ptr<webrtc::RTCDataChannel> own_channel;
  QueueSender<StopSignal> stop_tx;
  QueueReceiver<StopSignal> stop_rx;
  DoneSender done_tx;
  DoneReceiver done_rx;
  // Serves the peer's channels from before the answer goes out; forwarding starts once it has
  // the local socket.
  std::shared_ptr<ChannelServer> channels;
};

// Time limits of the start-up waits.
struct StartupLimits {
  std::chrono::milliseconds gathering{30'000};
  std::chrono::milliseconds channel_open{60'000};
};

// Builds the peer connection with our own channel and the peer's channel handler, applies the
// offer, answers, waits for gathering (a fatal failure past the limit) and publishes the answer
// (a failed or skipped publication is fatal). The error is the failing step's description.
util::awaitable<std::expected<AcceptOutcome, std::string>> accept_offer(webrtc::RTCSessionDescription offer,
                                                                        ConnectionParameters params,
                                                                        StartupLimits limits = {});

// Forwards on the first data channel the peer opens (also one that opened while the answer was
// published and the local socket connected) until the session ends (done signal), then
// closes our own channel. A later channel from the peer is closed with a log line.
util::awaitable<void> run_forwarding(ConnectionParameters params, std::shared_ptr<LocalSocket> socket, AcceptOutcome& outcome,
                                     StartupLimits limits = {});

// After run_forwarding, on a thread other than the runtime (which must still run): closes the
// served channel's send queues, waits a little for the forwarding threads to hand on or give up
// what they hold, and logs the queues' final figures ("Dropped so far" counts every datagram given
// up). Does nothing when no channel was served.
void end_forwarding(AcceptOutcome& outcome);

// Closes our own channel and the peer connection (a second call does nothing); failures are
// not reported: the session is over.
util::awaitable<void> close_session(AcceptOutcome& outcome);

}  // namespace ferrylink
