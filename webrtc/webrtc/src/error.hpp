// The one error type of the peer-connection layer: its own kinds with their fixed texts, two
// structured kinds, and the errors of the layers below (and of parsers) carried as they are.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "data/src/error.hpp"
#include "dtls/src/error.hpp"
#include "ice/src/error.hpp"
#include "interceptor/src/error.hpp"
#include "rtcp/src/error.hpp"
#include "rtp/src/error.hpp"
#include "sctp/src/error.hpp"
#include "sdp/src/error.hpp"
#include "srtp/src/error.hpp"
#include "util/src/error.hpp"
#include "util/src/error_base.hpp"

namespace webrtc {

// Each X(kind, text) entry supplies an ErrorKind enumerator and its message text. The same list
// feeds the enumerator definitions and the message() and debug() cases, so a kind added here gets
// all three at once.
#define FL_WEBRTC_ERROR_UNIT_A(X) \
  X(ErrUnknownType, "unknown") \
  X(ErrConnectionClosed, "connection closed") \
  X(ErrDataChannelNotOpen, "data channel not open") \
  X(ErrCertificateExpired, "x509Cert expired") \
  X(ErrNoTurnCredentials, "turn server credentials required") \
  X(ErrTurnCredentials, "invalid turn server credentials") \
  X(ErrExistingTrack, "track already exists") \
  X(ErrPrivateKeyType, "private key type not supported") \
  X(ErrModifyingPeerIdentity, "peerIdentity cannot be modified") \
  X(ErrModifyingCertificates, "certificates cannot be modified") \
  X(ErrNonCertificate, "no certificate") \
  X(ErrModifyingBundlePolicy, "bundle policy cannot be modified") \
  X(ErrModifyingRTCPMuxPolicy, "rtcp mux policy cannot be modified") \
  X(ErrModifyingICECandidatePoolSize, "ice candidate pool size cannot be modified") \
  X(ErrStringSizeLimit, "data channel label exceeds size limit") \
  X(ErrMaxDataChannelID, "maximum number ID for datachannel specified") \
  X(ErrNegotiatedWithoutID, "negotiated set without channel id") \
  X(ErrRetransmitsOrPacketLifeTime, "both max_packet_life_time and max_retransmits was set") \
  X(ErrCodecNotFound, "codec not found") \
  X(ErrNoRemoteDescription, "remote description is not set") \
  X(ErrIncorrectSDPSemantics, "offer SDP semantics does not match configuration") \
  X(ErrIncorrectSignalingState, "operation can not be run in current signaling state") \
  X(ErrProtocolTooLarge, "protocol is larger then 65535 bytes") \
  X(ErrSenderNotCreatedByConnection, "RtpSender not created by this PeerConnection") \
  X(ErrSenderInitialTrackIdAlreadySet, "RtpSender's initial_track_id has already been set") \
  X(ErrSessionDescriptionNoFingerprint, "set_remote_description called with no fingerprint") \
  X(ErrSessionDescriptionInvalidFingerprint, "set_remote_description called with an invalid fingerprint") \
  X(ErrSessionDescriptionConflictingFingerprints, "set_remote_description called with multiple conflicting fingerprint") \
  X(ErrSessionDescriptionMissingIceUfrag, "set_remote_description called with no ice-ufrag") \
  X(ErrSessionDescriptionMissingIcePwd, "set_remote_description called with no ice-pwd") \
  X(ErrSessionDescriptionConflictingIceUfrag, "set_remote_description called with multiple conflicting ice-ufrag values") \
  X(ErrSessionDescriptionConflictingIcePwd, "set_remote_description called with multiple conflicting ice-pwd values") \
  X(ErrNoSRTPProtectionProfile, "DTLS Handshake completed and no SRTP Protection Profile was chosen") \
  X(ErrFailedToGenerateCertificateFingerprint, "failed to generate certificate fingerprint") \
  X(ErrNoCodecsAvailable, "operation failed no codecs are available") \
  X(ErrUnsupportedCodec, "unable to start track, codec is not supported by remote") \
  X(ErrSenderWithNoCodecs, "unable to populate media section, RTPSender created with no codecs") \
  X(ErrRTPSenderNewTrackHasIncorrectKind, "new track must be of the same kind as previous") \
  X(ErrRTPSenderDataSent, "Sequence number transformer must be enabled before sending data") \
  X(ErrRTPSenderSeqTransEnabled, "Sequence number transformer has been already enabled") \
  X(ErrUnbindFailed, "failed to unbind TrackLocal from PeerConnection") \
  X(ErrNoPayloaderForCodec, "the requested codec does not have a payloader") \
  X(ErrRegisterHeaderExtensionInvalidDirection, "a header extension must be registered with the same direction each time") \
  X(ErrRegisterHeaderExtensionNoFreeID, "no header extension ID was free to use(this means the maximum of 15 extensions have been registered)") \
  X(ErrSimulcastProbeOverflow, "simulcast probe limit has been reached, new SSRC has been discarded") \
  X(ErrDetachNotEnabled, "enable detaching by calling webrtc.DetachDataChannels()") \
  X(ErrDetachBeforeOpened, "datachannel not opened yet, try calling Detach from OnOpen") \
  X(ErrDtlsTransportNotStarted, "the DTLS transport has not started yet") \
  X(ErrDtlsKeyExtractionFailed, "failed extracting keys from DTLS for SRTP") \
  X(ErrFailedToStartSRTP, "failed to start SRTP") \
  X(ErrFailedToStartSRTCP, "failed to start SRTCP") \
  X(ErrInvalidDTLSStart, "attempted to start DTLSTransport that is not in new state") \
  X(ErrNoRemoteCertificate, "peer didn't provide certificate via DTLS") \
  X(ErrIdentityProviderNotImplemented, "identity provider is not implemented") \
  X(ErrNoMatchingCertificateFingerprint, "remote certificate does not match any fingerprint") \
  X(ErrUnsupportedFingerprintAlgorithm, "unsupported fingerprint algorithm") \
  X(ErrICEConnectionNotStarted, "ICE connection not started") \
  X(ErrICECandidateTypeUnknown, "unknown candidate type") \
  X(ErrICEInvalidConvertCandidateType, "cannot convert ice.CandidateType into webrtc.ICECandidateType, invalid type") \
  X(ErrICEAgentNotExist, "ICEAgent does not exist") \
  X(ErrICECandidatesConversionFailed, "unable to convert ICE candidates to ICECandidates") \
  X(ErrICERoleUnknown, "unknown ICE Role") \
  X(ErrICEProtocolUnknown, "unknown protocol") \
  X(ErrICEGathererNotStarted, "gatherer not started") \
  X(ErrNetworkTypeUnknown, "unknown network type") \
  X(ErrSDPDoesNotMatchOffer, "new sdp does not match previous offer") \
  X(ErrSDPDoesNotMatchAnswer, "new sdp does not match previous answer") \
  X(ErrPeerConnSDPTypeInvalidValue, "provided value is not a valid enum value of type SDPType") \
  X(ErrPeerConnStateChangeInvalid, "invalid state change op") \
  X(ErrPeerConnStateChangeUnhandled, "unhandled state change op") \
  X(ErrPeerConnSDPTypeInvalidValueSetLocalDescription, "invalid SDP type supplied to SetLocalDescription()") \
  X(ErrPeerConnRemoteDescriptionWithoutMidValue, "remoteDescription contained media section without mid value") \
  X(ErrPeerConnRemoteDataSectionWithoutMid, "remoteDescription contained a data (m=application) section without a=mid; its answer needs one") \
  X(ErrPeerConnRemoteDescriptionNil, "remoteDescription has not been set yet") \
  X(ErrPeerConnSingleMediaSectionHasExplicitSSRC, "single media section has an explicit SSRC") \
  X(ErrPeerConnRemoteSSRCAddTransceiver, "could not add transceiver for remote SSRC") \
  X(ErrPeerConnSimulcastMidRTPExtensionRequired, "mid RTP Extensions required for Simulcast") \
  X(ErrPeerConnSimulcastStreamIDRTPExtensionRequired, "stream id RTP Extensions required for Simulcast") \
  X(ErrPeerConnSimulcastIncomingSSRCFailed, "incoming SSRC failed Simulcast probing") \
  X(ErrPeerConnStatsCollectionFailed, "failed collecting stats") \
  X(ErrPeerConnAddTransceiverFromKindOnlyAcceptsOne, "add_transceiver_from_kind only accepts one RTPTransceiverInit") \
  X(ErrPeerConnAddTransceiverFromTrackOnlyAcceptsOne, "add_transceiver_from_track only accepts one RTPTransceiverInit") \
  X(ErrPeerConnAddTransceiverFromKindSupport, "add_transceiver_from_kind currently only supports recvonly") \
  X(ErrPeerConnAddTransceiverFromTrackSupport, "add_transceiver_from_track currently only supports sendonly and sendrecv") \
  X(ErrPeerConnSetIdentityProviderNotImplemented, "TODO set_identity_provider") \
  X(ErrPeerConnWriteRTCPOpenWriteStream, "write_rtcp failed to open write_stream") \
  X(ErrPeerConnTransceiverMidNil, "cannot find transceiver with mid") \
  X(ErrRTPReceiverDTLSTransportNil, "DTLSTransport must not be nil") \
  X(ErrRTPReceiverReceiveAlreadyCalled, "Receive has already been called") \
  X(ErrRTPReceiverWithSSRCTrackStreamNotFound, "unable to find stream for Track with SSRC") \
  X(ErrRTPReceiverForSSRCTrackStreamNotFound, "no trackStreams found for SSRC") \
  X(ErrRTPReceiverForRIDTrackStreamNotFound, "no trackStreams found for RID")

// This second unit follows ErrRTPReceiverStateChangeInvalid in ErrorKind. Entries inserted in unit
// A or B therefore shift the numeric value of every later kind.
#define FL_WEBRTC_ERROR_UNIT_B(X) \
  X(ErrRTPSenderTrackNil, "Track must not be nil") \
  X(ErrRTPSenderNil, "RTPSender must not be nil") \
  X(ErrRTPReceiverNil, "RTPReceiver must not be nil") \
  X(ErrRTPSenderDTLSTransportNil, "DTLSTransport must not be nil") \
  X(ErrRTPSenderSendAlreadyCalled, "Send has already been called") \
  X(ErrRTPTransceiverCannotChangeMid, "errRTPSenderTrackNil") \
  X(ErrRTPTransceiverSetSendingInvalidState, "invalid state change in RTPTransceiver.setSending") \
  X(ErrRTPTransceiverCodecUnsupported, "unsupported codec type by this transceiver") \
  X(ErrSCTPTransportDTLS, "DTLS not established") \
  X(ErrSDPZeroTransceivers, "add_transceiver_sdp() called with 0 transceivers") \
  X(ErrSDPMediaSectionMediaDataChanInvalid, "invalid Media Section. Media + DataChannel both enabled") \
  X(ErrSDPMediaSectionMultipleTrackInvalid, "invalid Media Section. Can not have multiple tracks in one MediaSection in UnifiedPlan") \
  X(ErrSettingEngineSetAnsweringDTLSRole, "set_answering_dtlsrole must DTLSRoleClient or DTLSRoleServer") \
  X(ErrSignalingStateCannotRollback, "can't rollback from stable state")

// The third unit comes after ErrSignalingStateProposedTransitionInvalid and before the wrapping
// kinds.
#define FL_WEBRTC_ERROR_UNIT_C(X) \
  X(ErrStatsICECandidateStateInvalid, "cannot convert to StatsICECandidatePairStateSucceeded invalid ice candidate state") \
  X(ErrICETransportNotInNew, "ICETransport can only be called in ICETransportStateNew") \
  X(ErrCertificatePEMFormatError, "bad Certificate PEM format") \
  X(ErrSCTPNotEstablished, "SCTP is not established") \
  X(ErrClosedPipe, "DataChannel is not opened") \
  X(ErrInterceptorNotBind, "Interceptor is not bind") \
  X(ErrExcessiveRetries, "excessive retries in CreateOffer") \
  X(ErrRTPTooShort, "not long enough to be a RTP Packet") \
  X(ErrSRTPNotReady, "SRTP is not ready yet: the packet was not sent")

// Covers only the plain kinds. The structured and wrapping kinds are not listed, so message() and
// debug() give them hand-written cases.
#define FL_WEBRTC_ERROR_UNIT(X) FL_WEBRTC_ERROR_UNIT_A(X) FL_WEBRTC_ERROR_UNIT_B(X) FL_WEBRTC_ERROR_UNIT_C(X)

// The type of a session description (its definition lives with the description record).
enum class RTCSdpType : uint8_t;
// Supplies the text for a SignalingTransition's applying field: to_string in message() and
// debug_name in debug().
std::string_view to_string(RTCSdpType t);
std::string_view debug_name(RTCSdpType t);

// The state of an RTP receiver, as its error reports a refused transition.
enum class RTPReceiverState : uint8_t { Unstarted, UnstartedPaused, Started, Paused, Stopped };
// "Unstarted", "UnstartedPaused", "Running", "Paused", "Closed"
std::string_view to_string(RTPReceiverState s);
// "Unstarted", "UnstartedPaused", "Started", "Paused", "Stopped"
std::string_view debug_name(RTPReceiverState s);

// Unspecified comes first, so a value-initialised state, such as SignalingTransition's default
// from, is Unspecified.
enum class RTCSignalingState : uint8_t {
  Unspecified,
  Stable,
  HaveLocalOffer,
  HaveRemoteOffer,
  HaveLocalPranswer,
  HaveRemotePranswer,
  Closed,
};
// "stable", "have-local-offer", ... "closed"; "Unspecified"
std::string_view to_string(RTCSignalingState s);
// Gives the enumerator names as written, e.g. "HaveLocalOffer".
std::string_view debug_name(RTCSignalingState s);

// Payload of ErrRTPReceiverStateChangeInvalid, the refused move between receiver states. The
// defaulted == compares both fields.
struct ReceiverTransition {
  RTPReceiverState from = RTPReceiverState::Unstarted;
  RTPReceiverState to = RTPReceiverState::Unstarted;
  bool operator==(const ReceiverTransition&) const = default;
};

// Payload of ErrSignalingStateProposedTransitionInvalid. from is the current state, applying is
// the type of the description being applied, and is_local selects "local" or "remote" in the
// message.
struct SignalingTransition {
  RTCSignalingState from = RTCSignalingState::Unspecified;
  RTCSdpType applying{};  // Unspecified
  bool is_local = false;
  bool operator==(const SignalingTransition&) const = default;
};

// The order is unit A, the receiver-transition kind, unit B, the signaling-transition kind, unit
// C, then the payload-carrying kinds. With uint8_t underneath, the total must stay within 256
// enumerators.
enum class ErrorKind : uint8_t {
  FL_WEBRTC_ERROR_UNIT_A(FL_ERROR_ENUM_ENTRY)
  ErrRTPReceiverStateChangeInvalid,
  FL_WEBRTC_ERROR_UNIT_B(FL_ERROR_ENUM_ENTRY)
  ErrSignalingStateProposedTransitionInvalid,
  FL_WEBRTC_ERROR_UNIT_C(FL_ERROR_ENUM_ENTRY)
  Util,
  Ice,
  Srtp,
  Dtls,
  Data,
  Sctp,
  Sdp,
  Interceptor,
  Rtcp,
  Rtp,
  // The kinds Utf8 through New hold a parser failure or a text rather than another layer's error.
  Utf8,
  CertificateGeneration,
  MpscSend,
  ParseInt,
  ParseUrl,
  InvalidPEM,
  New,
};

// The template arguments list every payload type an Error can hold. A kind from the unit lists is
// built from its kind alone, as Error(ErrorKind::...), with no payload.
class Error final
    : public util::ErrorBase<Error, ErrorKind, ReceiverTransition, SignalingTransition, util::Error, ice::Error,
                             srtp::Error, dtls::Error, data::Error, sctp::Error, sdp::Error, interceptor::Error,
                             rtcp::Error, rtp::Error, util::Error::Utf8Failure, util::Error::ParseIntKind,
                             std::string> {
 public:
  using ErrorBase::ErrorBase;
  // Each factory pairs a kind with its one payload type. message() and debug() depend on that
  // pairing when they dereference get<> without checking.
  static Error receiver_state_change_invalid(RTPReceiverState from, RTPReceiverState to) {
    return {Kind::ErrRTPReceiverStateChangeInvalid, ReceiverTransition{from, to}};
  }
  static Error signaling_transition_invalid(RTCSignalingState from, RTCSdpType applying, bool is_local) {
    return {Kind::ErrSignalingStateProposedTransitionInvalid, SignalingTransition{from, applying, is_local}};
  }
  // Stores the lower layer's error itself, and its text is produced only when message() or debug()
  // runs.
  static Error util(util::Error e) { return {Kind::Util, std::move(e)}; }
  static Error ice(ice::Error e) { return {Kind::Ice, std::move(e)}; }
  static Error srtp(srtp::Error e) { return {Kind::Srtp, std::move(e)}; }
  static Error dtls(dtls::Error e) { return {Kind::Dtls, std::move(e)}; }
  static Error data(data::Error e) { return {Kind::Data, std::move(e)}; }
  static Error sctp(sctp::Error e) { return {Kind::Sctp, std::move(e)}; }
  static Error sdp(sdp::Error e) { return {Kind::Sdp, std::move(e)}; }
  static Error interceptor(interceptor::Error e) { return {Kind::Interceptor, std::move(e)}; }
  static Error rtcp(rtcp::Error e) { return {Kind::Rtcp, std::move(e)}; }
  static Error rtp(rtp::Error e) { return {Kind::Rtp, std::move(e)}; }
  static Error utf8(util::Error::Utf8Failure f) { return {Kind::Utf8, std::move(f)}; }
  // The certificate generator's own text.
  static Error certificate_generation(std::string text) { return {Kind::CertificateGeneration, std::move(text)}; }
  static Error mpsc_send(std::string text) { return {Kind::MpscSend, std::move(text)}; }
  // Keeps just the parse-failure kind; message() and debug() rebuild the text from it.
  static Error parse_int(util::Error::ParseIntKind k) { return {Kind::ParseInt, k}; }
  static Error parse_url(std::string message) { return {Kind::ParseUrl, std::move(message)}; }
  static Error invalid_pem(std::string text) { return {Kind::InvalidPEM, std::move(text)}; }
  // A failure without a kind of its own: the text alone.
  static Error new_(std::string text) { return {Kind::New, std::move(text)}; }

  // Both texts are derived on each call from the kind and payload; nothing is cached.
  std::string message() const override;
  std::string debug() const override;
};

// The layer's result type. A failure is built with fail(Error(...)), as to_candidate does.
template <class T>
using Result = std::expected<T, Error>;
using util::fail;

}  // namespace webrtc
