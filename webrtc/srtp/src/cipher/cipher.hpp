// The protection of single packets once the context has settled the rollover counter, the
// SRTCP index and the SSRC. Outputs go to a caller's vector, replaced; with enough capacity
// a packet costs no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "srtp/src/error.hpp"

namespace srtp {

// An SRTCP packet around its encrypted part: the header word and the sender SSRC stay in the
// clear, and the E flag with the 31-bit index follows the payload.
inline constexpr size_t kRtcpClearLength = 8;
inline constexpr size_t kRtcpIndexLength = 4;

// What the ciphers need of an RTP header: its length on the wire and the fields of the IV.
struct RtpHeaderInfo {
  size_t header_len = 0;
  uint16_t sequence_number = 0;
  uint32_t ssrc = 0;
};

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual size_t auth_tag_len() const = 0;
  // The 31-bit SRTCP index of a protected RTCP packet.
  virtual Result<uint32_t> rtcp_index(std::span<const uint8_t> packet) const = 0;
  virtual Status encrypt_rtp(std::span<const uint8_t> plain, const RtpHeaderInfo& header, uint32_t roc,
                             std::vector<uint8_t>& out) = 0;
  virtual Status decrypt_rtp(std::span<const uint8_t> packet, const RtpHeaderInfo& header, uint32_t roc,
                             std::vector<uint8_t>& out) = 0;
  virtual Status encrypt_rtcp(std::span<const uint8_t> plain, uint32_t index, uint32_t ssrc,
                              std::vector<uint8_t>& out) = 0;
  virtual Status decrypt_rtcp(std::span<const uint8_t> packet, uint32_t index, uint32_t ssrc,
                              std::vector<uint8_t>& out) = 0;
};

}  // namespace srtp
