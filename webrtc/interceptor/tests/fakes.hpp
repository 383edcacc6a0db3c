// Readers and writers at the bottom of the interceptors under test.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "interceptor/src/interceptor.hpp"
#include "util/src/sync/notify.hpp"

namespace fakes {

using interceptor::Attributes;
using interceptor::Result;
using util::awaitable;

// Yields the packets pushed into it, waiting when there is none; fails once closed and drained.
template <class Packet>
struct Queue {
  // Packets waiting to be popped, oldest first.
  std::deque<Packet> items;
  util::sync::Notify notify;
  // Set by close; pop still hands out queued packets and fails only once none are left.
  bool closed = false;
  void push(Packet p) {
    items.push_back(std::move(p));
    // Wakes one waiting pop, if any.
    notify.notify_one();
  }
  void close() {
    closed = true;
    // Wakes a waiting pop so it can see the flag and fail instead of sleeping on forever.
    notify.notify_one();
  }
  awaitable<Result<Packet>> pop() {
    // Rechecks after every wake-up: a wake-up from close leaves the queue empty, and the loop then
    // sees closed and fails with ErrIoEOF.
    while (items.empty()) {
      if (closed) co_return util::fail(interceptor::Error(interceptor::ErrorKind::ErrIoEOF));
      co_await notify.notified();
    }
    auto p = std::move(items.front());
    items.pop_front();
    co_return p;
  }
};

struct RtpReader final : interceptor::RTPReader {
  Queue<rtp::Packet> queue;
  // Ignores the buffer and returns the next queued packet with the attributes it was given.
  awaitable<Result<std::pair<rtp::Packet, Attributes>>> read(std::span<uint8_t>, const Attributes& a) override {
    auto p = co_await queue.pop();
    // Passes the queue's end-of-input error up unchanged.
    if (!p) co_return util::fail(p.error());
    co_return std::pair{std::move(*p), a};
  }
};

struct RtcpReader final : interceptor::RTCPReader {
  Queue<rtcp::Packets> queue;
  awaitable<Result<std::pair<rtcp::Packets, Attributes>>> read(std::span<uint8_t>, const Attributes& a) override {
    auto p = co_await queue.pop();
    if (!p) co_return util::fail(p.error());
    co_return std::pair{std::move(*p), a};
  }
};

struct RtpWriter final : interceptor::RTPWriter {
  std::vector<rtp::Packet> written;
  bool fail = false;
  awaitable<Result<size_t>> write(const rtp::Packet& p, const Attributes&) override {
    // Records the packet even when fail is set, so a test sees that the write was attempted.
    written.push_back(p);
    if (fail) co_return util::fail(interceptor::Error(interceptor::ErrorKind::ErrIoEOF));
    co_return p.payload.size();
  }
};

struct RtcpWriter final : interceptor::RTCPWriter {
  std::vector<rtcp::Packets> written;
  awaitable<Result<size_t>> write(const rtcp::Packets& p, const Attributes&) override {
    written.push_back(p);
    co_return p.size();
  }
  // Every written packet of type T, in order.
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& list : written)
      for (const auto& p : list)
        if (const auto* t = p->as<T>()) out.push_back(*t);
    return out;
  }
};

// Defaults give SSRC 1 and a 10-byte payload filled with 0xAB.
inline rtp::Packet rtp_packet(uint16_t seq, uint32_t ts = 0, uint32_t ssrc = 1, size_t payload = 10) {
  rtp::Packet p;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.header.ssrc = ssrc;
  p.payload = util::Bytes(std::vector<uint8_t>(payload, 0xAB));
  return p;
}

inline interceptor::StreamInfo stream_info(uint32_t ssrc, std::vector<interceptor::RTCPFeedback> feedback = {},
                                           uint32_t clock_rate = 90'000) {
  interceptor::StreamInfo info;
  info.ssrc = ssrc;
  info.clock_rate = clock_rate;
  info.rtcp_feedback = std::move(feedback);
  return info;
}

}  // namespace fakes
