/*
 * Parses and serializes SCTP chunks. ChunkHeader::unmarshal checks the 4-byte type, flags and
 * length header, and each chunk type's unmarshal builds on it, often through own_header, to check
 * the type and read the value. Each marshal_to does the reverse: write_header appends the header,
 * then the fixed fields and parameters or causes follow, padded to 4 bytes between items but not
 * after the last. unmarshal_chunk picks the parser from the first byte and returns the result
 * boxed as a ChunkPtr. A type with no parser of its own is kept whole as ChunkUnknown.
 */
#include "sctp/src/chunk/chunk.hpp"

#include <fmt/format.h>

#include "util/src/byteorder.hpp"

namespace sctp {

// Gives the wire name of each listed type. Any other byte value cast to ChunkType skips every case
// and gets the formatted fallback with its number.
std::string chunk_type_name(ChunkType t) {
  switch (t) {
    case ChunkType::PayloadData: return "DATA";
    case ChunkType::Init: return "INIT";
    case ChunkType::InitAck: return "INIT-ACK";
    case ChunkType::Sack: return "SACK";
    case ChunkType::Heartbeat: return "HEARTBEAT";
    case ChunkType::HeartbeatAck: return "HEARTBEAT-ACK";
    case ChunkType::Abort: return "ABORT";
    case ChunkType::Shutdown: return "SHUTDOWN";
    case ChunkType::ShutdownAck: return "SHUTDOWN-ACK";
    case ChunkType::Error: return "ERROR";
    case ChunkType::CookieEcho: return "COOKIE-ECHO";
    case ChunkType::CookieAck: return "COOKIE-ACK";
    case ChunkType::Ecne: return "ECNE";
    case ChunkType::Cwr: return "CWR";
    case ChunkType::ShutdownComplete: return "SHUTDOWN-COMPLETE";
    case ChunkType::Reconfig: return "RECONFIG";
    case ChunkType::ForwardTsn: return "FORWARD-TSN";
  }
  return fmt::format("Unknown ChunkType: {}", static_cast<unsigned>(t));
}

// Always prints the number, never the name, so debug output shows the raw value even for known
// types.
std::string chunk_type_debug(ChunkType t) { return fmt::format("ChunkType({})", static_cast<unsigned>(t)); }

std::string ChunkHeader::debug() const {
  return fmt::format("ChunkHeader {{ typ: {}, flags: {}, value_length: {} }}", chunk_type_debug(typ), flags, value_length);
}

// The Length field counts the header and value but not the padding. It must lie between 4 and
// raw.size(). If 1 to 3 bytes follow it, they are taken as padding and must be zero. If none
// follow, or 4 or more follow, those bytes are not checked here. Example: raw of 10 bytes with len
// 7 leaves 3 bytes; bytes 7 to 9 must be 0, and value_length becomes 3.
Result<ChunkHeader> ChunkHeader::unmarshal(std::span<const uint8_t> raw) {
  if (raw.size() < 4) return std::unexpected(Error::Kind::ErrChunkHeaderTooSmall);
  ChunkHeader h;
  h.typ = static_cast<ChunkType>(raw[0]);
  h.flags = raw[1];
  uint16_t len = util::load_be16(raw.data() + 2);
  if (len < 4 || len > raw.size()) return std::unexpected(Error::Kind::ErrChunkHeaderInvalidLength);
  size_t after = raw.size() - len;
  if (after >= 1 && after <= 3) {
    // Walks backwards from the last byte down to index len, so only the bytes past the chunk's
    // length are tested.
    for (size_t i = raw.size(); i > len; --i) {
      if (raw[i - 1] != 0) return std::unexpected(Error::Kind::ErrChunkHeaderPaddingNonZero);
    }
  }
  // len is at least 4 here, so subtracting the header cannot wrap.
  h.value_length = static_cast<uint16_t>(len - 4);
  return h;
}

// Reserves the header plus value only. Any padding a container adds is outside this buffer.
Result<util::Bytes> Chunk::marshal() const {
  std::vector<uint8_t> buf;
  buf.reserve(4 + value_length());
  auto r = marshal_to(buf);
  if (!r) return std::unexpected(r.error());
  return util::Bytes(std::move(buf));
}

namespace {

// The length written is the header plus value without padding, matching what
// ChunkHeader::unmarshal expects to read back.
void write_header(std::vector<uint8_t>& buf, ChunkType t, uint8_t flags, size_t value_length) {
  util::Writer w(buf);
  w.u8(static_cast<uint8_t>(t));
  w.u8(flags);
  w.u16(static_cast<uint16_t>(4 + value_length));
}

// The header of a chunk given exactly (no trailing bytes), checked against the expected type.
Result<ChunkHeader> own_header(const util::Bytes& raw, ChunkType expected, Error::Kind wrong) {
  auto h = ChunkHeader::unmarshal(raw);
  if (!h) return h;
  // The header is checked first, so a bad length or non-zero padding is reported before a wrong
  // type.
  if (h->typ != expected) return std::unexpected(wrong);
  return h;
}

// Parameters back to back in value, each padded to 4 except possibly the last. Each is stepped
// over by its own Parameter Length (see ParamHeader::padded_length).
Result<std::vector<ParamPtr>> read_params(const util::Bytes& value) {
  std::vector<ParamPtr> out;
  size_t off = 0;
  // A parameter needs at least its 4-byte header to start. Example: a 14-byte value holding one
  // 10-byte parameter steps to 12. Then 12 + 4 > 14 ends the loop, and the 2 bytes left fail at
  // the final check. If the last parameter is unpadded, its padded length may run past
  // value.size(). That is accepted, because off is then not below the size.
  while (off + 4 <= value.size()) {
    const util::Bytes rest = value.slice(off);
    auto p = build_param(rest);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
    // The dereference is unchecked because build_param has just succeeded on these same bytes,
    // which needs a readable header.
    off += ParamHeader::unmarshal(rest)->padded_length();  // build_param checked the header
  }
  if (off < value.size()) return std::unexpected(Error::Kind::ErrParamHeaderTooShort);
  return out;
}

// Each parameter counts 4 header bytes plus its value, padded unless it is the last. Example:
// values of 5 and 8 bytes give 9 + 3 padding, then 12, for 24 in all.
size_t params_length(const std::vector<ParamPtr>& params) {
  size_t n = 0;
  for (size_t i = 0; i < params.size(); ++i) {
    size_t len = 4 + params[i]->value_length();
    n += len;
    if (i + 1 < params.size()) n += padding_of(len);
  }
  return n;
}

// The padding is sized from the bytes each parameter actually appended, and no padding is added
// after the last. This mirrors params_length.
Result<void> write_params(std::vector<uint8_t>& buf, const std::vector<ParamPtr>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    size_t start = buf.size();
    auto r = params[i]->marshal_to(buf);
    if (!r) return std::unexpected(r.error());
    if (i + 1 < params.size()) buf.resize(buf.size() + padding_of(buf.size() - start), 0);
  }
  return {};
}

std::string params_debug(const std::vector<ParamPtr>& params) {
  std::string s = "[";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) s += ", ";
    s += params[i]->debug();
  }
  return s + "]";
}

}  // namespace

