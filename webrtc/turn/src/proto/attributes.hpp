// TURN attributes (RFC 5766): CHANNEL-NUMBER, LIFETIME, XOR-PEER-ADDRESS, DATA,
// XOR-RELAYED-ADDRESS and REQUESTED-TRANSPORT.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "stun/src/attributes.hpp"
#include "stun/src/message.hpp"

namespace turn {

// UDP's IP protocol number. RequestedTransport asks for it by default.
inline constexpr uint8_t kProtoUdp = 17;

// add_to writes the number as given. The 0x4000–0x7FFF range is checked by ChannelData, not here.
class ChannelNumber final : public stun::Setter {
 public:
  uint16_t number = 0;
  explicit ChannelNumber(uint16_t n) : number(n) {}
  stun::Result<void> add_to(stun::Message& m) const override;
};

class Lifetime final : public stun::Setter {
 public:
  std::chrono::nanoseconds duration{};
  explicit Lifetime(std::chrono::nanoseconds d) : duration(d) {}
  // Whole seconds, cut to 32 bits.
  stun::Result<void> add_to(stun::Message& m) const override;
  // Reads exactly four bytes as whole seconds, so a value read back is always a whole number of
  // seconds.
  static stun::Result<std::chrono::nanoseconds> get_from(const stun::Message& m);
};

class Data final : public stun::Setter {
 public:
  // Copied into the message as it is, so an empty vector gives an empty DATA attribute.
  std::vector<uint8_t> bytes;
  explicit Data(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  stun::Result<void> add_to(stun::Message& m) const override;
  // A copy of the first DATA value (possibly empty).
  static stun::Result<std::vector<uint8_t>> get_from(const stun::Message& m);
};

class RequestedTransport final : public stun::Setter {
 public:
  uint8_t protocol = kProtoUdp;
  // With no argument the request asks for UDP.
  explicit RequestedTransport(uint8_t p = kProtoUdp) : protocol(p) {}
  stun::Result<void> add_to(stun::Message& m) const override;
};

class XorPeerAddress final : public stun::Setter {
 public:
  stun::XorMappedAddress addr;
  explicit XorPeerAddress(const util::SocketAddr& a) : addr(a) {}
  // Uses stun's XOR address encoding, only under the XOR-PEER-ADDRESS type. Reading and writing
  // both go through XorMappedAddress.
  stun::Result<void> add_to(stun::Message& m) const override { return addr.add_to_as(m, stun::kAttrXorPeerAddress); }
  static stun::Result<stun::XorMappedAddress> get_from(const stun::Message& m) {
    return stun::XorMappedAddress::get_from_as(m, stun::kAttrXorPeerAddress);
  }
};

// A reader only. It has no add_to, so it cannot be passed where a Setter is expected.
struct XorRelayedAddress {
  static stun::Result<stun::XorMappedAddress> get_from(const stun::Message& m) {
    return stun::XorMappedAddress::get_from_as(m, stun::kAttrXorRelayedAddress);
  }
};

}  // namespace turn
