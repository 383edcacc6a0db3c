// One data channel at the level of the SCTP association: the establishment protocol on its
// stream, payload protocol identifiers for text/binary and empty messages, reliability.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "data/src/message.hpp"
#include "sctp/src/association/association.hpp"

namespace data {

struct DataChannelConfig {
  ChannelType channel_type = ChannelType::Reliable;
  bool negotiated = false;
  uint16_t priority = 0;
  uint32_t reliability_parameter = 0;
  std::string label;
  std::string protocol;
  bool operator==(const DataChannelConfig&) const = default;
};

// A handle: copies share the stream and the counters.
class DataChannel {
 public:
  // Opens stream `id` on the association and dials on it.
  static util::awaitable<Result<DataChannel>> dial(std::shared_ptr<sctp::Association> association, uint16_t id,
                                                   DataChannelConfig config);
  // Sends DATA_CHANNEL_OPEN (unless negotiated) on the stream.
  static util::awaitable<Result<DataChannel>> client(std::shared_ptr<sctp::Stream> stream, DataChannelConfig config);
  // Takes the next stream the peer opened; a stream already used by one of `existing` gives
  // back that channel.
  static util::awaitable<Result<DataChannel>> accept(std::shared_ptr<sctp::Association> association,
                                                     DataChannelConfig config, std::span<const DataChannel> existing);
  // Reads the peer's DATA_CHANNEL_OPEN from the stream and acknowledges it; a stream the peer has
  // already reset gives its channel unacknowledged (it still reads what came before the reset).
  static util::awaitable<Result<DataChannel>> server(std::shared_ptr<sctp::Stream> stream, DataChannelConfig config);

  DataChannel(std::shared_ptr<sctp::Stream> stream, DataChannelConfig config);

  // What read_ready found.
  struct Ready {
    enum class Kind : uint8_t { Message, End, Nothing };
    Kind kind = Kind::Nothing;
    size_t length = 0;
    bool is_string = false;
  };
  // Reads what the stream has ready, never waiting for data: one data message into `buf`, the end
  // of the stream, or nothing (nothing was ready, or what was ready was an establishment message,
  // handled here, or a message longer than `buf`, dropped). Nothing waits between the read into
  // `buf` and the return of a data message, and an establishment message is parsed before its
  // answer is written: a reader may use storage shared with other readers of the thread, provided
  // it waits for readable() without it and copies the message out before it waits again.
  util::awaitable<Result<Ready>> read_ready(std::span<uint8_t> buf);
  // Writes one message; an empty one goes as a single zero byte with the empty identifier.
  util::awaitable<Result<size_t>> write_data_channel(util::Bytes payload, bool is_string);
  util::awaitable<Result<size_t>> write_data_channel_ack();
  void commit_reliability_params();
  util::awaitable<Result<void>> close();

  void set_buffered_amount_low_threshold(size_t threshold) { stream_->set_buffered_amount_low_threshold(threshold); }
  void on_buffered_amount_low(std::function<util::awaitable<void>()> f) { stream_->on_buffered_amount_low(std::move(f)); }
  uint16_t stream_identifier() const { return stream_->stream_identifier(); }
  size_t buffered_amount() const { return stream_->buffered_amount(); }
  // The data messages written (their writes succeeded) that the peer has not acknowledged
  // cumulatively yet. Once the association has ended under the stream these never reach the
  // peer's application. A message the peer acknowledged only in gap blocks still counts: the
  // peer may lack a message before it, and never delivers it if the association ends first (it
  // has left the buffered amount, though). What is written on the stream other than through
  // this channel (and its copies) is not known here and counts as holding the messages behind it.
  size_t buffered_messages() const;

  const DataChannelConfig& config() const { return config_; }
  const std::shared_ptr<sctp::Stream>& stream() const { return stream_; }
  size_t messages_sent() const { return counters_->messages_sent; }
  size_t messages_received() const { return counters_->messages_received; }
  size_t bytes_sent() const { return counters_->bytes_sent; }
  size_t bytes_received() const { return counters_->bytes_received; }

 private:
  // A message handed to the stream, until the peer has acknowledged it cumulatively.
  struct Unacknowledged {
    uint64_t write = 0;  // the write that handed it over
    bool data = false;   // a data message (not an establishment message)
    bool written = false;  // its write has succeeded (until then it waits for room)
  };
  struct Counters {
    size_t messages_sent = 0;
    size_t messages_received = 0;
    size_t bytes_sent = 0;
    size_t bytes_received = 0;
    // The messages written on the stream and not acknowledged cumulatively, oldest first.
    std::deque<Unacknowledged> unacknowledged;
    // Written data messages among them.
    size_t unacknowledged_messages = 0;
    // The stream's count of messages acknowledged cumulatively, as far as they were let go here.
    uint64_t acknowledged_seen = 0;
    uint64_t next_write = 0;
  };
  // Around each write on the stream: its message takes its place among the unacknowledged ones
  // (none when the stream refuses it at once), and keeps it once written.
  std::optional<uint64_t> begin_write(size_t bytes, bool data);
  void end_write(std::optional<uint64_t> write, bool written);
  // Lets go of the oldest messages as far as the stream counts messages acknowledged cumulatively.
  void forget_acknowledged() const;
  util::awaitable<Result<void>> handle_dcep(std::span<const uint8_t> bytes);

  DataChannelConfig config_;
  std::shared_ptr<sctp::Stream> stream_;
  std::shared_ptr<Counters> counters_;
};

}  // namespace data
