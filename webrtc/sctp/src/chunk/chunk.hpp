// SCTP chunks: the common header, the chunk interface and every chunk kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "sctp/src/chunk/chunk_type.hpp"
#include "sctp/src/error.hpp"
#include "sctp/src/error_cause.hpp"
#include "sctp/src/param/param.hpp"
#include "sctp/src/sequence_numbers.hpp"
#include "util/src/block_cache.hpp"
#include "util/src/bytes.hpp"
#include "util/src/clock.hpp"

namespace sctp {

struct ChunkHeader {
  ChunkType typ{};
  uint8_t flags = 0;
  uint16_t value_length = 0;  // without the 4 header bytes and without padding

  // Reads the header at raw's start. raw runs to the end of the datagram: when 1 to 3 bytes
  // follow the chunk they are its (final) padding and must be zero.
  static Result<ChunkHeader> unmarshal(std::span<const uint8_t> raw);
  std::string to_string() const { return chunk_type_name(typ); }
  std::string debug() const;
};

struct ChunkUnknown;

class Chunk {
 public:
  virtual ~Chunk() = default;
  virtual std::string to_string() const = 0;
  virtual std::string debug() const = 0;
  virtual ChunkHeader header() const = 0;
  // Appends header and value (no trailing padding); returns the buffer's length afterwards.
  virtual Result<size_t> marshal_to(std::vector<uint8_t>& buf) const = 0;
  virtual Result<void> check() const { return {}; }
  virtual size_t value_length() const = 0;
  // The chunk alone, 4 + value_length bytes.
  Result<util::Bytes> marshal() const;
  // The type code (ChunkInit answers INIT or INIT-ACK).
  ChunkType type() const { return header().typ; }

  // The chunk as its class T, or null. Every type code with a class of its own is read into
  // that class (unmarshal_chunk), so the code tells the class; ChunkUnknown holds the other
  // codes, whatever they are.
  template <class T>
  T* as() {
    return is<T>() ? static_cast<T*>(this) : nullptr;
  }
  template <class T>
  const T* as() const {
    return is<T>() ? static_cast<const T*>(this) : nullptr;
  }

 protected:
  Chunk() = default;
  struct Opaque {};
  explicit Chunk(Opaque) : opaque_(true) {}

 private:
  template <class T>
  bool is() const {
    if constexpr (std::is_same_v<std::remove_const_t<T>, ChunkUnknown>) {
      return opaque_;
    } else {
      return !opaque_ && T::holds(type());
    }
  }
  bool opaque_ = false;
};

using ChunkPtr = std::unique_ptr<Chunk>;

// DATA and SACK chunks come and go with every packet: their objects take blocks from a
// per-thread cache instead of the allocator.
using HotChunkBlocks = util::BlockCache<256>;
#define FL_SCTP_HOT_CHUNK_STORAGE(T)                                                   \
  static void* operator new(size_t n) { return HotChunkBlocks::allocate(n); }          \
  static void operator delete(void* p, size_t n) { HotChunkBlocks::deallocate(p, n); }

// A chunk of a type without a reader of its own, kept as read.
struct ChunkUnknown final : Chunk {
  ChunkUnknown() : Chunk(Opaque{}) {}
  ChunkHeader hdr;
  util::Bytes value;
  static Result<ChunkUnknown> unmarshal(const util::Bytes& raw);
  std::string to_string() const override;
  std::string debug() const override;
  ChunkHeader header() const override { return hdr; }
  Result<size_t> marshal_to(std::vector<uint8_t>& buf) const override;
  size_t value_length() const override { return value.size(); }
};

// INIT (is_ack false) and INIT-ACK (is_ack true).
struct ChunkInit final : Chunk {
  static constexpr bool holds(ChunkType t) { return t == ChunkType::Init || t == ChunkType::InitAck; }
  bool is_ack = false;
  uint32_t initiate_tag = 0;
  uint32_t advertised_receiver_window_credit = 0;
  uint16_t num_outbound_streams = 0;
  uint16_t num_inbound_streams = 0;
  Tsn initial_tsn;
  std::vector<ParamPtr> params;

