/*
 * Encodes and decodes the 13-byte record header: content type, version major and minor, a 16-bit
 * epoch, a 48-bit sequence number and a 16-bit length, all big-endian.
 */
#include "dtls/src/record_layer/record_layer_header.hpp"

#include "util/src/byteorder.hpp"

namespace dtls {

ContentType content_type_from(uint8_t code) {
  // Codes 20 to 23 map directly; others become Invalid, and rejecting them is left to the record
  // parser.
  if (code >= 20 && code <= 23) return static_cast<ContentType>(code);
  return ContentType::Invalid;
}

Status RecordLayerHeader::marshal_into(std::span<uint8_t> out) const {
  // The sequence number must fit in 48 bits; this is checked before any byte is written.
  if (sequence_number > kMaxSequenceNumber) return fail(Error::Kind::ErrSequenceNumberOverflow);
  if (out.size() < kRecordLayerHeaderSize) return fail(Error::Kind::ErrBufferTooSmall);
  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>(content_type);
  p[1] = version.major;
  p[2] = version.minor;
  util::store_be16(p + 3, epoch);
  util::store_be48(p + 5, sequence_number);
  util::store_be16(p + 11, length);
  return {};
}

Status RecordLayerHeader::marshal(std::vector<uint8_t>& out) const {
  // Checked before the resize, so a failing header leaves out at its old size.
  if (sequence_number > kMaxSequenceNumber) return fail(Error::Kind::ErrSequenceNumberOverflow);
  size_t at = out.size();
  out.resize(at + kRecordLayerHeaderSize);
  return marshal_into(std::span<uint8_t>(out).subspan(at));
}

Result<RecordLayerHeader> RecordLayerHeader::unmarshal(std::span<const uint8_t> in) {
  // The version is judged once the sequence number is read, before the length field.
  if (in.size() < 11) return fail(Error::unexpected_eof());
  RecordLayerHeader h;
  h.content_type = content_type_from(in[0]);
  h.version = {in[1], in[2]};
  h.epoch = util::load_be16(in.data() + 3);
  h.sequence_number = util::load_be48(in.data() + 5);
  // Records marked as DTLS 1.0 are accepted alongside DTLS 1.2.
  if (h.version != kProtocolVersion1_2 && h.version != kProtocolVersion1_0) {
    return fail(Error::Kind::ErrUnsupportedProtocolVersion);
  }
  // Only the length field needs the full 13 bytes.
  if (in.size() < kRecordLayerHeaderSize) return fail(Error::unexpected_eof());
  h.length = util::load_be16(in.data() + 11);
  return h;
}

}  // namespace dtls
