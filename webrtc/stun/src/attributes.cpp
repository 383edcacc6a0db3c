#include "stun/src/attributes.hpp"

#include "util/src/byteorder.hpp"

namespace stun {

namespace {
// 0 when the byte cannot start a sequence.
size_t utf8_width(uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}
bool cont(uint8_t b) { return (b & 0xC0) == 0x80; }
// The range allowed for the second byte after a lead byte.
bool second_ok(uint8_t lead, uint8_t b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return cont(b);
  }
}
// At i: the length of a valid sequence (>0), or the failure: error_len n (0 for "incomplete").
struct Step {
  size_t valid = 0;
  std::optional<size_t> error_len;
};
Step step(std::span<const uint8_t> b, size_t i) {
  const size_t w = utf8_width(b[i]);
  if (w == 0) return {0, 1};
  if (w == 1) return {1, {}};
  for (size_t k = 1; k < w; ++k) {
    if (i + k >= b.size()) return {0, std::nullopt};
    const bool ok = k == 1 ? second_ok(b[i], b[i + k]) : cont(b[i + k]);
    if (!ok) return {0, k};
  }
  return {w, {}};
}
}  // namespace

std::optional<util::Error::Utf8Failure> check_utf8(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size()) {
    const Step s = step(b, i);
    if (s.valid == 0) {
      return util::Error::Utf8Failure{{b.begin(), b.end()}, i, s.error_len};
    }
    i += s.valid;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  size_t i = 0;
  while (i < b.size()) {
    const Step s = step(b, i);
    if (s.valid != 0) {
      out.append(reinterpret_cast<const char*>(b.data() + i), s.valid);
      i += s.valid;
    } else {
      out += "\xEF\xBF\xBD";
      i += s.error_len.value_or(b.size() - i);
    }
  }
  return out;
}

namespace {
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
  if (text.size() > *limit) return std::unexpected(Error(Error::Kind::ErrAttributeSizeOverflow));
  m.add(attr, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  return {};
}

Result<TextAttribute> TextAttribute::get_from_as(const Message& m, AttrType t) {
  if (!text_limit(t)) return std::unexpected(unsupported(t));
  auto v = m.get(t);
  if (!v) return std::unexpected(v.error());
  if (auto bad = check_utf8(*v)) return std::unexpected(Error::utf8(std::move(*bad)));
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
    for (size_t i = 0; i < 4; ++i) value[4 + i] = b[i] ^ mask[i];
    n = 8;
  } else {
    family = kFamilyIpv6;
    const auto b = ip.to_v6().to_bytes();
    for (size_t i = 0; i < 16; ++i) value[4 + i] = b[i] ^ mask[i];
    n = 20;
  }
  util::store_be16(value.data(), family);
  util::store_be16(value.data() + 2, static_cast<uint16_t>(port ^ (kMagicCookie >> 16)));
  m.add(t, std::span<const uint8_t>(value.data(), n));
  return {};
}

Result<XorMappedAddress> XorMappedAddress::get_from_as(const Message& m, AttrType t) {
  auto v = m.get(t);
  if (!v) return std::unexpected(v.error());
  if (v->size() <= 4) return std::unexpected(Error(Error::Kind::ErrUnexpectedEof));
  const uint16_t family = util::load_be16(v->data());
  if (family != kFamilyIpv4 && family != kFamilyIpv6) {
    return std::unexpected(Error::other(fmt::format("bad value {}", family)));
  }
  const auto addr = v->subspan(4);
  const size_t want = family == kFamilyIpv4 ? 4 : 16;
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
  out.code = static_cast<ErrorCode>((*v)[2] * 100 + (*v)[3]);
  out.reason.assign(v->begin() + 4, v->end());
  return out;
}

std::string ErrorCodeAttribute::to_string() const { return fmt::format("{}: {}", code, utf8_lossy(reason)); }

}  // namespace stun