// ---- ChunkUnknown ----

Result<ChunkUnknown> ChunkUnknown::unmarshal(const util::Bytes& raw) {
  // Keeps the received type and flags so that marshal_to reproduces the same header. The value
  // slice stops at the Length field, leaving any padding out. No type is checked.
  auto h = ChunkHeader::unmarshal(raw);
  if (!h) return std::unexpected(h.error());
  ChunkUnknown c;
  c.hdr = *h;
  c.value = raw.slice(4, h->value_length);
  return c;
}
std::string ChunkUnknown::to_string() const { return "ChunkUnknown( " + hdr.to_string() + " " + bytes_literal(value) + " )"; }
std::string ChunkUnknown::debug() const {
  return "ChunkUnknown { hdr: " + hdr.debug() + ", value: " + bytes_literal(value) + " }";
}
// Like every marshal_to here, this returns the whole buffer's size after appending, not the number
// of bytes this chunk wrote.
Result<size_t> ChunkUnknown::marshal_to(std::vector<uint8_t>& buf) const {
  write_header(buf, hdr.typ, hdr.flags, value.size());
  buf.insert(buf.end(), value.begin(), value.end());
  return buf.size();
}

// ---- ChunkInit ----

ChunkInit::ChunkInit(const ChunkInit& o)
    : Chunk(o),
      is_ack(o.is_ack),
      initiate_tag(o.initiate_tag),
      advertised_receiver_window_credit(o.advertised_receiver_window_credit),
      num_outbound_streams(o.num_outbound_streams),
      num_inbound_streams(o.num_inbound_streams),
      initial_tsn(o.initial_tsn) {
  // Parameters are owned through pointers, so each one is cloned to give the copy its own objects.
  for (auto& p : o.params) params.push_back(p->clone());
}
ChunkInit& ChunkInit::operator=(const ChunkInit& o) {
  // The copy constructor builds the full copy, including cloned parameters, before anything in
  // *this is replaced. Self-assignment leaves the object unchanged.
  if (this != &o) *this = ChunkInit(o);
  return *this;
}

