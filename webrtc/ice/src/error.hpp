// The error enumeration of the ICE layer: the agent, candidates, server URLs, gathering and
// the UDP multiplexer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "mdns/src/error.hpp"
#include "stun/src/error.hpp"
#include "turn/src/error.hpp"
#include "util/src/error.hpp"

namespace ice {

// Fixed-text kinds, given as X(name, text). message() in error.cpp expands this list through
// FL_ERROR_TEXT_CASE, so each text here is the whole message of its kind. This list also reaches
// ErrorKind through FL_ERROR_KINDS below, so one new entry here gives both a kind and its text.
#define FL_ICE_ERROR_UNIT(X)                                                                         \
  X(ErrUnknownType, "Unknown type")                                                                  \
  X(ErrSchemeType, "unknown scheme type")                                                            \
  X(ErrStunQuery, "queries not supported in stun address")                                           \
  X(ErrInvalidQuery, "invalid query")                                                                \
  X(ErrHost, "invalid hostname")                                                                     \
  X(ErrPort, "invalid port number")                                                                  \
  X(ErrLocalUfragInsufficientBits, "local username fragment is less than 24 bits long")              \
  X(ErrLocalPwdInsufficientBits, "local password is less than 128 bits long")                        \
  X(ErrProtoType, "invalid transport protocol type")                                                 \
  X(ErrClosed, "the agent is closed")                                                                \
  X(ErrNoCandidatePairs, "no candidate pairs available")                                             \
  X(ErrCanceledByCaller, "connecting canceled by caller")                                            \
  X(ErrMultipleStart, "attempted to start agent twice")                                              \
  X(ErrRemoteUfragEmpty, "remote ufrag is empty")                                                    \
  X(ErrRemotePwdEmpty, "remote pwd is empty")                                                        \
  X(ErrNoOnCandidateHandler, "no on_candidate provided")                                             \
  X(ErrMultipleGatherAttempted, "attempting to gather candidates during gathering state")            \
  X(ErrUsernameEmpty, "username is empty")                                                           \
  X(ErrPasswordEmpty, "password is empty")                                                           \
  X(ErrAddressParseFailed, "failed to parse address")                                                \
  X(ErrLiteUsingNonHostCandidates, "lite agents must only use host candidates")                      \
  X(ErrUselessUrlsProvided, "agent does not need URL with selected candidate types")                 \
  X(ErrUnsupportedNat1to1IpCandidateType, "unsupported 1:1 NAT IP candidate type")                   \
  X(ErrInvalidNat1to1IpMapping, "invalid 1:1 NAT IP mapping")                                        \
  X(ErrExternalMappedIpNotFound, "external mapped IP not found")                                     \
  X(ErrMulticastDnsWithNat1to1IpMapping,                                                             \
    "mDNS gathering cannot be used with 1:1 NAT IP mapping for host candidate")                      \
  X(ErrIneffectiveNat1to1IpMappingHost, "1:1 NAT IP mapping for host candidate ineffective")         \
  X(ErrIneffectiveNat1to1IpMappingSrflx, "1:1 NAT IP mapping for srflx candidate ineffective")       \
  X(ErrInvalidMulticastDnshostName,                                                                  \
    "invalid mDNS HostName, must end with .local and can only contain a single '.'")                 \
  X(ErrRestartWhenGathering, "ICE Agent can not be restarted when gathering")                        \
  X(ErrRunCanceled, "run was canceled by done")                                                      \
  X(ErrTcpMuxNotInitialized, "TCPMux is not initialized")                                            \
  X(ErrTcpRemoteAddrAlreadyExists, "conn with same remote addr already exists")                      \
  X(ErrSendPacket, "failed to send packet")                                                          \
  X(ErrAttributeTooShortIceCandidate, "attribute not long enough to be ICE candidate")               \
  X(ErrParseComponent, "could not parse component")                                                  \
  X(ErrParsePriority, "could not parse priority")                                                    \
  X(ErrParsePort, "could not parse port")                                                            \
  X(ErrParseRelatedAddr, "could not parse related addresses")                                        \
  X(ErrParseType, "could not parse type")                                                            \
  X(ErrUnknownCandidateType, "unknown candidate type")                                               \
  X(ErrGetXorMappedAddrResponse, "failed to get XOR-MAPPED-ADDRESS response")                        \
  X(ErrConnectionAddrAlreadyExist, "connection with same remote address already exists")             \
  X(ErrReadingStreamingPacket, "error reading streaming packet")                                     \
  X(ErrWriting, "error writing to")                                                                  \
  X(ErrClosingConnection, "error closing connection")                                                \
  X(ErrDetermineNetworkType, "unable to determine networkType")                                      \
  X(ErrMissingProtocolScheme, "missing protocol scheme")                                             \
  X(ErrTooManyColonsAddr, "too many colons in address")                                              \
  X(ErrRead, "unexpected error trying to read")                                                      \
  X(ErrUnknownRole, "unknown role")                                                                  \
  X(ErrMismatchUsername, "username mismatch")                                                        \
  X(ErrIceWriteStunMessage, "the ICE conn can't write STUN messages")                                \
  X(ErrInvalidUrl, "invalid url")                                                                    \
  X(ErrUrlParse, "relative URL without a base")                                                      \
  X(ErrCandidateIpNotFound, "Candidate IP could not be found")

// Kinds that carry a payload instead of a fixed text. Their message comes from the held value;
// only ParseIp and ParseInt add a prefix to it in message().
#define FL_ICE_ERROR_PAYLOAD(X) X(ParseInt) X(ParseIp) X(Io) X(Util) X(Stun) X(ParseUrl) X(Mdns) X(Turn) X(Other)
// Both lists go into the kind enumeration here and into FL_ERROR_KIND_NAME in error.cpp. A kind
// therefore needs to be added in only one of the two lists.
FL_ERROR_KINDS(ErrorKind, FL_ICE_ERROR_UNIT, FL_ICE_ERROR_PAYLOAD)

// One ICE error: a fixed-text variant, or a variant that carries the failure of a facility
// the layer calls (parsers, the operating system, the utilities, STUN, ...).
class Error final : public util::ErrorBase<Error, ErrorKind, util::AddrParseError, util::ParseIntError, util::Error,
                                           util::IoError, ::stun::Error, ::mdns::Error, ::turn::Error,
                                           util::LeafError, std::string> {
 public:
  using ErrorBase::ErrorBase;

  // Each factory pairs one payload kind with one of the value types listed in the base class. The
  // getters below look the payload up by that type, so a kind and its stored type have to agree.
  static Error parse_int(util::Error::ParseIntKind kind) { return {Kind::ParseInt, util::ParseIntError(kind)}; }
  // The stored value is an AddrParseError, even though message() prefixes it with "parse addr: "
  // under the ParseIp kind.
  static Error parse_ip(util::Error::ParseIpKind kind) { return {Kind::ParseIp, util::AddrParseError(kind)}; }
  // The failure is moved into the error, so the caller's copy is left in a moved-from state.
  static Error io(util::IoError err) { return {Kind::Io, std::move(err)}; }
  // The Util payload is what util_error() returns; for every other kind that getter gives nullptr.
  static Error util(util::Error err) { return {Kind::Util, std::move(err)}; }
  // The Stun payload is what stun_error() returns, so callers can inspect the STUN layer's own
  // kind.
  static Error stun(::stun::Error err) { return {Kind::Stun, std::move(err)}; }
  static Error mdns(::mdns::Error err) { return {Kind::Mdns, std::move(err)}; }
  static Error turn(::turn::Error err) { return {Kind::Turn, std::move(err)}; }
  // The URL parser's failure: its message and its debugging form.
  static Error parse_url(std::string message, std::string name) {
    // The LeafError keeps both texts: the message for message() and the name for debugging output.
    return {Kind::ParseUrl, util::LeafError(std::move(message), std::move(name))};
  }
  // Other holds a plain string. Its message is that string unchanged, because message() has no
  // case for Other.
  static Error other(std::string text) { return {Kind::Other, std::move(text)}; }

  // The held value of Util (nullptr otherwise).
  const util::Error* util_error() const { return get<util::Error>(); }
  // The held value of Stun (nullptr otherwise).
  const ::stun::Error* stun_error() const { return get<::stun::Error>(); }

  // Fixed-text kinds give their listed text. ParseIp and ParseInt put "parse addr: " or "parse
  // int: " before the base message. Every other payload kind returns the base message as it is.
  std::string message() const override;
};

// Every fallible ICE call returns this alias: either the value or an Error.
template <class T>
using Result = std::expected<T, Error>;

}  // namespace ice
