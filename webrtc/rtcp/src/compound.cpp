/*
 * Splits one compound RTCP datagram into typed packets, and writes a list of packets back into one
 * buffer. unmarshal walks header by header, cuts each packet to the size its length word gives and
 * hands the slice to read_one, which picks a reader by packet type and, for feedback, by format.
 * marshal sizes every packet first, then lets each write its own region.
 */
#include "rtcp/src/compound.hpp"

#include <fmt/format.h>

#include "rtcp/src/detail/wire.hpp"
#include "rtcp/src/extended_report.hpp"
#include "rtcp/src/feedback.hpp"
#include "rtcp/src/reports.hpp"
#include "rtcp/src/source_description.hpp"
#include "rtcp/src/transport_layer_cc.hpp"

namespace rtcp {

namespace {

template <class T>
Result<PacketPtr> read_as(const util::Bytes& data) {
  // A reader's failure passes straight up through FL_TRY, so the caller gets the error instead of
  // a packet.
  return std::make_shared<const T>(FL_TRY(T::unmarshal(data)));
}

// For the two feedback types, h.count holds the feedback format; an unlisted format breaks out of
// both switches and falls to RawPacket, as does any unlisted type.
Result<PacketPtr> read_one(const Header& h, const util::Bytes& data) {
  switch (h.packet_type) {
    case PacketType::SenderReport: return read_as<SenderReport>(data);
    case PacketType::ReceiverReport: return read_as<ReceiverReport>(data);
    case PacketType::SourceDescription: return read_as<SourceDescription>(data);
    case PacketType::Goodbye: return read_as<Goodbye>(data);
    case PacketType::TransportSpecificFeedback:
      switch (h.count) {
        case kFormatNack: return read_as<TransportLayerNack>(data);
        case kFormatRrr: return read_as<RapidResynchronizationRequest>(data);
        case kFormatTcc: return read_as<TransportLayerCc>(data);
        default: break;
      }
      break;
    case PacketType::PayloadSpecificFeedback:
      switch (h.count) {
        case kFormatPli: return read_as<PictureLossIndication>(data);
        case kFormatSli: return read_as<SliceLossIndication>(data);
        case kFormatFir: return read_as<FullIntraRequest>(data);
        case kFormatRemb: return read_as<ReceiverEstimatedMaximumBitrate>(data);
        default: break;
      }
      break;
    case PacketType::ExtendedReport: return read_as<ExtendedReport>(data);
    default: break;
  }
  return read_as<RawPacket>(data);
}

}  // namespace

Result<Packets> unmarshal(const util::Bytes& datagram) {
  // An empty datagram fails as InvalidHeader rather than yielding an empty list.
  if (datagram.empty()) return detail::fail(ErrorKind::InvalidHeader);
  Packets out;
  size_t off = 0;
  while (off < datagram.size()) {
    const Header h = FL_TRY(Header::unmarshal(datagram.span().subspan(off)));
    // The length word counts 32-bit words minus one: length 6 gives 4 + 24 = 28 bytes.
    const size_t size = kHeaderLength + 4 * size_t{h.length};
    // Checked against the bytes that remain, so a length running past the datagram fails the whole
    // datagram.
    if (size > datagram.size() - off) return detail::fail(ErrorKind::PacketTooShort);
    // The packet's view ends where the packet ends: no reader can reach the next one.
    out.push_back(FL_TRY(read_one(h, datagram.slice(off, size))));
    off += size;
  }
  return out;
}

Result<util::Bytes> marshal(std::span<const PacketPtr> packets) {
  size_t total = 0;
  // Each packet's marshal_size is read again below; both reads must agree.
  for (const auto& p : packets) total += p->marshal_size();
  std::vector<uint8_t> buf(total);
  size_t off = 0;
  for (const auto& p : packets) {
    const size_t n = p->marshal_size();
    const size_t written = FL_TRY(p->marshal_to(std::span<uint8_t>(buf).subspan(off, n)));
    // A writer that reports a different count than its marshal_size would leave the next packet
    // misplaced, so this fails with both numbers.
    if (written != n)
      return util::fail(Error::other(fmt::format("marshal_to output size {}, but expect {}", written, n)));
    off += n;
  }
  return util::Bytes(std::move(buf));
}

}  // namespace rtcp
