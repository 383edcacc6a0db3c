// What the forwarding threads and handlers use of a data channel. The peer connection's data
// channel is adapted to it; tests use an in-process stand-in. The channel lives on its runtime
// (`executor()`); the threads run its operations there and wait for them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/src/bytes.hpp"
#include "util/src/error.hpp"
#include "util/src/runtime.hpp"
#include "webrtc/src/data_channel/message.hpp"

namespace ferrylink {

// One message received on a data channel: the stack's own type.
using webrtc::DataChannelMessage;

class DataChannelPort {
 public:
  using MessageHandler = std::function<util::awaitable<void>(DataChannelMessage)>;
  using ClosedHandler = std::function<void(uint64_t lost)>;

  virtual ~DataChannelPort() = default;
  // The runtime the channel belongs to; every operation below except the label and the id runs there.
  virtual util::Executor executor() const = 0;
  // Fixed at creation; readable from any thread.
  virtual std::string label() const = 0;
  virtual uint16_t id() const = 0;
  // Sends the bytes as one message; the count of bytes written.
  virtual util::awaitable<util::Result<size_t>> send(util::Bytes data) = 0;
  virtual util::awaitable<util::Result<void>> close() = 0;
  // Replaces the handler that receives each message from the peer.
  virtual void on_message(MessageHandler handler) = 0;
  // Adds a handler run once, on the runtime, when the channel has closed (at once when it has),
  // with the number of messages it took (sends that succeeded) and never delivered: those the
  // peer had not acknowledged when the association ended under it. Called on the runtime.
  virtual void on_closed(ClosedHandler handler) = 0;
};

}  // namespace ferrylink
