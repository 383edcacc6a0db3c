// One message received on a data channel: what the channel's message handler is given.
#pragma once

#include "util/src/bytes.hpp"

namespace webrtc {

struct DataChannelMessage {
  bool is_string = false;
  util::Bytes data;
};

}  // namespace webrtc
