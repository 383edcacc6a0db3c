/*
 * Reads and writes SCTP chunk parameters and renders them as text. build_param reads the 4-byte
 * header through ParamHeader::unmarshal, picks a record class by type code and fills it from the
 * value bytes. Each class appends its value through write_value, which Param::marshal_to calls
 * after writing the type and length. to_string gives a display form built on param_type_name, and
 * debug gives a field-by-field form. Codes without a class of their own are kept as ParamUnknown
 * when their high bit is set and rejected otherwise.
 */
#include "sctp/src/param/param.hpp"

#include <fmt/format.h>

#include <ostream>

#include "util/src/byteorder.hpp"
#include "util/src/rand.hpp"

namespace sctp {

// Codes without an enumerator match no case and reach the sentinel text after the switch.
std::string param_type_name(ParamType t) {
  switch (t) {
    case ParamType::HeartbeatInfo: return "Heartbeat Info";
    case ParamType::Ipv4Ip: return "IPv4 IP";
    case ParamType::Ipv6Ip: return "IPv6 IP";
    case ParamType::StateCookie: return "State Cookie";
    case ParamType::UnrecognizedParameters: return "Unrecognized Parameters";
    case ParamType::CookiePreservative: return "Cookie Preservative";
    case ParamType::HostNameIp: return "Host Name IP";
    case ParamType::SupportedIpTypes: return "Supported IP Types";
    case ParamType::OutgoingSsnResetRequest: return "Outgoing SSN Reset Request Parameter";
    case ParamType::IncomingSsnResetRequest: return "Incoming SSN Reset Request Parameter";
    case ParamType::SsnTsnResetRequest: return "SSN/TSN Reset Request Parameter";
    case ParamType::ReconfigurationResponse: return "Re-configuration Response Parameter";
    case ParamType::AddOutgoingStreamsRequest: return "Add Outgoing Streams Request Parameter";
    case ParamType::AddIncomingStreamsRequest: return "Add Incoming Streams Request Parameter";
    case ParamType::Random: return "Random";
    case ParamType::ChunkList: return "Chunk List";
    case ParamType::RequestedHmacAlgorithm: return "Requested HMAC Algorithm Parameter";
    case ParamType::Padding: return "Padding";
    case ParamType::SupportedExtensions: return "Supported Extensions";
    case ParamType::ForwardTsnSupported: return "Forward TSN supported";
    case ParamType::AddIp: return "Add IP IP";
    case ParamType::DeleteIp: return "Delete IP IP";
    case ParamType::ErrorCauseIndication: return "Error Cause Indication";
    case ParamType::SetPrimaryIp: return "Set Primary IP";
    case ParamType::SuccessIndication: return "Success Indication";
    case ParamType::AdaptationLayerIndication: return "Adaptation Layer Indication";
  }
  return "Unknown ParamType";
}

// Any 16-bit code converts to ParamType because the enum's underlying type is uint16_t. A code
// counts as named exactly when its text differs from the sentinel, e.g. 5 gives true and 4 gives
// false.
bool param_type_is_named(uint16_t code) { return param_type_name(static_cast<ParamType>(code)) != "Unknown ParamType"; }

// value_length is the length field minus the 4 header bytes, e.g. a length of 8 gives 4. A length
// under 4, or one that runs past the end of raw, is rejected with the same error as a short
// header; padding need not be present in raw.
Result<ParamHeader> ParamHeader::unmarshal(std::span<const uint8_t> raw) {
  if (raw.size() < 4) return std::unexpected(Error::Kind::ErrParamHeaderTooShort);
  uint16_t typ = util::load_be16(raw.data());
  uint16_t len = util::load_be16(raw.data() + 2);
  if (len < 4 || raw.size() < len) return std::unexpected(Error::Kind::ErrParamHeaderTooShort);
  return ParamHeader{static_cast<ParamType>(typ), static_cast<uint16_t>(len - 4)};
}

Result<size_t> Param::marshal_to(std::vector<uint8_t>& buf) const {
  util::Writer w(buf);
  w.u16(static_cast<uint16_t>(type()));
  // The length field counts the 4 header bytes but never padding. For example, a 5-byte value
  // gives a length of 9 and leaves the buffer 9 bytes longer; padding is left to the container.
  w.u16(static_cast<uint16_t>(value_length() + 4));
  write_value(buf);
  // Returns the buffer's total size rather than the bytes appended, so when the buffer was not
  // empty the result includes its earlier contents.
  return buf.size();
}

Result<util::Bytes> Param::marshal() const {
  std::vector<uint8_t> buf;
  // Reserving header plus value lets the buffer be sized once for records whose write_value
  // appends exactly value_length bytes.
  buf.reserve(value_length() + 4);
  auto r = marshal_to(buf);
  if (!r) return std::unexpected(r.error());
  return util::Bytes(std::move(buf));
}

namespace {
// Names are separated by single spaces for to_string; the debug form below brackets the list and
// separates entries with ", " instead.
std::string chunk_type_list(const std::vector<ChunkType>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ' ';
    s += chunk_type_name(v[i]);
  }
  return s;
}
std::string chunk_type_debug_list(const std::vector<ChunkType>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += chunk_type_debug(v[i]);
  }
  return s + "]";
}
// One byte per chunk type, matching value_length being the list's size.
void write_chunk_types(std::vector<uint8_t>& buf, const std::vector<ChunkType>& v) {
  for (auto t : v) buf.push_back(static_cast<uint8_t>(t));
}
}  // namespace