// INIT and INIT-ACK share this layout, and is_ack records which type it was. The 16 fixed value
// bytes hold the initiate tag, window credit, outbound and inbound stream counts, and initial TSN.
// The flags must be zero.
Result<ChunkInit> ChunkInit::unmarshal(const util::Bytes& raw) {
  auto h = ChunkHeader::unmarshal(raw);
  if (!h) return std::unexpected(h.error());
  if (h->typ != ChunkType::Init && h->typ != ChunkType::InitAck) return std::unexpected(Error::Kind::ErrChunkTypeNotTypeInit);
  if (h->value_length < 16) return std::unexpected(Error::Kind::ErrChunkValueNotLongEnough);
  if (h->flags != 0) return std::unexpected(Error::Kind::ErrChunkTypeInitFlagZero);
  ChunkInit c;
  const uint8_t* v = raw.data() + 4;
  c.is_ack = h->typ == ChunkType::InitAck;
  c.initiate_tag = util::load_be32(v);
  c.advertised_receiver_window_credit = util::load_be32(v + 4);
  c.num_outbound_streams = util::load_be16(v + 8);
  c.num_inbound_streams = util::load_be16(v + 10);
  c.initial_tsn = Tsn(util::load_be32(v + 12));
  // Parameters start after the 4-byte header and the 16 fixed bytes. They run to the Length
  // field's end, so trailing padding is left out.
  auto params = read_params(raw.slice(20, h->value_length - 16));
  if (!params) return std::unexpected(params.error());
  c.params = std::move(*params);
  return c;
}

// Each call appends one Supported Extensions parameter listing RECONFIG and FORWARD-TSN, plus the
// separate FORWARD-TSN parameter. Nothing checks whether an earlier call already added them.
void ChunkInit::add_supported_extensions() {
  auto p = std::make_unique<ParamSupportedExtensions>();
  p->chunk_types = {ChunkType::Reconfig, ChunkType::ForwardTsn};
  params.push_back(std::move(p));
  // FORWARD-TSN is announced by its own parameter as well (RFC 3758 3.1): a peer that reads only
  // that one would otherwise turn partial reliability off.
  params.push_back(std::make_unique<ParamForwardTsnSupported>());
}

