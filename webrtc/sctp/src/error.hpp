// Errors of the SCTP layer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "util/src/error.hpp"

namespace sctp {

// Each entry X(name, text) names a kind and gives its message. error.cpp expands this list into
// one switch case per kind, so a kind added here gets its text and its name with no other edit.
// ErrParamTypeUnhandled and ErrShortBuffer have empty texts because Error::message formats them
// with their number before reaching that switch. A new kind that carries a number needs the same
// early branch in message(), or its message would come from this list alone.
#define FL_SCTP_ERROR_UNIT(X)                                                                       \
  X(ErrChunkHeaderTooSmall, "raw is too small for a SCTP chunk")                                    \
  X(ErrChunkHeaderNotEnoughSpace, "not enough data left in SCTP packet to satisfy requested length") \
  X(ErrChunkHeaderPaddingNonZero, "chunk PADDING is non-zero at offset")                            \
  X(ErrChunkHeaderInvalidLength, "chunk has invalid length")                                        \
  X(ErrChunkTypeNotAbort, "ChunkType is not of type ABORT")                                         \
  X(ErrBuildAbortChunkFailed, "failed build Abort Chunk")                                           \
  X(ErrChunkTypeNotCookieAck, "ChunkType is not of type COOKIEACK")                                 \
  X(ErrChunkTypeNotCookieEcho, "ChunkType is not of type COOKIEECHO")                               \
  X(ErrChunkTypeNotCtError, "ChunkType is not of type ctError")                                     \
  X(ErrBuildErrorChunkFailed, "failed build Error Chunk")                                           \
  X(ErrMarshalStreamFailed, "failed to marshal stream")                                             \
  X(ErrChunkTooShort, "chunk too short")                                                            \
  X(ErrChunkTypeNotForwardTsn, "ChunkType is not of type ForwardTsn")                               \
  X(ErrChunkTypeNotHeartbeat, "ChunkType is not of type HEARTBEAT")                                 \
  X(ErrChunkTypeNotHeartbeatAck, "ChunkType is not of type HEARTBEATACK")                           \
  X(ErrHeartbeatNotLongEnoughInfo, "heartbeat is not long enough to contain Heartbeat Info")        \
  X(ErrParseParamTypeFailed, "failed to parse param type")                                          \
  X(ErrHeartbeatParam, "heartbeat should only have HEARTBEAT param")                                \
  X(ErrHeartbeatChunkUnmarshal, "failed unmarshalling param in Heartbeat Chunk")                    \
  X(ErrUnimplemented, "unimplemented")                                                              \
  X(ErrHeartbeatAckParams, "heartbeat Ack must have one param")                                     \
  X(ErrHeartbeatAckNotHeartbeatInfo, "heartbeat Ack must have one param, and it should be a HeartbeatInfo") \
  X(ErrHeartbeatAckMarshalParam, "unable to marshal parameter for Heartbeat Ack")                   \
  X(ErrErrorCauseTooSmall, "raw is too small for error cause")                                      \
  X(ErrParamTypeUnhandled, "")                                                                      \
  X(ErrParamTypeUnexpected, "unexpected ParamType")                                                 \
  X(ErrParamHeaderTooShort, "param header too short")                                               \
  X(ErrParamHeaderSelfReportedLengthShorter, "param self reported length is shorter than header length") \
  X(ErrParamHeaderSelfReportedLengthLonger, "param self reported length is longer than header length") \
  X(ErrParamHeaderParseFailed, "failed to parse param type")                                        \
  X(ErrParamPacketTooShort, "packet to short")                                                      \
  X(ErrSsnResetRequestParamTooShort, "outgoing SSN reset request parameter too short")              \
  X(ErrReconfigRespParamTooShort, "reconfig response parameter too short")                          \
  X(ErrInvalidAlgorithmType, "invalid algorithm type")                                              \
  X(ErrInitChunkParseParamTypeFailed, "failed to parse param type")                                 \
  X(ErrInitChunkUnmarshalParam, "failed unmarshalling param in Init Chunk")                         \
  X(ErrInitAckMarshalParam, "unable to marshal parameter for INIT/INITACK")                         \
  X(ErrChunkTypeNotTypeInit, "ChunkType is not of type INIT")                                       \
  X(ErrChunkValueNotLongEnough, "chunk Value isn't long enough for mandatory parameters exp")       \
  X(ErrChunkTypeInitFlagZero, "ChunkType of type INIT flags must be all 0")                         \
  X(ErrChunkTypeInitUnmarshalFailed, "failed to unmarshal INIT body")                               \
  X(ErrChunkTypeInitMarshalFailed, "failed marshaling INIT common data")                            \
  X(ErrChunkTypeInitInitiateTagZero, "ChunkType of type INIT ACK InitiateTag must not be 0")        \
  X(ErrInitInboundStreamRequestZero, "INIT ACK inbound stream request must be > 0")                 \
  X(ErrInitOutboundStreamRequestZero, "INIT ACK outbound stream request must be > 0")               \
  X(ErrInitAdvertisedReceiver1500, "INIT ACK Advertised Receiver Window Credit (a_rwnd) must be >= 1500") \
  X(ErrChunkPayloadSmall, "packet is smaller than the header size")                                 \
  X(ErrChunkTypeNotPayloadData, "ChunkType is not of type PayloadData")                             \
  X(ErrChunkTypeNotReconfig, "ChunkType is not of type Reconfig")                                   \
  X(ErrChunkReconfigInvalidParamA, "ChunkReconfig has invalid ParamA")                              \
  X(ErrChunkParseParamTypeFailed, "failed to parse param type")                                     \
  X(ErrChunkMarshalParamAReconfigFailed, "unable to marshal parameter A for reconfig")              \
  X(ErrChunkMarshalParamBReconfigFailed, "unable to marshal parameter B for reconfig")              \
  X(ErrChunkTypeNotSack, "ChunkType is not of type SACK")                                           \
  X(ErrSackSizeNotLargeEnoughInfo, "SACK Chunk size is not large enough to contain header")         \
  X(ErrInvalidChunkSize, "invalid chunk size")                                                      \
  X(ErrChunkTypeNotShutdown, "ChunkType is not of type SHUTDOWN")                                   \
  X(ErrChunkTypeNotShutdownAck, "ChunkType is not of type SHUTDOWN-ACK")                            \
  X(ErrChunkTypeNotShutdownComplete, "ChunkType is not of type SHUTDOWN-COMPLETE")                  \
  X(ErrPacketRawTooSmall, "raw is smaller than the minimum length for a SCTP packet")               \
  X(ErrParseSctpChunkNotEnoughData, "unable to parse SCTP chunk, not enough data for complete header") \
  X(ErrUnmarshalUnknownChunkType, "failed to unmarshal, contains unknown chunk type")               \
  X(ErrChecksumMismatch, "checksum mismatch theirs")                                                \
  X(ErrUnexpectedChuckPoppedUnordered, "unexpected chunk popped (unordered)")                       \
  X(ErrUnexpectedChuckPoppedOrdered, "unexpected chunk popped (ordered)")                           \
  X(ErrUnexpectedQState, "unexpected q state (should've been selected)")                            \
  X(ErrTryAgain, "try again")                                                                       \
  X(ErrChunk, "abort chunk, with following errors")                                                 \
  X(ErrShutdownNonEstablished, "shutdown called in non-Established state")                          \
  X(ErrAssociationClosedBeforeConn, "association closed before connecting")                         \
  X(ErrAssociationInitFailed, "association init failed")                                            \
  X(ErrAssociationHandshakeClosed, "association handshake closed")                                  \
  X(ErrSilentlyDiscard, "silently discard")                                                         \
  X(ErrInitNotStoredToSend, "the init not stored to send")                                          \
  X(ErrCookieEchoNotStoredToSend, "cookieEcho not stored to send")                                  \
  X(ErrSctpPacketSourcePortZero, "sctp packet must not have a source port of 0")                    \
  X(ErrSctpPacketDestinationPortZero, "sctp packet must not have a destination port of 0")          \
  X(ErrInitChunkBundled, "init chunk must not be bundled with any other chunk")                     \
  X(ErrInitChunkVerifyTagNotZero, "init chunk expects a verification tag of 0 on the packet when out-of-the-blue") \
  X(ErrHandleInitState, "todo: handle Init when in state")                                          \
  X(ErrInitAckNoCookie, "no cookie in InitAck")                                                     \
  X(ErrStreamAlreadyExist, "there already exists a stream with identifier")                         \
  X(ErrStreamCreateFailed, "Failed to create a stream with identifier")                             \
  X(ErrInflightQueueTsnPop, "unable to be popped from inflight queue TSN")                          \
  X(ErrTsnRequestNotExist, "requested non-existent TSN")                                            \
  X(ErrResetPacketInStateNotExist, "sending reset packet in non-Established state")                 \
  X(ErrParameterType, "unexpected parameter type")                                                  \
  X(ErrPayloadDataStateNotExist, "sending payload data in non-Established state")                   \
  X(ErrChunkTypeUnhandled, "unhandled chunk type")                                                  \
  X(ErrHandshakeInitAck, "handshake failed (INIT ACK)")                                             \
  X(ErrHandshakeCookieEcho, "handshake failed (COOKIE ECHO)")                                       \
  X(ErrOutboundPacketTooLarge, "outbound packet larger than maximum message size")                  \
  X(ErrStreamClosed, "Stream closed")                                                               \
  X(ErrShortBuffer, "")                                                                             \
  X(ErrEof, "Io EOF")                                                                               \
  X(ErrInvalidSystemTime, "Invalid SystemTime")                                                     \
  X(ErrNetConnReadError, "Net Conn read error")                                                     \
  X(ErrNetConnWriteError, "Net Conn write error")                                                   \
  X(ErrMaxDataChannelID, "Max Data Channel ID")

// Other stands apart from the unit kinds: its entry takes no text, since its message is the free
// text it carries (message() returns text() for it).
#define FL_SCTP_ERROR_PAYLOAD(X) X(Other)
// ErrorKind is built from both lists, and error.cpp passes the same two lists to
// FL_ERROR_KIND_NAME. Kinds and their names stay in step only while both places name the same
// macros, so rename or split a list in both.
FL_ERROR_KINDS(ErrorKind, FL_SCTP_ERROR_UNIT, FL_SCTP_ERROR_PAYLOAD)

// The one error type of the SCTP layer. Two kinds carry a number (ErrParamTypeUnhandled: the
// parameter type; ErrShortBuffer: the caller's buffer length), Other a free text, and
// ErrNetConnReadError and ErrNetConnWriteError may carry the connection's failure as their cause.
class Error final : public util::ErrorBase<Error, ErrorKind, uint64_t, std::string, util::Error> {
 public:
  using ErrorBase::ErrorBase;
  // The 16-bit parameter type is widened into the shared uint64_t slot and read back by value().
  // For example, param_type_unhandled(49152) gives the message "unhandled ParamType `49152`" and
  // the debug text "ErrParamTypeUnhandled { typ: 49152 }".
  static Error param_type_unhandled(uint16_t typ) { return {Kind::ErrParamTypeUnhandled, uint64_t{typ}}; }
  // The size goes into the same numeric slot as the parameter type, so value() cannot tell the two
  // apart without checking kind(). For example, short_buffer(8) reads as "Short buffer (size: 8)
  // to be filled".
  static Error short_buffer(size_t size) { return {Kind::ErrShortBuffer, uint64_t{size}}; }
  // The cause is moved into the error. debug() gives only the kind name for this kind and for the
  // write kind, so the cause does not appear in that text.
  static Error net_conn_read(util::Error cause) { return {Kind::ErrNetConnReadError, std::move(cause)}; }
  // Same as net_conn_read but for a failed write; the two kinds stay apart so a caller can tell
  // which direction failed.
  static Error net_conn_write(util::Error cause) { return {Kind::ErrNetConnWriteError, std::move(cause)}; }
  // The text is all that Other carries: message() returns it unchanged, with no prefix of its own.
  static Error other(std::string text) { return {Kind::Other, std::move(text)}; }

  // The number carried by ErrParamTypeUnhandled and ErrShortBuffer (0 otherwise).
  uint64_t value() const { return get<uint64_t>() ? *get<uint64_t>() : 0; }

  // Texts come from the kind list, except for the two numbered kinds, whose number is formatted
  // into the sentence.
  std::string message() const override;
  // Only the two numbered kinds and the two connection kinds are handled here; every other kind
  // goes to ErrorBase::debug.
  std::string debug() const override;
};

// Every fallible call of the layer returns this type. Callers pass a failure on with
// std::unexpected(r.error()), as the chunk readers do, so the kind and any payload reach the top
// unchanged.
template <class T>
using Result = std::expected<T, Error>;

}  // namespace sctp
