// The agent's connection and gathering states.
#pragma once

#include <cstdint>
#include <string_view>

namespace ice {

// Each value is the byte that connection_state_from_byte accepts back, and 0 is Unspecified.
enum class ConnectionState : uint8_t {
  Unspecified = 0,
  New = 1,
  Checking = 2,
  Connected = 3,
  Completed = 4,
  Failed = 5,
  Disconnected = 6,
  Closed = 7,
};

// The names are capitalised, unlike the lowercase names of the gathering and pair states.
inline std::string_view to_string(ConnectionState s) {
  switch (s) {
    case ConnectionState::New: return "New";
    case ConnectionState::Checking: return "Checking";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Completed: return "Completed";
    case ConnectionState::Failed: return "Failed";
    case ConnectionState::Disconnected: return "Disconnected";
    case ConnectionState::Closed: return "Closed";
    default: return "Unspecified";
  }
}

// Any byte outside 1 to 7, such as 0 or 8, reads as Unspecified, so a stored byte never turns into
// a value outside the enumeration.
inline ConnectionState connection_state_from_byte(uint8_t b) {
  return b >= 1 && b <= 7 ? static_cast<ConnectionState>(b) : ConnectionState::Unspecified;
}

// 0 only between the agent's creation and the restart that ends it.
enum class GatheringState : uint8_t { Unspecified = 0, New = 1, Gathering = 2, Complete = 3 };

// Unspecified and any out-of-range value both print as "unspecified".
inline std::string_view to_string(GatheringState s) {
  switch (s) {
    case GatheringState::New: return "new";
    case GatheringState::Gathering: return "gathering";
    case GatheringState::Complete: return "complete";
    default: return "unspecified";
  }
}

}  // namespace ice
