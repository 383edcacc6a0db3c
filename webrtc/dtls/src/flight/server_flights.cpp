// The server's flights: 0 (waits for the ClientHello), 2 (HelloVerifyRequest), 4 (ServerHello
// .. ServerHelloDone, and the reading of the client's flight 5) and 6 (ChangeCipherSpec,
// Finished).
#include "dtls/src/cipher_suite/cipher_suite.hpp"
#include "dtls/src/crypto/certificate.hpp"
#include "dtls/src/crypto/signature.hpp"
#include "dtls/src/crypto/verify.hpp"
#include "dtls/src/curve/named_curve.hpp"
#include "dtls/src/flight/flight_util.hpp"
#include "dtls/src/prf/prf.hpp"
#include "util/src/rand.hpp"

namespace dtls {

namespace {

// A suite this server can complete: a PSK suite in PSK mode, otherwise an ECDSA-signed suite
// (the only certificate keys accepted are ECDSA and Ed25519).
bool suite_usable(CipherSuiteId id, const HandshakeConfig& cfg) {
  // An id for which no suite object can be made is never usable, even if both sides list it.
  auto s = cipher_suite_for_id(id);
  if (!s) return false;
  // With a PSK callback configured, only PSK suites qualify. Without one, a PSK suite is rejected
  // and a certificate suite must use the ECDSA-signed certificate type.
  if (cfg.psk_callback) return (*s)->is_psk();
  return !(*s)->is_psk() && (*s)->certificate_type() == ClientCertificateType::EcdsaSign;
}

}  // namespace

// Reads the client's first ClientHello, checks its version, picks the cipher suite, curve and SRTP
// profile, records the client's extensions, makes the local ECDHE keypair when needed, and then
// hands over to Flight 2 so that a HelloVerifyRequest answers it. It never checks the cookie;
// Flight 2's parse does that on the second ClientHello.
awaitable<FlightResult<FlightPtr>> parse_first_client_hello(FlightContext& ctx) {
  auto& st = ctx.state;
  const auto& cfg = ctx.cfg;
  const HandshakeCacheRule rule[] = {{HandshakeType::ClientHello, cfg.initial_epoch, true, false}};
  // Pulling from sequence 0 reads the very first ClientHello the client sent, whatever the State's
  // receive sequence is now. Until that message is complete in the cache, the flight waits.
  auto m = ctx.cache.pull_map(0, rule);
  if (!m) co_return flight_wait();
  // The sequence returned is one past the last message read, so the next read starts after it. For
  // example, a ClientHello numbered 0 leaves 1 here, and Flight 2 then looks for the second
  // ClientHello from 1.
  st.handshake_recv_sequence = m->first;
  auto* ch = message_of<HandshakeMessageClientHello>(m->second, HandshakeType::ClientHello);
  // A message cached under this type that does not come back as a ClientHello is treated as an
  // internal fault.
  if (!ch) co_return flight_fail(AlertDescription::InternalError);
  if (ch->version != kProtocolVersion1_2) {
    co_return flight_fail(AlertDescription::ProtocolVersion, Error(Error::Kind::ErrUnsupportedProtocolVersion));
  }
  // The client's random feeds the signed ECDHE parameters, the master secret and the suite's keys
  // later on.
  st.remote_random = ch->random;

  // The client's order of preference decides, among the suites this side can complete.
  std::optional<CipherSuiteId> chosen;
  // The loop walks the client's list and stops at the first suite that is both in the local list
  // and completable. For example, if the client lists [A, B] and the local list is [B, A], then A
  // wins when it is usable.
  for (auto id : ch->cipher_suites) {
    if (std::find(cfg.local_cipher_suites.begin(), cfg.local_cipher_suites.end(), id) !=
            cfg.local_cipher_suites.end() &&
        suite_usable(id, cfg)) {
      chosen = id;
      break;
    }
  }
  if (!chosen) {
    co_return flight_fail(AlertDescription::InsufficientSecurity, Error(Error::Kind::ErrCipherSuiteNoIntersection));
  }
  // A new suite object is made from the chosen id. Its keys are set only in Flight 4's parse, once
  // the master secret exists.
  if (auto s = cipher_suite_for_id(*chosen)) st.record->cipher_suite = std::shared_ptr<CipherSuite>(std::move(*s));

  // Extensions are handled in the client's order. A repeated extension is handled again, and the
  // later copy's values stand.
  for (const auto& ext : ch->extensions) {
    if (auto* sn = ext.get<ExtensionServerName>()) {
      st.server_name = sn->server_name;
    } else if (auto* curves = ext.get<ExtensionSupportedEllipticCurves>()) {
      // The client's first choice among the curves this side supports.
      const auto& ours = cfg.local_elliptic_curves;
      // A curve marked Unsupported is skipped even if the local list contains it.
      auto it = std::find_if(curves->elliptic_curves.begin(), curves->elliptic_curves.end(), [&](NamedCurve c) {
        return c != NamedCurve::Unsupported && std::find(ours.begin(), ours.end(), c) != ours.end();
      });
      // A curves extension with no shared curve fails the handshake in every mode, PSK included.
      if (it == curves->elliptic_curves.end()) {
        co_return flight_fail(AlertDescription::InsufficientSecurity,
                              Error(Error::Kind::ErrNoSupportedEllipticCurves));
      }
      // Without a curves extension, the curve stays as Flight 0's generate set it, X25519.
      st.named_curve = *it;
    } else if (auto* srtp = ext.get<ExtensionUseSrtp>()) {
      // A server without SRTP profiles declines the extension (it is not answered) and the
      // handshake goes on: a data-only session needs no SRTP keys.
      if (cfg.local_srtp_protection_profiles.empty()) continue;
      // The client's order of profiles decides, as it does for the suites.
      bool found = false;
      for (auto p : srtp->protection_profiles) {
        if (std::find(cfg.local_srtp_protection_profiles.begin(), cfg.local_srtp_protection_profiles.end(), p) !=
            cfg.local_srtp_protection_profiles.end()) {
          st.srtp_protection_profile = p;
          found = true;
          break;
        }
      }
      // This failure is reached only when the server has profiles of its own.
      if (!found) {
        co_return flight_fail(AlertDescription::InsufficientSecurity, Error(Error::Kind::ErrServerNoMatchingSrtpProfile));
      }
    } else if (ext.get<ExtensionUseExtendedMasterSecret>()) {
      // The client's offer is recorded only when the local setting allows the extended master
      // secret, so Flight 4 echoes it only then.
      if (cfg.extended_master_secret != ExtendedMasterSecretType::Disable) st.extended_master_secret = true;
    } else if (auto* sa = ext.get<ExtensionSupportedSignatureAlgorithms>()) {
      // These schemes limit the choice of signature scheme in Flight 4's generate.
      st.peer_signature_schemes = sa->signature_hash_algorithms;
    }
  }
  // In Require mode, a ClientHello without the extension ends the handshake here.
  if (cfg.extended_master_secret == ExtendedMasterSecretType::Require && !st.extended_master_secret) {
    co_return flight_fail(AlertDescription::InsufficientSecurity, Error(Error::Kind::ErrServerRequiredButNoClientEms));
  }
  // The keypair is made only in certificate mode and only once. When this parse runs again for a
  // repeated first ClientHello, the existing keypair is kept.
  if (!st.local_keypair && !cfg.psk_callback) {
    auto kp = generate_keypair(st.named_curve);
    if (!kp) co_return flight_fail(AlertDescription::IllegalParameter, kp.error());
    st.local_keypair = std::make_shared<NamedCurveKeypair>(std::move(*kp));
  }
  // Flight 2 answers the first ClientHello with a HelloVerifyRequest carrying the cookie.
  co_return make_flight2();
}

namespace {

// Flight 0 reads one message and sends nothing. Its generate only prepares the state that the
// later flights rely on.
class Flight0 final : public FlightBase<0, false, false, true, 1> {
 public:
  std::span<const HandshakeType> awaited_messages() const override {
    static constexpr HandshakeType kTypes[] = {HandshakeType::ClientHello};
    return kTypes;
  }
  awaitable<FlightResult<FlightPtr>> parse(FlightContext& ctx) override {
    co_return co_await parse_first_client_hello(ctx);
  }
  awaitable<FlightResult<std::vector<Packet>>> generate(FlightContext& ctx) override {
    auto& st = ctx.state;
    // Flight 2 sends these 20 random bytes as the cookie and compares the second ClientHello's
    // cookie against them.
    st.cookie.resize(20);
    if (!util::random_bytes(st.cookie)) {
      co_return flight_fail(AlertDescription::InternalError, Error::other("random source failed"));
    }
    // Both epochs start at 0, so the first records are read and sent in the clear.
    st.record->local_epoch = 0;
    st.record->remote_epoch = 0;
    st.named_curve = NamedCurve::X25519;
    // The server's random is taken from the configured clock's wall time. Flight 4 sends it in the
    // ServerHello, and it enters the key derivation.
    auto r = HandshakeRandom::generate(ctx.cfg.clock->wall_now());
    if (!r) co_return flight_fail(AlertDescription::InternalError, r.error());
    st.local_random = *r;
    // An empty list means nothing goes out until the client's ClientHello arrives.
    co_return std::vector<Packet>{};
  }
};

// Flight 2 has no timer retransmission. Its HelloVerifyRequest is regenerated only when the first
// ClientHello arrives again.
class Flight2 final : public FlightBase<2, false, false, false, 1> {
 public:
  std::span<const HandshakeType> awaited_messages() const override {
    static constexpr HandshakeType kTypes[] = {HandshakeType::ClientHello};
    return kTypes;
  }
  awaitable<FlightResult<FlightPtr>> parse(FlightContext& ctx) override {
    auto& st = ctx.state;
    const HandshakeCacheRule rule[] = {{HandshakeType::ClientHello, ctx.cfg.initial_epoch, true, false}};
    // Reading starts at the receive sequence left by the first parse, so only a later ClientHello
    // matches here.
    auto m = ctx.cache.pull_map(st.handshake_recv_sequence, rule);
    // The first ClientHello again (our HelloVerifyRequest was lost): answer it again.
    if (!m) co_return co_await parse_first_client_hello(ctx);
    st.handshake_recv_sequence = m->first;
    auto* ch = message_of<HandshakeMessageClientHello>(m->second, HandshakeType::ClientHello);
    if (!ch) co_return flight_fail(AlertDescription::InternalError);
    if (ch->version != kProtocolVersion1_2) {
      co_return flight_fail(AlertDescription::ProtocolVersion, Error(Error::Kind::ErrUnsupportedProtocolVersion));
    }
    // A later ClientHello with an empty cookie makes the flight wait rather than fail.
    if (ch->cookie.empty()) co_return flight_wait();
    // The cookie comparison runs in constant time. A wrong cookie ends the handshake with
    // AccessDenied.
    if (!equal_ct(ch->cookie, st.cookie)) {
      co_return flight_fail(AlertDescription::AccessDenied, Error(Error::Kind::ErrCookieMismatch));
    }
    co_return make_flight4();
  }
  awaitable<FlightResult<std::vector<Packet>>> generate(FlightContext& ctx) override {
    // Each generate restarts the server's message numbering at 0 with the HelloVerifyRequest.
    ctx.state.handshake_send_sequence = 0;
    std::vector<Packet> out;
    out.push_back(handshake_packet(HandshakeMessageHelloVerifyRequest{kProtocolVersion1_2, ctx.state.cookie}));
    co_return out;
  }
};

// Flight 4 sends ServerHello through ServerHelloDone and reads up to four of the client's
// messages: Certificate, ClientKeyExchange, CertificateVerify and Finished.
class Flight4 final : public FlightBase<4, false, false, true, 4> {
 public:
  std::span<const HandshakeType> awaited_messages() const override {
    static constexpr HandshakeType kTypes[] = {HandshakeType::Certificate, HandshakeType::ClientKeyExchange, HandshakeType::CertificateVerify, HandshakeType::Finished};
    return kTypes;
  }
  awaitable<FlightResult<std::vector<Packet>>> generate(FlightContext& ctx) override {
    auto& st = ctx.state;
    const auto& cfg = ctx.cfg;
    std::vector<Extension> exts;
    exts.emplace_back(ExtensionRenegotiationInfo{0});
    // The extended master secret is echoed only when the client offered it and the local setting
    // does not disable it.
    if (cfg.extended_master_secret != ExtendedMasterSecretType::Disable && st.extended_master_secret) {
      exts.emplace_back(ExtensionUseExtendedMasterSecret{true});
    }
    // SRTP is answered only when the ClientHello parse chose a profile.
    if (st.srtp_protection_profile != SrtpProtectionProfile::Unsupported) {
      exts.emplace_back(ExtensionUseSrtp{{st.srtp_protection_profile}});
    }
    // Curves and point formats are sent only in certificate mode, since PSK suites use no ECDHE
    // here.
    if (!cfg.psk_callback) {
      exts.emplace_back(ExtensionSupportedEllipticCurves{cfg.local_elliptic_curves});
      exts.emplace_back(ExtensionSupportedPointFormats{{kEllipticCurvePointFormatUncompressed}});
    }
    // The ClientHello parse sets the suite. Without one, no ServerHello can name it.
    if (!st.record->cipher_suite) {
      co_return flight_fail(AlertDescription::InternalError, Error(Error::Kind::ErrCipherSuiteUnset));
    }
    HandshakeMessageServerHello sh;
    sh.version = kProtocolVersion1_2;
    sh.random = st.local_random;
    sh.cipher_suite = st.record->cipher_suite->id();
    sh.compression_method = CompressionMethod::Null;
    sh.extensions = std::move(exts);
    std::vector<Packet> out;
    out.push_back(handshake_packet(std::move(sh)));

    // In PSK mode, no certificate is sent. A ServerKeyExchange goes out only when an identity hint
    // is configured, and then it carries just that hint.
    if (cfg.psk_callback) {
      if (cfg.psk_identity_hint) {
        HandshakeMessageServerKeyExchange ske;
        ske.identity_hint = *cfg.psk_identity_hint;
        out.push_back(handshake_packet(std::move(ske)));
      }
    } else {
      auto cert = cfg.get_certificate(cfg.server_name);
      // If no certificate can be obtained, the handshake ends with HandshakeFailure.
      if (!cert) co_return flight_fail(AlertDescription::HandshakeFailure, cert.error());
      out.push_back(handshake_packet(HandshakeMessageCertificate{cert->certificate}));
      auto sr = st.local_random.marshal_fixed();
      auto cr = st.remote_random.marshal_fixed();
      // A scheme of our list that fits the key and that the client listed, when it listed any.
      auto scheme = select_signature_scheme(cfg.local_signature_schemes, st.peer_signature_schemes, cert->private_key);
      // If the local list, the client's list and the key have no scheme in common, the handshake
      // ends before anything is signed.
      if (!scheme) {
        co_return flight_fail(AlertDescription::InsufficientSecurity,
                              Error(Error::Kind::ErrNoAvailableSignatureSchemes));
      }
      // In certificate mode the ClientHello parse has made the keypair, so this branch signs the
      // client random, the server random, the public key and the curve with the chosen hash.
      if (st.local_keypair) {
        auto params = ecdhe_signed_params(cr, sr, st.local_keypair->public_key, st.named_curve);
        auto sig = sign_message(params, cert->private_key, scheme->hash);
        if (!sig) co_return flight_fail(AlertDescription::InternalError, sig.error());
        st.local_key_signature = *sig;
        HandshakeMessageServerKeyExchange ske;
        ske.elliptic_curve_type = EllipticCurveType::NamedCurve;
        ske.named_curve = st.named_curve;
        ske.public_key = st.local_keypair->public_key;
        ske.algorithm = *scheme;
        ske.signature = st.local_key_signature;
        out.push_back(handshake_packet(std::move(ske)));
      }
      // Every policy other than NoClientCert asks for a certificate. The request offers the RSA
      // and ECDSA types and the local signature schemes.
      if (cfg.client_auth_policy != ClientAuthType::NoClientCert) {
        HandshakeMessageCertificateRequest cr_msg;
        cr_msg.certificate_types = {ClientCertificateType::RsaSign, ClientCertificateType::EcdsaSign};
        cr_msg.signature_hash_algorithms = cfg.local_signature_schemes;
        out.push_back(handshake_packet(std::move(cr_msg)));
      }
    }
    // ServerHelloDone always closes the flight.
    out.push_back(handshake_packet(HandshakeMessageServerHelloDone{}));
    co_return out;
  }

