/*
 * Implements the agent's datagram connection over the candidate pair that the agent selects.
 * Inbound datagrams arrive through deliver. It either hands each one straight to a bound sink or
 * writes it into the SinkQueue's buffer, where recv reads it; end_input closes that buffer.
 * Outbound data goes only through try_send and writable, which both use the selected pair's local
 * candidate and fail once done_ is set or while no pair is selected. Calls that take a caller's
 * address (connect, send_to) report not-applicable, because the peer comes from the selected pair.
 */
#include "ice/src/agent/agent_transport.hpp"

#include "ice/src/util.hpp"

namespace ice {

namespace {
// Wraps a plain message as an I/O error of kind Other, the form the closed-connection failures
// take.
util::Error io_other(std::string text) { return util::Error::io(util::IoKind::Other, std::move(text)); }
// An I/O failure caused by another error, which stays reachable as its cause.
util::Error io_other(const util::Error& cause) { return util::Error::io(util::IoKind::Other, cause); }
// The same wrapping for an ICE error such as ErrNoCandidatePairs, kept reachable as the cause.
util::Error io_other(const Error& cause) { return util::Error::io(util::IoKind::Other, cause); }
}  // namespace

AgentConn::AgentConn(util::Executor ex, std::shared_ptr<util::Clock> clock)
    : queue_(std::move(ex), kAgentConnBufferBytes, std::move(clock)) {}

// Always fails: the peer address comes from the selected pair, not from the caller.
util::awaitable<util::Result<void>> AgentConn::connect(util::SocketAddr) {
  co_return std::unexpected(util::Error::not_applicable_io());
}

util::awaitable<util::Result<size_t>> AgentConn::recv(std::span<uint8_t> buf) {
  // Checked before the queue is touched, so a done connection fails even while datagrams are still
  // buffered.
  if (done_) co_return std::unexpected(io_other("Conn is closed"));
  // A datagram already queued is taken without the queue's task.
  auto& queue = queue_.buffer();
  auto now = queue.try_read(buf);
  // Otherwise it waits with no deadline until a datagram arrives or end_input closes the buffer.
  auto r = now ? std::move(*now) : co_await queue.read(buf, std::nullopt);
  if (!r) co_return std::unexpected(io_other(r.error()));
  // Counts only bytes read here; bytes handed to a sink are counted in deliver or by the queue's
  // handed-over total.
  bytes_received_ += *r;
  co_return *r;
}

util::awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> AgentConn::recv_from(std::span<uint8_t> buf) {
  // The address is taken before the wait, so a pair selected while recv waits is not the one
  // reported; without a pair, nothing is read.
  auto raddr = remote_addr();
  if (!raddr) co_return std::unexpected(util::Error::not_applicable_io());
  auto r = co_await recv(buf);
  if (!r) co_return std::unexpected(r.error());
  co_return std::pair{*r, *raddr};
}

std::optional<util::Result<size_t>> AgentConn::try_send(std::span<const uint8_t> data) {
  using R = util::Result<size_t>;
  if (done_) return R(std::unexpected(io_other("Conn is closed")));
  // Payloads that look like STUN are refused, since the agent's own checks go out through the
  // candidates and not through this connection.
  if (looks_like_stun(data)) return R(std::unexpected(util::Error::other("ErrIceWriteStunMessage")));
  // Only the selected pair carries traffic: a pair that was never confirmed by the peer's
  // nomination is not a path to send application data on.
  const auto& pair = selected_pair_;
  if (!pair) return R(std::unexpected(io_other(Error(Error::Kind::ErrNoCandidatePairs))));
  auto r = pair->local->try_write_to(data, *pair->remote);
  // Cannot send at once: none, so the caller can await writable and try again.
  if (!r) return std::nullopt;
  if (!*r) return R(std::unexpected(io_other(r->error())));
  // Counts the whole datagram, not the count the write returned.
  bytes_sent_ += data.size();
  return R(**r);
}

util::awaitable<util::Result<void>> AgentConn::writable() {
  if (done_) co_return std::unexpected(io_other("Conn is closed"));
  // A copy of the shared pointer keeps the pair alive through the wait even if it is deselected
  // meanwhile.
  auto pair = selected_pair_;
  if (!pair) co_return std::unexpected(io_other(Error(Error::Kind::ErrNoCandidatePairs)));
  auto local = pair->local;
  auto r = co_await local->writable();
  if (!r) co_return std::unexpected(io_other(r.error()));
  co_return util::Result<void>{};
}

util::Result<void> AgentConn::deliver(util::Instant now, std::span<uint8_t> data) {
  // In direct mode the datagram reaches the sink within this call, with no addresses attached, and
  // is counted here.
  if (queue_.direct()) {
    bytes_received_ += data.size();
    queue_.sink()->on_packet(now, data, {});
    return {};
  }
  // No value means the write would have to wait; the datagram is then refused as ErrBufferFull
  // instead of waited for.
  auto w = queue_.buffer().try_write(data);
  // Another task holds the queue only while it waits; a producer that cannot wait drops.
  if (!w) return std::unexpected(util::Error(util::Error::Kind::ErrBufferFull));
  if (!*w) return std::unexpected(std::move(w->error()));
  return {};
}

util::awaitable<void> AgentConn::end_input() {
  // The queue ends before the buffer closes, so a bound sink hears of the end and a waiting recv
  // wakes on the closed buffer.
  queue_.end();
  co_await queue_.buffer().close();
}

util::awaitable<util::Result<size_t>> AgentConn::send_to(std::span<const uint8_t>, util::SocketAddr) {
  // Always fails, like connect: data goes only over the selected pair.
  co_return std::unexpected(util::Error::not_applicable_io());
}

util::Result<util::SocketAddr> AgentConn::local_addr() const {
  if (!selected_pair_) return std::unexpected(util::Error::io(util::IoKind::AddrNotAvailable, "Addr Not Available"));
  return selected_pair_->local->addr();
}

std::optional<util::SocketAddr> AgentConn::remote_addr() const {
  if (!selected_pair_) return std::nullopt;
  return selected_pair_->remote->addr();
}

// Reports success and changes nothing; the agent ends the connection through set_done and
// end_input.
util::awaitable<util::Result<void>> AgentConn::close() { co_return util::Result<void>{}; }

}  // namespace ice
