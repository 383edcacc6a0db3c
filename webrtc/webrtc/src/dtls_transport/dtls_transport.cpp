/*
 * Runs the DTLS side of a connection over the ICE transport. `start` takes endpoints on the ICE
 * demultiplexer for DTLS, SRTP and SRTCP datagrams, then handshakes in the role `role` picks. It
 * checks the peer's certificate against the announced fingerprints, and when a protection profile
 * was agreed it keys SRTP and SRTCP sessions from the handshake. Every state change goes through
 * `state_change`, which runs the state handler. Remote media is read through
 * `open_remote_streams`, which puts SRTP readers under the interceptor chain. RTCP leaves through
 * `write`/`write_rtcp`. `wait_srtp_ready` blocks until `start_srtp` finishes or `stop` gives up on
 * it.
 */
#include "webrtc/src/dtls_transport/dtls_transport.hpp"

#include <fmt/format.h>

#include "rtcp/src/compound.hpp"
#include "util/src/ascii.hpp"
#include "util/src/log.hpp"

namespace webrtc {

namespace {

const std::shared_ptr<spdlog::logger>& dtls_transport_log() {
  static const auto log = util::log::get("webrtc::dtls_transport");
  return log;
}

// The bottom RTP reader of a remote stream: the SRTP stream's next packet, parsed.
class SrtpRtpReader final : public interceptor::RTPReader {
 public:
  explicit SrtpRtpReader(std::shared_ptr<srtp::Stream> stream) : stream_(std::move(stream)) {}
  util::awaitable<interceptor::Result<std::pair<rtp::Packet, interceptor::Attributes>>> read(
      std::span<uint8_t> buf, const interceptor::Attributes& attributes) override {
    // Read errors are wrapped as SRTP interceptor errors, and the caller's attributes are passed
    // back unchanged (the same holds for the SRTCP reader below).
    auto p = co_await stream_->read_rtp(buf);
    if (!p) co_return util::fail(interceptor::Error::srtp(std::move(p).error()));
    co_return std::pair{std::move(*p), attributes};
  }

 private:
  std::shared_ptr<srtp::Stream> stream_;
};

// The bottom RTCP reader of a remote stream: the SRTCP stream's next compound datagram.
class SrtcpReader final : public interceptor::RTCPReader {
 public:
  explicit SrtcpReader(std::shared_ptr<srtp::Stream> stream) : stream_(std::move(stream)) {}
  util::awaitable<interceptor::Result<std::pair<rtcp::Packets, interceptor::Attributes>>> read(
      std::span<uint8_t> buf, const interceptor::Attributes& attributes) override {
    auto p = co_await stream_->read_rtcp(buf);
    if (!p) co_return util::fail(interceptor::Error::srtp(std::move(p).error()));
    co_return std::pair{std::move(*p), attributes};
  }