std::string ParamHeartbeatInfo::to_string() const {
  return fmt::format("{} {}", param_type_name(type()), bytes_literal(heartbeat_information));
}
std::string ParamHeartbeatInfo::debug() const {
  return "ParamHeartbeatInfo { heartbeat_information: " + bytes_literal(heartbeat_information) + " }";
}
void ParamHeartbeatInfo::write_value(std::vector<uint8_t>& buf) const {
  buf.insert(buf.end(), heartbeat_information.begin(), heartbeat_information.end());
}

ParamStateCookie ParamStateCookie::random() {
  // The value is 32 bytes, so the fallback below fills exactly eight 4-byte words and stays inside
  // the buffer.
  std::vector<uint8_t> b(32);
  // When random_bytes reports failure, the cookie is refilled from random_u32 instead.
  if (!util::random_bytes(b)) {
    for (size_t i = 0; i < b.size(); i += 4) util::store_be32(b.data() + i, util::random_u32());
  }
  return ParamStateCookie(util::Bytes(std::move(b)));
}
std::string ParamStateCookie::to_string() const { return fmt::format("{}: {}", param_type_name(type()), bytes_literal(cookie)); }
std::string ParamStateCookie::debug() const { return "ParamStateCookie { cookie: " + bytes_literal(cookie) + " }"; }
void ParamStateCookie::write_value(std::vector<uint8_t>& buf) const { buf.insert(buf.end(), cookie.begin(), cookie.end()); }

// Writes the wrapped parameter with its own header, which is why value_length adds 4 to the inner
// value length. No padding is written after it, and the inner marshal_to result is not used.
void ParamUnrecognized::write_value(std::vector<uint8_t>& buf) const { (void)param->marshal_to(buf); }

std::string ParamRandom::to_string() const { return fmt::format("{} {}", param_type_name(type()), bytes_literal(random_data)); }
std::string ParamRandom::debug() const { return "ParamRandom { random_data: " + bytes_literal(random_data) + " }"; }
void ParamRandom::write_value(std::vector<uint8_t>& buf) const {
  buf.insert(buf.end(), random_data.begin(), random_data.end());
}

