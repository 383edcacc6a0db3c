// The RTCP packet interface, the common header and the raw packet kept for unmodelled types.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "rtcp/src/error.hpp"
#include "util/src/bytes.hpp"

namespace rtcp {

// The packet-type byte. A byte outside 200..207 keeps its value (nothing models it).
enum class PacketType : uint8_t {
  Unsupported = 0,
  SenderReport = 200,
  ReceiverReport = 201,
  SourceDescription = 202,
  Goodbye = 203,
  ApplicationDefined = 204,
  TransportSpecificFeedback = 205,
  PayloadSpecificFeedback = 206,
  ExtendedReport = 207,
};

// Feedback message types carried in the count field of types 205 and 206.
inline constexpr uint8_t kFormatNack = 1;
inline constexpr uint8_t kFormatRrr = 5;
inline constexpr uint8_t kFormatTcc = 15;
inline constexpr uint8_t kFormatPli = 1;
inline constexpr uint8_t kFormatSli = 2;
inline constexpr uint8_t kFormatFir = 4;
inline constexpr uint8_t kFormatRemb = 15;

inline constexpr size_t kHeaderLength = 4;

// The 4-byte common header (RFC 3550 section 6.4.1).
struct Header {
  bool padding = false;
  uint8_t count = 0;  // report/source/chunk count, or the feedback message type
  PacketType packet_type = PacketType::Unsupported;
  uint16_t length = 0;  // packet size in 32-bit words, minus one

  static Result<Header> unmarshal(std::span<const uint8_t> data);
  Result<size_t> marshal_to(std::span<uint8_t> out) const;
  Result<util::Bytes> marshal() const;
  bool operator==(const Header&) const = default;
};

// The concrete type of a packet, for checked down-casts (`Packet::as`).
enum class PacketKind : uint8_t {
  Raw,
  SenderReport,
  ReceiverReport,
  SourceDescription,
  Goodbye,
  TransportLayerNack,
  RapidResynchronizationRequest,
  TransportLayerCc,
  PictureLossIndication,
  SliceLossIndication,
  FullIntraRequest,
  ReceiverEstimatedMaximumBitrate,
  ExtendedReport,
  RleReportBlock,
  PacketReceiptTimesReportBlock,
  ReceiverReferenceTimeReportBlock,
  DlrrReportBlock,
  StatisticsSummaryReportBlock,
  VoipMetricsReportBlock,
  UnknownReportBlock,
};

// Every RTCP packet, and every extended-report block.
class Packet {
 public:
  virtual ~Packet() = default;

  virtual PacketKind kind() const = 0;
  // Bytes written by `marshal_to`: `raw_size` rounded up to a multiple of 4 (report blocks:
  // `raw_size` itself).
  virtual size_t marshal_size() const { return (raw_size() + 3) / 4 * 4; }
  // Writes the packet, padding included, at the start of `out`.
  virtual Result<size_t> marshal_to(std::span<uint8_t> out) const = 0;
  // A new buffer of `marshal_size` bytes holding the packet.
  Result<util::Bytes> marshal() const;
  // Human-readable text of the packet.
  virtual std::string display() const = 0;
  // The type's name and its fields by name.
  virtual std::string debug() const = 0;
  // The common header the packet is written with (report blocks: the all-zero header).
  virtual Header header() const = 0;
  // The media sources the packet is about.
  virtual std::vector<uint32_t> destination_ssrc() const = 0;
  // Size of the content without padding.
  virtual size_t raw_size() const = 0;
  virtual bool equal(const Packet& other) const = 0;
  virtual std::unique_ptr<Packet> cloned() const = 0;

  // The packet as its concrete type, or nullptr.
  template <class T>
  const T* as() const {
    return kind() == T::kKind ? static_cast<const T*>(this) : nullptr;
  }
};

using PacketPtr = std::shared_ptr<const Packet>;
using Packets = std::vector<PacketPtr>;

inline std::ostream& operator<<(std::ostream& os, const Packet& p) { return os << p.display(); }

// Implements kind, equal and cloned for a concrete type with a field-wise operator==.
template <class Derived, PacketKind K>
class PacketBase : public Packet {
 public:
  static constexpr PacketKind kKind = K;
  PacketKind kind() const override { return K; }
  bool equal(const Packet& other) const override {
    const auto* o = other.template as<Derived>();
    return o != nullptr && *o == static_cast<const Derived&>(*this);
  }
  std::unique_ptr<Packet> cloned() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }

  // Lets the concrete types default their field-wise comparison.
  bool operator==(const PacketBase&) const { return true; }
};

// A packet of a type or feedback format that nothing here models, kept as its bytes.
class RawPacket final : public PacketBase<RawPacket, PacketKind::Raw> {
 public:
  RawPacket() = default;
  explicit RawPacket(util::Bytes bytes) : bytes(std::move(bytes)) {}

  // The whole packet, its 4 header bytes included.
  util::Bytes bytes;

  static Result<RawPacket> unmarshal(const util::Bytes& data);

  size_t raw_size() const override { return bytes.size(); }
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string display() const override;
  std::string debug() const override;
  Header header() const override;
  std::vector<uint32_t> destination_ssrc() const override { return {}; }
  bool operator==(const RawPacket&) const = default;
};

}  // namespace rtcp
