/*
 * Reads RTP header fields and checks RTCP headers without reading past the packet, turning each
 * failure into an rtp or rtcp error kind wrapped in the SRTP error.
 */
#include "srtp/src/detail/rtp_header.hpp"

#include "rtcp/src/error.hpp"
#include "rtp/src/error.hpp"
#include "util/src/byteorder.hpp"

namespace srtp::detail {

namespace {
Error rtp_error(rtp::Error::Kind k) { return Error::util(rtp::Error(k).into_util_error()); }
Error rtcp_error(rtcp::Error::Kind k) { return Error::util(rtcp::Error(k).into_util_error()); }
}  // namespace

Result<RtpHeaderInfo> read_rtp_header(std::span<const uint8_t> p) {
  constexpr size_t kFixed = 12;
  if (p.size() < kFixed) return fail(rtp_error(rtp::Error::Kind::ErrHeaderSizeInsufficient));
  // The CSRC count is the low four bits of the first byte, and each CSRC takes 4 bytes; for
  // example cc=2 gives a 20-byte header before any extension.
  const size_t cc = p[0] & 0x0F;
  size_t len = kFixed + 4 * cc;
  if (p.size() < len) return fail(rtp_error(rtp::Error::Kind::ErrHeaderSizeInsufficient));
  if (p[0] & 0x10) {
    if (p.size() < len + 4) return fail(rtp_error(rtp::Error::Kind::ErrHeaderSizeInsufficientForExtension));
    // The extension's 16-bit length sits 2 bytes into its 4-byte header and counts 32-bit words;
    // with cc=0 and length 1 the header ends at 12+4+4=20.
    len += 4 + 4 * size_t{util::load_be16(p.data() + len + 2)};
    if (p.size() < len) return fail(rtp_error(rtp::Error::Kind::ErrHeaderSizeInsufficientForExtension));
  }
  // The sequence number is at bytes 2-3 and the SSRC at bytes 8-11, both big-endian.
  return RtpHeaderInfo{len, util::load_be16(p.data() + 2), util::load_be32(p.data() + 8)};
}

Status check_rtcp_header(std::span<const uint8_t> p) {
  // Under 4 bytes there is no header; under 8 no sender SSRC either.
  if (p.size() < 8) return fail(rtcp_error(rtcp::Error::Kind::PacketTooShort));
  // The version is the top two bits of the first byte.
  if ((p[0] >> 6) != 2) return fail(rtcp_error(rtcp::Error::Kind::BadVersion));
  return {};
}

}  // namespace srtp::detail
