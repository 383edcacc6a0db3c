// The UDP socket connected to the local service, shared by the forwarding threads: one reads
// while another sends. Receives wait at most the socket's receive time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace ferrylink {

// The datagram buffer size (also printed as the MTU).
inline constexpr size_t kDatagramBufferSize = 2040;
// The local socket's receive time-out.
inline constexpr std::chrono::milliseconds kLocalRecvTimeout{1000};

class LocalSocket {
 public:
  // Binds 0.0.0.0:0 and connects to `host`:`port` (resolved; each IPv4 address tried in turn),
  // then sets the receive time-out. The error is the failure's description with its fixed text.
  static std::expected<std::shared_ptr<LocalSocket>, std::string> connect(const std::string& host,
                                                                           const std::string& port,
                                                                           std::chrono::milliseconds recv_timeout = kLocalRecvTimeout);
  explicit LocalSocket(int fd) : fd_(fd) {}
  ~LocalSocket();
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;

  // One datagram into `buf`; the datagram's real length, which exceeds the buffer when it was
  // cut short. A time-out is errc::resource_unavailable_try_again or errc::timed_out.
  std::expected<size_t, std::error_code> recv(std::span<uint8_t> buf) const;
  std::expected<size_t, std::error_code> send(std::span<const uint8_t> data) const;
  // Several datagrams in one call: waits (at most the receive time-out) for the first, then
  // takes what else is already there, one datagram per buffer. `lens[i]` is datagram i's real
  // length (more than the buffer when it was cut short). Returns how many arrived. Without
  // `wait`, takes only what is there: none is errc::resource_unavailable_try_again at once.
  std::expected<size_t, std::error_code> recv_many(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens,
                                                   bool wait = true) const;
  // Sends datagrams in one call, in order; returns how many went (at least one), or the error
  // of the first, which was not sent.
  std::expected<size_t, std::error_code> send_many(std::span<const std::span<const uint8_t>> datagrams) const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A receive that ended for want of data (the platform reports "would block" or "timed out").
bool is_timeout(std::error_code ec);
// Receive errors that say nothing about our socket and pass (an ICMP error for an earlier
// datagram, while the local service restarts; an interrupted call).
bool is_transient_recv_error(std::error_code ec);

}  // namespace ferrylink