std::string ChunkInit::to_string() const {
  std::string s = fmt::format(
      "{} is_ack: {}\n            initiate_tag: {}\n            advertised_receiver_window_credit: {}\n"
      "            num_outbound_streams: {}\n            num_inbound_streams: {}\n            initial_tsn: {}",
      chunk_type_name(header().typ), is_ack, initiate_tag, advertised_receiver_window_credit, num_outbound_streams,
      num_inbound_streams, initial_tsn);
  for (size_t i = 0; i < params.size(); ++i) s += fmt::format("Param {}:\n {}", i, params[i]->to_string());
  return s;
}
std::string ChunkInit::debug() const {
  return fmt::format(
      "ChunkInit {{ is_ack: {}, initiate_tag: {}, advertised_receiver_window_credit: {}, num_outbound_streams: {}, "
      "num_inbound_streams: {}, initial_tsn: {}, params: {} }}",
      is_ack, initiate_tag, advertised_receiver_window_credit, num_outbound_streams, num_inbound_streams, initial_tsn,
      params_debug(params));
}
// The 16 fixed bytes plus the parameters as params_length counts them, with padding between
// parameters but none after the last.
size_t ChunkInit::value_length() const { return 16 + params_length(params); }
ChunkHeader ChunkInit::header() const {
  return {is_ack ? ChunkType::InitAck : ChunkType::Init, 0, static_cast<uint16_t>(value_length())};
}
// The flags are always written as 0, matching what unmarshal requires.
Result<size_t> ChunkInit::marshal_to(std::vector<uint8_t>& buf) const {
  write_header(buf, header().typ, 0, value_length());
  util::Writer w(buf);
  w.u32(initiate_tag);
  w.u32(advertised_receiver_window_credit);
  w.u16(num_outbound_streams);
  w.u16(num_inbound_streams);
  w.u32(initial_tsn.value());
  auto r = write_params(buf, params);
  if (!r) return std::unexpected(r.error());
  return buf.size();
}
// Kept apart from unmarshal, which never calls it. The caller decides when a parsed INIT must meet
// these rules. The checks run in order, so a zero tag is reported before any stream or window
// error.
Result<void> ChunkInit::check() const {
  if (initiate_tag == 0) return std::unexpected(Error::Kind::ErrChunkTypeInitInitiateTagZero);
  if (num_inbound_streams == 0) return std::unexpected(Error::Kind::ErrInitInboundStreamRequestZero);
  if (num_outbound_streams == 0) return std::unexpected(Error::Kind::ErrInitOutboundStreamRequestZero);
  if (advertised_receiver_window_credit < 1500) return std::unexpected(Error::Kind::ErrInitAdvertisedReceiver1500);
  return {};
}

// ---- COOKIE-ECHO / COOKIE-ACK ----

Result<ChunkCookieEcho> ChunkCookieEcho::unmarshal(const util::Bytes& raw) {
  // The cookie is every value byte up to the Length field, without padding.
  auto h = own_header(raw, ChunkType::CookieEcho, Error::Kind::ErrChunkTypeNotCookieEcho);
  if (!h) return std::unexpected(h.error());
  ChunkCookieEcho c;
  c.cookie = raw.slice(4, h->value_length);
  return c;
}
std::string ChunkCookieEcho::debug() const { return "ChunkCookieEcho { cookie: " + bytes_literal(cookie) + " }"; }
ChunkHeader ChunkCookieEcho::header() const { return {ChunkType::CookieEcho, 0, static_cast<uint16_t>(cookie.size())}; }
Result<size_t> ChunkCookieEcho::marshal_to(std::vector<uint8_t>& buf) const {
  write_header(buf, ChunkType::CookieEcho, 0, cookie.size());
  buf.insert(buf.end(), cookie.begin(), cookie.end());
  return buf.size();
}

// Only the header is read. Any value bytes a COOKIE-ACK carries are ignored.
Result<ChunkCookieAck> ChunkCookieAck::unmarshal(const util::Bytes& raw) {
  auto h = own_header(raw, ChunkType::CookieAck, Error::Kind::ErrChunkTypeNotCookieAck);
  if (!h) return std::unexpected(h.error());
  return ChunkCookieAck{};
}
Result<size_t> ChunkCookieAck::marshal_to(std::vector<uint8_t>& buf) const {
  write_header(buf, ChunkType::CookieAck, 0, 0);
  return buf.size();
}

