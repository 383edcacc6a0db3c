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
  // Decides per datagram (after the probabilities): return false to drop it.
  std::function<bool(std::span<const uint8_t>)> filter{};
};

// A pair of connected in-memory datagram connections. Each end's recv returns the datagrams the
// other end sent, subject to the profile of that direction. close() ends the peer's recv with
// ErrUseClosedNetworkConn once its queue is drained.
struct PipePair {
  std::shared_ptr<util::Conn> a;
  std::shared_ptr<util::Conn> b;
};
PipePair pipe(std::shared_ptr<util::Clock> clock, LinkProfile a_to_b = {}, LinkProfile b_to_a = {});
// The same link whose ends also accept a sink (`set_sink`): datagrams for a bound sink are handed
// to its `on_packet` from a handler posted on `ex`, all that are queued in one handler followed by
// one `flush`, as a socket's readiness callback does; never inside the sender's call. Closing an
// end tells its bound sink (`on_close`).
PipePair sink_pipe(util::Executor ex, std::shared_ptr<util::Clock> clock, LinkProfile a_to_b = {},
                   LinkProfile b_to_a = {});

}  // namespace testkit
