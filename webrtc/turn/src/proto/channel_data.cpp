#include "turn/src/proto/channel_data.hpp"

#include "util/src/byteorder.hpp"

namespace turn {

namespace {
bool valid_number(uint16_t n) { return n >= kMinChannelNumber && n <= kMaxChannelNumber; }
}  // namespace

bool ChannelData::matches(std::span<const uint8_t> b) {
  if (b.size() < kChannelDataHeaderSize) return false;
  return valid_number(util::load_be16(b.data())) && util::load_be16(b.data() + 2) <= b.size() - kChannelDataHeaderSize;
}

Result<ChannelData> ChannelData::decode(std::span<const uint8_t> b) {
  util::Reader rd(b);
  auto number = rd.u16();
  auto length = rd.u16();
  if (!number || !length) return std::unexpected(Error(Error::Kind::ErrUnexpectedEof));
  if (!valid_number(*number)) return std::unexpected(Error(Error::Kind::ErrInvalidChannelNumber));
  auto data = rd.bytes(*length);
  if (!data) return std::unexpected(Error(Error::Kind::ErrBadChannelDataLength));
  return ChannelData{*number, {data->begin(), data->end()}};
}

std::vector<uint8_t> ChannelData::encode(uint16_t number, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  out.reserve(kChannelDataHeaderSize + data.size() + 3);
  util::Writer w(out);
  w.u16(number);
  w.u16(static_cast<uint16_t>(data.size()));
  w.bytes(data);
  w.zeros((4 - data.size() % 4) % 4);
  return out;
}

}  // namespace turn