// ---- HEARTBEAT / HEARTBEAT-ACK ----

Result<ChunkHeartbeat> ChunkHeartbeat::unmarshal(const util::Bytes& raw) {
  auto h = own_header(raw, ChunkType::Heartbeat, Error::Kind::ErrChunkTypeNotHeartbeat);
  if (!h) return std::unexpected(h.error());
  // This tests the size of the whole input rather than value_length. An input of exactly the
  // 4-byte header fails here, before any parameter is parsed.
  if (raw.size() <= 4) return std::unexpected(Error::Kind::ErrHeartbeatNotLongEnoughInfo);
  // Only one parameter is parsed, and it must be Heartbeat Info. Any bytes after it inside the
  // value are not read.
  auto p = build_param(raw.slice(4, h->value_length));
  if (!p) return std::unexpected(p.error());
  if ((*p)->type() != ParamType::HeartbeatInfo) return std::unexpected(Error::Kind::ErrHeartbeatParam);
  ChunkHeartbeat c;
  c.params.push_back(std::move(*p));
  return c;
}
std::string ChunkHeartbeat::debug() const { return "ChunkHeartbeat { params: " + params_debug(params) + " }"; }
// Adds up each parameter's header and value with no padding between them, the same way marshal_to
// below writes them back to back.
size_t ChunkHeartbeat::value_length() const {
  size_t n = 0;
  for (auto& p : params) n += 4 + p->value_length();
  return n;
}
ChunkHeader ChunkHeartbeat::header() const { return {ChunkType::Heartbeat, 0, static_cast<uint16_t>(value_length())}; }
Result<size_t> ChunkHeartbeat::marshal_to(std::vector<uint8_t>& buf) const {
  write_header(buf, ChunkType::Heartbeat, 0, value_length());
  for (auto& p : params) {
    auto r = p->marshal_to(buf);
    if (!r) return std::unexpected(r.error());
  }
  return buf.size();
}

std::string ChunkHeartbeatAck::debug() const { return "ChunkHeartbeatAck { params: " + params_debug(params) + " }"; }
size_t ChunkHeartbeatAck::value_length() const { return params_length(params); }
ChunkHeader ChunkHeartbeatAck::header() const {
  return {ChunkType::HeartbeatAck, 0, static_cast<uint16_t>(value_length())};
}
Result<size_t> ChunkHeartbeatAck::marshal_to(std::vector<uint8_t>& buf) const {
  // Both rules are checked before anything is appended, so on these errors buf is left as it was.
  if (params.size() != 1) return std::unexpected(Error::Kind::ErrHeartbeatAckParams);
  if (params[0]->type() != ParamType::HeartbeatInfo) return std::unexpected(Error::Kind::ErrHeartbeatAckNotHeartbeatInfo);
  write_header(buf, ChunkType::HeartbeatAck, 0, params[0]->value_length() + 4);
  auto r = params[0]->marshal_to(buf);
  if (!r) return std::unexpected(r.error());
  return buf.size();
}

// ---- ABORT / ERROR ----

