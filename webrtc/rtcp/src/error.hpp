// Errors of the RTCP packet model.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "util/src/error.hpp"
#include "util/src/error_base.hpp"

namespace rtcp {

// X-macro list of kinds, each with its message text; the same list expands into the ErrorKind
// enumerators and the message() and debug() switch cases, so one new entry adds a kind everywhere,
// and the order fixes the enumerator values.
#define FL_RTCP_ERROR_UNIT(X)                                                  \
  X(WrongMarshalSize, "Wrong marshal size")                                    \
  X(InvalidTotalLost, "Invalid total lost count")                              \
  X(InvalidHeader, "Invalid header")                                           \
  X(EmptyCompound, "Empty compound packet")                                    \
  X(BadFirstPacket, "First packet in compound must be SR or RR")               \
  X(MissingCname, "Compound missing SourceDescription with CNAME")             \
  X(PacketBeforeCname, "Feedback packet seen before CNAME")                    \
  X(TooManyReports, "Too many reports")                                        \
  X(TooManyChunks, "Too many chunks")                                          \
  X(TooManySources, "too many sources")                                        \
  X(PacketTooShort, "Packet status chunk must be 2 bytes")                     \
  X(BufferTooShort, "Buffer too short to be written")                          \
  X(WrongType, "Wrong packet type")                                            \
  X(SdesTextTooLong, "SDES must be < 255 octets long")                         \
  X(SdesMissingType, "SDES item missing type")                                 \
  X(ReasonTooLong, "Reason must be < 255 octets long")                         \
  X(BadVersion, "Invalid packet version")                                      \
  X(WrongPadding, "Invalid padding value")                                     \
  X(WrongFeedbackType, "Wrong feedback message type")                          \
  X(WrongPayloadType, "Wrong payload type")                                    \
  X(HeaderTooSmall, "Header length is too small")                              \
  X(SsrcMustBeZero, "Media SSRC must be 0")                                    \
  X(MissingRembIdentifier, "Missing REMB identifier")                          \
  X(SsrcNumAndLengthMismatch, "SSRC num and length do not match")              \
  X(InvalidSizeOrStartIndex, "Invalid size or startIndex")                     \
  X(DeltaExceedLimit, "Delta exceed limit")                                    \
  X(PacketStatusChunkLength, "Packet status chunk must be 2 bytes")            \
  X(InvalidBitrate, "Invalid bitrate")                                         \
  X(WrongChunkType, "Wrong chunk type")                                        \
  X(BadStructMemberType, "Struct contains unexpected member type")             \
  X(BadReadParameter, "Cannot read into non-pointer")

// Util and Other come after every listed kind; unlike the listed kinds, they carry a payload (a
// util::Error or a string), which message() and debug() read through get<T>().
enum class ErrorKind : uint8_t { FL_RTCP_ERROR_UNIT(FL_ERROR_ENUM_ENTRY) Util, Other };

// The payload types given to ErrorBase are util::Error for Util and std::string for Other.
class Error final : public util::ErrorBase<Error, ErrorKind, util::Error, std::string> {
 public:
  using ErrorBase::ErrorBase;
  // Wraps a utility-layer error so it can travel in an rtcp Result.
  static Error util(util::Error e) { return {Kind::Util, std::move(e)}; }
  // Free text for failures that have no listed kind, such as a writer's size mismatch.
  static Error other(std::string text) { return {Kind::Other, std::move(text)}; }

  // This error boxed into the shared utility error (variant Std).
  util::Error into_util_error() const { return util::Error::wrap(*this); }

  std::string message() const override;
  std::string debug() const override;
};

// Readers and writers return this; call sites unwrap it with FL_TRY, which passes an error
// straight up to the caller.
template <class T>
using Result = std::expected<T, Error>;

}  // namespace rtcp
