// Compound RTCP datagrams: the packets of one datagram, back to back (RFC 3550 section 6.1).
#pragma once

#include <span>

#include "rtcp/src/packet.hpp"

namespace rtcp {

// Every packet of one (decrypted) datagram, in wire order, each read by the reader of its type
// and feedback format (RawPacket for the others). Byte fields are slices of `datagram`.
// All or nothing: the first failure fails the whole datagram.
Result<Packets> unmarshal(const util::Bytes& datagram);

// The packets written back to back into one datagram.
Result<util::Bytes> marshal(std::span<const PacketPtr> packets);

}  // namespace rtcp
