/*
 * Encodes and decodes typed attribute values on top of Message::add and Message::get. The four
 * text attributes are checked against per-type size limits and, on read, UTF-8. Transport
 * addresses are XOR-coded with the magic cookie and the message's transaction id. ERROR-CODE is
 * read from its class and number bytes. Because the mask comes from transaction_id, a message's
 * identifier must be set before an address is added, and decoding uses the identifier read from
 * the header.
 */
#include "stun/src/attributes.hpp"

#include "util/src/byteorder.hpp"
#include "util/src/utf8.hpp"

namespace stun {

namespace {
// Only the four text types have a limit. Any other type yields nullopt, which add_to and
// get_from_as both turn into the Other error.
std::optional<size_t> text_limit(AttrType t) {
  if (t == kAttrUsername) return kMaxUsernameSize;
  if (t == kAttrRealm) return kMaxRealmSize;
  if (t == kAttrNonce) return kMaxNonceSize;
  if (t == kAttrSoftware) return kMaxSoftwareSize;
  return std::nullopt;
}
Error unsupported(AttrType t) { return Error::other("Unsupported AttrType " + t.to_string()); }
}  // namespace

Result<void> TextAttribute::add_to(Message& m) const {
  const auto limit = text_limit(attr);
  if (!limit) return std::unexpected(unsupported(attr));
  // The limit counts bytes, not characters, and a text of exactly the limit is accepted.
  if (text.size() > *limit) return std::unexpected(Error(Error::Kind::ErrAttributeSizeOverflow));
  m.add(attr, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  return {};
}

Result<TextAttribute> TextAttribute::get_from_as(const Message& m, AttrType t) {
  if (!text_limit(t)) return std::unexpected(unsupported(t));
  auto v = m.get(t);
  if (!v) return std::unexpected(v.error());
  // UTF-8 is checked only when reading; add_to writes its text without this check.
  if (auto bad = util::check_utf8(*v)) return std::unexpected(Error::utf8(std::move(*bad)));
  return TextAttribute(t, std::string(v->begin(), v->end()));
}

namespace {
constexpr uint16_t kFamilyIpv4 = 1;
constexpr uint16_t kFamilyIpv6 = 2;

// The 16-byte mask: magic cookie followed by the transaction id.
std::array<uint8_t, 16> xor_mask(const TransactionId& id) {
  std::array<uint8_t, 16> mask{};
  util::store_be32(mask.data(), kMagicCookie);
  std::memcpy(mask.data() + 4, id.bytes.data(), kTransactionIdSize);
  return mask;
}
}  // namespace

Result<void> XorMappedAddress::add_to_as(Message& m, AttrType t) const {
  const auto mask = xor_mask(m.transaction_id);
  std::array<uint8_t, 20> value{};
  size_t n = 0;
  uint16_t family = 0;
  if (ip.is_v4()) {
    family = kFamilyIpv4;
    const auto b = ip.to_v4().to_bytes();
    // IPv4 uses only the first four mask bytes, which are the cookie; IPv6 uses all sixteen,
    // cookie then transaction id.
    for (size_t i = 0; i < 4; ++i) value[4 + i] = b[i] ^ mask[i];
    n = 8;
  } else {
    family = kFamilyIpv6;
    const auto b = ip.to_v6().to_bytes();
    for (size_t i = 0; i < 16; ++i) value[4 + i] = b[i] ^ mask[i];
    n = 20;
  }
  util::store_be16(value.data(), family);
  // The port is XORed with the cookie's top 16 bits, 0x2112: port 3478 (0x0D96) is written as
  // 0x2C84.
  util::store_be16(value.data() + 2, static_cast<uint16_t>(port ^ (kMagicCookie >> 16)));
  // n is 8 or 20: family (2 bytes), port (2 bytes), then 4 or 16 address bytes.
  m.add(t, std::span<const uint8_t>(value.data(), n));
  return {};
}

Result<XorMappedAddress> XorMappedAddress::get_from_as(const Message& m, AttrType t) {
  auto v = m.get(t);
  if (!v) return std::unexpected(v.error());
  // The value must be longer than the 4-byte family and port prefix, so a value of exactly 4 bytes
  // fails here.
  if (v->size() <= 4) return std::unexpected(Error(Error::Kind::ErrUnexpectedEof));
  const uint16_t family = util::load_be16(v->data());
  if (family != kFamilyIpv4 && family != kFamilyIpv6) {
    return std::unexpected(Error::other(fmt::format("bad value {}", family)));
  }
  const auto addr = v->subspan(4);
  const size_t want = family == kFamilyIpv4 ? 4 : 16;
  // An address longer than its family allows is refused.
  if (addr.size() > want) return std::unexpected(Error(Error::Kind::ErrAttributeSizeOverflow));
  const auto mask = xor_mask(m.transaction_id);
  XorMappedAddress out;
  out.port = static_cast<uint16_t>(util::load_be16(v->data() + 2) ^ (kMagicCookie >> 16));
  if (family == kFamilyIpv4) {
    util::asio::ip::address_v4::bytes_type b{};
    for (size_t i = 0; i < addr.size(); ++i) b[i] = addr[i] ^ mask[i];
    out.ip = util::asio::ip::address_v4(b);
  } else {
    util::asio::ip::address_v6::bytes_type b{};
    for (size_t i = 0; i < addr.size(); ++i) b[i] = addr[i] ^ mask[i];
    out.ip = util::asio::ip::address_v6(b);
  }
  return out;
}

std::string XorMappedAddress::to_string() const {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

Result<ErrorCodeAttribute> ErrorCodeAttribute::get_from(const Message& m) {
  auto v = m.get(kAttrErrorCode);
  if (!v) return std::unexpected(v.error());
  if (v->size() < 4) return std::unexpected(Error(Error::Kind::ErrUnexpectedEof));
  ErrorCodeAttribute out;
  // Byte 2 is taken as the hundreds and byte 3 as the rest: bytes 0x04, 0x01 give 401. The first
  // two value bytes are not read.
  out.code = static_cast<ErrorCode>((*v)[2] * 100 + (*v)[3]);
  out.reason.assign(v->begin() + 4, v->end());
  return out;
}

std::string ErrorCodeAttribute::to_string() const { return fmt::format("{}: {}", code, util::utf8_lossy(reason)); }

}  // namespace stun