  // Reads the client's flight 5 in two steps. It first reads the messages in the clear and derives
  // the keys, then reads the protected Finished and checks it. After that it enforces the
  // client-auth policy and moves on to Flight 6.
  awaitable<FlightResult<FlightPtr>> parse(FlightContext& ctx) override {
    auto& st = ctx.state;
    const auto& cfg = ctx.cfg;
    const uint16_t e = cfg.initial_epoch;
    const HandshakeCacheRule first[] = {{HandshakeType::Certificate, e, true, true},
                                        {HandshakeType::ClientKeyExchange, e, true, false},
                                        {HandshakeType::CertificateVerify, e, true, true}};
    // ClientKeyExchange must be present. Certificate and CertificateVerify are then looked up as
    // possibly missing.
    auto m = ctx.cache.pull_map(st.handshake_recv_sequence, first);
    if (!m) co_return flight_wait();
    // The Finished is read starting from this sequence, just past the messages read here.
    const int64_t seq = m->first;
    auto& msgs = m->second;
    auto* cke = message_of<HandshakeMessageClientKeyExchange>(msgs, HandshakeType::ClientKeyExchange);
    if (!cke) co_return flight_fail(AlertDescription::InternalError);
    if (msgs.contains(HandshakeType::Certificate)) {
      auto* c = message_of<HandshakeMessageCertificate>(msgs, HandshakeType::Certificate);
      if (!c) co_return flight_fail(AlertDescription::InternalError);
      // The certificate is stored before CertificateVerify is checked, because the signature is
      // verified against it.
      st.peer_certificates = c->certificate;
    }
    const bool verifying = cfg.verify_client_certificates;
    if (msgs.contains(HandshakeType::CertificateVerify)) {
      auto* cv = message_of<HandshakeMessageCertificateVerify>(msgs, HandshakeType::CertificateVerify);
      if (!cv) co_return flight_fail(AlertDescription::InternalError);
      // A CertificateVerify without a certificate ends the handshake with NoCertificate.
      if (st.peer_certificates.empty()) {
        co_return flight_fail(AlertDescription::NoCertificate, Error(Error::Kind::ErrCertificateVerifyNoCertificate));
      }
      // The signed transcript runs from ClientHello through ClientKeyExchange. It does not include
      // the CertificateVerify itself.
      auto transcript = ctx.cache.pull_merged(transcript_rules(e, false, false));
      // The client must sign with a scheme from the local list.
      if (std::find(cfg.local_signature_schemes.begin(), cfg.local_signature_schemes.end(), cv->algorithm) ==
          cfg.local_signature_schemes.end()) {
        co_return flight_fail(AlertDescription::InsufficientSecurity,
                              Error(Error::Kind::ErrNoAvailableSignatureSchemes));
      }
      if (auto v = verify_signature_with_certificate(transcript, cv->algorithm.signature, cv->algorithm.hash, cv->signature,
                                                     st.peer_certificates,
                                                     cfg.allow_insecure_verification);
          !v) {
        co_return flight_fail(AlertDescription::BadCertificate, v.error());
      }
      std::vector<std::vector<uint8_t>> chain;
      // Chain verification runs only when the configuration asks for it, and then a verifier must
      // be configured. Otherwise the chain handed to the callback stays empty.
      if (verifying) {
        if (!cfg.client_cert_verifier) {
          co_return flight_fail(AlertDescription::BadCertificate, Error(Error::Kind::ErrInvalidCertificate));
        }
        auto verified = verify_client_certificate(st.peer_certificates, *cfg.client_cert_verifier);
        if (!verified) co_return flight_fail(AlertDescription::BadCertificate, verified.error());
        chain = std::move(*verified);
      }
      if (cfg.peer_certificate_callback) {
        if (auto cb = cfg.peer_certificate_callback(st.peer_certificates, chain); !cb) {
          co_return flight_fail(AlertDescription::BadCertificate, cb.error());
        }
      }
      // The certificate counts as verified only when chain verification ran and passed. The policy
      // switch below depends on this flag.
      st.peer_certificates_verified = verifying;
    } else if (!st.peer_certificates.empty()) {
      // While the CertificateVerify has not arrived, parsing starts over on the next call.
      co_return flight_wait();  // the certificate is here, its CertificateVerify not yet
    }

    auto suite = st.record->cipher_suite;
    // Keys are derived once. When the parse runs again while waiting for the Finished, this block
    // is skipped.
    if (suite && !suite->is_initialized()) {
      auto sr = st.local_random.marshal_fixed();
      auto cr = st.remote_random.marshal_fixed();
      std::vector<uint8_t> pre_master;
      if (cfg.psk_callback) {
        auto key = cfg.psk_callback(cke->identity);
        if (!key) co_return flight_fail(AlertDescription::InternalError, key.error());
        auto pms = prf_psk_pre_master_secret(*key);
        if (!pms) co_return flight_fail(AlertDescription::InternalError, pms.error());
        // The client's PSK identity is kept in the state's identity_hint.
        st.identity_hint = cke->identity;
        pre_master = std::move(*pms);
      } else if (st.local_keypair) {
        // The pre-master secret comes from ECDHE between the client's public key and the local
        // private key.
        auto pms = prf_pre_master_secret(cke->public_key, st.local_keypair->private_key, st.local_keypair->curve);
        if (!pms) co_return flight_fail(AlertDescription::IllegalParameter, pms.error());
        pre_master = std::move(*pms);
      }
      // Neither a PSK callback nor a keypair leaves no pre-master secret, and that is a failure.
      if (pre_master.empty()) {
        co_return flight_fail(AlertDescription::InternalError, Error::other("no pre-master secret"));
      }
      if (st.extended_master_secret) {
        // The extended master secret takes the session hash over the initial epoch's messages in
        // place of the two randoms.
        auto sh = ctx.cache.session_hash(e, {});
        if (!sh) co_return flight_fail(AlertDescription::InternalError, sh.error());
        auto ms = prf_extended_master_secret(pre_master, *sh);
        if (!ms) co_return flight_fail(AlertDescription::InternalError, ms.error());
        st.master_secret = std::move(*ms);
      } else {
        // The plain master secret mixes in the client random first, then the server random.
        auto ms = prf_master_secret(pre_master, cr, sr);
        if (!ms) co_return flight_fail(AlertDescription::InternalError, ms.error());
        st.master_secret = std::move(*ms);
      }
      if (auto in = suite->init(st.master_secret, cr, sr, false); !in) {
        co_return flight_fail(AlertDescription::InternalError, in.error());
      }
    }
    // The client's Finished may be held until the keys existed: have it read now.
    co_await ctx.handle_queued_records();

    // The Finished comes protected, in the epoch after the initial one.
    const HandshakeCacheRule fin_rule[] = {{HandshakeType::Finished, static_cast<uint16_t>(e + 1), true, false}};
    auto f = ctx.cache.pull_map(seq, fin_rule);
    if (!f) co_return flight_wait();
    // The receive sequence moves one past the Finished. Flight 6's parse subtracts 1 to find that
    // Finished again.
    st.handshake_recv_sequence = f->first;
    auto* fin = message_of<HandshakeMessageFinished>(f->second, HandshakeType::Finished);
    if (!fin) co_return flight_fail(AlertDescription::InternalError);
    // The expected verify data covers the transcript through CertificateVerify, under the "client
    // finished" label.
    auto expected = prf_verify_data(st.master_secret, ctx.cache.pull_merged(transcript_rules(e, true, false)),
                                    "client finished");
    if (!expected) co_return flight_fail(AlertDescription::InternalError, expected.error());
    if (!equal_ct(*expected, fin->verify_data)) {
      co_return flight_fail(AlertDescription::HandshakeFailure, Error(Error::Kind::ErrVerifyDataMismatch));
    }
    // The client-auth policy is enforced only after the Finished checks out. RequireAny needs a
    // certificate, VerifyIfGiven needs a given certificate to be verified, and RequireAndVerify
    // needs both.
    switch (cfg.client_auth_policy) {
      case ClientAuthType::RequireAnyClientCert:
        if (st.peer_certificates.empty()) {
          co_return flight_fail(AlertDescription::NoCertificate, Error(Error::Kind::ErrClientCertificateRequired));
        }
        break;
      case ClientAuthType::VerifyClientCertIfGiven:
        if (!st.peer_certificates.empty() && !st.peer_certificates_verified) {
          co_return flight_fail(AlertDescription::BadCertificate, Error(Error::Kind::ErrClientCertificateNotVerified));
        }
        break;
      case ClientAuthType::RequireAndVerifyClientCert:
        if (st.peer_certificates.empty()) {
          co_return flight_fail(AlertDescription::NoCertificate, Error(Error::Kind::ErrClientCertificateRequired));
        }
        if (!st.peer_certificates_verified) {
          co_return flight_fail(AlertDescription::BadCertificate, Error(Error::Kind::ErrClientCertificateNotVerified));
        }
        break;
      default:
        break;
    }
    co_return make_flight6();
  }
};

// Flight 6 is the last flight sent. It reads no new messages but keeps a retransmit timer.
class Flight6 final : public FlightBase<6, true, false, true, 0> {
 public:
  // The last flight: the handshake ends once it is sent.
  std::span<const HandshakeType> awaited_messages() const override { return {}; }
  awaitable<FlightResult<FlightPtr>> parse(FlightContext& ctx) override {
    const uint16_t e = ctx.cfg.initial_epoch;
    const HandshakeCacheRule rule[] = {{HandshakeType::Finished, static_cast<uint16_t>(e + 1), true, false}};
    // Subtracting 1 from the receive sequence points at the client's Finished that Flight 4 read.
    // Finding it again keeps the handshake on Flight 6.
    auto m = ctx.cache.pull_map(ctx.state.handshake_recv_sequence - 1, rule);
    if (!m) co_return flight_wait();
    if (!message_of<HandshakeMessageFinished>(m->second, HandshakeType::Finished)) {
      co_return flight_fail(AlertDescription::InternalError);
    }
    co_return make_flight6();
  }
  awaitable<FlightResult<std::vector<Packet>>> generate(FlightContext& ctx) override {
    auto& st = ctx.state;
    std::vector<Packet> out;
    // ChangeCipherSpec goes first, in epoch 0, so the Finished after it can use the new keys.
    out.push_back(change_cipher_spec_packet());
    // The verify data is computed once, and later sends of this flight reuse it. Its transcript
    // includes the client's Finished.
    if (st.local_verify_data.empty()) {
      auto transcript = ctx.cache.pull_merged(transcript_rules(ctx.cfg.initial_epoch, true, true));
      if (st.record->cipher_suite) {
        auto vd = prf_verify_data(st.master_secret, transcript, "server finished");
        if (!vd) co_return flight_fail(AlertDescription::InternalError, vd.error());
        st.local_verify_data = std::move(*vd);
      }
    }
    // The Finished goes out encrypted in epoch 1, with the local sequence number reset for that
    // epoch.
    out.push_back(handshake_packet(HandshakeMessageFinished{st.local_verify_data}, 1, true, true));
    co_return out;
  }
};

}  // namespace

// Each call makes a new, independent flight object.
FlightPtr make_flight0() { return std::make_unique<Flight0>(); }
FlightPtr make_flight2() { return std::make_unique<Flight2>(); }
FlightPtr make_flight4() { return std::make_unique<Flight4>(); }
FlightPtr make_flight6() { return std::make_unique<Flight6>(); }

}  // namespace dtls
