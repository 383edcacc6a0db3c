#include "srtp/src/detail/rtp_header.hpp"

#include "util/src/byteorder.hpp"

namespace srtp::detail {

Result<RtpHeaderInfo> read_rtp_header(std::span<const uint8_t> p) {
  constexpr size_t kFixed = 12;
  if (p.size() < kFixed) return fail(Error::util(util::Error::other("RTP header size insufficient")));
  const size_t cc = p[0] & 0x0F;
  size_t len = kFixed + 4 * cc;
  if (p.size() < len) return fail(Error::util(util::Error::other("RTP header size insufficient")));
  if (p[0] & 0x10) {
    if (p.size() < len + 4) return fail(Error::util(util::Error::other("RTP header size insufficient for extension")));
    len += 4 + 4 * size_t{util::load_be16(p.data() + len + 2)};
    if (p.size() < len) return fail(Error::util(util::Error::other("RTP header size insufficient for extension")));
  }
  return RtpHeaderInfo{len, util::load_be16(p.data() + 2), util::load_be32(p.data() + 8)};
}

Status check_rtcp_header(std::span<const uint8_t> p) {
  if (p.size() < 8) return fail(Error(Error::Kind::ErrTooShortRtcp));
  if ((p[0] >> 6) != 2) return fail(Error::util(util::Error::other("invalid header version")));
  return {};
}

}  // namespace srtp::detail
