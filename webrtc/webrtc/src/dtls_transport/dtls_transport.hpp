// The peer connection's DTLS transport: runs the handshake over the multiplexer's DTLS endpoint
// in the role the descriptions imply, checks the peer's certificate against the fingerprints
// of the remote description, keeps the connection for SCTP, and keys the SRTP and SRTCP
// sessions when a protection profile was negotiated.
#pragma once

#include <memory>
#include <vector>

#include "dtls/src/conn/conn.hpp"
#include "interceptor/src/interceptor.hpp"
#include "srtp/src/session/session.hpp"
#include "util/src/sync/handler_slot.hpp"
#include "util/src/sync/waiters.hpp"
#include "webrtc/src/api/setting_engine.hpp"
#include "webrtc/src/ice_transport/ice_transport.hpp"
#include "webrtc/src/peer_connection/certificate.hpp"
#include "webrtc/src/peer_connection/state.hpp"

namespace webrtc {

namespace detail {
struct DtlsTransportTestAccess;
}

// The remote side's DTLS parameters, as its description gives them.
struct DTLSParameters {
  DTLSRole role = DTLSRole::Unspecified;  // Auto when its setup says neither active nor passive
  std::vector<RTCDtlsFingerprint> fingerprints;
  // Audio or video is negotiated: the handshake must then agree on an SRTP protection profile.
  // A data-only session completes without one.
  bool media = false;
};

// Checks a DER certificate against announced fingerprints (RFC 8122 5): each entry of a hash
// this side computes ("sha-256", "sha-384", "sha-512", the name in any letter case) is compared
// with the certificate's digest by that hash, letter case ignored, and one equal entry accepts;
// entries of other hashes are passed over. Entries, but none of such a hash:
// ErrUnsupportedFingerprintAlgorithm; none equal, or no entry at all:
// ErrNoMatchingCertificateFingerprint.
Result<void> check_fingerprints(std::span<const uint8_t> der, std::span<const RTCDtlsFingerprint> fingerprints);

// The read side of one remote SSRC: its SRTP and SRTCP streams and the readers the interceptor
// chain put in front of them.
struct RemoteStreams {
  std::shared_ptr<srtp::Stream> rtp_read_stream;
  std::shared_ptr<interceptor::RTPReader> rtp_interceptor;
  std::shared_ptr<srtp::Stream> rtcp_read_stream;
  std::shared_ptr<interceptor::RTCPReader> rtcp_interceptor;
};

// The transport is also the peer connection's RTCP writer, the last writer of its interceptor
// chain: every RTCP packet an interceptor sends leaves through write_rtcp.
class RTCDtlsTransport final : public interceptor::RTCPWriter {
 public:
  using StateHandler = util::sync::HandlerSlot<RTCDtlsTransportState>;

  RTCDtlsTransport(std::shared_ptr<RTCIceTransport> ice_transport, std::vector<RTCCertificate> certificates,
                   std::shared_ptr<SettingEngine> setting_engine);
  // The placeholder a peer connection holds before it builds the real one (state Unspecified).
  static std::shared_ptr<RTCDtlsTransport> create_default();

  // Runs the whole start: endpoints, handshake in our role, checks, then the SRTP sessions
  // (only when a profile was negotiated). Called once.
  util::awaitable<Result<void>> start(DTLSParameters remote);
  // Closes the DTLS connection and the SRTP sessions; state Closed.
  util::awaitable<Result<void>> stop();

  // Our role: the opposite of a remote client or server; else the setting engine's answering
  // role; else server when ICE is controlling and client otherwise.
  DTLSRole role() const;
  RTCDtlsTransportState state() const { return state_; }
  void on_state_change(StateHandler::Handler h) { on_state_->set(std::move(h)); }

  const std::shared_ptr<dtls::DTLSConn>& conn() const { return conn_; }
  const std::shared_ptr<RTCIceTransport>& ice_transport() const { return ice_transport_; }
  const std::vector<uint8_t>& remote_certificate() const { return remote_certificate_; }
  // The negotiated profile; none in a session without one.
  std::optional<srtp::ProtectionProfile> srtp_protection_profile() const { return srtp_profile_; }
  const std::shared_ptr<srtp::Session>& srtp_session() const { return srtp_session_; }
  const std::shared_ptr<srtp::Session>& srtcp_session() const { return srtcp_session_; }
  bool srtp_ready() const { return srtp_ready_; }
  // Waits until the SRTP sessions exist (true) or the transport stopped before they did (false).
  util::awaitable<bool> wait_srtp_ready();

  // The SRTP and SRTCP read streams of a remote SSRC (the sessions' own when they already have
  // one), bound into `chain` as that stream's RTP and RTCP readers. ErrDtlsTransportNotStarted
  // while a session is missing.
  util::awaitable<Result<RemoteStreams>> open_remote_streams(uint32_t ssrc, const interceptor::StreamInfo& info,
                                                             std::shared_ptr<interceptor::Interceptor> chain);
  // The packets as one compound datagram through the SRTCP session; the protected length. 0 and
  // nothing sent before the session exists or for an empty list.
  util::awaitable<Result<size_t>> write_rtcp(const rtcp::Packets& packets);
  // write_rtcp for the interceptor chain (attributes ignored); a failure is the chain's Util
  // error holding this layer's error.
  util::awaitable<interceptor::Result<size_t>> write(const rtcp::Packets& packets,
                                                     const interceptor::Attributes& attributes) override;
  const std::shared_ptr<SettingEngine>& setting_engine() const { return setting_engine_; }

 private:
  friend struct detail::DtlsTransportTestAccess;
  util::awaitable<void> state_change(RTCDtlsTransportState s);
  util::awaitable<Result<void>> fail_after_handshake(Error e);
  util::awaitable<Result<void>> start_srtp();
  dtls::Config dtls_config() const;

  std::shared_ptr<RTCIceTransport> ice_transport_;
  std::vector<RTCCertificate> certificates_;
  std::shared_ptr<SettingEngine> setting_engine_;
  RTCDtlsTransportState state_ = RTCDtlsTransportState::New;
  std::shared_ptr<StateHandler> on_state_ = std::make_shared<StateHandler>();
  DTLSParameters remote_;
  std::vector<uint8_t> remote_certificate_;
  std::optional<srtp::ProtectionProfile> srtp_profile_;
  std::shared_ptr<dtls::DTLSConn> conn_;
  std::shared_ptr<Endpoint> srtp_endpoint_;
  std::shared_ptr<Endpoint> srtcp_endpoint_;
  std::shared_ptr<srtp::Session> srtp_session_;
  std::shared_ptr<srtp::Session> srtcp_session_;
  bool srtp_ready_ = false;
  bool srtp_abandoned_ = false;  // stopped before the sessions were made
  util::sync::Waiters srtp_ready_waiters_;
};

}  // namespace webrtc