Result<std::vector<ErrorCause>> ChunkErrorCauses::read_causes(const util::Bytes& raw, ChunkType expected,
                                                               Error::Kind wrong) {
  auto h = own_header(raw, expected, wrong);
  if (!h) return std::unexpected(h.error());
  std::vector<ErrorCause> out;
  util::Bytes value = raw.slice(4, h->value_length);
  // Causes are laid out as parameters are (RFC 4960 3.2, 3.3.10): each padded to 4 bytes, the
  // padding not counted in its Cause Length, the last one's padding that of the chunk.
  size_t off = 0;
  // Example: a 16-byte value with causes of Cause Length 6 and 8. The first step moves to 6 + 2 =
  // 8, the second to 16, and the loop ends with nothing left over.
  while (off + 4 <= value.size()) {
    auto c = ErrorCause::unmarshal(value.slice(off));
    if (!c) return std::unexpected(c.error());
    off += c->length() + padding_of(c->length());
    out.push_back(std::move(*c));
  }
  if (off < value.size()) return std::unexpected(Error::Kind::ErrErrorCauseTooSmall);
  return out;
}
// The cause counterpart of params_length: each Cause Length, with padding after every cause but
// the last.
size_t ChunkErrorCauses::value_length() const {
  size_t n = 0;
  for (size_t i = 0; i < error_causes.size(); ++i) {
    n += error_causes[i].length();
    if (i + 1 < error_causes.size()) n += padding_of(error_causes[i].length());
  }
  return n;
}
Result<size_t> ChunkErrorCauses::marshal_to(std::vector<uint8_t>& buf) const {
  // kind() gives ABORT or ERROR, and the flags come from header(), so ABORT's T bit reaches the
  // wire.
  write_header(buf, kind(), header().flags, value_length());
  for (size_t i = 0; i < error_causes.size(); ++i) {
    error_causes[i].marshal_to(buf);
    if (i + 1 < error_causes.size()) buf.resize(buf.size() + padding_of(error_causes[i].length()), 0);
  }
  return buf.size();
}
std::string ChunkErrorCauses::to_string() const {
  std::string s = chunk_type_name(kind());
  for (auto& c : error_causes) s += "\n - " + c.to_string();
  return s;
}
namespace {
std::string causes_debug(const char* name, const std::vector<ErrorCause>& v) {
  std::string s = std::string(name) + " { error_causes: [";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += v[i].debug();
  }
  return s + "] }";
}
}  // namespace

Result<ChunkAbort> ChunkAbort::unmarshal(const util::Bytes& raw) {
  auto causes = read_causes(raw, ChunkType::Abort, Error::Kind::ErrChunkTypeNotAbort);
  if (!causes) return std::unexpected(causes.error());
  ChunkAbort c;
  c.error_causes = std::move(*causes);
  // The T bit is the low bit of the flags byte. raw[1] can be read because read_causes has already
  // accepted a 4-byte header.
  c.t_bit = (raw[1] & 1) != 0;
  return c;
}
std::string ChunkAbort::debug() const { return causes_debug("ChunkAbort", error_causes); }
ChunkHeader ChunkAbort::header() const {
  return {ChunkType::Abort, static_cast<uint8_t>(t_bit ? 1 : 0), static_cast<uint16_t>(value_length())};
}

Result<ChunkError> ChunkError::unmarshal(const util::Bytes& raw) {
  auto causes = read_causes(raw, ChunkType::Error, Error::Kind::ErrChunkTypeNotCtError);
  if (!causes) return std::unexpected(causes.error());
  ChunkError c;
  c.error_causes = std::move(*causes);
  return c;
}
std::string ChunkError::debug() const { return causes_debug("ChunkError", error_causes); }
ChunkHeader ChunkError::header() const { return {ChunkType::Error, 0, static_cast<uint16_t>(value_length())}; }

// ---- SHUTDOWN family ----

Result<ChunkShutdown> ChunkShutdown::unmarshal(const util::Bytes& raw) {
  auto h = own_header(raw, ChunkType::Shutdown, Error::Kind::ErrChunkTypeNotShutdown);
  if (!h) return std::unexpected(h.error());
  // SHUTDOWN carries exactly the 4-byte Cumulative TSN Ack, so any other value length is rejected.
  if (h->value_length != 4) return std::unexpected(Error::Kind::ErrInvalidChunkSize);
  ChunkShutdown c;
  c.cumulative_tsn_ack = Tsn(util::load_be32(raw.data() + 4));
  return c;
}
std::string ChunkShutdown::debug() const {
  return fmt::format("ChunkShutdown {{ cumulative_tsn_ack: {} }}", cumulative_tsn_ack);
}
Result<size_t> ChunkShutdown::marshal_to(std::vector<uint8_t>& buf) const {
  write_header(buf, ChunkType::Shutdown, 0, 4);
  util::Writer(buf).u32(cumulative_tsn_ack.value());
  return buf.size();
}

