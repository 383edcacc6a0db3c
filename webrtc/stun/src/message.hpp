// The STUN message (RFC 5389): a 20-byte header and type-length-value attributes, kept both as
// decoded fields and as the exact wire bytes. Messages are built by applying setters in order
// and read by decoding received bytes in place.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "stun/src/error.hpp"

namespace stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kMessageHeaderSize = 20;
inline constexpr size_t kAttributeHeaderSize = 4;
inline constexpr size_t kTransactionIdSize = 12;

class Message;

// Something that writes itself into a message: an attribute, the type, the transaction id.
class Setter {
 public:
  virtual ~Setter() = default;
  virtual Result<void> add_to(Message& m) const = 0;

 protected:
  Setter() = default;
  Setter(const Setter&) = default;
  Setter& operator=(const Setter&) = default;
};

// An attribute type code.
struct AttrType {
  uint16_t value = 0;
  constexpr AttrType() = default;
  constexpr explicit AttrType(uint16_t v) : value(v) {}
  // Comprehension-required attributes have codes below 0x8000.
  constexpr bool required() const { return value <= 0x7FFF; }
  constexpr bool optional() const { return value >= 0x8000; }
  friend constexpr auto operator<=>(AttrType, AttrType) = default;
  std::string to_string() const;
};

inline constexpr AttrType kAttrMappedAddress{0x0001};
inline constexpr AttrType kAttrUsername{0x0006};
inline constexpr AttrType kAttrMessageIntegrity{0x0008};
inline constexpr AttrType kAttrErrorCode{0x0009};
inline constexpr AttrType kAttrUnknownAttributes{0x000A};
inline constexpr AttrType kAttrChannelNumber{0x000C};
inline constexpr AttrType kAttrLifetime{0x000D};
inline constexpr AttrType kAttrXorPeerAddress{0x0012};
inline constexpr AttrType kAttrData{0x0013};
inline constexpr AttrType kAttrRealm{0x0014};
inline constexpr AttrType kAttrNonce{0x0015};
inline constexpr AttrType kAttrXorRelayedAddress{0x0016};
inline constexpr AttrType kAttrRequestedAddressFamily{0x0017};
inline constexpr AttrType kAttrEvenPort{0x0018};
inline constexpr AttrType kAttrRequestedTransport{0x0019};
inline constexpr AttrType kAttrDontFragment{0x001A};
inline constexpr AttrType kAttrMessageIntegritySha256{0x001C};
inline constexpr AttrType kAttrPasswordAlgorithm{0x001D};
inline constexpr AttrType kAttrUserhash{0x001E};
inline constexpr AttrType kAttrXorMappedAddress{0x0020};
inline constexpr AttrType kAttrReservationToken{0x0022};
inline constexpr AttrType kAttrPriority{0x0024};
inline constexpr AttrType kAttrUseCandidate{0x0025};
inline constexpr AttrType kAttrConnectionId{0x002A};
inline constexpr AttrType kAttrPasswordAlgorithms{0x8002};
inline constexpr AttrType kAttrAlternateDomain{0x8003};
inline constexpr AttrType kAttrSoftware{0x8022};
inline constexpr AttrType kAttrAlternateServer{0x8023};
inline constexpr AttrType kAttrFingerprint{0x8028};
inline constexpr AttrType kAttrIceControlled{0x8029};
inline constexpr AttrType kAttrIceControlling{0x802A};

// A STUN method (12 significant bits).
struct Method {
  uint16_t value = 0;
  constexpr Method() = default;
  constexpr explicit Method(uint16_t v) : value(v) {}
  friend constexpr auto operator<=>(Method, Method) = default;
  std::string to_string() const;
};

inline constexpr Method kMethodBinding{0x001};
inline constexpr Method kMethodAllocate{0x003};
inline constexpr Method kMethodRefresh{0x004};
inline constexpr Method kMethodSend{0x006};
inline constexpr Method kMethodData{0x007};
inline constexpr Method kMethodCreatePermission{0x008};
inline constexpr Method kMethodChannelBind{0x009};
inline constexpr Method kMethodConnect{0x00A};
inline constexpr Method kMethodConnectionBind{0x00B};
inline constexpr Method kMethodConnectionAttempt{0x00C};

// A STUN message class (0 to 3).
struct MessageClass {
  uint8_t value = 0;
  constexpr MessageClass() = default;
  constexpr explicit MessageClass(uint8_t v) : value(v) {}
  friend constexpr auto operator<=>(MessageClass, MessageClass) = default;
  std::string to_string() const;
};

inline constexpr MessageClass kClassRequest{0};
inline constexpr MessageClass kClassIndication{1};
inline constexpr MessageClass kClassSuccessResponse{2};
inline constexpr MessageClass kClassErrorResponse{3};

// Method and class; as a setter it sets the message's type and rewrites header bytes 0..1.
class MessageType final : public Setter {
 public:
  Method method;
  MessageClass klass;

  constexpr MessageType() = default;
  constexpr MessageType(Method m, MessageClass c) : method(m), klass(c) {}