  ChunkInit() = default;
  ChunkInit(const ChunkInit& o);
  ChunkInit& operator=(const ChunkInit& o);
  ChunkInit(ChunkInit&&) = default;
  ChunkInit& operator=(ChunkInit&&) = default;

  static Result<ChunkInit> unmarshal(const util::Bytes& raw);
  // Announces RECONFIG and FORWARD-TSN support.
  void add_supported_extensions();
  std::string to_string() const override;
  std::string debug() const override;
  ChunkHeader header() const override;
  Result<size_t> marshal_to(std::vector<uint8_t>& buf) const override;
  Result<void> check() const override;
  size_t value_length() const override;
};

struct ChunkCookieEcho final : Chunk {
  static constexpr bool holds(ChunkType t) { return t == ChunkType::CookieEcho; }
  util::Bytes cookie;
  static Result<ChunkCookieEcho> unmarshal(const util::Bytes& raw);
  std::string to_string() const override { return "COOKIE-ECHO"; }
  std::string debug() const override;
  ChunkHeader header() const override;
  Result<size_t> marshal_to(std::vector<uint8_t>& buf) const override;
  size_t value_length() const override { return cookie.size(); }
};

struct ChunkCookieAck final : Chunk {
  static constexpr bool holds(ChunkType t) { return t == ChunkType::CookieAck; }
  static Result<ChunkCookieAck> unmarshal(const util::Bytes& raw);
  std::string to_string() const override { return "COOKIE-ACK"; }
  std::string debug() const override { return "ChunkCookieAck"; }
  ChunkHeader header() const override { return {ChunkType::CookieAck, 0, 0}; }
  Result<size_t> marshal_to(std::vector<uint8_t>& buf) const override;
  size_t value_length() const override { return 0; }
};

enum class PayloadProtocolIdentifier : uint8_t {
  Dcep = 50,
  String = 51,
  Binary = 53,
  StringEmpty = 56,
  BinaryEmpty = 57,
  Unknown = 58,
};
PayloadProtocolIdentifier ppi_from_wire(uint32_t v);
const char* ppi_name(PayloadProtocolIdentifier p);

// How long a message of a partially reliable stream is tried (RFC 3758): every retransmission,
// up to a number of them, or until its lifetime in milliseconds is spent.
enum class ReliabilityType : uint8_t { Reliable = 0, Rexmit = 1, Timed = 2 };

// Flags shared by every fragment of one outgoing message.
struct MessageFlags {
  bool abandoned = false;
  bool all_inflight = false;
  // The stream's reliability when the message was written: the message keeps it, whatever
  // becomes of the stream (reset, or used again).
  ReliabilityType reliability = ReliabilityType::Reliable;
  uint32_t reliability_value = 0;
  // The use of the stream that wrote the message (Stream::use): what is acknowledged lowers that
  // use's buffered amount, not a later use of the same identifier.
  uint64_t stream_use = 0;
};

struct ChunkPayloadData final : Chunk {
  static constexpr bool holds(ChunkType t) { return t == ChunkType::PayloadData; }
  bool unordered = false;
  bool beginning_fragment = false;
  bool ending_fragment = false;
  bool immediate_sack = false;
  Tsn tsn;
  uint16_t stream_identifier = 0;
  Ssn stream_sequence_number;
  PayloadProtocolIdentifier payload_type = PayloadProtocolIdentifier::Unknown;
  util::Bytes user_data;

  // Receiver's bookkeeping; never on the wire: the memory that keeping this chunk for reassembly
  // costs (its records, and the storage its user data keeps alive), counted against the window.
  uint32_t held_footprint = 0;

  // Sender's bookkeeping; never on the wire.
  bool acked = false;
  uint32_t miss_indicator = 0;
  // Fast-retransmitted once already: not again until a T3 expiry (RFC 4960 7.2.4).
  bool fast_retransmitted = false;
  util::Instant since{};    // when the message was written (partial-reliability lifetime)
  util::Instant sent_at{};  // the latest transmission (RTT samples)
  uint32_t nsent = 0;
  std::shared_ptr<MessageFlags> flags;  // set for chunks this side writes
  bool retransmit = false;
  bool outstanding = false;  // counted in the sender's flight size

