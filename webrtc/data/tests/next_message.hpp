// Reading a data channel in tests as the peer connection's read loop reads it; the data layer's
// tests and the webrtc layer's hand-driven offerer use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "data/src/data_channel.hpp"

namespace data_testing {

// The next data message of `ch` into `buf`, read as RTCDataChannel's read loop reads one: wait
// until its stream is readable, then take what is ready, until a data message comes, (length,
// is_string), or the end, (0, false). Establishment messages and messages longer than `buf` are
// taken by read_ready and never returned.
inline util::awaitable<data::Result<std::pair<size_t, bool>>> next_message(data::DataChannel& ch, std::span<uint8_t> buf) {
  while (true) {
    if (!ch.stream()->readable()) co_await ch.stream()->wait_readable();
    auto r = co_await ch.read_ready(buf);
    if (!r) co_return util::fail(r.error());
    if (r->kind == data::DataChannel::Ready::Kind::Message) co_return std::pair<size_t, bool>{r->length, r->is_string};
    if (r->kind == data::DataChannel::Ready::Kind::End) co_return std::pair<size_t, bool>{0, false};
  }
}

}  // namespace data_testing