std::string ParamChunkList::to_string() const { return fmt::format("{} {}", param_type_name(type()), chunk_type_list(chunk_types)); }
std::string ParamChunkList::debug() const {
  return "ParamChunkList { chunk_types: " + chunk_type_debug_list(chunk_types) + " }";
}
void ParamChunkList::write_value(std::vector<uint8_t>& buf) const { write_chunk_types(buf, chunk_types); }

std::string hmac_algorithm_name(HmacAlgorithm a) {
  switch (a) {
    case HmacAlgorithm::HmacResv1: return "HMAC Reserved (0x00)";
    case HmacAlgorithm::HmacSha128: return "HMAC SHA-128";
    case HmacAlgorithm::HmacResv2: return "HMAC Reserved (0x02)";
    case HmacAlgorithm::HmacSha256: return "HMAC SHA-256";
    // Unknown (4) and any other value take this text.
    default: return "Unknown HMAC Algorithm";
  }
}
std::string ParamRequestedHmacAlgorithm::to_string() const {
  std::string s = fmt::format("{} ", param_type_name(type()));
  for (size_t i = 0; i < available_algorithms.size(); ++i) {
    if (i) s += ' ';
    s += hmac_algorithm_name(available_algorithms[i]);
  }
  return s;
}
std::string ParamRequestedHmacAlgorithm::debug() const {
  std::string s = "ParamRequestedHmacAlgorithm { available_algorithms: [";
  for (size_t i = 0; i < available_algorithms.size(); ++i) {
    if (i) s += ", ";
    s += hmac_algorithm_name(available_algorithms[i]);
  }
  return s + "] }";
}
void ParamRequestedHmacAlgorithm::write_value(std::vector<uint8_t>& buf) const {
  util::Writer w(buf);
  // Two bytes per algorithm, matching value_length's 2 bytes per entry.
  for (auto a : available_algorithms) w.u16(static_cast<uint16_t>(a));
}

std::string ParamSupportedExtensions::to_string() const {
  return fmt::format("{} {}", param_type_name(type()), chunk_type_list(chunk_types));
}
std::string ParamSupportedExtensions::debug() const {
  return "ParamSupportedExtensions { chunk_types: " + chunk_type_debug_list(chunk_types) + " }";
}
void ParamSupportedExtensions::write_value(std::vector<uint8_t>& buf) const { write_chunk_types(buf, chunk_types); }

std::string ParamUnknown::to_string() const {
  // The type code appears only in the debug form.
  return "ParamUnknown( Unknown ParamType " + bytes_literal(value) + " )";
}
std::string ParamUnknown::debug() const {
  return fmt::format("ParamUnknown {{ typ: {}, value: {} }}", typ, bytes_literal(value));
}
void ParamUnknown::write_value(std::vector<uint8_t>& buf) const { buf.insert(buf.end(), value.begin(), value.end()); }

std::string ParamOutgoingResetRequest::to_string() const {
  return fmt::format("{} {} {} {} [{}]", param_type_name(type()), reconfig_request_sequence_number,
                     reconfig_response_sequence_number, sender_last_tsn, fmt::join(stream_identifiers, ", "));
}
std::string ParamOutgoingResetRequest::debug() const {
  return fmt::format(
      "ParamOutgoingResetRequest {{ reconfig_request_sequence_number: {}, reconfig_response_sequence_number: {}, "
      "sender_last_tsn: {}, stream_identifiers: [{}] }}",
      reconfig_request_sequence_number, reconfig_response_sequence_number, sender_last_tsn,
      fmt::join(stream_identifiers, ", "));
}
void ParamOutgoingResetRequest::write_value(std::vector<uint8_t>& buf) const {
  util::Writer w(buf);
  w.u32(reconfig_request_sequence_number);
  w.u32(reconfig_response_sequence_number);
  // The value is 12 fixed bytes followed by 2 bytes per stream, e.g. three streams give 18 bytes.
  w.u32(sender_last_tsn.value());
  for (auto s : stream_identifiers) w.u16(s);
}