Result<ChunkShutdownAck> ChunkShutdownAck::unmarshal(const util::Bytes& raw) {
  auto h = own_header(raw, ChunkType::ShutdownAck, Error::Kind::ErrChunkTypeNotShutdownAck);
  if (!h) return std::unexpected(h.error());
  return ChunkShutdownAck{};
}
Result<size_t> ChunkShutdownAck::marshal_to(std::vector<uint8_t>& buf) const {
  write_header(buf, ChunkType::ShutdownAck, 0, 0);
  return buf.size();
}

Result<ChunkShutdownComplete> ChunkShutdownComplete::unmarshal(const util::Bytes& raw) {
  auto h = own_header(raw, ChunkType::ShutdownComplete, Error::Kind::ErrChunkTypeNotShutdownComplete);
  if (!h) return std::unexpected(h.error());
  ChunkShutdownComplete c;
  // Read from the low flag bit, as for ABORT.
  c.t_bit = (h->flags & 1) != 0;
  return c;
}
Result<size_t> ChunkShutdownComplete::marshal_to(std::vector<uint8_t>& buf) const {
  write_header(buf, ChunkType::ShutdownComplete, t_bit ? 1 : 0, 0);
  return buf.size();
}

// ---- RECONFIG ----

namespace {
// One parameter of a RECONFIG. A type not known here is kept as ParamUnknown whatever its upper
// bits: they tell the chunk's receiver what to do with it and with the rest of the chunk, while
// the other chunks of the packet are processed as usual.
Result<ParamPtr> read_reconfig_param(const util::Bytes& raw) {
  auto p = build_param(raw);
  // A known parameter, or any error other than an unhandled type, is returned as build_param gave
  // it. Only an unhandled type falls through to being kept raw.
  if (p || p.error().kind() != Error::Kind::ErrParamTypeUnhandled) return p;
  auto h = ParamHeader::unmarshal(raw);
  if (!h) return std::unexpected(h.error());
  auto u = std::make_unique<ParamUnknown>();
  u->typ = static_cast<uint16_t>(h->typ);
  u->value = raw.slice(4, h->value_length);
  return u;
}
}  // namespace

Result<ChunkReconfig> ChunkReconfig::unmarshal(const util::Bytes& raw) {
  // Parameter A is required. A value too short to hold its header fails inside
  // read_reconfig_param.
  auto h = own_header(raw, ChunkType::Reconfig, Error::Kind::ErrChunkTypeNotReconfig);
  if (!h) return std::unexpected(h.error());
  util::Bytes value = raw.slice(4, h->value_length);
  auto a = read_reconfig_param(value);
  if (!a) return std::unexpected(a.error());
  ChunkReconfig c;
  c.param_a = std::move(*a);
  // Parameter B follows A's bytes on the wire: a response with its optional Next TSN fields is
  // 20 bytes long (RFC 6525 4.4), while its record keeps 12.
  const size_t off = ParamHeader::unmarshal(value)->padded_length();  // read_reconfig_param checked it
  // B is read only when bytes remain past A's padded length. Anything past B is not read.
  if (off < value.size()) {
    auto b = read_reconfig_param(value.slice(off));
    if (!b) return std::unexpected(b.error());
    c.param_b = std::move(*b);
  }
  return c;
}
std::string ChunkReconfig::to_string() const {
  std::string s;
  if (param_a) s += "Param A:\n " + param_a->to_string();
  if (param_b) s += "Param B:\n " + param_b->to_string();
  return s;
}
std::string ChunkReconfig::debug() const {
  return "ChunkReconfig { param_a: " + (param_a ? "Some(" + param_a->debug() + ")" : std::string("None")) +
         ", param_b: " + (param_b ? "Some(" + param_b->debug() + ")" : std::string("None")) + " }";
}
// A counts its header and value. If B is present, A's padding comes next, then B's header and
// value. Example: A with a 6-byte value gives 10, then 2 bytes of padding, then B with an 8-byte
// value gives 12 more, for 24 in all.
size_t ChunkReconfig::value_length() const {
  size_t n = param_a ? 4 + param_a->value_length() : 0;
  if (param_b) n += padding_of(param_a ? param_a->value_length() : 0) + 4 + param_b->value_length();
  return n;
}
ChunkHeader ChunkReconfig::header() const { return {ChunkType::Reconfig, 0, static_cast<uint16_t>(value_length())}; }
// Padding is written after A only when B follows, which matches value_length.
Result<size_t> ChunkReconfig::marshal_to(std::vector<uint8_t>& buf) const {
  write_header(buf, ChunkType::Reconfig, 0, value_length());
  if (!param_a) return std::unexpected(Error::Kind::ErrChunkReconfigInvalidParamA);
  auto r = param_a->marshal_to(buf);
  if (!r) return std::unexpected(r.error());
  if (param_b) {
    buf.resize(buf.size() + padding_of(param_a->value_length()), 0);
    auto rb = param_b->marshal_to(buf);
    if (!rb) return std::unexpected(rb.error());
  }
  return buf.size();
}

