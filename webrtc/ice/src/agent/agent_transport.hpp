// The agent connection: the datagram connection through which the layers above send over the
// selected candidate pair and read what the agent's candidates received.
#pragma once

#include <memory>

#include "ice/src/candidate/candidate_pair.hpp"
#include "util/src/conn.hpp"
#include "util/src/sink_queue.hpp"

namespace ice {

namespace detail {
class AgentInternal;
struct TestAccess;
}  // namespace detail

// Total bytes the receive queue holds before further datagrams are dropped.
inline constexpr size_t kAgentConnBufferBytes = 1'000'000;

class AgentConn final : public util::Conn {
 public:
  // `ex` runs the hand-over to a layer that binds late; `clock` gives the time it carries.
  explicit AgentConn(util::Executor ex, std::shared_ptr<util::Clock> clock = util::system_clock());

  util::awaitable<util::Result<void>> connect(util::SocketAddr addr) override;
  util::awaitable<util::Result<size_t>> recv(std::span<uint8_t> buf) override;
  util::awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t> buf) override;
  util::awaitable<util::Result<size_t>> send_to(std::span<const uint8_t> data, util::SocketAddr target) override;
  // Over the selected pair, without waiting; none when its connection cannot send at once.
  std::optional<util::Result<size_t>> try_send(std::span<const uint8_t> data) override;
  // The selected pair's local candidate's; fails once the connection is done or while no pair
  // is selected.
  util::awaitable<util::Result<void>> writable() override;
  // Binds the layer above: each datagram the agent accepts is handed to it in the call that
  // received it (until unbound with null); without a sink they queue for `recv`. What queued
  // before the binding goes to `upper` first, in order, from a handler of its own; so does the
  // end when the agent has closed already.
  bool set_sink(util::PacketSink* upper) override {
    queue_.bind(upper);
    return true;
  }
  util::Result<util::SocketAddr> local_addr() const override;
  std::optional<util::SocketAddr> remote_addr() const override;
  util::awaitable<util::Result<void>> close() override;

  const std::shared_ptr<CandidatePair>& selected_pair() const { return selected_pair_; }
  uint64_t bytes_received() const { return bytes_received_ + queue_.handed_over_bytes(); }
  uint64_t bytes_sent() const { return bytes_sent_; }
  bool done() const { return done_; }

 private:
  // The agent selects the pair, fills the receive queue and ends the connection.
  friend class detail::AgentInternal;
  friend struct detail::TestAccess;
  void set_selected_pair(std::shared_ptr<CandidatePair> p) { selected_pair_ = std::move(p); }
  void set_done() { done_ = true; }
  util::Buffer& buffer() { return queue_.buffer(); }
  // One datagram from the selected path's peer: to the sink, or into the receive queue
  // (refused when it is full).
  util::Result<void> deliver(util::Instant now, std::span<uint8_t> data);
  // After a batch of datagrams: the sink emits what the batch made due.
  void flush(util::Instant now) { queue_.flush(now); }
  // No datagram follows: the sink hears of it, the queue closes.
  util::awaitable<void> end_input();

  util::SinkQueue queue_;
  std::shared_ptr<CandidatePair> selected_pair_;
  uint64_t bytes_received_ = 0;
  uint64_t bytes_sent_ = 0;
  bool done_ = false;
};

}  // namespace ice