std::string ParamIncomingResetRequest::to_string() const {
  return fmt::format("{} {} [{}]", param_type_name(type()), reconfig_request_sequence_number,
                     fmt::join(stream_identifiers, ", "));
}
std::string ParamIncomingResetRequest::debug() const {
  return fmt::format("ParamIncomingResetRequest {{ reconfig_request_sequence_number: {}, stream_identifiers: [{}] }}",
                     reconfig_request_sequence_number, fmt::join(stream_identifiers, ", "));
}
void ParamIncomingResetRequest::write_value(std::vector<uint8_t>& buf) const {
  util::Writer w(buf);
  w.u32(reconfig_request_sequence_number);
  for (auto s : stream_identifiers) w.u16(s);
}

std::string ParamSsnTsnResetRequest::to_string() const {
  return fmt::format("{} {}", param_type_name(type()), reconfig_request_sequence_number);
}
std::string ParamSsnTsnResetRequest::debug() const {
  return fmt::format("ParamSsnTsnResetRequest {{ reconfig_request_sequence_number: {} }}", reconfig_request_sequence_number);
}
void ParamSsnTsnResetRequest::write_value(std::vector<uint8_t>& buf) const {
  util::Writer(buf).u32(reconfig_request_sequence_number);
}

template <ParamType K>
std::string ParamAddStreamsRequest<K>::to_string() const {
  return fmt::format("{} {} {}", param_type_name(type()), reconfig_request_sequence_number, number_of_new_streams);
}
template <ParamType K>
std::string ParamAddStreamsRequest<K>::debug() const {
  return fmt::format("{} {{ reconfig_request_sequence_number: {}, number_of_new_streams: {} }}",
                     K == ParamType::AddOutgoingStreamsRequest ? "ParamAddOutgoingStreamsRequest"
                                                               : "ParamAddIncomingStreamsRequest",
                     reconfig_request_sequence_number, number_of_new_streams);
}
template <ParamType K>
void ParamAddStreamsRequest<K>::write_value(std::vector<uint8_t>& buf) const {
  util::Writer w(buf);
  w.u32(reconfig_request_sequence_number);
  w.u16(number_of_new_streams);
  // The reserved 16 bits complete the 8 bytes that value_length reports.
  w.u16(0);
}
// The member functions are defined in this file, so both forms are instantiated here to match the
// extern declarations in the header.
template struct ParamAddStreamsRequest<ParamType::AddOutgoingStreamsRequest>;
template struct ParamAddStreamsRequest<ParamType::AddIncomingStreamsRequest>;

// Each as<> check matches on the type code, so at most one branch can succeed; a response or any
// other parameter yields nullopt.
std::optional<uint32_t> reconfig_request_sequence_number(const Param& p) {
  if (auto* r = p.as<ParamOutgoingResetRequest>()) return r->reconfig_request_sequence_number;
  if (auto* r = p.as<ParamIncomingResetRequest>()) return r->reconfig_request_sequence_number;
  if (auto* r = p.as<ParamSsnTsnResetRequest>()) return r->reconfig_request_sequence_number;
  if (auto* r = p.as<ParamAddOutgoingStreamsRequest>()) return r->reconfig_request_sequence_number;
  if (auto* r = p.as<ParamAddIncomingStreamsRequest>()) return r->reconfig_request_sequence_number;
  return std::nullopt;
}

