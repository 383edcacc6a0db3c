// The API's record of one ICE candidate, and its conversions to and from the agent's candidate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ice/src/candidate/candidate.hpp"
#include "webrtc/src/error.hpp"

namespace webrtc {

enum class RTCIceProtocol : uint8_t { Unspecified = 0, Udp = 1, Tcp = 2 };
// "udp", "tcp"; "Unspecified" for anything else.
std::string_view to_string(RTCIceProtocol p);

// Numbered as the agent's candidate types.
enum class RTCIceCandidateType : uint8_t { Unspecified = 0, Host = 1, Srflx = 2, Prflx = 3, Relay = 4 };

struct RTCIceCandidate {
  std::string stats_id;
  std::string foundation;
  uint32_t priority = 0;
  std::string address;
  RTCIceProtocol protocol = RTCIceProtocol::Unspecified;
  uint16_t port = 0;
  uint16_t component = 0;
  RTCIceCandidateType candidate_type = RTCIceCandidateType::Unspecified;
  std::string tcp_type;         // "active", "passive", "so" or "unspecified"
  std::string related_address;  // empty when there is none
  uint16_t related_port = 0;

  static RTCIceCandidate from_candidate(const ice::Candidate& c);
  // A new agent candidate (not added to any agent); the TCP type is not carried over.
  // ErrICECandidateTypeUnknown for an unspecified type; the constructor's failure as Ice.
  Result<std::shared_ptr<ice::Candidate>> to_candidate() const;
  bool operator==(const RTCIceCandidate&) const = default;
};

struct RTCIceCandidatePair {
  std::string stats_id;  // "<local stats id>-<remote stats id>"
  RTCIceCandidate local;
  RTCIceCandidate remote;
};

}  // namespace webrtc
