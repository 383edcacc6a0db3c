// A datagram connection over a UDP socket of the operating system.
#pragma once

#include <memory>
#include <vector>

#include "util/src/conn.hpp"
#include "util/src/udp_driver.hpp"

namespace util {

// Receive and send buffer asked for each of the stack's UDP sockets: bursts of a peer must not
// overflow the kernel's default (about 200 KB) while the runtime is busy.
inline constexpr int kUdpSocketBufferBytes = 4 * 1024 * 1024;

// Buffer sizes as the kernel reports them (Linux reports twice what it grants for payload).
struct SocketBuffers {
  int receive = 0;
  int send = 0;
};

// Asks for `bytes` of receive and send buffer on the socket and reads back what the kernel set.
// When it granted less than asked (net.core.rmem_max / wmem_max), says so once per process at
// warn level. Failures to set are not errors: the socket works with smaller buffers.
SocketBuffers set_socket_buffers(int fd, int bytes);
SocketBuffers set_socket_buffers(asio::ip::udp::socket& socket, int bytes);

// `Conn` over one bound asynchronous UDP socket of the runtime. Receives and sends may run from
// several tasks at once; a receive in progress does not hold up a send. `close` changes nothing:
// the socket is released with the last handle. `remote_addr` is always none, also after
// `connect`.
//
// A datagram longer than the receive buffer is consumed and reported as an `Io` error
// ("Message too long"), never delivered cut short as if it were a shorter datagram.
class HostUdpConn final : public Conn {
 public:
  explicit HostUdpConn(asio::ip::udp::socket socket);
  ~HostUdpConn() override;

  // Opens a UDP socket of the address's family on the executor and binds it to the address
  // (port 0: the system chooses). IPv6 sockets are IPv6-only; receive and send buffers are
  // enlarged to kUdpSocketBufferBytes. Failures are `Io`.
  static Result<std::shared_ptr<HostUdpConn>> bind(const Executor& ex, SocketAddr addr);

  asio::ip::udp::socket& socket() { return socket_; }

  awaitable<Result<void>> connect(SocketAddr addr) override;
  awaitable<Result<size_t>> recv(std::span<uint8_t> buf) override;
  awaitable<Result<std::pair<size_t, SocketAddr>>> recv_from(std::span<uint8_t> buf) override;
  awaitable<Result<size_t>> send(std::span<const uint8_t> data) override;
  awaitable<Result<size_t>> send_to(std::span<const uint8_t> data, SocketAddr target) override;
  // Without waiting: the datagram is taken (and its size given) and goes out with the others
  // sent so in this handler, in one sendmmsg once it is done (or at once with a full batch),
  // before any later datagram; none when the socket's buffer is full. A datagram that cannot be
  // sent on its face (too long, another family) goes at once, for its error; one that the
  // system refuses later is counted in `refused_after_send` and lost.
  std::optional<Result<size_t>> try_send(std::span<const uint8_t> data) override;
  // Once what is held has gone to the system (waiting for room in the socket's buffer while
  // it is full); fails once the socket is closed.
  awaitable<Result<void>> writable() override;
  std::optional<Result<size_t>> try_send_to(std::span<const uint8_t> data, SocketAddr target) override;
  // Sends from one of the host's addresses, for a socket bound to the unspecified address (the
  // address is ignored on a socket bound to one address, as the system sends from that one).
  std::optional<Result<size_t>> try_send_from(std::span<const uint8_t> data, SocketAddr target, const IpAddr& source);
  // Bound to the unspecified address: sinks learn the local address of each datagram.
  bool bound_to_any() const { return bound_to_any_; }
  uint64_t refused_after_send() const;
  // Sinks are fed by a `UdpDriver` on the socket, on the runtime thread; a receive of its own
  // must not run meanwhile. The clock stamps the datagrams (none: the system clock). On a socket
  // bound to the unspecified address they get the local address each datagram came to.
  bool add_sink(PacketSink* sink) override;
  void remove_sink(PacketSink* sink) override;
  // Binds a layer above that reads the socket as a connection (its peer is the one it connected
  // to): one of the sinks, in place of the one bound before. Null unbinds.
  bool set_sink(PacketSink* upper) override;
  void set_clock(std::shared_ptr<Clock> clock) { clock_ = std::move(clock); }
  Result<SocketAddr> local_addr() const override;
  std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
  awaitable<Result<void>> close() override { co_return Result<void>{}; }

 private:
  // Receives one datagram, waiting for readiness; `from` gets the sender when not null.
  awaitable<Result<size_t>> receive(std::span<uint8_t> buf, SocketAddr* from);

  std::optional<Result<size_t>> send_now(std::span<const uint8_t> data, const SocketAddr* target,
                                         const IpAddr* source = nullptr);
  // Held for the batch (see try_send).
  std::optional<Result<size_t>> send_soon(std::span<const uint8_t> data, const SocketAddr* target,
                                          const IpAddr* source = nullptr);
  // The source to pass to the system: only on a socket bound to the unspecified address.
  const IpAddr* usable_source(const IpAddr* source) const;
  // An awaited send: after the held datagrams, at once when the socket takes it, else when it
  // has room.
  awaitable<Result<size_t>> send_waiting(std::span<const uint8_t> data, std::optional<SocketAddr> target,
                                         std::optional<IpAddr> source);
  // Sends every held datagram, waiting for room as needed.
  awaitable<Result<void>> drain();

  asio::ip::udp::socket socket_;
  std::shared_ptr<Clock> clock_;
  PacketSink* upper_ = nullptr;  // the sink bound with set_sink, one of sinks_
  std::vector<PacketSink*> sinks_;
  std::unique_ptr<UdpDriver> driver_;
  struct Outbox;
  std::shared_ptr<Outbox> out_;
  bool bound_to_any_ = false;
  bool v4_ = true;  // the socket's family
};

}  // namespace util