  // The 16-bit type field of the header.
  constexpr uint16_t value() const {
    const uint16_t m = method.value;
    const uint16_t c = klass.value;
    return static_cast<uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                                 ((c & 0x1) << 4) | ((c & 0x2) << 7));
  }
  // Reads the type field (bits 14 and 15 are not checked).
  static constexpr MessageType from_value(uint16_t t) {
    const auto c = static_cast<uint8_t>(((t >> 4) & 1) | ((t >> 7) & 2));
    const auto m = static_cast<uint16_t>((t & 0x000F) | ((t >> 1) & 0x0070) | ((t >> 2) & 0x0F80));
    return MessageType(Method(m), MessageClass(c));
  }

  Result<void> add_to(Message& m) const override;
  std::string to_string() const;
  friend constexpr bool operator==(const MessageType& a, const MessageType& b) {
    return a.method == b.method && a.klass == b.klass;
  }
};

inline const MessageType kBindingRequest{kMethodBinding, kClassRequest};
inline const MessageType kBindingSuccess{kMethodBinding, kClassSuccessResponse};
inline const MessageType kBindingError{kMethodBinding, kClassErrorResponse};

// The 12-byte transaction identifier; as a setter it sets the message's identifier and
// rewrites header bytes 8..19.
class TransactionId final : public Setter {
 public:
  std::array<uint8_t, kTransactionIdSize> bytes{};

  constexpr TransactionId() = default;
  explicit constexpr TransactionId(const std::array<uint8_t, kTransactionIdSize>& b) : bytes(b) {}
  // A fresh identifier from the system's cryptographic random source.
  static TransactionId random();

  Result<void> add_to(Message& m) const override;
  // The identifier in base64 (standard alphabet, padded): 16 characters.
  std::string to_base64() const;
  // The debugging form: TransactionId([b0, b1, ...]).
  std::string debug() const;
  friend bool operator==(const TransactionId& a, const TransactionId& b) { return a.bytes == b.bytes; }
  friend auto operator<=>(const TransactionId& a, const TransactionId& b) { return a.bytes <=> b.bytes; }
};

// One attribute as it is on the wire: its type, the unpadded value length and a copy of the
// value.
struct RawAttribute {
  AttrType typ;
  uint16_t length = 0;
  std::vector<uint8_t> value;
  bool operator==(const RawAttribute&) const = default;
};

class Message final : public Setter {
 public:
  MessageType typ;
  // Byte count of all attributes after the header, padding included.
  uint32_t length = 0;
  TransactionId transaction_id;
  std::vector<RawAttribute> attributes;
  // The wire bytes: header followed by the attributes.
  std::vector<uint8_t> raw;

  // An empty message: 20 zero header bytes, no attributes.
  Message();

  // Resets the message, writes its header and applies the setters in order. The first failure
  // stops the build and is returned; the setters before it stay applied.
  Result<void> build(std::span<const Setter* const> setters);
  Result<void> build(std::initializer_list<const Setter*> setters) {
    return build(std::span<const Setter* const>(setters.begin(), setters.size()));
  }

  // Appends one attribute (with zero padding) and updates the length field.
  void add(AttrType t, std::span<const uint8_t> value);
  void write_length();
  void write_type();
  // Rewrites the whole header from typ, length and transaction_id.
  void write_header();
  void write_transaction_id();

  // Parses the bytes in `raw`. Attributes that follow the first MESSAGE-INTEGRITY are not
  // listed, except FINGERPRINT: they are outside what the integrity protects.
  Result<void> decode();
  // Replaces `raw` with a copy of the bytes and decodes them.
  Result<void> decode_from(std::span<const uint8_t> data);

  // The value of the first attribute of that type.
  Result<std::span<const uint8_t>> get(AttrType t) const;
  const RawAttribute* find(AttrType t) const;
  bool contains(AttrType t) const { return find(t) != nullptr; }

  // Copies this message's transaction identifier into the target (to answer a request).
  Result<void> add_to(Message& m) const override;

  // "<type> l=<length> attrs=<count> id=<base64 id>"
  std::string to_string() const;
};

// True when the bytes can be a STUN message: at least 20 bytes and the magic cookie at 4..7.
bool is_message(std::span<const uint8_t> b);

inline std::ostream& operator<<(std::ostream& os, AttrType t) { return os << t.to_string(); }
inline std::ostream& operator<<(std::ostream& os, Method m) { return os << m.to_string(); }
inline std::ostream& operator<<(std::ostream& os, MessageClass c) { return os << c.to_string(); }
inline std::ostream& operator<<(std::ostream& os, const MessageType& t) { return os << t.to_string(); }
inline std::ostream& operator<<(std::ostream& os, const TransactionId& t) { return os << t.debug(); }
inline std::ostream& operator<<(std::ostream& os, const Message& m) { return os << m.to_string(); }

}  // namespace stun

// fmt: each type formats as its text form.
#define FL_STUN_FORMATTER(T)                                                   \
  template <>                                                                  \
  struct fmt::formatter<T> : fmt::formatter<std::string_view> {                \
    template <class Ctx>                                                       \
    auto format(const T& v, Ctx& ctx) const {                                  \
      return fmt::formatter<std::string_view>::format(v.to_string(), ctx);     \
    }                                                                          \
  };
FL_STUN_FORMATTER(stun::AttrType)
FL_STUN_FORMATTER(stun::Method)
FL_STUN_FORMATTER(stun::MessageClass)
FL_STUN_FORMATTER(stun::MessageType)
FL_STUN_FORMATTER(stun::Message)
#undef FL_STUN_FORMATTER