 private:
  std::shared_ptr<srtp::Stream> stream_;
};

// The hash names of the announced fingerprints, for a log line: quoted (they are the peer's
// text), at most a few.
std::string announced_algorithms(std::span<const RTCDtlsFingerprint> fingerprints) {
  // Each name is cut to 32 bytes before quoting. For example, 10 fingerprints give 8 quoted names
  // followed by " and 2 more".
  constexpr size_t kShown = 8;
  if (fingerprints.empty()) return "none";
  std::string out;
  for (size_t i = 0; i < fingerprints.size() && i < kShown; ++i) {
    if (i) out += ", ";
    out += util::debug_quote(std::string_view(fingerprints[i].algorithm).substr(0, 32));
  }
  if (fingerprints.size() > kShown) out += fmt::format(" and {} more", fingerprints.size() - kShown);
  return out;
}

}  // namespace

// Succeeds on the first announced fingerprint whose algorithm `certificate_fingerprint` knows and
// whose value equals ours. If no announced algorithm is known, it fails with
// ErrUnsupportedFingerprintAlgorithm. An empty list, or known algorithms with no matching value,
// gives ErrNoMatchingCertificateFingerprint.
Result<void> check_fingerprints(std::span<const uint8_t> der, std::span<const RTCDtlsFingerprint> fingerprints) {
  bool supported = false;
  for (const auto& fp : fingerprints) {
    auto ours = certificate_fingerprint(fp.algorithm, der);
    if (!ours) continue;
    supported = true;
    // Only the peer's text is lowercased before this exact comparison.
    if (util::ascii_lower(fp.value) == ours->value) return {};
  }
  if (!fingerprints.empty() && !supported) return util::fail(Error(ErrorKind::ErrUnsupportedFingerprintAlgorithm));
  return util::fail(Error(ErrorKind::ErrNoMatchingCertificateFingerprint));
}

RTCDtlsTransport::RTCDtlsTransport(std::shared_ptr<RTCIceTransport> ice_transport,
                                   std::vector<RTCCertificate> certificates,
                                   std::shared_ptr<SettingEngine> setting_engine)
    : ice_transport_(std::move(ice_transport)),
      certificates_(std::move(certificates)),
      setting_engine_(std::move(setting_engine)) {}

std::shared_ptr<RTCDtlsTransport> RTCDtlsTransport::create_default() {
  auto t = std::make_shared<RTCDtlsTransport>(RTCIceTransport::create_default(), std::vector<RTCCertificate>{},
                                              SettingEngine::create_default());
  // Set after construction, so this transport does not begin in the state a normally built one
  // does.
  t->state_ = RTCDtlsTransportState::Unspecified;
  return t;
}

// Takes the opposite of the role the peer announced (the peer says Client, so we are Server).
// Failing that, it uses the setting engine's answering role if that is Client or Server. Otherwise
// the ICE-controlling side is Server and the controlled side is Client.
DTLSRole RTCDtlsTransport::role() const {
  switch (remote_.role) {
    case DTLSRole::Client: return DTLSRole::Server;
    case DTLSRole::Server: return DTLSRole::Client;
    default: break;
  }
  auto answering = setting_engine_->answering_dtlsrole;
  if (answering == DTLSRole::Client || answering == DTLSRole::Server) return answering;
  return ice_transport_->role() == RTCIceRole::Controlling ? DTLSRole::Server : DTLSRole::Client;
}

util::awaitable<void> RTCDtlsTransport::state_change(RTCDtlsTransportState s) {
  // The state is recorded before the handler runs, so the handler sees it in `state()`.
  state_ = s;
  co_await on_state_->call(s);
}

dtls::Config RTCDtlsTransport::dtls_config() const {
  dtls::Config c;
  // Only the first certificate is used. `start` refuses an empty list before this is built.
  c.certificates = {certificates_.front().certificate()};
  c.srtp_protection_profiles = setting_engine_->dtls_srtp_profiles();
  // Requiring a client certificate means a server also gets the peer certificate that the
  // fingerprint check needs.
  c.client_auth_policy = dtls::ClientAuthType::RequireAnyClientCert;
  // The chain is never checked against roots: the fingerprint check takes its place.
  c.skip_peer_verification = true;
  c.allow_insecure_verification = setting_engine_->dtls_verification_flag;
  c.extended_master_secret = dtls::ExtendedMasterSecretType::Request;
  c.replay_window = static_cast<size_t>(setting_engine_->dtls_replay_window);
  c.clock = setting_engine_->clock;
  return c;
}

util::awaitable<Result<void>> RTCDtlsTransport::fail_after_handshake(Error e) {
  // A failed close is only logged: the caller gets `e`. Resetting `conn_` keeps `stop` from
  // closing the connection again.
  if (auto closed = co_await conn_->close(); !closed) dtls_transport_log()->error("{}", closed.error().message());
  conn_.reset();
  co_await state_change(RTCDtlsTransportState::Failed);
  co_return util::fail(std::move(e));
}

util::awaitable<Result<void>> RTCDtlsTransport::start(DTLSParameters remote) {
  // The DTLS endpoint is requested first, but its failure is handled only after the ICE-state and
  // transport-state checks.
  auto endpoint = ice_transport_->new_endpoint(match_dtls);
  if (ice_transport_->state() == RTCIceTransportState::New) {
    co_return util::fail(Error(ErrorKind::ErrICEConnectionNotStarted));
  }
  if (state_ != RTCDtlsTransportState::New) co_return util::fail(Error(ErrorKind::ErrInvalidDTLSStart));
  if (!endpoint) {
    co_await state_change(RTCDtlsTransportState::Failed);
    co_return util::fail(Error::dtls(dtls::Error::other("ice_transport.new_endpoint failed")));
  }
  // Either of these endpoints may be null. `start_srtp` then leaves that session empty.
  srtp_endpoint_ = ice_transport_->new_endpoint(match_srtp);
  srtcp_endpoint_ = ice_transport_->new_endpoint(match_srtcp);
  remote_ = std::move(remote);
  // No state change has happened yet, so the transport is still New.
  if (certificates_.empty()) co_return util::fail(Error(ErrorKind::ErrNonCertificate));

  co_await state_change(RTCDtlsTransportState::Connecting);
  // Called after `remote_` is stored, because the role depends on the peer's announced role.
  const bool is_client = role() == DTLSRole::Client;
  auto config = dtls_config();
  auto conn = co_await dtls::DTLSConn::create(endpoint, std::move(config), is_client);
  if (!conn) {
    co_await state_change(RTCDtlsTransportState::Failed);
    co_return util::fail(Error::dtls(conn.error()));
  }
  conn_ = std::move(*conn);

  auto st = conn_->connection_state();
  switch (st.srtp_protection_profile) {
    case dtls::SrtpProtectionProfile::Srtp_Aes128_Cm_Hmac_Sha1_80:
      srtp_profile_ = srtp::ProtectionProfile::AesCmHmacSha1Tag80;
      break;
    case dtls::SrtpProtectionProfile::Srtp_Aead_Aes_128_Gcm: srtp_profile_ = srtp::ProtectionProfile::AeadAesGcm128; break;
    default:
      // Only media needs SRTP keys: a data-only session goes on without a profile.
      if (remote_.media) co_return co_await fail_after_handshake(Error(ErrorKind::ErrNoSRTPProtectionProfile));
      break;
  }
  // The peer certificate's DER is what the fingerprints are computed over.
  if (st.peer_certificates.empty()) co_return co_await fail_after_handshake(Error(ErrorKind::ErrNoRemoteCertificate));
  remote_certificate_ = st.peer_certificates.front();
  if (!setting_engine_->skip_fingerprint_check) {
    if (auto ok = check_fingerprints(remote_certificate_, remote_.fingerprints); !ok) {
      dtls_transport_log()->warn(
          "the peer's DTLS certificate is refused: {} (fingerprints announced: {}; hashes checked: sha-256, "
          "sha-384, sha-512)",
          ok.error().message(), announced_algorithms(remote_.fingerprints));
      co_return co_await fail_after_handshake(ok.error());
    }
  }
  co_await state_change(RTCDtlsTransportState::Connected);
  // Without a profile, `srtp_ready_` stays false, and `wait_srtp_ready` waits until `stop`
  // abandons it.
  if (!srtp_profile_) co_return Result<void>{};
  co_return co_await start_srtp();
}

util::awaitable<Result<void>> RTCDtlsTransport::start_srtp() {
  if (!conn_) co_return util::fail(Error(ErrorKind::ErrDtlsTransportNotStarted));
  const bool is_client = role() == DTLSRole::Client;
  // Runs two passes, RTP then RTCP. Each takes only its own direction's replay option and its own
  // keys, derived from the DTLS state on our side of the handshake.
  for (bool is_rtp : {true, false}) {
    srtp::Config cfg;
    cfg.profile = *srtp_profile_;
    if (is_rtp) {
      cfg.remote_srtp_option = setting_engine_->remote_srtp_replay_option();
    } else {
      cfg.remote_srtcp_option = setting_engine_->remote_srtcp_replay_option();
    }
    if (auto keyed = cfg.keys_from_dtls(conn_->connection_state(), is_client); !keyed) {
      co_return util::fail(Error::srtp(keyed.error()));
    }
    auto& endpoint = is_rtp ? srtp_endpoint_ : srtcp_endpoint_;
    auto& slot = is_rtp ? srtp_session_ : srtcp_session_;
    if (!endpoint) {
      slot.reset();
      continue;
    }
    auto session = co_await srtp::Session::create(endpoint, std::move(cfg), is_rtp);
    // Any failure returns before `srtp_ready_` is set, so waiters stay blocked until `stop`.
    if (!session) co_return util::fail(Error::srtp(session.error()));
    slot = std::move(*session);
  }
  // Set only after both passes, so readiness means every session that had an endpoint exists.
  srtp_ready_ = true;
  srtp_ready_waiters_.wake_all();
  co_return Result<void>{};
}

util::awaitable<bool> RTCDtlsTransport::wait_srtp_ready() {
  // Loops until ready or abandoned. If the wait itself fails, it returns whatever readiness holds
  // then.
  while (!srtp_ready_ && !srtp_abandoned_) {
    if (auto ec = co_await srtp_ready_waiters_.wait_ec(); ec) co_return srtp_ready_;
  }
  co_return srtp_ready_;
}

util::awaitable<Result<RemoteStreams>> RTCDtlsTransport::open_remote_streams(
    uint32_t ssrc, const interceptor::StreamInfo& info, std::shared_ptr<interceptor::Interceptor> chain) {
  // The RTP stream is opened and bound before the SRTCP session is checked. Local copies keep both
  // sessions alive across the awaits.
  auto srtp_session = srtp_session_;
  if (!srtp_session) co_return util::fail(Error(ErrorKind::ErrDtlsTransportNotStarted));
  RemoteStreams out;
  out.rtp_read_stream = co_await srtp_session->open(ssrc);
  std::shared_ptr<interceptor::RTPReader> rtp_bottom = std::make_shared<SrtpRtpReader>(out.rtp_read_stream);
  out.rtp_interceptor = co_await chain->bind_remote_stream(info, std::move(rtp_bottom));
  auto srtcp_session = srtcp_session_;
  if (!srtcp_session) co_return util::fail(Error(ErrorKind::ErrDtlsTransportNotStarted));
  out.rtcp_read_stream = co_await srtcp_session->open(ssrc);
  std::shared_ptr<interceptor::RTCPReader> rtcp_bottom = std::make_shared<SrtcpReader>(out.rtcp_read_stream);
  out.rtcp_interceptor = co_await chain->bind_rtcp_reader(std::move(rtcp_bottom));
  co_return out;
}

util::awaitable<Result<size_t>> RTCDtlsTransport::write_rtcp(const rtcp::Packets& packets) {
  auto session = srtcp_session_;
  // An empty list would be an empty datagram: nothing goes out.
  if (!session || packets.empty()) co_return size_t{0};
  // All packets go out as one compound datagram.
  auto datagram = rtcp::marshal(packets);
  if (!datagram) co_return util::fail(Error::rtcp(std::move(datagram).error()));
  const std::span<const uint8_t> bytes(*datagram);
  auto written = co_await session->write(bytes, false);
  if (!written) co_return util::fail(Error::srtp(std::move(written).error()));
  co_return *written;
}

util::awaitable<interceptor::Result<size_t>> RTCDtlsTransport::write(const rtcp::Packets& packets,
                                                                     const interceptor::Attributes&) {
  // The interceptor chain's RTCP writer: attributes are ignored and errors are rewrapped as util
  // errors.
  auto n = co_await write_rtcp(packets);
  if (!n) co_return util::fail(interceptor::Error::util(util::Error::wrap(std::move(n).error())));
  co_return *n;
}

util::awaitable<Result<void>> RTCDtlsTransport::stop() {
  // If SRTP never became ready, marks it abandoned and wakes the waiters, so `wait_srtp_ready`
  // returns false.
  if (!srtp_ready_) {
    srtp_abandoned_ = true;
    srtp_ready_waiters_.wake_all();
  }
  if (srtp_session_) srtp_session_->close();
  if (srtcp_session_) srtcp_session_->close();
  Result<void> out;
  // `exchange` clears `conn_` before the await, so a second `stop` does not close it again. A
  // close failure is returned, but the state still becomes Closed.
  if (auto conn = std::exchange(conn_, nullptr)) {
    if (auto closed = co_await conn->close(); !closed) out = util::fail(Error::util(closed.error()));
  }
  co_await state_change(RTCDtlsTransportState::Closed);
  co_return out;
}

}  // namespace webrtc
