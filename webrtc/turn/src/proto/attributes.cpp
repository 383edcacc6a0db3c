/*
 * Encodes the TURN attributes into STUN messages and reads them back. Each add_to fills a fixed
 * 4-byte value in network byte order, except DATA, which copies the bytes as given. The get_from
 * readers return m.get's error when the attribute is absent.
 */
#include "turn/src/proto/attributes.hpp"

#include "util/src/byteorder.hpp"

namespace turn {

stun::Result<void> ChannelNumber::add_to(stun::Message& m) const {
  std::array<uint8_t, 4> v{};
  // The number fills the first two bytes and the last two stay zero: 0x4001 gives 40 01 00 00.
  util::store_be16(v.data(), number);
  m.add(stun::kAttrChannelNumber, v);
  return {};
}

stun::Result<void> Lifetime::add_to(stun::Message& m) const {
  // duration_cast truncates, so 1500 ms is sent as 1 second and a zero duration as 0.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  std::array<uint8_t, 4> v{};
  util::store_be32(v.data(), static_cast<uint32_t>(static_cast<uint64_t>(secs)));
  m.add(stun::kAttrLifetime, v);
  return {};
}

stun::Result<std::chrono::nanoseconds> Lifetime::get_from(const stun::Message& m) {
  auto v = m.get(stun::kAttrLifetime);
  if (!v) return std::unexpected(v.error());
  // The value must be exactly four bytes; any other length fails as ErrAttributeSizeInvalid.
  if (v->size() != 4) return std::unexpected(stun::Error(stun::Error::Kind::ErrAttributeSizeInvalid));
  return std::chrono::seconds(util::load_be32(v->data()));
}

stun::Result<void> Data::add_to(stun::Message& m) const {
  m.add(stun::kAttrData, bytes);
  return {};
}

stun::Result<std::vector<uint8_t>> Data::get_from(const stun::Message& m) {
  auto v = m.get(stun::kAttrData);
  if (!v) return std::unexpected(v.error());
  return std::vector<uint8_t>(v->begin(), v->end());
}

stun::Result<void> RequestedTransport::add_to(stun::Message& m) const {
  // The protocol number goes in the first byte; the other three bytes stay zero.
  const std::array<uint8_t, 4> v{protocol, 0, 0, 0};
  m.add(stun::kAttrRequestedTransport, v);
  return {};
}

}  // namespace turn
