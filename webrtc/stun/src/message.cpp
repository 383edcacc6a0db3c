/*
 * Builds and parses STUN messages in a byte vector that always starts with the 20-byte header.
 * Setters write through the public fields and the write_* helpers, which keep raw's header in step
 * with typ, length and transaction_id. add appends one padded attribute and records a copy in
 * attributes. decode goes the other way: it checks the header, fills the fields from raw and
 * rebuilds attributes from the value area. length counts padded attribute bytes only, never the
 * header.
 */
#include "stun/src/message.hpp"

#include <openssl/evp.h>

#include "util/src/byteorder.hpp"
#include "util/src/rand.hpp"

namespace stun {

namespace {
// Enough for the header and a few attributes before raw has to grow.
constexpr size_t kInitialCapacity = 120;

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

std::string hex_code(unsigned v) { return fmt::format("0x{:x}", v); }
}  // namespace

std::string AttrType::to_string() const {
  switch (value) {
    case 0x0001: return "MAPPED-ADDRESS";
    case 0x0006: return "USERNAME";
    case 0x0008: return "MESSAGE-INTEGRITY";
    case 0x0009: return "ERROR-CODE";
    case 0x000A: return "UNKNOWN-ATTRIBUTES";
    case 0x000C: return "CHANNEL-NUMBER";
    case 0x000D: return "LIFETIME";
    case 0x0012: return "XOR-PEER-ADDRESS";
    case 0x0013: return "DATA";
    case 0x0014: return "REALM";
    case 0x0015: return "NONCE";
    case 0x0016: return "XOR-RELAYED-ADDRESS";
    case 0x0017: return "REQUESTED-ADDRESS-FAMILY";
    case 0x0018: return "EVEN-PORT";
    case 0x0019: return "REQUESTED-TRANSPORT";
    case 0x001A: return "DONT-FRAGMENT";
    case 0x001C: return "MESSAGE-INTEGRITY-SHA256";
    case 0x001D: return "PASSWORD-ALGORITHM";
    case 0x001E: return "USERHASH";
    case 0x0020: return "XOR-MAPPED-ADDRESS";
    case 0x0022: return "RESERVATION-TOKEN";
    case 0x0024: return "PRIORITY";
    case 0x0025: return "USE-CANDIDATE";
    case 0x002A: return "CONNECTION-ID";
    case 0x8002: return "PASSWORD-ALGORITHMS";
    case 0x8003: return "ALTERNATE-DOMAIN";
    case 0x8022: return "SOFTWARE";
    case 0x8023: return "ALTERNATE-SERVER";
    case 0x8028: return "FINGERPRINT";
    case 0x8029: return "ICE-CONTROLLED";
    case 0x802A: return "ICE-CONTROLLING";
    // Unknown codes print as lowercase hex without zero padding: 0x0003 gives "0x3".
    default: return hex_code(value);
  }
}

std::string Method::to_string() const {
  switch (value) {
    case 0x001: return "Binding";
    case 0x003: return "Allocate";
    case 0x004: return "Refresh";
    case 0x006: return "Send";
    case 0x007: return "Data";
    case 0x008: return "CreatePermission";
    case 0x009: return "ChannelBind";
    case 0x00A: return "Connect";
    case 0x00B: return "ConnectionBind";
    case 0x00C: return "ConnectionAttempt";
    default: return hex_code(value);
  }
}

std::string MessageClass::to_string() const {
  switch (value) {
    case 0: return "request";
    case 1: return "indication";
    case 2: return "success response";
    case 3: return "error response";
    default: return "unknown message class";
  }
}

std::string MessageType::to_string() const { return method.to_string() + " " + klass.to_string(); }

Result<void> MessageType::add_to(Message& m) const {
  m.typ = *this;
  m.write_type();
  return {};
}

TransactionId TransactionId::random() {
  TransactionId id;
  if (!util::random_bytes(id.bytes)) {
    // The system's random source failing leaves nothing safe to use.
    std::abort();
  }
  return id;
}

Result<void> TransactionId::add_to(Message& m) const {
  m.transaction_id = *this;
  m.write_transaction_id();
  return {};
}

std::string TransactionId::to_base64() const {
  // Base64 of 12 bytes is 16 characters. The extra byte holds the NUL that EVP_EncodeBlock writes,
  // and n does not count it.
  unsigned char out[4 * ((kTransactionIdSize + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, bytes.data(), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

std::string TransactionId::debug() const { return fmt::format("TransactionId([{}])", fmt::join(bytes, ", ")); }

Message::Message() {
  raw.reserve(kInitialCapacity);
  raw.resize(kMessageHeaderSize, 0);
}

void Message::write_length() {
  // Each helper grows raw only as far as the bytes it writes, so it also works on a shorter raw.
  if (raw.size() < 4) raw.resize(4, 0);
  util::store_be16(raw.data() + 2, static_cast<uint16_t>(length));
}

void Message::write_type() {
  if (raw.size() < 2) raw.resize(2, 0);
  util::store_be16(raw.data(), typ.value());
}

void Message::write_transaction_id() {
  if (raw.size() < kMessageHeaderSize) raw.resize(kMessageHeaderSize, 0);
  // These are bytes 8..19. Bytes 4..7 hold the cookie, which only write_header writes.
  std::memcpy(raw.data() + 8, transaction_id.bytes.data(), kTransactionIdSize);
}

void Message::write_header() {
  if (raw.size() < kMessageHeaderSize) raw.resize(kMessageHeaderSize, 0);
  write_type();
  write_length();
  util::store_be32(raw.data() + 4, kMagicCookie);
  write_transaction_id();
}

Result<void> Message::build(std::span<const Setter* const> setters) {
  // typ and transaction_id are not reset. write_header writes them with length 0 and the cookie,
  // and setters that do not set them leave the previous values.
  raw.clear();
  length = 0;
  attributes.clear();
  raw.resize(kMessageHeaderSize, 0);
  write_header();
  for (const Setter* s : setters) {
    // Order matters: XOR addresses need the transaction id already set, and integrity and
    // fingerprint cover only the attributes added before them.
    if (auto r = s->add_to(*this); !r) return r;
  }
  return {};
}

void Message::add(AttrType t, std::span<const uint8_t> value) {
  const size_t first = kMessageHeaderSize + length;
  // Example: a 5-byte value on an empty message gives first 20, last 29 and length 9. pad is 3, so
  // raw grows to 32 bytes and length to 12.
  const size_t last = first + kAttributeHeaderSize + value.size();
  raw.resize(last, 0);
  length += static_cast<uint32_t>(kAttributeHeaderSize + value.size());
  util::store_be16(raw.data() + first, t.value);
  util::store_be16(raw.data() + first + 2, static_cast<uint16_t>(value.size()));
  if (!value.empty()) std::memcpy(raw.data() + first + kAttributeHeaderSize, value.data(), value.size());
  const size_t pad = padded(value.size()) - value.size();
  if (pad != 0) {
    raw.resize(last + pad, 0);
    std::memset(raw.data() + last, 0, pad);
    length += static_cast<uint32_t>(pad);
  }
  // The record keeps the unpadded value. write_length then puts the new total into the header.
  attributes.push_back(RawAttribute{t, static_cast<uint16_t>(value.size()), {value.begin(), value.end()}});
  write_length();
}

Result<void> Message::decode() {
  if (raw.size() < kMessageHeaderSize) return std::unexpected(Error(Error::Kind::ErrUnexpectedHeaderEof));
  const uint16_t t = util::load_be16(raw.data());
  const uint16_t size = util::load_be16(raw.data() + 2);
  const uint32_t cookie = util::load_be32(raw.data() + 4);
  // The declared size excludes the header. Bytes in raw beyond full are ignored.
  const size_t full = kMessageHeaderSize + size;
  if (cookie != kMagicCookie) {
    return std::unexpected(
        Error::other(fmt::format("{:x} is invalid magic cookie (should be {:x})", cookie, kMagicCookie)));
  }
  if (raw.size() < full) {
    return std::unexpected(
        Error::other(fmt::format("buffer length {} is less than {} (expected message size)", raw.size(), full)));
  }
  // The fields are set only once both header checks pass. A later attribute error leaves them set
  // and attributes partly filled.
  typ = MessageType::from_value(t);
  length = size;
  std::memcpy(transaction_id.bytes.data(), raw.data() + 8, kTransactionIdSize);
  attributes.clear();

  // The reader covers exactly the declared attribute area.
  util::Reader rd(std::span<const uint8_t>(raw).subspan(kMessageHeaderSize, size));
  bool after_integrity = false;
  while (!rd.empty()) {
    const size_t r = rd.remaining();
    if (r < kAttributeHeaderSize) {
      return std::unexpected(Error::other(
          fmt::format("buffer length {} is less than {} (expected header size)", r, kAttributeHeaderSize)));
    }
    uint16_t at = *rd.u16();
    const uint16_t v = *rd.u16();
    if (at == 0x8020) at = kAttrXorMappedAddress.value;  // the pre-RFC 5389 code
    const AttrType recorded(at);
    const size_t p = padded(v);
    // The padded length is consumed so the next attribute header stays 4-aligned. A value whose
    // padding runs past the area fails here.
    auto body = rd.bytes(p);
    if (!body) {
      return std::unexpected(Error::other(fmt::format("buffer length {} is less than {} (expected value size for {})",
                                                      rd.remaining(), p, recorded.to_string())));
    }
    // After the first MESSAGE-INTEGRITY only FINGERPRINT is listed. The other attributes stay in
    // raw and are still stepped over.
    if (after_integrity && recorded != kAttrFingerprint) continue;
    // Only the v value bytes are copied; the padding is dropped.
    attributes.push_back(RawAttribute{recorded, v, {body->begin(), body->begin() + v}});
    if (recorded == kAttrMessageIntegrity) after_integrity = true;
  }
  return {};
}

Result<void> Message::decode_from(std::span<const uint8_t> data) {
  raw.assign(data.begin(), data.end());
  return decode();
}

const RawAttribute* Message::find(AttrType t) const {
  for (const auto& a : attributes) {
    // The first match in decode or add order wins.
    if (a.typ == t) return &a;
  }
  return nullptr;
}

Result<std::span<const uint8_t>> Message::get(AttrType t) const {
  if (const auto* a = find(t)) return std::span<const uint8_t>(a->value);
  return std::unexpected(Error(Error::Kind::ErrAttributeNotFound));
}

Result<void> Message::add_to(Message& m) const {
  // Only the identifier is set; the target's type and attributes are left as they are.
  m.transaction_id = transaction_id;
  m.write_transaction_id();
  return {};
}

std::string Message::to_string() const {
  return fmt::format("{} l={} attrs={} id={}", typ.to_string(), length, attributes.size(), transaction_id.to_base64());
}

bool is_message(std::span<const uint8_t> b) {
  // Only the size and the cookie are checked, not the type bits or the length field.
  return b.size() >= kMessageHeaderSize && util::load_be32(b.data() + 4) == kMagicCookie;
}

}  // namespace stun
