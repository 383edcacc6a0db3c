// The table of channel bindings shared by the TURN client (which reads it for ChannelData) and
// its relay connection (which drives the binding states).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "util/src/clock.hpp"
#include "util/src/runtime.hpp"

namespace turn {

// Idle: no bind is known to hold (a new binding, or one whose last ChannelBind got no answer):
// the next send binds it, with the binding's own number.
enum class ChannelBindingState : uint8_t { Idle = 0, Requested = 1, Ready = 2, Refreshing = 3, Failed = 4 };

// A server keeps a channel binding for 10 minutes after its last successful ChannelBind, and the
// number goes to another peer (or the peer to another number) only 5 minutes after that (RFC
// 8656 12).
inline constexpr auto kChannelLifetime = std::chrono::seconds(600);
inline constexpr auto kChannelRebindWait = std::chrono::seconds(300);

struct ChannelBinding {
  uint16_t number = 0;
  ChannelBindingState state = ChannelBindingState::Idle;
  util::SocketAddr addr;
  util::Instant refreshed_at{};  // the last successful bind (until then: the binding's creation)
  // Until when the server may hold the binding: the channel lifetime after the end of the last
  // ChannelBind that the server may have granted (answered with success, or not answered at
  // all). None while no such request was sent.
  std::optional<util::Instant> held_until;
};

// "a.b.c.d:port" or "[v6]:port".
std::string addr_text(const util::SocketAddr& a);
// Reads the text form back; none when it is not one.
std::optional<util::SocketAddr> parse_addr_text(std::string_view text);

class ChannelBindingTable {
 public:
  ChannelBinding* find_by_address(const util::SocketAddr& addr);
  ChannelBinding* find_by_number(uint16_t number);
  // A new Idle binding with the next free number (0x4000..0x7FFF, wrapping), or nullptr when
  // every number is in use. A number stays with its peer, whatever became of the peer's binds,
  // until the server surely holds it no more (`held_until`) and the rebind wait is over; only
  // then, with no bind under way, does it go to another peer (the old peer's binding dropped).
  ChannelBinding* create(const util::SocketAddr& addr, util::Instant now);
  bool remove_by_address(const util::SocketAddr& addr);
  size_t size() const { return by_address_.size(); }

 private:
  std::map<uint16_t, std::string> by_number_;
  std::map<std::string, ChannelBinding> by_address_;
  uint16_t next_number_ = 0x4000;
};

}  // namespace turn
