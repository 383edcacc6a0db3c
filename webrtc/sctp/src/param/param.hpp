// Chunk parameters (type-length-value items of INIT, INIT-ACK, HEARTBEAT and RECONFIG).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "sctp/src/chunk/chunk_type.hpp"
#include "sctp/src/error.hpp"
#include "sctp/src/sequence_numbers.hpp"
#include "util/src/bytes.hpp"
#include "util/src/debug_text.hpp"

namespace sctp {

// A parameter type code. Any 16-bit code is representable; the named ones have a display text.
enum class ParamType : uint16_t {
  HeartbeatInfo = 1,
  Ipv4Ip = 5,
  Ipv6Ip = 6,
  StateCookie = 7,
  UnrecognizedParameters = 8,
  CookiePreservative = 9,
  HostNameIp = 11,
  SupportedIpTypes = 12,
  OutgoingSsnResetRequest = 13,
  IncomingSsnResetRequest = 14,
  SsnTsnResetRequest = 15,
  ReconfigurationResponse = 16,
  AddOutgoingStreamsRequest = 17,
  AddIncomingStreamsRequest = 18,
  Random = 0x8002,
  ChunkList = 0x8003,
  RequestedHmacAlgorithm = 0x8004,
  Padding = 0x8005,
  SupportedExtensions = 0x8008,
  ForwardTsnSupported = 0xC000,
  AddIp = 0xC001,
  DeleteIp = 0xC002,
  ErrorCauseIndication = 0xC003,
  SetPrimaryIp = 0xC004,
  SuccessIndication = 0xC005,
  AdaptationLayerIndication = 0xC006,
};
// "Unknown ParamType" for codes without a name.
std::string param_type_name(ParamType t);
bool param_type_is_named(uint16_t code);

struct ParamHeader {
  ParamType typ;
  uint16_t value_length;  // length field minus 4
  static Result<ParamHeader> unmarshal(std::span<const uint8_t> raw);
  std::string to_string() const { return param_type_name(typ); }
  // The bytes the parameter takes in its container: its Parameter Length on the wire, padded to
  // a multiple of 4 (RFC 4960 3.2.1). A container steps over this many bytes to its next
  // parameter, never over what the parsed record would write back: a record may keep less than
  // the wire carried (a response's optional fields, the odd byte of a list of 16-bit values).
  size_t padded_length() const { return (4 + size_t{value_length} + 3) & ~size_t{3}; }
};

// The byte-string form used by the text forms: b"..." with escapes.
using util::bytes_literal;

struct ParamUnknown;

class Param {
 public:
  virtual ~Param() = default;
  virtual std::string to_string() const = 0;
  virtual std::string debug() const = 0;
  virtual ParamType type() const = 0;
  ParamHeader header() const { return {type(), static_cast<uint16_t>(value_length())}; }
  // Appends header and value (no padding); returns the buffer's length afterwards.
  virtual Result<size_t> marshal_to(std::vector<uint8_t>& buf) const;
  virtual size_t value_length() const = 0;
  virtual std::unique_ptr<Param> clone() const = 0;
  Result<util::Bytes> marshal() const;

  // The parameter as its class T, or null. Every type code with a class of its own is read into
  // that class (build_param), so the code tells the class; ParamUnknown holds other codes.
  template <class T>
  const T* as() const {
    return is<T>() ? static_cast<const T*>(this) : nullptr;
  }

 protected:
  Param() = default;
  struct Opaque {};
  explicit Param(Opaque) : opaque_(true) {}
  virtual void write_value(std::vector<uint8_t>& buf) const = 0;

 private:
  template <class T>
  bool is() const {
    if constexpr (std::is_same_v<std::remove_const_t<T>, ParamUnknown>) {
      return opaque_;
    } else {
      return !opaque_ && type() == T::kType;
    }
  }
  bool opaque_ = false;
};

using ParamPtr = std::unique_ptr<Param>;

// Reads one parameter starting at raw's first byte; raw may extend past the parameter (to the
// end of the enclosing chunk), only the parameter's own length is used.
Result<ParamPtr> build_param(const util::Bytes& raw);

template <class Derived>
class ParamBase : public Param {
 protected:
  using Param::Param;