  bool abandoned() const { return flags && flags->abandoned && flags->all_inflight; }

  static Result<ChunkPayloadData> unmarshal(const util::Bytes& raw);
  FL_SCTP_HOT_CHUNK_STORAGE(ChunkPayloadData)
  std::string to_string() const override;
  std::string debug() const override;
  ChunkHeader header() const override;
  Result<size_t> marshal_to(std::vector<uint8_t>& buf) const override;
  size_t value_length() const override { return 12 + user_data.size(); }
};

struct GapAckBlock {
  uint16_t start = 0;
  uint16_t end = 0;
  bool operator==(const GapAckBlock&) const = default;
};

struct ChunkSelectiveAck final : Chunk {
  static constexpr bool holds(ChunkType t) { return t == ChunkType::Sack; }
  // A SACK reports a few gaps and duplicates at most, mostly none: they stay inside the chunk
  // (which comes from the per-thread cache); longer lists go to the allocator.
  using GapAckBlocks = boost::container::small_vector<GapAckBlock, 16>;
  using DuplicateTsns = boost::container::small_vector<Tsn, 8>;
  Tsn cumulative_tsn_ack;
  uint32_t advertised_receiver_window_credit = 0;
  GapAckBlocks gap_ack_blocks;
  DuplicateTsns duplicate_tsn;
  static Result<ChunkSelectiveAck> unmarshal(const util::Bytes& raw);
  // Reads raw into this chunk (unmarshal_chunk reads a SACK where it is kept, not into a copy).
  Result<void> read(const util::Bytes& raw);
  FL_SCTP_HOT_CHUNK_STORAGE(ChunkSelectiveAck)
  std::string to_string() const override;
  std::string debug() const override;
  ChunkHeader header() const override;
  Result<size_t> marshal_to(std::vector<uint8_t>& buf) const override;
  size_t value_length() const override { return 12 + 4 * (gap_ack_blocks.size() + duplicate_tsn.size()); }
};

struct ChunkForwardTsnStream {
  uint16_t identifier = 0;
  Ssn sequence;
  bool operator==(const ChunkForwardTsnStream&) const = default;
};

struct ChunkForwardTsn final : Chunk {
  static constexpr bool holds(ChunkType t) { return t == ChunkType::ForwardTsn; }
  Tsn new_cumulative_tsn;
  std::vector<ChunkForwardTsnStream> streams;
  static Result<ChunkForwardTsn> unmarshal(const util::Bytes& raw);
  std::string to_string() const override;
  std::string debug() const override;
  ChunkHeader header() const override;
  Result<size_t> marshal_to(std::vector<uint8_t>& buf) const override;
  size_t value_length() const override { return 4 + 4 * streams.size(); }
};

struct ChunkHeartbeat final : Chunk {
  static constexpr bool holds(ChunkType t) { return t == ChunkType::Heartbeat; }
  std::vector<ParamPtr> params;
  static Result<ChunkHeartbeat> unmarshal(const util::Bytes& raw);
  std::string to_string() const override { return "HEARTBEAT"; }
  std::string debug() const override;
  ChunkHeader header() const override;
  Result<size_t> marshal_to(std::vector<uint8_t>& buf) const override;
  size_t value_length() const override;
};

struct ChunkHeartbeatAck final : Chunk {
  static constexpr bool holds(ChunkType t) { return t == ChunkType::HeartbeatAck; }
  std::vector<ParamPtr> params;
  std::string to_string() const override { return "HEARTBEAT-ACK"; }
  std::string debug() const override;
  ChunkHeader header() const override;
  Result<size_t> marshal_to(std::vector<uint8_t>& buf) const override;
  size_t value_length() const override;
};

// ABORT (abort true) and ERROR share their layout.
struct ChunkErrorCauses : Chunk {
  static constexpr bool holds(ChunkType t) { return t == ChunkType::Abort || t == ChunkType::Error; }
  std::vector<ErrorCause> error_causes;
  size_t value_length() const override;
  Result<size_t> marshal_to(std::vector<uint8_t>& buf) const override;
  std::string to_string() const override;

