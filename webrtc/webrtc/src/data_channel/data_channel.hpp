// The data channel the peer connection and its user see: opened on an SCTP stream (dialed by
// us or accepted from the peer), it delivers every message to the message handler and reports
// its end to the close and error handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "data/src/data_channel.hpp"
#include "util/src/bytes.hpp"
#include "util/src/sync/handler_slot.hpp"
#include "util/src/sync/notify.hpp"
#include "webrtc/src/api/setting_engine.hpp"
#include "webrtc/src/data_channel/message.hpp"
#include "webrtc/src/error.hpp"

namespace webrtc {

class RTCSctpTransport;

struct RTCDataChannelParameters {
  std::string label = {};
  std::string protocol = {};
  std::optional<uint16_t> negotiated = {};  // agreed out of band with this stream identifier
  uint16_t max_packet_life_time = 0;   // milliseconds; 0: none
  uint16_t max_retransmits = 0;        // 0: none
  bool ordered = true;
};

enum class RTCDataChannelState : uint8_t { Unspecified = 0, Connecting = 1, Open = 2, Closing = 3, Closed = 4 };
// "connecting", "open", "closing", "closed"; "Unspecified"
std::string_view to_string(RTCDataChannelState s);

// Largest message a channel reads: the association's maximum message size. The read loops of a
// thread share one buffer of this size; a channel keeps none.
inline constexpr size_t kDataChannelReadBuffer = 65536;

// The channel type and reliability parameter a channel of these parameters is dialed with.
std::pair<data::ChannelType, uint32_t> channel_type_for(const RTCDataChannelParameters& p);

class RTCDataChannel : public std::enable_shared_from_this<RTCDataChannel> {
 public:
  using MessageHandler = util::sync::HandlerSlot<DataChannelMessage>;
  using CloseHandler = util::sync::HandlerSlot<>;
  using ErrorHandler = util::sync::HandlerSlot<Error>;
  using OpenHandler = util::sync::HandlerSlot<>;

  // State Connecting; "DataChannel-" and the creation time in nanoseconds as statistics id.
  // The id is the negotiated one, or `stream_identifier` for a channel the peer opened.
  RTCDataChannel(RTCDataChannelParameters params, std::shared_ptr<SettingEngine> setting_engine,
                 std::optional<uint16_t> stream_identifier = std::nullopt);

  // Opens a channel of ours on the transport's association (once; later calls do nothing). An
  // open that fails (no free identifier; the association refuses the stream, e.g. a negotiated
  // identifier still in use or still being reset) ends the channel: it is Closed, which takes it
  // out of the transport's list, and its error and close handlers run.
  util::awaitable<Result<void>> open(std::shared_ptr<RTCSctpTransport> transport);
  // Takes a data-layer channel on `association` (ours after dialing, or one the peer opened): the
  // channel is Open, the open handler runs once, and the read loop starts (unless channels are
  // detached). A channel already closed (the peer's, closed when announced) closes the stream
  // instead.
  util::awaitable<void> handle_open(const data::DataChannel& dc, std::weak_ptr<sctp::Association> association);
  // One binary message; an empty one goes out as the empty-message convention says.
  util::awaitable<Result<size_t>> send(util::Bytes payload);
  util::awaitable<Result<size_t>> send_text(std::string text);
  // Shuts and resets the stream: the channel is Closing until the stream is closed (our reset,
  // which follows what we queued on it, and the peer's are done, or the association ended), then
  // Closed, and the close handler runs once.
  util::awaitable<Result<void>> close();
  // Run once when the channel becomes Closed (the SCTP transport forgets it then), before the
  // close handler; at once when it is already Closed. A later call replaces an earlier one.
  void on_closed_notice(std::function<void()> f);

  void on_open(OpenHandler::Handler h);
  void on_message(MessageHandler::Handler h) { shared_->on_message.set(std::move(h)); }
  void on_close(CloseHandler::Handler h) { shared_->on_close.set(std::move(h)); }
  void on_error(ErrorHandler::Handler h) { shared_->on_error.set(std::move(h)); }

  RTCDataChannelState ready_state() const { return shared_->state; }
  const std::string& label() const { return params_.label; }
  const std::string& protocol() const { return params_.protocol; }
  bool ordered() const { return params_.ordered; }
  uint16_t max_retransmits() const { return params_.max_retransmits; }
  uint16_t max_packet_life_time() const { return params_.max_packet_life_time; }
  bool negotiated() const { return params_.negotiated.has_value(); }
  // The stream identifier; none before it is chosen.
  std::optional<uint16_t> id() const { return id_; }
  const std::string& stats_id() const { return stats_id_; }
  // The data-layer channel while the channel is open (or closing): a Closed channel lets its
  // stream go.
  const std::optional<data::DataChannel>& data_channel() const { return shared_->dc; }
  // Once Closed: the messages sent on the channel (their sends succeeded) that the peer had not
  // acknowledged cumulatively when the association ended under the channel, and so never
  // delivers. 0 while it is not Closed, and when it closed otherwise: by the resets of its stream
  // (ours follows every message sent: the peer has them), whichever side closed it first.
  size_t lost_messages() const { return shared_->lost_messages; }

 private:
  // What the read loop and handler tasks hold instead of the channel itself.
  struct Shared {
    RTCDataChannelState state = RTCDataChannelState::Connecting;
    MessageHandler on_message;
    CloseHandler on_close;
    ErrorHandler on_error;
    bool close_reported = false;
    bool loop_running = false;
    util::sync::CancellationToken closing;
    std::optional<data::DataChannel> dc;
    // The association of the stream, to tell its end from the stream's resets.
    std::weak_ptr<sctp::Association> association;
    size_t lost_messages = 0;
    std::function<void()> closed_notice;
  };
  static util::awaitable<void> read_loop(std::shared_ptr<Shared> shared, std::shared_ptr<data::DataChannel> dc);
  static util::awaitable<void> report_close(std::shared_ptr<Shared> shared);
  static util::awaitable<void> close_when_stream_closed(std::shared_ptr<Shared> shared, std::shared_ptr<sctp::Stream> stream);
  // Ends a channel whose open failed with `e`.
  util::awaitable<void> fail_open(Error e);
  util::awaitable<void> run_on_open();

  RTCDataChannelParameters params_;
  std::shared_ptr<SettingEngine> setting_engine_;
  std::string stats_id_;
  std::optional<uint16_t> id_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  OpenHandler on_open_;
  bool open_started_ = false;
  std::optional<util::Executor> ex_;
};

}  // namespace webrtc
