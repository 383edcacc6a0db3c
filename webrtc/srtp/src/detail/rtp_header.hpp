// The fields of an RTP header that protection needs, read without going past the packet.
#pragma once

#include <span>

#include "srtp/src/cipher/cipher.hpp"
#include "srtp/src/error.hpp"

namespace srtp::detail {

// The fixed header, CSRC list and extension block as their own fields declare them; the
// payload starts right after. A header that does not fit in `packet` is refused.
Result<RtpHeaderInfo> read_rtp_header(std::span<const uint8_t> packet);

// The checks every RTCP packet passes before protection: long enough for the header word and
// the sender SSRC, version 2.
Status check_rtcp_header(std::span<const uint8_t> packet);

}  // namespace srtp::detail