// ---- dispatch by type ----

namespace {
template <class T>
Result<ChunkPtr> boxed(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return std::make_unique<T>(std::move(*r));
}
// Read where the chunk is kept, for a chunk that is costly to move.
template <class T>
Result<ChunkPtr> read_boxed(const util::Bytes& raw) {
  // The chunk is made first and then filled by its read method, so the parsed object is never
  // moved after parsing.
  auto c = std::make_unique<T>();
  if (auto r = c->read(raw); !r) return std::unexpected(r.error());
  return c;
}
}  // namespace

// Dispatches on the first byte, and an empty input is rejected before that byte is read.
// HEARTBEAT-ACK, ECNE and CWR have no case here, so like any unlisted byte they are parsed as
// ChunkUnknown with their type kept.
Result<ChunkPtr> unmarshal_chunk(const util::Bytes& raw) {
  if (raw.empty()) return std::unexpected(Error::Kind::ErrChunkHeaderTooSmall);
  switch (static_cast<ChunkType>(raw[0])) {
    case ChunkType::PayloadData: return boxed(ChunkPayloadData::unmarshal(raw));
    case ChunkType::Init:
    case ChunkType::InitAck: return boxed(ChunkInit::unmarshal(raw));
    // SACK is the only type read in place through read_boxed. Every other case parses a value and
    // boxes it.
    case ChunkType::Sack: return read_boxed<ChunkSelectiveAck>(raw);
    case ChunkType::Heartbeat: return boxed(ChunkHeartbeat::unmarshal(raw));
    case ChunkType::Abort: return boxed(ChunkAbort::unmarshal(raw));
    case ChunkType::Shutdown: return boxed(ChunkShutdown::unmarshal(raw));
    case ChunkType::ShutdownAck: return boxed(ChunkShutdownAck::unmarshal(raw));
    case ChunkType::Error: return boxed(ChunkError::unmarshal(raw));
    case ChunkType::CookieEcho: return boxed(ChunkCookieEcho::unmarshal(raw));
    case ChunkType::CookieAck: return boxed(ChunkCookieAck::unmarshal(raw));
    case ChunkType::ShutdownComplete: return boxed(ChunkShutdownComplete::unmarshal(raw));
    case ChunkType::Reconfig: return boxed(ChunkReconfig::unmarshal(raw));
    case ChunkType::ForwardTsn: return boxed(ChunkForwardTsn::unmarshal(raw));
    default: return boxed(ChunkUnknown::unmarshal(raw));
  }
}

}  // namespace sctp