 public:
  std::unique_ptr<Param> clone() const override { return std::make_unique<Derived>(static_cast<const Derived&>(*this)); }
};

struct ParamHeartbeatInfo final : ParamBase<ParamHeartbeatInfo> {
  util::Bytes heartbeat_information;
  ParamHeartbeatInfo() = default;
  explicit ParamHeartbeatInfo(util::Bytes b) : heartbeat_information(std::move(b)) {}
  static constexpr ParamType kType = ParamType::HeartbeatInfo;
  ParamType type() const override { return kType; }
  size_t value_length() const override { return heartbeat_information.size(); }
  std::string to_string() const override;
  std::string debug() const override;
  void write_value(std::vector<uint8_t>& buf) const override;
};

struct ParamStateCookie final : ParamBase<ParamStateCookie> {
  util::Bytes cookie;
  ParamStateCookie() = default;
  explicit ParamStateCookie(util::Bytes b) : cookie(std::move(b)) {}
  // A fresh cookie of 32 random bytes.
  static ParamStateCookie random();
  static constexpr ParamType kType = ParamType::StateCookie;
  ParamType type() const override { return kType; }
  size_t value_length() const override { return cookie.size(); }
  std::string to_string() const override;
  std::string debug() const override;
  void write_value(std::vector<uint8_t>& buf) const override;
};

struct ParamUnrecognized final : Param {
  ParamPtr param;
  explicit ParamUnrecognized(ParamPtr p) : param(std::move(p)) {}
  static constexpr ParamType kType = ParamType::UnrecognizedParameters;
  ParamType type() const override { return kType; }
  size_t value_length() const override { return param->value_length() + 4; }
  std::unique_ptr<Param> clone() const override { return std::make_unique<ParamUnrecognized>(param->clone()); }
  std::string to_string() const override { return "UnrecognizedParam" + param->to_string(); }
  std::string debug() const override { return "ParamUnrecognized { param: " + param->debug() + " }"; }
  void write_value(std::vector<uint8_t>& buf) const override;
};

struct ParamRandom final : ParamBase<ParamRandom> {
  util::Bytes random_data;
  static constexpr ParamType kType = ParamType::Random;
  ParamType type() const override { return kType; }
  size_t value_length() const override { return random_data.size(); }
  std::string to_string() const override;
  std::string debug() const override;
  void write_value(std::vector<uint8_t>& buf) const override;
};

struct ParamChunkList final : ParamBase<ParamChunkList> {
  std::vector<ChunkType> chunk_types;
  static constexpr ParamType kType = ParamType::ChunkList;
  ParamType type() const override { return kType; }
  size_t value_length() const override { return chunk_types.size(); }
  std::string to_string() const override;
  std::string debug() const override;
  void write_value(std::vector<uint8_t>& buf) const override;
};

enum class HmacAlgorithm : uint16_t { HmacResv1 = 0, HmacSha128 = 1, HmacResv2 = 2, HmacSha256 = 3, Unknown = 4 };
std::string hmac_algorithm_name(HmacAlgorithm a);

struct ParamRequestedHmacAlgorithm final : ParamBase<ParamRequestedHmacAlgorithm> {
  std::vector<HmacAlgorithm> available_algorithms;
  static constexpr ParamType kType = ParamType::RequestedHmacAlgorithm;
  ParamType type() const override { return kType; }
  size_t value_length() const override { return 2 * available_algorithms.size(); }
  std::string to_string() const override;
  std::string debug() const override;
  void write_value(std::vector<uint8_t>& buf) const override;
};

struct ParamSupportedExtensions final : ParamBase<ParamSupportedExtensions> {
  std::vector<ChunkType> chunk_types;
  static constexpr ParamType kType = ParamType::SupportedExtensions;
  ParamType type() const override { return kType; }
  size_t value_length() const override { return chunk_types.size(); }
  std::string to_string() const override;
  std::string debug() const override;
  void write_value(std::vector<uint8_t>& buf) const override;
};

struct ParamForwardTsnSupported final : ParamBase<ParamForwardTsnSupported> {
  static constexpr ParamType kType = ParamType::ForwardTsnSupported;
  ParamType type() const override { return kType; }
  size_t value_length() const override { return 0; }
  std::string to_string() const override { return param_type_name(type()); }
  std::string debug() const override { return "ParamForwardTsnSupported"; }
  void write_value(std::vector<uint8_t>&) const override {}
};

struct ParamUnknown final : ParamBase<ParamUnknown> {
  ParamUnknown() : ParamBase(Opaque{}) {}
  uint16_t typ = 0;
  util::Bytes value;
  ParamType type() const override { return static_cast<ParamType>(typ); }
  size_t value_length() const override { return value.size(); }
  std::string to_string() const override;
  std::string debug() const override;
  void write_value(std::vector<uint8_t>& buf) const override;
};

// Outgoing SSN reset request (RFC 6525 4.1).
struct ParamOutgoingResetRequest final : ParamBase<ParamOutgoingResetRequest> {
  uint32_t reconfig_request_sequence_number = 0;
  uint32_t reconfig_response_sequence_number = 0;
  Tsn sender_last_tsn;
  std::vector<uint16_t> stream_identifiers;
  static constexpr ParamType kType = ParamType::OutgoingSsnResetRequest;
  ParamType type() const override { return kType; }
  size_t value_length() const override { return 12 + 2 * stream_identifiers.size(); }
  std::string to_string() const override;
  std::string debug() const override;
  void write_value(std::vector<uint8_t>& buf) const override;
};

// Incoming SSN reset request (RFC 6525 4.2): the sender asks for our outgoing streams listed
// (none listed: all of them) to be reset.
struct ParamIncomingResetRequest final : ParamBase<ParamIncomingResetRequest> {
  uint32_t reconfig_request_sequence_number = 0;
  std::vector<uint16_t> stream_identifiers;
  static constexpr ParamType kType = ParamType::IncomingSsnResetRequest;
  ParamType type() const override { return kType; }
  size_t value_length() const override { return 4 + 2 * stream_identifiers.size(); }
  std::string to_string() const override;
  std::string debug() const override;
  void write_value(std::vector<uint8_t>& buf) const override;
};

// SSN/TSN reset request (RFC 6525 4.3): the sender asks for the whole association to start again
// from new TSNs and SSNs.
struct ParamSsnTsnResetRequest final : ParamBase<ParamSsnTsnResetRequest> {
  uint32_t reconfig_request_sequence_number = 0;
  static constexpr ParamType kType = ParamType::SsnTsnResetRequest;
  ParamType type() const override { return kType; }
  size_t value_length() const override { return 4; }
  std::string to_string() const override;
  std::string debug() const override;
  void write_value(std::vector<uint8_t>& buf) const override;
};

// Add outgoing streams request (RFC 6525 4.5) and add incoming streams request (4.6): the same
// layout under two type codes. The reserved field is written as zero.
template <ParamType K>
struct ParamAddStreamsRequest final : ParamBase<ParamAddStreamsRequest<K>> {
  uint32_t reconfig_request_sequence_number = 0;
  uint16_t number_of_new_streams = 0;
  static constexpr ParamType kType = K;
  ParamType type() const override { return kType; }
  size_t value_length() const override { return 8; }
  std::string to_string() const override;
  std::string debug() const override;
  void write_value(std::vector<uint8_t>& buf) const override;
};
using ParamAddOutgoingStreamsRequest = ParamAddStreamsRequest<ParamType::AddOutgoingStreamsRequest>;
using ParamAddIncomingStreamsRequest = ParamAddStreamsRequest<ParamType::AddIncomingStreamsRequest>;
extern template struct ParamAddStreamsRequest<ParamType::AddOutgoingStreamsRequest>;
extern template struct ParamAddStreamsRequest<ParamType::AddIncomingStreamsRequest>;

// The Re-configuration Request Sequence Number of any of the request parameters above (none for
// other parameters).
std::optional<uint32_t> reconfig_request_sequence_number(const Param& p);

enum class ReconfigResult : uint32_t {
  SuccessNop = 0,
  SuccessPerformed = 1,
  Denied = 2,
  ErrorWrongSsn = 3,
  ErrorRequestAlreadyInProgress = 4,
  ErrorBadSequenceNumber = 5,
  InProgress = 6,
  Unknown = 7,
};
std::string reconfig_result_text(ReconfigResult r);
const char* reconfig_result_name(ReconfigResult r);
// GoogleTest prints a result by its display text ("2: Denied").
void PrintTo(ReconfigResult r, std::ostream* os);

// Re-configuration response (RFC 6525 4.4). A peer may append the optional Sender's and
// Receiver's Next TSN fields (20 bytes in all); they are read over and not kept, and never written.
struct ParamReconfigResponse final : ParamBase<ParamReconfigResponse> {
  uint32_t reconfig_response_sequence_number = 0;
  ReconfigResult result = ReconfigResult::SuccessNop;
  static constexpr ParamType kType = ParamType::ReconfigurationResponse;
  ParamType type() const override { return kType; }
  size_t value_length() const override { return 8; }
  std::string to_string() const override;
  std::string debug() const override;
  void write_value(std::vector<uint8_t>& buf) const override;
};

}  // namespace sctp