// The number prefix is the wire value; Unknown and codes outside 0..6 share one text.
std::string reconfig_result_text(ReconfigResult r) {
  switch (r) {
    case ReconfigResult::SuccessNop: return "0: Success - Nothing to do";
    case ReconfigResult::SuccessPerformed: return "1: Success - Performed";
    case ReconfigResult::Denied: return "2: Denied";
    case ReconfigResult::ErrorWrongSsn: return "3: Error - Wrong SSN";
    case ReconfigResult::ErrorRequestAlreadyInProgress: return "4: Error - Request already in progress";
    case ReconfigResult::ErrorBadSequenceNumber: return "5: Error - Bad Sequence Number";
    case ReconfigResult::InProgress: return "6: In progress";
    default: return "Unknown ReconfigResult";
  }
}
const char* reconfig_result_name(ReconfigResult r) {
  switch (r) {
    case ReconfigResult::SuccessNop: return "SuccessNop";
    case ReconfigResult::SuccessPerformed: return "SuccessPerformed";
    case ReconfigResult::Denied: return "Denied";
    case ReconfigResult::ErrorWrongSsn: return "ErrorWrongSsn";
    case ReconfigResult::ErrorRequestAlreadyInProgress: return "ErrorRequestAlreadyInProgress";
    case ReconfigResult::ErrorBadSequenceNumber: return "ErrorBadSequenceNumber";
    case ReconfigResult::InProgress: return "InProgress";
    default: return "Unknown";
  }
}
void PrintTo(ReconfigResult r, std::ostream* os) { *os << reconfig_result_text(r); }

std::string ParamReconfigResponse::to_string() const {
  return fmt::format("{} {} {}", param_type_name(type()), reconfig_response_sequence_number, reconfig_result_text(result));
}
std::string ParamReconfigResponse::debug() const {
  return fmt::format("ParamReconfigResponse {{ reconfig_response_sequence_number: {}, result: {} }}",
                     reconfig_response_sequence_number, reconfig_result_name(result));
}
void ParamReconfigResponse::write_value(std::vector<uint8_t>& buf) const {
  util::Writer w(buf);
  w.u32(reconfig_response_sequence_number);
  // The result is written as its 32-bit enum value, so Unknown would go out as 7.
  w.u32(static_cast<uint32_t>(result));
}

namespace {
template <class T>
Result<ParamPtr> read_add_streams(const util::Bytes& value) {
  // Requires the 4-byte sequence number, the 2-byte stream count and the 2 reserved bytes; the
  // reserved bytes are not read.
  if (value.size() < 8) return std::unexpected(Error::other("add streams request parameter too short"));
  auto p = std::make_unique<T>();
  p->reconfig_request_sequence_number = util::load_be32(value.data());
  p->number_of_new_streams = util::load_be16(value.data() + 4);
  return p;
}
}  // namespace

