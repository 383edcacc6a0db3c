// TURN attributes, ChannelData framing, the channel-binding table and the error texts.
#include <gtest/gtest.h>

#include "stun/src/stun.hpp"
#include "turn/src/client/binding.hpp"
#include "turn/src/error.hpp"
#include "turn/src/proto/attributes.hpp"
#include "turn/src/proto/channel_data.hpp"

namespace {

using namespace turn;
using Bytes = std::vector<uint8_t>;

// Encodes one setter into a Binding request and returns its value; this relies on that setter's
// attribute being the first one.
Bytes value_of(const stun::Setter& s) {
  stun::Message m;
  EXPECT_TRUE(m.build({&stun::kBindingRequest, &s}));
  return m.attributes.at(0).value;
}

TEST(TurnAttributes, WireValues) {
  // Two bytes of channel number, then two reserved zero bytes.
  EXPECT_EQ(value_of(ChannelNumber(0x4001)), (Bytes{0x40, 0x01, 0, 0}));
  // Protocol number 17 in the first byte, then three zero bytes.
  EXPECT_EQ(value_of(RequestedTransport(17)), (Bytes{0x11, 0, 0, 0}));
  // 600900 ms is truncated to whole seconds: 600 = 0x0258.
  EXPECT_EQ(value_of(Lifetime(std::chrono::milliseconds(600900))), (Bytes{0, 0, 0x02, 0x58}));
  // Seconds past 32 bits keep only their low 32 bits: 0x1_0000_0005 gives 5.
  EXPECT_EQ(value_of(Lifetime(std::chrono::seconds(0x1'0000'0005))), (Bytes{0, 0, 0, 5}));
}

TEST(TurnAttributes, LifetimeReadsWholeSecondsAndChecksTheSize) {
  stun::Message m;
  const Lifetime lt(std::chrono::milliseconds(600900));
  ASSERT_TRUE(m.build({&stun::kBindingRequest, &lt}));
  EXPECT_EQ(*Lifetime::get_from(m), std::chrono::seconds(600));
  // Only a four-byte value is accepted; 0, 3 and 8 bytes are all rejected as wrong size.
  for (size_t n : {0, 3, 8}) {
    stun::Message bad;
    bad.add(stun::kAttrLifetime, Bytes(n, 1));
    EXPECT_EQ(Lifetime::get_from(bad).error(), stun::Error::Kind::ErrAttributeSizeInvalid) << n;
  }
  EXPECT_EQ(Lifetime::get_from(stun::Message()).error(), stun::Error::Kind::ErrAttributeNotFound);
}

TEST(TurnAttributes, DataIsPaddedAndReadsBackExactly) {
  stun::Message m;
  const Data five(Bytes{1, 2, 3, 4, 5});
  ASSERT_TRUE(m.build({&stun::kBindingRequest, &five}));
  // 20-byte header, a 4-byte attribute header, and 5 bytes padded to 8.
  EXPECT_EQ(m.raw.size(), 20u + 4 + 8);
  EXPECT_EQ(*Data::get_from(m), five.bytes);
  stun::Message empty;
  empty.add(stun::kAttrData, {});
  // An empty DATA attribute reads back as an empty payload, not as an error.
  EXPECT_EQ(*Data::get_from(empty), Bytes{});
  EXPECT_EQ(Data::get_from(stun::Message()).error(), stun::Error::Kind::ErrAttributeNotFound);
}

TEST(TurnAttributes, PeerAndRelayedAddressesShareTheirCoding) {
  const util::SocketAddr a(util::asio::ip::make_address("203.0.113.9"), 4242);
  stun::Message m;
  const auto id = stun::TransactionId::random();
  const XorPeerAddress peer(a);
  ASSERT_TRUE(m.build({&stun::kBindingRequest, &id, &peer}));
  // The relayed address is written with the same XOR coding under another attribute type, so both
  // values must be identical.
  ASSERT_TRUE(stun::XorMappedAddress(a).add_to_as(m, stun::kAttrXorRelayedAddress));
  EXPECT_EQ(m.attributes[0].value, m.attributes[1].value);
  EXPECT_EQ(XorPeerAddress::get_from(m)->socket_addr(), a);
  EXPECT_EQ(XorRelayedAddress::get_from(m)->socket_addr(), a);
}

TEST(TurnChannelData, EncodeDecodeAndMatch) {
  // The length field keeps the unpadded 5, and the frame is padded with zeros to a multiple of 4;
  // a 4-byte payload gets no padding.
  EXPECT_EQ(ChannelData::encode(0x4001, Bytes{1, 2, 3, 4, 5}), (Bytes{0x40, 0x01, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_EQ(ChannelData::encode(0x4001, Bytes{1, 2, 3, 4}), (Bytes{0x40, 0x01, 0, 4, 1, 2, 3, 4}));

  struct Case {
    const char* name;
    Bytes bytes;
    bool matches;
    std::optional<Error::Kind> error;
  };
  // Valid channels are 0x4000 to 0x7FFF, so 0x3FFF and 0x8000 fail; a length longer than the bytes
  // present fails; trailing padding and the empty payload at 0x7FFF both decode.
  const Case cases[] = {
      {"three_bytes", {0x40, 0, 0}, false, Error::Kind::ErrUnexpectedEof},
      {"low_number", {0x3F, 0xFF, 0, 1, 9}, false, Error::Kind::ErrInvalidChannelNumber},
      {"high_number", {0x80, 0x00, 0, 0}, false, Error::Kind::ErrInvalidChannelNumber},
      {"length_past_end", {0x40, 0, 0, 5, 1, 2, 3, 4}, false, Error::Kind::ErrBadChannelDataLength},
      {"padded", {0x40, 0, 0, 1, 7, 0, 0, 0}, true, std::nullopt},
      {"empty_data", {0x7F, 0xFF, 0, 0}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChannelData::matches(c.bytes), c.matches) << c.name;
    auto r = ChannelData::decode(c.bytes);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      // The decoded payload length equals the length field's low byte, e.g. 1 for the padded frame
      // with its three padding bytes left out.
      EXPECT_EQ(r->data.size(), static_cast<size_t>(c.bytes[3])) << c.name;
    }
  }
}

// Peers differ only by port, 1000 + i; the largest i used, 0x4001, gives port 17385.
util::SocketAddr peer(int i) { return {util::asio::ip::make_address("192.0.2.1"), static_cast<uint16_t>(1000 + i)}; }

TEST(TurnChannelBindingTable, NumbersWrapAndSkipThoseStillBound) {
  ChannelBindingTable t;
  const util::Instant now{};
  // Numbers are handed out in order from 0x4000, so peer(i) holds 0x4000 + i while the table
  // fills.
  EXPECT_EQ(t.create(peer(0), now)->number, 0x4000);
  EXPECT_EQ(t.create(peer(1), now)->number, 0x4001);
  // Fill the rest of the range, then free one number in the middle.
  for (int i = 2; i < 0x4000; ++i) ASSERT_NE(t.create(peer(i), now), nullptr) << i;
  // All 0x4000 numbers from 0x4000 to 0x7FFF are now taken.
  EXPECT_EQ(t.create(peer(0x4000), now), nullptr);  // every number is in use
  ASSERT_TRUE(t.remove_by_address(peer(5)));
  // A second removal of the same peer reports false.
  EXPECT_FALSE(t.remove_by_address(peer(5)));
  auto* b = t.create(peer(0x4001), now);
  ASSERT_NE(b, nullptr);
  // The freed 0x4005, which peer(5) held, is the only free number, so the new peer gets it.
  EXPECT_EQ(b->number, 0x4005);
  EXPECT_EQ(t.find_by_number(0x4005)->addr, peer(0x4001));
  EXPECT_EQ(t.find_by_number(0x4000)->addr, peer(0));
  EXPECT_EQ(t.find_by_address(peer(1))->number, 0x4001);
  // 0x3FFF lies below the channel range and is never stored.
  EXPECT_EQ(t.find_by_number(0x3FFF), nullptr);
}

// A number whose bind the server may still hold stays with its peer; it goes to another peer
// only once the server's binding has surely expired and the 5-minute rebind wait is over (RFC
// 8656 12), and never while a bind of it is under way.
TEST(TurnChannelBindingTable, ANumberGoesToAnotherPeerOnlyLongAfterTheServerLetItGo) {
  ChannelBindingTable t;
  const util::Instant start{};
  // Fills every number, with peer(i) holding 0x4000 + i.
  for (int i = 0; i < 0x4000; ++i) ASSERT_NE(t.create(peer(i), start), nullptr) << i;
  const util::Instant held = start + std::chrono::seconds(600);
  // Peers 1 to 3 are marked as held by the server until 600 s; peer 2 is then marked mid-refresh
  // and peer 3 mid-request.
  for (int i : {1, 2, 3}) t.find_by_address(peer(i))->held_until = held;
  t.find_by_address(peer(2))->state = ChannelBindingState::Refreshing;
  t.find_by_address(peer(3))->state = ChannelBindingState::Requested;

  EXPECT_EQ(t.create(peer(0x4000), held), nullptr);
  EXPECT_EQ(t.create(peer(0x4000), held + std::chrono::seconds(299)), nullptr);
  // At 300 s past the hold, the idle held number 0x4001 from peer(1) is given to the new peer.
  auto* b = t.create(peer(0x4000), held + std::chrono::seconds(300));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->number, 0x4001);
  EXPECT_EQ(t.find_by_number(0x4001)->addr, peer(0x4000));
  EXPECT_EQ(t.find_by_address(peer(1)), nullptr);  // the old peer's binding is gone
  // An hour later no number is free; peers 2 and 3 keep theirs because their binds are under way.
  EXPECT_EQ(t.create(peer(0x4001), held + std::chrono::hours(1)), nullptr);  // bindings under way stay
  EXPECT_EQ(t.find_by_address(peer(2))->number, 0x4002);
  EXPECT_EQ(t.find_by_address(peer(3))->number, 0x4003);
  // Reuse replaced peer(1)'s entry, so the count is still one per number.
  EXPECT_EQ(t.size(), 0x4000u);
}

TEST(TurnAddrText, RoundTrips) {
  // IPv6 hosts are written in brackets, and parsing then printing gives back the same text.
  for (const char* text : {"10.0.0.1:3478", "[::1]:5000", "[2001:db8::5]:1"}) {
    auto a = parse_addr_text(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(addr_text(*a), text);
  }
  // Rejected: no port, bare IPv6 with a port, no colon after the bracket, a port over 65535, a
  // bracketed IPv4 address, a host name and empty text.
  for (const char* text : {"10.0.0.1", "::1:5000", "[::1]5000", "10.0.0.1:99999", "[10.0.0.1]:5", "host:1", ""}) {
    EXPECT_FALSE(parse_addr_text(text)) << text;
  }
}

TEST(TurnError, TextsEqualityAndCauses) {
  // The max-port and min-port errors share one message text.
  EXPECT_EQ(Error(Error::Kind::ErrMaxPortNotZero).message(), Error(Error::Kind::ErrMinPortNotZero).message());
  const auto stun_err = Error::stun(stun::Error(stun::Error::Kind::ErrIntegrityMismatch));
  EXPECT_EQ(stun_err.message(), "integrity check failed");
  EXPECT_EQ(stun_err.debug(), "Stun(ErrIntegrityMismatch)");
  ASSERT_NE(stun_err.cause(), nullptr);
  EXPECT_EQ(stun_err.cause()->debug(), "ErrIntegrityMismatch");
  EXPECT_EQ(Error::other("x").cause(), nullptr);
  // I/O errors compare equal when their kinds match, whatever their text says.
  EXPECT_EQ(Error::io(util::IoError(util::IoKind::TimedOut, "a")), Error::io(util::IoError(util::IoKind::TimedOut, "b")));
  EXPECT_NE(Error::io(util::IoError(util::IoKind::TimedOut, "a")), Error(Error::Kind::ErrClosed));
  EXPECT_EQ(Error::parse_ip(util::Error::ParseIpKind::SocketAddr).message(), "parse addr: invalid socket address syntax");
  EXPECT_EQ(Error::parse_int(util::Error::ParseIntKind::Empty).message(), "parse int: cannot parse integer from empty string");
  EXPECT_EQ(Error(Error::Kind::ErrFailedWriteSocket).message(), "failed writing to socket");
  EXPECT_EQ(Error(Error::Kind::ErrTryAgain).debug(), "ErrTryAgain");
  EXPECT_EQ(Error::parse_ip(util::Error::ParseIpKind::SocketAddr).debug(), "ParseIp(AddrParseError(Socket))");
  EXPECT_EQ(Error::parse_int(util::Error::ParseIntKind::Empty).debug(), "ParseInt(ParseIntError { kind: Empty })");
  EXPECT_EQ(Error::parse_int(util::Error::ParseIntKind::Empty).cause()->message(), "cannot parse integer from empty string");
  EXPECT_EQ(Error::util(util::Error(util::Error::Kind::ErrTimeout)).debug(), "Util(ErrTimeout)");
  // A parse-int error has a cause yet returns no util error.
  EXPECT_EQ(Error::parse_int(util::Error::ParseIntKind::Empty).util_error(), nullptr);
  // Debug text escapes the newline inside the quoted string.
  EXPECT_EQ(Error::other("a\nb").debug(), "Other(\"a\\nb\")");
  EXPECT_EQ(Error::io(util::IoError(util::IoKind::TimedOut, "a")).debug(), "Io(IoError(Custom { kind: TimedOut, error: \"a\" }))");
  EXPECT_EQ(Error::parse_ip(util::Error::ParseIpKind::Ip), Error::parse_ip(util::Error::ParseIpKind::Ip));
  // Parse-IP errors differ when their kinds differ.
  EXPECT_NE(Error::parse_ip(util::Error::ParseIpKind::Ip), Error::parse_ip(util::Error::ParseIpKind::Ipv4));
}

}  // namespace
