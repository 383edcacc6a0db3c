// A sink that keeps what a connection hands it, for a test to read: each datagram with its
// sender and the local address it came to (where the connection gives them), every flush and
// every close.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "util/src/packet_sink.hpp"

namespace testkit {

struct Datagram {
  std::vector<uint8_t> bytes;
  std::optional<util::SocketAddr> from;  // its sender, where the connection gave it
  std::optional<util::IpAddr> to;        // the local address it came to, where given
};

class RecordingSink final : public util::PacketSink {
 public:
  // In the order they came; a test may take them out from the front.
  std::deque<Datagram> got;
  // One entry per flush: how many datagrams had come by then, all told.
  std::vector<size_t> flushes;
  size_t closes = 0;

  void on_packet(util::Instant, std::span<uint8_t> bytes, util::PacketAddrs addrs) override {
    got.push_back(Datagram{{bytes.begin(), bytes.end()},
                           addrs.from ? std::optional(*addrs.from) : std::nullopt,
                           addrs.to ? std::optional(*addrs.to) : std::nullopt});
    ++received_;
  }
  void flush(util::Instant) override { flushes.push_back(received_); }
  void on_close() override { ++closes; }

  // The bytes of what is in `got`, in order.
  std::vector<std::vector<uint8_t>> payloads() const {
    std::vector<std::vector<uint8_t>> out;
    out.reserve(got.size());
    for (const auto& d : got) out.push_back(d.bytes);
    return out;
  }

  // For datagrams from real sockets: runs `io` a few milliseconds at a time until `got` holds at
  // least `n` or `within` has passed; whether it does.
  bool wait_for(boost::asio::io_context& io, size_t n,
                std::chrono::milliseconds within = std::chrono::seconds(1)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return got.size() >= n;
  }

 private:
  size_t received_ = 0;
};

}  // namespace testkit
