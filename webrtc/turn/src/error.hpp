// Errors of the TURN client.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "stun/src/error.hpp"
#include "util/src/error.hpp"

namespace turn {

// An X-macro of the unit kinds: each entry hands X a kind name and its text. error.cpp expands the
// list with FL_ERROR_KIND_NAME and, inside the switch of Error::message(), with
// FL_ERROR_TEXT_CASE. A new entry therefore gets its text case without touching message(). The
// texts reach callers: the client tests read some of them inside io errors, as in "io error: too
// short buffer" and "io error: already closed". Editing a text changes what they see.
#define FL_TURN_ERROR_UNIT(X)                                                                              \
  X(ErrRelayAddressInvalid, "turn: RelayAddress must be valid IP to use RelayAddressGeneratorStatic")      \
  X(ErrNoAvailableConns, "turn: PacketConnConfigs and ConnConfigs are empty, unable to proceed")           \
  X(ErrConnUnset, "turn: PacketConnConfig must have a non-nil Conn")                                       \
  X(ErrListenerUnset, "turn: ListenerConfig must have a non-nil Listener")                                 \
  X(ErrListeningAddressInvalid, "turn: RelayAddressGenerator has invalid ListeningAddress")                \
  X(ErrRelayAddressGeneratorUnset, "turn: RelayAddressGenerator in RelayConfig is unset")                  \
  X(ErrMaxRetriesExceeded, "turn: max retries exceeded")                                                   \
  X(ErrMaxPortNotZero, "turn: MaxPort must be not 0")                                                      \
  X(ErrMinPortNotZero, "turn: MaxPort must be not 0")                                                      \
  X(ErrMaxPortLessThanMinPort, "turn: MaxPort less than MinPort")                                          \
  X(ErrNilConn, "turn: relay_conn cannot not be nil")                                                      \
  X(ErrTodo, "turn: TODO")                                                                                 \
  X(ErrAlreadyListening, "turn: already listening")                                                        \
  X(ErrFailedToClose, "turn: Server failed to close")                                                      \
  X(ErrFailedToRetransmitTransaction, "turn: failed to retransmit transaction")                            \
  X(ErrAllRetransmissionsFailed, "all retransmissions failed")                                             \
  X(ErrChannelBindNotFound, "no binding found for channel")                                                \
  X(ErrStunserverAddressNotSet, "STUN server address is not set for the client")                           \
  X(ErrOneAllocateOnly, "only one Allocate() caller is allowed")                                           \
  X(ErrAlreadyAllocated, "already allocated")                                                              \
  X(ErrNonStunmessage, "non-STUN message from STUN server")                                                \
  X(ErrFailedToDecodeStun, "failed to decode STUN message")                                                \
  X(ErrUnexpectedStunrequestMessage, "unexpected STUN request message")                                    \
  X(ErrInvalidChannelNumber, "channel number not in [0x4000, 0x7FFF]")                                     \
  X(ErrBadChannelDataLength, "channelData length != len(Data)")                                            \
  X(ErrUnexpectedEof, "unexpected EOF")                                                                    \
  X(ErrInvalidRequestedFamilyValue, "invalid value for requested family attribute")                        \
  X(ErrPeerAddressFamilyMismatch, "error code 443: peer address family mismatch")                          \
  X(ErrFakeErr, "fake error")                                                                              \
  X(ErrTryAgain, "try again")                                                                              \
  X(ErrClosed, "use of closed network connection")                                                         \
  X(ErrUdpaddrCast, "addr is not a net.UDPAddr")                                                           \
  X(ErrAlreadyClosed, "already closed")                                                                    \
  X(ErrDoubleLock, "try-lock is already locked")                                                           \
  X(ErrTransactionClosed, "transaction closed")                                                            \
  X(ErrWaitForResultOnNonResultTransaction, "wait_for_result called on non-result transaction")            \
  X(ErrFailedToBuildRefreshRequest, "failed to build refresh request")                                     \
  X(ErrFailedToRefreshAllocation, "failed to refresh allocation")                                          \
  X(ErrFailedToGetLifetime, "failed to get lifetime from refresh response")                                \
  X(ErrShortBuffer, "too short buffer")                                                                    \
  X(ErrUnexpectedResponse, "unexpected response type")                                                     \
  X(ErrAllocatePacketConnMustBeSet, "AllocatePacketConn must be set")                                      \
  X(ErrAllocateConnMustBeSet, "AllocateConn must be set")                                                  \
  X(ErrLeveledLoggerMustBeSet, "LeveledLogger must be set")                                                \
  X(ErrSameChannelDifferentPeer, "you cannot use the same channel number with different peer")             \
  X(ErrNilFiveTuple, "allocations must not be created with nil FivTuple")                                  \
  X(ErrNilFiveTupleSrcAddr, "allocations must not be created with nil FiveTuple.src_addr")                 \
  X(ErrNilFiveTupleDstAddr, "allocations must not be created with nil FiveTuple.dst_addr")                 \
  X(ErrNilTurnSocket, "allocations must not be created with nil turnSocket")                               \
  X(ErrLifetimeZero, "allocations must not be created with a lifetime of 0")                               \
  X(ErrDupeFiveTuple, "allocation attempt created with duplicate FiveTuple")                               \
  X(ErrFailedToCastUdpaddr, "failed to cast net.Addr to *net.UDPAddr")                                     \
  X(ErrFailedToGenerateNonce, "failed to generate nonce")                                                  \
  X(ErrFailedToSendError, "failed to send error message")                                                  \
  X(ErrDuplicatedNonce, "duplicated Nonce generated, discarding request")                                  \
  X(ErrNoSuchUser, "no such user exists")                                                                  \
  X(ErrUnexpectedClass, "unexpected class")                                                                \
  X(ErrUnexpectedMethod, "unexpected method")                                                              \
  X(ErrFailedToHandle, "failed to handle")                                                                 \
  X(ErrUnhandledStunpacket, "unhandled STUN packet")                                                       \
  X(ErrUnableToHandleChannelData, "unable to handle ChannelData")                                          \
  X(ErrFailedToCreateStunpacket, "failed to create stun message from packet")                              \
  X(ErrFailedToCreateChannelData, "failed to create channel data from packet")                             \
  X(ErrRelayAlreadyAllocatedForFiveTuple, "relay already allocated for 5-TUPLE")                           \
  X(ErrRequestedTransportMustBeUdp, "RequestedTransport must be UDP")                                      \
  X(ErrNoDontFragmentSupport, "no support for DONT-FRAGMENT")                                              \
  X(ErrRequestWithReservationTokenAndEvenPort, "Request must not contain RESERVATION-TOKEN and EVEN-PORT") \
  X(ErrRequestWithReservationTokenAndReqAddressFamily,                                                     \
    "Request must not contain RESERVATION-TOKEN and REQUESTED-ADDRESS-FAMILY")                             \
  X(ErrNoAllocationFound, "no allocation found")                                                           \
  X(ErrNoPermission, "unable to handle send-indication, no permission added")                              \
  X(ErrShortWrite, "packet write smaller than packet")                                                     \
  X(ErrNoSuchChannelBind, "no such channel bind")                                                          \
  X(ErrFailedWriteSocket, "failed writing to socket")

// Kinds that carry a value. The factories below store it: ParseInt holds a util::ParseIntError,
// ParseIp a util::AddrParseError, Io a util::IoError, Util a util::Error, Stun a stun::Error and
// Other a std::string. Each of these kinds needs its own case in message(); one without a case
// would reach the empty return there.
#define FL_TURN_ERROR_PAYLOAD(X) X(ParseInt) X(ParseIp) X(Io) X(Util) X(Stun) X(Other)
// Both lists together name the kinds of Error::Kind. Unit kinds are built from the kind alone, as
// read_header does with Error(Error::Kind::ErrUnexpectedEof). Payload kinds are built through the
// factories below.
FL_ERROR_KINDS(ErrorKind, FL_TURN_ERROR_UNIT, FL_TURN_ERROR_PAYLOAD)

// The error of the TURN client and its relay connection; text() is Other's text.
class Error final : public util::ErrorBase<Error, ErrorKind, util::AddrParseError, util::ParseIntError, util::Error,
                                           util::IoError, stun::Error, std::string> {
 public:
  using ErrorBase::ErrorBase;

  // Each factory pairs a kind with the one payload type that matches it, so a later get<T>() of
  // that type finds the value. The parse errors are wrapped in their own types, not in
  // util::Error.
  static Error parse_int(util::Error::ParseIntKind kind) { return {Kind::ParseInt, util::ParseIntError(kind)}; }
  // Errors from parse_ip print as "parse addr: " followed by the payload's text.
  static Error parse_ip(util::Error::ParseIpKind kind) { return {Kind::ParseIp, util::AddrParseError(kind)}; }
  // io, util, stun and other store the value they are given. message() then returns the base text
  // for that value with no prefix.
  static Error io(util::IoError err) { return {Kind::Io, std::move(err)}; }
  static Error util(util::Error err) { return {Kind::Util, std::move(err)}; }
  static Error stun(stun::Error err) { return {Kind::Stun, std::move(err)}; }
  static Error other(std::string text) { return {Kind::Other, std::move(text)}; }

  // Of the factories here, only stun() stores a stun::Error. This pointer lets a caller look at
  // the STUN-level cause without matching on the kind.
  const stun::Error* stun_error() const { return get<stun::Error>(); }
  // Set through util(). Errors made by parse_int or parse_ip hold other types, so this accessor
  // does not see them.
  const util::Error* util_error() const { return get<util::Error>(); }

  // Defined in error.cpp. Unit kinds get their listed text; ParseIp and ParseInt prefix "parse
  // addr: " or "parse int: " to ErrorBase::message(); Io, Util, Stun and Other return that base
  // text as it is.
  std::string message() const override;
  // Comparing two payloads is handed to stun::detail::payloads_equal, over this class's Payload
  // type.
  static bool payloads_equal(const Payload& a, const Payload& b) { return stun::detail::payloads_equal(a, b); }
};

// The result type of the TURN code. A failure carries an Error, as in read_header's
// std::unexpected(Error(Error::Kind::ErrInvalidChannelNumber)).
template <class T>
using Result = std::expected<T, Error>;

// A text that a server or peer sent, with control characters escaped, fit for error texts
// and logs.
std::string printable(std::string_view text);

}  // namespace turn
