/*
 * Keeps each channel binding in a map keyed by the peer's text address, plus a map from channel
 * number to that same text, so a lookup by number passes through the address key. The text form is
 * written by addr_text and read back by parse_addr_text, which wants brackets exactly when the
 * address is IPv6. create hands out numbers in turn from next_number_, wrapping at the top. It
 * takes a number back from an old peer only once that peer's binding is reusable, dropping the old
 * binding.
 */
#include "turn/src/client/binding.hpp"

#include <fmt/format.h>

#include <charconv>

#include "turn/src/proto/channel_data.hpp"

namespace turn {

std::string addr_text(const util::SocketAddr& a) {
  if (a.address().is_v6()) return fmt::format("[{}]:{}", a.address().to_string(), a.port());
  return fmt::format("{}:{}", a.address().to_string(), a.port());
}

// With brackets the text splits at "]:", so "[::1]:3478" gives host "::1" and port "3478". Without
// brackets it splits at the last colon, and a host that still holds a colon is refused.
std::optional<util::SocketAddr> parse_addr_text(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  uint16_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty()) return std::nullopt;
  boost::system::error_code err;
  auto ip = util::asio::ip::make_address(std::string(host), err);
  if (err) return std::nullopt;
  if (text.starts_with('[') != ip.is_v6()) return std::nullopt;
  return util::SocketAddr(ip, p);
}

ChannelBinding* ChannelBindingTable::find_by_address(const util::SocketAddr& addr) {
  auto it = by_address_.find(addr_text(addr));
  return it == by_address_.end() ? nullptr : &it->second;
}

ChannelBinding* ChannelBindingTable::find_by_number(uint16_t number) {
  auto n = by_number_.find(number);
  if (n == by_number_.end()) return nullptr;
  // A number whose address entry is gone reads as no binding.
  auto it = by_address_.find(n->second);
  return it == by_address_.end() ? nullptr : &it->second;
}

namespace {
// A binding whose bind is under way, or that never had one that the server could hold, stays.
bool reusable(const ChannelBinding& b, util::Instant now) {
  if (b.state == ChannelBindingState::Requested || b.state == ChannelBindingState::Refreshing) return false;
  // A binding with no held_until (no bind ever sent) is never reusable. With held_until at 10:00
  // and the 300 s wait, it becomes reusable at 10:05.
  return b.held_until && now >= *b.held_until + kChannelRebindWait;
}
}  // namespace

ChannelBinding* ChannelBindingTable::create(const util::SocketAddr& addr, util::Instant now) {
  // Each number in the range is tried at most once per call, so a full table ends in nullptr
  // instead of looping.
  constexpr size_t kNumbers = kMaxChannelNumber - kMinChannelNumber + 1;
  for (size_t tried = 0; tried < kNumbers; ++tried) {
    const uint16_t number = next_number_;
    next_number_ = number == kMaxChannelNumber ? kMinChannelNumber : static_cast<uint16_t>(number + 1);
    if (auto held = by_number_.find(number); held != by_number_.end()) {
      // Still the number of a peer: given to another one only once the server surely let go of
      // it, or the peer's data would be misrouted (and the server refuse the bind).
      auto it = by_address_.find(held->second);
      // A number still held is skipped. If its address entry is already gone, only the stale
      // number entry is dropped below.
      if (it != by_address_.end() && !reusable(it->second, now)) continue;
      if (it != by_address_.end()) by_address_.erase(it);
      by_number_.erase(held);
    }
    const std::string key = addr_text(addr);
    by_number_[number] = key;
    auto& b = by_address_[key];
    b = ChannelBinding{number, ChannelBindingState::Idle, addr, now, std::nullopt};
    return &b;
  }
  return nullptr;
}

bool ChannelBindingTable::remove_by_address(const util::SocketAddr& addr) {
  auto it = by_address_.find(addr_text(addr));
  if (it == by_address_.end()) return false;
  auto n = by_number_.find(it->second.number);
  // The number entry is erased only if it still points at this address, so a number already taken
  // by another peer keeps its mapping.
  if (n != by_number_.end() && n->second == it->first) by_number_.erase(n);
  by_address_.erase(it);
  return true;
}

}  // namespace turn
