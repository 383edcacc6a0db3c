// The session-description record (offer or answer) and its JSON form {"type", "sdp"}.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "sdp/src/description/session.hpp"
#include "webrtc/src/error.hpp"
#include "webrtc/src/json.hpp"

namespace webrtc {

enum class RTCSdpType : uint8_t {
  Unspecified = 0,
  Offer = 1,
  Pranswer = 2,
  Answer = 3,
  Rollback = 4,
};

// "Unspecified", "offer", "pranswer", "answer", "rollback" (Display and JSON).
std::string_view to_string(RTCSdpType t);
// "Unspecified", "Offer", "Pranswer", "Answer", "Rollback".
std::string_view debug_name(RTCSdpType t);
inline std::ostream& operator<<(std::ostream& os, RTCSdpType t) { return os << to_string(t); }

struct RTCSessionDescription {
  RTCSdpType sdp_type = RTCSdpType::Unspecified;
  std::string sdp;
  // The description read from `sdp`; never read from or written to JSON.
  std::shared_ptr<const sdp::SessionDescription> parsed;

  // {"type":"<type>","sdp":"<escaped sdp>"}, no white space outside the strings.
  std::string to_json() const;
  // Reads the object form (members in any order, others skipped) or the array form
  // [type, sdp]. The result has no parsed description.
  static json::Result<RTCSessionDescription> from_json(std::string_view text);
  // Reads `sdp`; a refusal comes back as the Sdp variant.
  Result<sdp::SessionDescription> unmarshal() const;
};

}  // namespace webrtc
