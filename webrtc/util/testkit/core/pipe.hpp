// An in-memory datagram link with seeded impairments. Free of GoogleTest so that benchmarks
// can use it as well as tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "util/src/clock.hpp"
#include "util/src/conn.hpp"

namespace testkit {

// How an in-memory link treats each datagram.
struct LinkProfile {
  double loss = 0;         // probability a datagram is dropped
  double duplicate = 0;    // probability it is delivered twice
  double reorder = 0;      // probability it is held back behind the next one
  util::Duration delay{};  // one-way delay (needs the clock to advance)
  uint64_t seed = 1;
  // The most datagrams the direction holds that the receiving end has not taken yet (on their
  // way or queued); a send beyond them is refused for now (`try_send` gives none, `writable`
  // waits for room). 0: no limit.
  size_t capacity = 0;
  // Decides per datagram (after the probabilities): return false to drop it.
  std::function<bool(std::span<const uint8_t>)> filter{};
  // Each datagram's delay is drawn evenly from delay ± jitter (never below 0), from draws of its
  // own: datagrams overtake one another, and the other draws stay as without it.
  util::Duration jitter{};
};

// A pair of connected in-memory datagram connections, each end subject to the profile of the
// direction it sends in. An end drives the layer above as a socket does: a sink (`set_sink`, or
// `add_sink`) is handed the datagrams with the sending end's address from a handler posted on
// `ex`, all that are queued in one handler followed by one `flush`, never inside the sender's
// call; closing an end tells the sink bound with `set_sink` (`on_close`). An end
// without a sink keeps what comes for `recv` (a test reading the link itself). close() ends the
// peer's recv with ErrUseClosedNetworkConn once its queue is drained. An end's `writable` waits
// for room under the profile's capacity and fails once either end is closed.
struct PipePair {
  std::shared_ptr<util::Conn> a;
  std::shared_ptr<util::Conn> b;
};
PipePair pipe(util::Executor ex, std::shared_ptr<util::Clock> clock, LinkProfile a_to_b = {}, LinkProfile b_to_a = {});

}  // namespace testkit