Result<ParamPtr> build_param(const util::Bytes& raw) {
  auto h = ParamHeader::unmarshal(raw);
  if (!h) return std::unexpected(h.error());
  // The raw code is reread as a number so that the default branch can test its high bit and report
  // it.
  const uint16_t code = util::load_be16(raw.data());
  // Only the parameter's own value is kept; bytes of raw beyond it, such as padding or later
  // parameters, are ignored.
  util::Bytes value = raw.slice(4, h->value_length);
  switch (h->typ) {
    case ParamType::HeartbeatInfo: return std::make_unique<ParamHeartbeatInfo>(value);
    case ParamType::StateCookie: return std::make_unique<ParamStateCookie>(value);
    case ParamType::Random: {
      auto p = std::make_unique<ParamRandom>();
      p->random_data = value;
      return p;
    }
    case ParamType::ChunkList: {
      auto p = std::make_unique<ParamChunkList>();
      // One chunk type per byte; an empty value gives an empty list.
      for (uint8_t b : value) p->chunk_types.push_back(static_cast<ChunkType>(b));
      return p;
    }
    case ParamType::SupportedExtensions: {
      auto p = std::make_unique<ParamSupportedExtensions>();
      for (uint8_t b : value) p->chunk_types.push_back(static_cast<ChunkType>(b));
      return p;
    }
    case ParamType::RequestedHmacAlgorithm: {
      auto p = std::make_unique<ParamRequestedHmacAlgorithm>();
      // Reads 16-bit ids while two bytes remain, so a trailing odd byte is skipped; e.g. a 5-byte
      // value yields two ids.
      for (size_t i = 0; i + 1 < value.size(); i += 2) {
        uint16_t id = util::load_be16(value.data() + i);
        // Only ids 1 and 3 are accepted; the reserved ids 0 and 2, and any other id, fail the
        // whole parameter.
        if (id == 1) {
          p->available_algorithms.push_back(HmacAlgorithm::HmacSha128);
        } else if (id == 3) {
          p->available_algorithms.push_back(HmacAlgorithm::HmacSha256);
        } else {
          return std::unexpected(Error::Kind::ErrInvalidAlgorithmType);
        }
      }
      return p;
    }
    // Any value bytes are ignored.
    case ParamType::ForwardTsnSupported: return std::make_unique<ParamForwardTsnSupported>();
    case ParamType::OutgoingSsnResetRequest: {
      // Twelve bytes cover the three 32-bit fields. Stream ids follow in pairs and an odd last
      // byte is dropped, e.g. a 17-byte value yields two ids.
      if (value.size() < 12) return std::unexpected(Error::Kind::ErrSsnResetRequestParamTooShort);
      auto p = std::make_unique<ParamOutgoingResetRequest>();
      p->reconfig_request_sequence_number = util::load_be32(value.data());
      p->reconfig_response_sequence_number = util::load_be32(value.data() + 4);
      p->sender_last_tsn = Tsn(util::load_be32(value.data() + 8));
      for (size_t i = 12; i + 1 < value.size(); i += 2) p->stream_identifiers.push_back(util::load_be16(value.data() + i));
      return p;
    }
    case ParamType::IncomingSsnResetRequest: {
      // Four bytes cover the sequence number; if nothing follows, the stream list is empty.
      if (value.size() < 4) return std::unexpected(Error::other("incoming SSN reset request parameter too short"));
      auto p = std::make_unique<ParamIncomingResetRequest>();
      p->reconfig_request_sequence_number = util::load_be32(value.data());
      for (size_t i = 4; i + 1 < value.size(); i += 2) p->stream_identifiers.push_back(util::load_be16(value.data() + i));
      return p;
    }
    case ParamType::SsnTsnResetRequest: {
      // Bytes after the sequence number are not read.
      if (value.size() < 4) return std::unexpected(Error::other("SSN/TSN reset request parameter too short"));
      auto p = std::make_unique<ParamSsnTsnResetRequest>();
      p->reconfig_request_sequence_number = util::load_be32(value.data());
      return p;
    }
    case ParamType::AddOutgoingStreamsRequest: return read_add_streams<ParamAddOutgoingStreamsRequest>(value);
    case ParamType::AddIncomingStreamsRequest: return read_add_streams<ParamAddIncomingStreamsRequest>(value);
    case ParamType::ReconfigurationResponse: {
      if (value.size() < 8) return std::unexpected(Error::Kind::ErrReconfigRespParamTooShort);
      auto p = std::make_unique<ParamReconfigResponse>();
      p->reconfig_response_sequence_number = util::load_be32(value.data());
      uint32_t r = util::load_be32(value.data() + 4);
      // Wire values 0..6 map to their own enumerators; 7 and above, up to 0xFFFFFFFF, become
      // Unknown, so the enum never holds an undeclared value.
      p->result = r >= 7 ? ReconfigResult::Unknown : static_cast<ReconfigResult>(r);
      return p;
    }
    default:
      // Codes with the high bit set are kept as ParamUnknown. This also catches named codes that
      // have no case here, such as Padding (0x8005) or AddIp (0xC001), while a code like Ipv4Ip
      // (5) falls through to the error.
      if (code & 0x8000) {
        auto p = std::make_unique<ParamUnknown>();
        p->typ = code;
        p->value = value;
        return p;
      }
      return std::unexpected(Error::param_type_unhandled(code));
  }
}

}  // namespace sctp
