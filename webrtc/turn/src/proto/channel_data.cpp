/*
 * Frames and parses ChannelData. matches is a quick test with no error detail. decode copies the
 * data out, while view points into the caller's buffer. Both go through read_header, which checks
 * the header and that the announced data is present. encode writes the header, the data and zero
 * padding up to a multiple of 4.
 */
#include "turn/src/proto/channel_data.hpp"

#include <utility>

#include "util/src/byteorder.hpp"

namespace turn {

namespace {
bool valid_number(uint16_t n) { return n >= kMinChannelNumber && n <= kMaxChannelNumber; }
}  // namespace

bool ChannelData::matches(std::span<const uint8_t> b) {
  if (b.size() < kChannelDataHeaderSize) return false;
  // The announced length must fit in what follows the header. Padding after the data is allowed:
  // 40 00 00 01 fails, while 40 00 00 01 07 00 00 00 matches.
  return valid_number(util::load_be16(b.data())) && util::load_be16(b.data() + 2) <= b.size() - kChannelDataHeaderSize;
}

namespace {
// The channel number and the data length of a header whose data fits in `b`.
Result<std::pair<uint16_t, uint16_t>> read_header(std::span<const uint8_t> b) {
  util::Reader rd(b);
  auto number = rd.u16();
  auto length = rd.u16();
  if (!number || !length) return std::unexpected(Error(Error::Kind::ErrUnexpectedEof));
  if (!valid_number(*number)) return std::unexpected(Error(Error::Kind::ErrInvalidChannelNumber));
  // Only the presence of the data is checked. Bytes after it, such as padding, are neither read
  // nor required.
  if (!rd.bytes(*length)) return std::unexpected(Error(Error::Kind::ErrBadChannelDataLength));
  return std::pair{*number, *length};
}
}  // namespace

Result<ChannelData> ChannelData::decode(std::span<const uint8_t> b) {
  auto h = read_header(b);
  if (!h) return std::unexpected(h.error());
  auto data = b.subspan(kChannelDataHeaderSize, h->second);
  return ChannelData{h->first, {data.begin(), data.end()}};
}

Result<ChannelData::View> ChannelData::view(std::span<uint8_t> b) {
  auto h = read_header(b);
  if (!h) return std::unexpected(h.error());
  return View{h->first, b.subspan(kChannelDataHeaderSize, h->second)};
}

std::vector<uint8_t> ChannelData::encode(uint16_t number, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  // The extra 3 bytes cover the most padding a frame can need.
  out.reserve(kChannelDataHeaderSize + data.size() + 3);
  util::Writer w(out);
  w.u16(number);
  w.u16(static_cast<uint16_t>(data.size()));
  w.bytes(data);
  // Example: 5 data bytes give (4 - 1) % 4 = 3 zeros, so the frame is 4 + 5 + 3 = 12 bytes. With 4
  // data bytes no padding is added.
  w.zeros((4 - data.size() % 4) % 4);
  return out;
}

}  // namespace turn
