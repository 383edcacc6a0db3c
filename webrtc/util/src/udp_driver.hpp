// The driver of one UDP socket: on each readiness of the socket it reads every datagram waiting
// (recvmmsg, a batch of fixed slots at a time) and hands each to a sink with its sender, in the
// same call; then the sink flushes what the batch made due. No task, no queue: while the sink
// is busy, datagrams wait in the kernel's socket buffer.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/src/clock.hpp"
#include "util/src/conn.hpp"

namespace util {

// The one rule for receive errors, for every reader of a socket or connection: the source is
// gone for good (closed, not a socket); the error belongs to one datagram (too long, or an ICMP
// error an earlier send left on the socket) and the next read goes on; or it is unknown, and a
// reader bears only kMaxConsecutiveReceiveErrors of those in a row.
enum class ReceiveError { Fatal, PerDatagram, Unknown };
ReceiveError classify_receive_errno(int e);
inline constexpr int kMaxConsecutiveReceiveErrors = 64;
// True when the reader goes on after this error, counting unknown ones in a row.
bool continue_after_receive_error(ReceiveError kind, int& consecutive_unknown);

class UdpDriver {
 public:
  static constexpr size_t kBatch = 32;     // datagrams per recvmmsg
  static constexpr size_t kSlot = 8192;    // bytes per datagram slot; longer datagrams are dropped
  static constexpr size_t kMaxPerTurn = 4 * kBatch;  // then the runtime gets a turn

  UdpDriver(asio::ip::udp::socket& socket, std::shared_ptr<Clock> clock);
  ~UdpDriver();
  UdpDriver(const UdpDriver&) = delete;
  UdpDriver& operator=(const UdpDriver&) = delete;

  // The sink that gets the socket's datagrams from now on; null stops reading (datagrams stay
  // in the socket's buffer). The sink must stay alive while it is set.
  void set_sink(PacketSink* sink);

  // Reads with each datagram the local address it came to (the socket must have IP_PKTINFO or
  // IPV6_RECVPKTINFO set) and hands it to the sink as `to`.
  void report_local_addresses(bool on);

  // Datagrams dropped because they did not fit a slot, and receive errors skipped (the driver
  // stops reading after a fatal one, or after too many unknown ones in a row).
  uint64_t truncated() const;
  uint64_t errors() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace util
