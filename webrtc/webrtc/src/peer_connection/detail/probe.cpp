/*
 * Extracts the mid, RTP stream id and repaired stream id that a probe needs from an RTP packet's
 * header extensions. parse_probe_packet unmarshals the bytes, then probe_ids looks up each id
 * among the header's extensions and copies its payload as a string after checking that it is
 * UTF-8.
 */
#include "webrtc/src/peer_connection/detail/probe.hpp"

#include <vector>

#include "util/src/bytes.hpp"
#include "util/src/utf8.hpp"

namespace webrtc::detail {

namespace {

// The first extension with the id wins; an id that no extension carries yields an empty string
// rather than an error.
Result<std::string> identifier(const rtp::Header& header, uint8_t id) {
  for (const auto& e : header.extensions) {
    if (e.id != id) continue;
    std::span<const uint8_t> bytes = e.payload;
    if (auto bad = util::check_utf8(bytes)) return fail(Error::utf8(std::move(*bad)));
    return std::string(bytes.begin(), bytes.end());
  }
  return std::string();
}

}  // namespace

Result<ProbeIds> probe_ids(const rtp::Header& header, uint8_t mid_id, uint8_t rid_id, uint8_t rsid_id) {
  ProbeIds out;
  out.payload_type = header.payload_type;
  // Without the header's extension flag, the three identifiers stay empty and only the payload
  // type is reported.
  if (!header.extension) return out;
  out.mid = FL_TRY(identifier(header, mid_id));
  out.rid = FL_TRY(identifier(header, rid_id));
  out.rsid = FL_TRY(identifier(header, rsid_id));
  return out;
}

Result<std::pair<rtp::Packet, ProbeIds>> parse_probe_packet(const util::Bytes& bytes, uint8_t mid_id, uint8_t rid_id,
                                                            uint8_t rsid_id) {
  auto packet = rtp::Packet::unmarshal(bytes);
  if (!packet) return fail(Error::util(packet.error().into_util_error()));
  auto ids = FL_TRY(probe_ids(packet->header, mid_id, rid_id, rsid_id));
  return std::make_pair(std::move(*packet), std::move(ids));
}

}  // namespace webrtc::detail
