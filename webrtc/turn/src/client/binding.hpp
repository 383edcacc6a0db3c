// The table of channel bindings shared by the TURN client (which reads it for ChannelData) and
// its relay connection (which drives the binding states).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "util/src/clock.hpp"
#include "util/src/runtime.hpp"

namespace turn {

enum class ChannelBindingState : uint8_t { Idle = 0, Requested = 1, Ready = 2, Refreshing = 3, Failed = 4 };

struct ChannelBinding {
  uint16_t number = 0;
  ChannelBindingState state = ChannelBindingState::Idle;
  util::SocketAddr addr;
  util::Instant refreshed_at{};
};

// "a.b.c.d:port" or "[v6]:port".
std::string addr_text(const util::SocketAddr& a);
// Reads the text form back; none when it is not one.
std::optional<util::SocketAddr> parse_addr_text(std::string_view text);

class ChannelBindingTable {
 public:
  ChannelBinding* find_by_address(const util::SocketAddr& addr);
  ChannelBinding* find_by_number(uint16_t number);
  // A new Idle binding with the next free number (0x4000..0x7FFF, wrapping, never a number that
  // is still bound), or nullptr when every number is in use.
  ChannelBinding* create(const util::SocketAddr& addr, util::Instant now);
  bool remove_by_address(const util::SocketAddr& addr);
  size_t size() const { return by_address_.size(); }

 private:
  std::map<uint16_t, std::string> by_number_;
  std::map<std::string, ChannelBinding> by_address_;
  uint16_t next_number_ = 0x4000;
};

}  // namespace turn