 protected:
  virtual ChunkType kind() const = 0;
  static Result<std::vector<ErrorCause>> read_causes(const util::Bytes& raw, ChunkType expected, Error::Kind wrong);
};

struct ChunkAbort final : ChunkErrorCauses {
  static constexpr bool holds(ChunkType t) { return t == ChunkType::Abort; }
  static Result<ChunkAbort> unmarshal(const util::Bytes& raw);
  std::string debug() const override;
  ChunkHeader header() const override;
  // Abort with the T bit (the packet carries the peer's tag reflected).
  bool t_bit = false;

 protected:
  ChunkType kind() const override { return ChunkType::Abort; }
};

struct ChunkError final : ChunkErrorCauses {
  static constexpr bool holds(ChunkType t) { return t == ChunkType::Error; }
  static Result<ChunkError> unmarshal(const util::Bytes& raw);
  std::string debug() const override;
  ChunkHeader header() const override;

 protected:
  ChunkType kind() const override { return ChunkType::Error; }
};

struct ChunkShutdown final : Chunk {
  static constexpr bool holds(ChunkType t) { return t == ChunkType::Shutdown; }
  Tsn cumulative_tsn_ack;
  static Result<ChunkShutdown> unmarshal(const util::Bytes& raw);
  std::string to_string() const override { return "SHUTDOWN"; }
  std::string debug() const override;
  ChunkHeader header() const override { return {ChunkType::Shutdown, 0, 4}; }
  Result<size_t> marshal_to(std::vector<uint8_t>& buf) const override;
  size_t value_length() const override { return 4; }
};

struct ChunkShutdownAck final : Chunk {
  static constexpr bool holds(ChunkType t) { return t == ChunkType::ShutdownAck; }
  static Result<ChunkShutdownAck> unmarshal(const util::Bytes& raw);
  std::string to_string() const override { return "SHUTDOWN-ACK"; }
  std::string debug() const override { return "ChunkShutdownAck"; }
  ChunkHeader header() const override { return {ChunkType::ShutdownAck, 0, 0}; }
  Result<size_t> marshal_to(std::vector<uint8_t>& buf) const override;
  size_t value_length() const override { return 0; }
};

struct ChunkShutdownComplete final : Chunk {
  static constexpr bool holds(ChunkType t) { return t == ChunkType::ShutdownComplete; }
  bool t_bit = false;
  static Result<ChunkShutdownComplete> unmarshal(const util::Bytes& raw);
  std::string to_string() const override { return "SHUTDOWN-COMPLETE"; }
  std::string debug() const override { return "ChunkShutdownComplete"; }
  ChunkHeader header() const override { return {ChunkType::ShutdownComplete, static_cast<uint8_t>(t_bit ? 1 : 0), 0}; }
  Result<size_t> marshal_to(std::vector<uint8_t>& buf) const override;
  size_t value_length() const override { return 0; }
};

struct ChunkReconfig final : Chunk {
  static constexpr bool holds(ChunkType t) { return t == ChunkType::Reconfig; }
  ParamPtr param_a;
  ParamPtr param_b;
  ChunkReconfig() = default;
  ChunkReconfig(const ChunkReconfig& o)
      : Chunk(o),
        param_a(o.param_a ? o.param_a->clone() : nullptr),
        param_b(o.param_b ? o.param_b->clone() : nullptr) {}
  ChunkReconfig(ChunkReconfig&&) = default;
  ChunkReconfig& operator=(ChunkReconfig&&) = default;
  static Result<ChunkReconfig> unmarshal(const util::Bytes& raw);
  std::string to_string() const override;
  std::string debug() const override;
  ChunkHeader header() const override;
  Result<size_t> marshal_to(std::vector<uint8_t>& buf) const override;
  size_t value_length() const override;
};

static_assert(sizeof(ChunkPayloadData) <= HotChunkBlocks::kBlockSize);
static_assert(sizeof(ChunkSelectiveAck) <= HotChunkBlocks::kBlockSize);

// Reads one chunk of any type from raw (exactly the chunk's 4 + length bytes, no padding).
Result<ChunkPtr> unmarshal_chunk(const util::Bytes& raw);

inline size_t padding_of(size_t n) { return (4 - (n & 3)) & 3; }

}  // namespace sctp
