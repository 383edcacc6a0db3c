// The client's flights: 1 (ClientHello), 3 (ClientHello with cookie) and 5 (Certificate,
// ClientKeyExchange, CertificateVerify, ChangeCipherSpec, Finished).
#include <boost/asio/ip/address.hpp>

#include "dtls/src/cipher_suite/cipher_suite.hpp"
#include "dtls/src/crypto/certificate.hpp"
#include "dtls/src/crypto/signature.hpp"
#include "dtls/src/crypto/verify.hpp"
#include "dtls/src/curve/named_curve.hpp"
#include "dtls/src/flight/flight_util.hpp"
#include "dtls/src/prf/prf.hpp"

namespace dtls {

// Wraps one handshake message in a record at `epoch`. The encryption and sequence-reset flags are
// passed through to the Packet unchanged.
Packet handshake_packet(HandshakeMessage m, uint16_t epoch, bool should_encrypt, bool reset_local_sequence_number) {
  return Packet{RecordLayer(epoch, Handshake(std::move(m))), should_encrypt, reset_local_sequence_number};
}

std::vector<HandshakeCacheRule> transcript_rules(uint16_t e, bool with_certificate_verify, bool with_client_finished) {
  // The transcript in wire order. The third flag is true on the client's own messages, which keeps
  // the server's Certificate apart from the client's. The fourth flag stays false throughout.
  std::vector<HandshakeCacheRule> r = {
      {HandshakeType::ClientHello, e, true, false},        {HandshakeType::ServerHello, e, false, false},
      {HandshakeType::Certificate, e, false, false},       {HandshakeType::ServerKeyExchange, e, false, false},
      {HandshakeType::CertificateRequest, e, false, false}, {HandshakeType::ServerHelloDone, e, false, false},
      {HandshakeType::Certificate, e, true, false},        {HandshakeType::ClientKeyExchange, e, true, false},
  };
  if (with_certificate_verify) r.push_back({HandshakeType::CertificateVerify, e, true, false});
  // The client's Finished is looked up one epoch above the others, since it goes after
  // ChangeCipherSpec.
  if (with_client_finished) r.push_back({HandshakeType::Finished, static_cast<uint16_t>(e + 1), true, false});
  return r;
}

// Accepts a message only if the flight awaits its type, its epoch is the initial epoch (one above
// for Finished), and its sequence falls in the window starting at handshake_recv_sequence.
bool reads_message(const Flight& flight, const State& state, uint16_t initial_epoch, uint16_t message_sequence,
                   uint16_t epoch, HandshakeType type) {
  const auto awaited = flight.awaited_messages();
  if (std::find(awaited.begin(), awaited.end(), type) == awaited.end()) return false;
  const bool is_finished = type == HandshakeType::Finished;
  if (epoch != static_cast<uint16_t>(initial_epoch + (is_finished ? 1 : 0))) return false;
  const auto first = static_cast<uint16_t>(state.handshake_recv_sequence);
  // With 16-bit wrap-around, a sequence before `first` becomes a large number and is refused. For
  // example, with first = 3 and awaited_count 5, sequences 3 to 7 pass, while 2 gives 65535 and 8
  // gives 5, and both fail.
  return static_cast<uint16_t>(message_sequence - first) < flight.awaited_count();
}

namespace {

Packet client_hello_packet(const FlightContext& ctx) {
  const auto& cfg = ctx.cfg;
  HandshakeMessageClientHello ch;
  ch.version = kProtocolVersion1_2;
  ch.random = ctx.state.local_random;
  ch.cookie = ctx.state.cookie;
  ch.cipher_suites = cfg.local_cipher_suites;
  ch.compression_methods = {CompressionMethod::Null};
  ch.extensions.emplace_back(ExtensionSupportedSignatureAlgorithms{cfg.local_signature_schemes});
  ch.extensions.emplace_back(ExtensionRenegotiationInfo{0});
  // With a PSK there is no ECDHE exchange, so neither curves nor point formats are offered.
  if (!cfg.psk_callback) {
    ch.extensions.emplace_back(ExtensionSupportedEllipticCurves{cfg.local_elliptic_curves});
    ch.extensions.emplace_back(ExtensionSupportedPointFormats{{kEllipticCurvePointFormatUncompressed}});
  }
  if (!cfg.local_srtp_protection_profiles.empty()) {
    ch.extensions.emplace_back(ExtensionUseSrtp{cfg.local_srtp_protection_profiles});
  }
  if (cfg.extended_master_secret != ExtendedMasterSecretType::Disable) {
    ch.extensions.emplace_back(ExtensionUseExtendedMasterSecret{true});
  }
  // An address stands in for a missing name only to check the peer's certificate: server names
  // never carry IP literals (RFC 6066 section 3).
  boost::system::error_code literal;
  (void)boost::asio::ip::make_address(cfg.server_name, literal);
  if (!cfg.server_name.empty() && literal) ch.extensions.emplace_back(ExtensionServerName{cfg.server_name});
  return handshake_packet(std::move(ch));
}

// What flights 1 and 3 wait for: the server's answer to a ClientHello, a HelloVerifyRequest or
// the ServerHello flight (ServerHello .. ServerHelloDone, five messages at most).
constexpr HandshakeType kServerHelloAnswer[] = {HandshakeType::HelloVerifyRequest, HandshakeType::ServerHello,
                                                HandshakeType::Certificate,        HandshakeType::ServerKeyExchange,
                                                HandshakeType::CertificateRequest, HandshakeType::ServerHelloDone};
// The awaited count of flights 1 and 3. It sets the width of the sequence window that
// reads_message allows.
constexpr uint16_t kServerHelloFlightMessages = 5;

// Accepts the HelloVerifyRequest among the messages pulled (and the sequence after them): keeps
// its cookie and goes on with flight 3.
FlightResult<FlightPtr> accept_hello_verify_request(
    FlightContext& ctx, const std::pair<int64_t, std::map<HandshakeType, HandshakeMessage>>& pulled) {
  // The rule pulled it, so its absence here is treated as an internal error.
  auto* hvr = message_of<HandshakeMessageHelloVerifyRequest>(pulled.second, HandshakeType::HelloVerifyRequest);
  if (!hvr) return flight_fail(AlertDescription::InternalError);
  // The HelloVerifyRequest may carry DTLS 1.0 or 1.2, while the later ServerHello must be 1.2.
  if (hvr->version != kProtocolVersion1_2 && hvr->version != kProtocolVersion1_0) {
    return flight_fail(AlertDescription::ProtocolVersion, Error(Error::Kind::ErrUnsupportedProtocolVersion));
  }
  ctx.state.cookie = hvr->cookie;
  // Moves the receive sequence past the HelloVerifyRequest, so the next pull starts at the
  // server's hello flight.
  ctx.state.handshake_recv_sequence = pulled.first;
  // Flight 3 resends the ClientHello, now carrying the stored cookie.
  return make_flight3();
}

// The server's answer to a ClientHello, at the sequence expected next: a HelloVerifyRequest
// (flight 3 follows, with its cookie) or the first message of its hello flight, which is read
// once whole. Until either is there, the parse waits.
awaitable<FlightResult<FlightPtr>> parse_server_answer(FlightContext& ctx) {
  // Pulls only a HelloVerifyRequest at the current sequence. Anything else is left in the cache
  // for parse_server_hello_flight, which waits until the whole flight is there.
  const HandshakeCacheRule hvr_rule[] = {{HandshakeType::HelloVerifyRequest, ctx.cfg.initial_epoch, false, true}};
  if (auto m = ctx.cache.pull_map(ctx.state.handshake_recv_sequence, hvr_rule);
      m && m->second.contains(HandshakeType::HelloVerifyRequest)) {
    co_return accept_hello_verify_request(ctx, *m);
  }
  co_return co_await parse_server_hello_flight(ctx);
}

class Flight1 final : public FlightBase<1, false, false, true, kServerHelloFlightMessages> {
 public:
  std::span<const HandshakeType> awaited_messages() const override { return kServerHelloAnswer; }
  awaitable<FlightResult<FlightPtr>> parse(FlightContext& ctx) override { co_return co_await parse_server_answer(ctx); }

  awaitable<FlightResult<std::vector<Packet>>> generate(FlightContext& ctx) override {
    // Flight 1 starts from a clean state: epochs 0, no cookie, a fresh random based on the
    // wall-clock time, and X25519 as the state's curve.
    ctx.state.record->local_epoch = 0;
    ctx.state.record->remote_epoch = 0;
    ctx.state.named_curve = NamedCurve::X25519;
    ctx.state.cookie.clear();
    auto r = HandshakeRandom::generate(ctx.cfg.clock->wall_now());
    if (!r) co_return flight_fail(AlertDescription::InternalError, r.error());
    ctx.state.local_random = *r;
    std::vector<Packet> out;
    out.push_back(client_hello_packet(ctx));
    co_return out;
  }
};

class Flight3 final : public FlightBase<3, false, false, true, kServerHelloFlightMessages> {
 public:
  std::span<const HandshakeType> awaited_messages() const override { return kServerHelloAnswer; }
  // A further HelloVerifyRequest (prepares this flight again, with the new cookie) or the hello
  // flight.
  awaitable<FlightResult<FlightPtr>> parse(FlightContext& ctx) override { co_return co_await parse_server_answer(ctx); }

  awaitable<FlightResult<std::vector<Packet>>> generate(FlightContext& ctx) override {
    // Nothing is reset here, so this ClientHello keeps flight 1's random and differs only by the
    // cookie now held in state.
    std::vector<Packet> out;
    out.push_back(client_hello_packet(ctx));
    co_return out;
  }
};

}  // namespace

// On the PSK path, the callback turns the server's identity hint into a key, and the pre-master
// secret comes from that key. Otherwise a fresh key pair is made on the server's curve and
// combined with its public key. The key pair is kept so that flight 5 can send its public half.
awaitable<FlightResult<bool>> apply_server_key_exchange(FlightContext& ctx, const HandshakeMessageServerKeyExchange& m) {
  auto& st = ctx.state;
  if (ctx.cfg.psk_callback) {
    auto key = ctx.cfg.psk_callback(m.identity_hint);
    if (!key) co_return flight_fail(AlertDescription::InternalError, key.error());
    auto pms = prf_psk_pre_master_secret(*key);
    if (!pms) co_return flight_fail(AlertDescription::InternalError, pms.error());
    st.identity_hint = m.identity_hint;
    st.pre_master_secret = std::move(*pms);
    co_return true;
  }
  // An Unsupported curve fails here with ErrInvalidNamedCurve, and the failure is raised as an
  // internal_error alert.
  auto kp = generate_keypair(m.named_curve);
  if (!kp) co_return flight_fail(AlertDescription::InternalError, kp.error());
  auto pms = prf_pre_master_secret(m.public_key, kp->private_key, kp->curve);
  if (!pms) co_return flight_fail(AlertDescription::InternalError, pms.error());
  st.pre_master_secret = std::move(*pms);
  st.local_keypair = std::make_shared<NamedCurveKeypair>(std::move(*kp));
  co_return true;
}

// Waits until the whole server hello flight is cached. It then checks the version, extensions and
// cipher suite, stores the certificates, key exchange and certificate request, and moves to flight
// 5.
awaitable<FlightResult<FlightPtr>> parse_server_hello_flight(FlightContext& ctx) {
  auto& st = ctx.state;
  const auto& cfg = ctx.cfg;
  const uint16_t e = cfg.initial_epoch;
  std::vector<HandshakeCacheRule> rules;
  // With a PSK the server sends no Certificate or CertificateRequest, and its ServerKeyExchange is
  // marked optional.
  if (cfg.psk_callback) {
    rules = {{HandshakeType::ServerHello, e, false, false},
             {HandshakeType::ServerKeyExchange, e, false, true},
             {HandshakeType::ServerHelloDone, e, false, false}};
  } else {
    rules = {{HandshakeType::ServerHello, e, false, false},
             {HandshakeType::Certificate, e, false, true},
             {HandshakeType::ServerKeyExchange, e, false, false},
             {HandshakeType::CertificateRequest, e, false, true},
             {HandshakeType::ServerHelloDone, e, false, false}};
  }
  auto m = ctx.cache.pull_map(st.handshake_recv_sequence, rules);
  if (!m) co_return flight_wait();
  // The receive sequence moves only once the whole flight has been pulled.
  st.handshake_recv_sequence = m->first;
  auto& msgs = m->second;

  auto* sh = message_of<HandshakeMessageServerHello>(msgs, HandshakeType::ServerHello);
  if (!sh) co_return flight_fail(AlertDescription::InternalError);
  if (sh->version != kProtocolVersion1_2) {
    co_return flight_fail(AlertDescription::ProtocolVersion, Error(Error::Kind::ErrUnsupportedProtocolVersion));
  }
  bool srtp_set = false;
  // Picks the first profile in the server's use_srtp that is also configured locally. If a
  // use_srtp lists none of ours, the handshake fails with IllegalParameter.
  for (const auto& ext : sh->extensions) {
    if (auto* u = ext.get<ExtensionUseSrtp>()) {
      bool found = false;
      for (auto p : u->protection_profiles) {
        if (std::find(cfg.local_srtp_protection_profiles.begin(), cfg.local_srtp_protection_profiles.end(), p) !=
            cfg.local_srtp_protection_profiles.end()) {
          st.srtp_protection_profile = p;
          found = srtp_set = true;
          break;
        }
      }
      if (!found) {
        co_return flight_fail(AlertDescription::IllegalParameter, Error(Error::Kind::ErrClientNoMatchingSrtpProfile));
      }
    } else if (ext.get<ExtensionUseExtendedMasterSecret>()) {
      // The server's extended master secret counts only when it is not disabled locally.
      if (cfg.extended_master_secret != ExtendedMasterSecretType::Disable) st.extended_master_secret = true;
    }
  }
  // Under Require, a server that does not echo the extension ends the handshake.
  if (cfg.extended_master_secret == ExtendedMasterSecretType::Require && !st.extended_master_secret) {
    co_return flight_fail(AlertDescription::InsufficientSecurity, Error(Error::Kind::ErrClientRequiredButNoServerEms));
  }
  // SRTP was offered but the server sent no use_srtp extension.
  if (!cfg.local_srtp_protection_profiles.empty() && !srtp_set) {
    co_return flight_fail(AlertDescription::InsufficientSecurity, Error(Error::Kind::ErrRequestedButNoSrtpExtension));
  }
  // The server may only choose a suite that the client offered.
  if (std::find(cfg.local_cipher_suites.begin(), cfg.local_cipher_suites.end(), sh->cipher_suite) ==
      cfg.local_cipher_suites.end()) {
    co_return flight_fail(AlertDescription::InsufficientSecurity, Error(Error::Kind::ErrCipherSuiteNoIntersection));
  }
  auto suite = cipher_suite_for_id(sh->cipher_suite);
  if (!suite) co_return flight_fail(AlertDescription::InsufficientSecurity, Error(Error::Kind::ErrInvalidCipherSuite));
  // The record layer owns the chosen suite from here; install_record_keys keys it later.
  st.record->cipher_suite = std::shared_ptr<CipherSuite>(std::move(*suite));
  st.remote_random = sh->random;

  // The certificate is optional here, so the chain is stored only when the server sent one.
  if (auto* cert = message_of<HandshakeMessageCertificate>(msgs, HandshakeType::Certificate)) {
    st.peer_certificates = cert->certificate;
  }
  if (auto* ske = message_of<HandshakeMessageServerKeyExchange>(msgs, HandshakeType::ServerKeyExchange)) {
    auto r = co_await apply_server_key_exchange(ctx, *ske);
    // A failed key exchange ends the parse with the alert built by apply_server_key_exchange.
    if (!r) co_return std::unexpected(r.error());
  }
  if (auto* req = message_of<HandshakeMessageCertificateRequest>(msgs, HandshakeType::CertificateRequest)) {
    st.remote_requested_certificate = true;
    st.peer_signature_schemes = req->signature_hash_algorithms;
  }
  co_return make_flight5();
}

namespace {

// Derives the master secret, authenticates the server and keys the suite, once.
awaitable<FlightResult<bool>> install_record_keys(FlightContext& ctx, const HandshakeMessageServerKeyExchange& ske,
                                                  std::span<const uint8_t> own_messages) {
  // Returns early once the suite is initialized, so a retransmitted flight 5 does not derive or
  // verify again.
  auto& st = ctx.state;
  const auto& cfg = ctx.cfg;
  auto suite = st.record->cipher_suite;
  if (!suite) co_return flight_fail(AlertDescription::InternalError, Error(Error::Kind::ErrCipherSuiteUnset));
  if (suite->is_initialized()) co_return true;
  // Requires the pre-master secret set by apply_server_key_exchange.
  if (st.pre_master_secret.empty()) {
    co_return flight_fail(AlertDescription::InternalError, Error::other("no pre-master secret"));
  }
  auto cr = st.local_random.marshal_fixed();
  auto sr = st.remote_random.marshal_fixed();
  // With the extended master secret, the secret is bound to a session hash of the cached messages
  // plus the client's own unsent ones. Without it, the two hello randoms are used.
  if (st.extended_master_secret) {
    auto sh = ctx.cache.session_hash(cfg.initial_epoch, own_messages);
    if (!sh) co_return flight_fail(AlertDescription::InternalError, sh.error());
    auto ms = prf_extended_master_secret(st.pre_master_secret, *sh);
    if (!ms) co_return flight_fail(AlertDescription::IllegalParameter, ms.error());
    st.master_secret = std::move(*ms);
  } else {
    auto ms = prf_master_secret(st.pre_master_secret, cr, sr);
    if (!ms) co_return flight_fail(AlertDescription::InternalError, ms.error());
    st.master_secret = std::move(*ms);
  }
  // Only the certificate path authenticates the server. The signed scheme must be one of ours, and
  // the signature must cover both randoms and the key-exchange parameters under the peer's
  // certificate. The chain check can be skipped by config; the callback then gets an empty chain.
  if (!cfg.psk_callback) {
    if (std::find(cfg.local_signature_schemes.begin(), cfg.local_signature_schemes.end(), ske.algorithm) ==
        cfg.local_signature_schemes.end()) {
      co_return flight_fail(AlertDescription::InsufficientSecurity,
                            Error(Error::Kind::ErrNoAvailableSignatureSchemes));
    }
    auto params = ecdhe_signed_params(cr, sr, ske.public_key, ske.named_curve);
    if (auto v = verify_signature_with_certificate(params, ske.algorithm.signature, ske.algorithm.hash, ske.signature,
                                                   st.peer_certificates,
                                                   cfg.allow_insecure_verification);
        !v) {
      co_return flight_fail(AlertDescription::BadCertificate, v.error());
    }
    std::vector<std::vector<uint8_t>> chain;
    if (!cfg.skip_peer_verification) {
      auto verified = verify_server_certificate(st.peer_certificates, *cfg.server_cert_verifier, cfg.server_name);
      if (!verified) co_return flight_fail(AlertDescription::BadCertificate, verified.error());
      chain = std::move(*verified);
    }
    if (cfg.peer_certificate_callback) {
      if (auto cb = cfg.peer_certificate_callback(st.peer_certificates, chain); !cb) {
        co_return flight_fail(AlertDescription::BadCertificate, cb.error());
      }
    }
  }
  // Keys the suite from the master secret and both randoms.
  if (auto in = suite->init(st.master_secret, cr, sr, true); !in) {
    co_return flight_fail(AlertDescription::InternalError, in.error());
  }
  co_return true;
}

class Flight5 final : public FlightBase<5, false, true, true, 1> {
 public:
  std::span<const HandshakeType> awaited_messages() const override {
    static constexpr HandshakeType kTypes[] = {HandshakeType::Finished};
    return kTypes;
  }
  // Waits for the server's Finished at the epoch above the initial one.
  awaitable<FlightResult<FlightPtr>> parse(FlightContext& ctx) override {
    auto& st = ctx.state;
    const uint16_t e = ctx.cfg.initial_epoch;
    const HandshakeCacheRule rule[] = {{HandshakeType::Finished, static_cast<uint16_t>(e + 1), false, false}};
    auto m = ctx.cache.pull_map(st.handshake_recv_sequence, rule);
    if (!m) co_return flight_wait();
    auto* fin = message_of<HandshakeMessageFinished>(m->second, HandshakeType::Finished);
    if (!fin) co_return flight_fail(AlertDescription::InternalError);
    // The expected data covers the full transcript, including the client's CertificateVerify and
    // Finished, under the label "server finished". It is compared in constant time.
    auto transcript = ctx.cache.pull_merged(transcript_rules(e, true, true));
    auto expected = prf_verify_data(st.master_secret, transcript, "server finished");
    if (!expected) co_return flight_fail(AlertDescription::InsufficientSecurity, expected.error());
    if (!equal_ct(*expected, fin->verify_data)) {
      co_return flight_fail(AlertDescription::HandshakeFailure, Error(Error::Kind::ErrVerifyDataMismatch));
    }
    co_return make_flight5();
  }

  awaitable<FlightResult<std::vector<Packet>>> generate(FlightContext& ctx) override {
    auto& st = ctx.state;
    const auto& cfg = ctx.cfg;
    const uint16_t e = cfg.initial_epoch;
    // When certificates are configured, one is chosen by the server name.
    std::optional<Certificate> cert;
    if (!cfg.local_certificates.empty()) {
      auto c = cfg.get_certificate(cfg.server_name);
      if (!c) co_return flight_fail(AlertDescription::HandshakeFailure, c.error());
      cert = std::move(*c);
    }
    std::vector<Packet> pkts;
    // A requested Certificate is sent even with an empty chain when no certificate is configured.
    if (st.remote_requested_certificate) {
      HandshakeMessageCertificate c;
      if (cert) c.certificate = cert->certificate;
      pkts.push_back(handshake_packet(std::move(c)));
    }
    HandshakeMessageClientKeyExchange cke;
    // The ClientKeyExchange carries the ECDHE public key or, with a PSK, the configured identity.
    if (!cfg.psk_callback) {
      if (st.local_keypair) cke.public_key = st.local_keypair->public_key;
    } else if (cfg.psk_identity_hint) {
      cke.identity = *cfg.psk_identity_hint;
    }
    pkts.push_back(handshake_packet(std::move(cke)));

    const HandshakeCacheRule ske_rule[] = {{HandshakeType::ServerKeyExchange, e, false, false}};
    HandshakeMessageServerKeyExchange ske;
    // If no ServerKeyExchange is cached, a default-constructed one is applied. Otherwise the
    // cached bytes are parsed again, so its key and signature can be checked in
    // install_record_keys.
    auto ske_bytes = ctx.cache.pull_merged(ske_rule);
    if (ske_bytes.empty()) {
      auto r = co_await apply_server_key_exchange(ctx, ske);
      if (!r) co_return std::unexpected(r.error());
    } else {
      auto h = Handshake::unmarshal(ske_bytes);
      if (!h) co_return flight_fail(AlertDescription::UnexpectedMessage, h.error());
      auto* p = h->handshake_message.get<HandshakeMessageServerKeyExchange>();
      if (!p) co_return flight_fail(AlertDescription::UnexpectedMessage, Error(Error::Kind::ErrInvalidContentType));
      ske = *p;
    }

    // Sequence numbers start at handshake_send_sequence. Each marshaled message is appended to
    // `own`, so the session hash and signatures can include messages the cache has not seen yet.
    uint16_t seq = static_cast<uint16_t>(st.handshake_send_sequence);
    std::vector<uint8_t> own;
    for (auto& p : pkts) {
      auto& hs = std::get<Handshake>(p.record.content);
      hs.handshake_header.message_sequence = seq++;
      if (auto w = hs.marshal(own); !w) co_return flight_fail(AlertDescription::InternalError, w.error());
    }

    // Must come after ClientKeyExchange is marshaled, since the session hash covers it. Must come
    // before Finished, which needs the master secret.
    auto keys = co_await install_record_keys(ctx, ske, own);
    if (!keys) co_return std::unexpected(keys.error());

    // Signs the transcript up to and including ClientKeyExchange, and only when the server asked
    // for a certificate and one is held.
    if (st.remote_requested_certificate && cert) {
      auto transcript = ctx.cache.pull_merged(transcript_rules(e, false, false));
      transcript.insert(transcript.end(), own.begin(), own.end());
      // A scheme of our list that the server's CertificateRequest also lists.
      auto scheme = select_signature_scheme(cfg.local_signature_schemes, st.peer_signature_schemes, cert->private_key);
      if (!scheme) {
        co_return flight_fail(AlertDescription::InsufficientSecurity,
                              Error(Error::Kind::ErrNoAvailableSignatureSchemes));
      }
      // Signs with the hash of the chosen scheme.
      auto sig = sign_message(transcript, cert->private_key, scheme->hash);
      if (!sig) co_return flight_fail(AlertDescription::InternalError, sig.error());
      st.local_certificate_verify = *sig;
      auto cv = handshake_packet(HandshakeMessageCertificateVerify{*scheme, *sig});
      auto& hs = std::get<Handshake>(cv.record.content);
      hs.handshake_header.message_sequence = seq++;
      if (auto w = hs.marshal(own); !w) co_return flight_fail(AlertDescription::InternalError, w.error());
      pkts.push_back(std::move(cv));
    }

    // ChangeCipherSpec goes before Finished, which is under the new epoch.
    pkts.push_back(change_cipher_spec_packet());
    // The verify data is computed once and reused when the flight is retransmitted.
    if (st.local_verify_data.empty()) {
      auto transcript = ctx.cache.pull_merged(transcript_rules(e, true, true));
      transcript.insert(transcript.end(), own.begin(), own.end());
      auto vd = prf_verify_data(st.master_secret, transcript, "client finished");
      if (!vd) co_return flight_fail(AlertDescription::InternalError, vd.error());
      st.local_verify_data = std::move(*vd);
    }
    // Finished is sent at epoch 1, marked for encryption, with the local record sequence reset.
    pkts.push_back(handshake_packet(HandshakeMessageFinished{st.local_verify_data}, 1, true, true));
    co_return pkts;
  }
};

}  // namespace

// Each call returns a new flight object, owned by the caller.
FlightPtr make_flight1() { return std::make_unique<Flight1>(); }
FlightPtr make_flight3() { return std::make_unique<Flight3>(); }
FlightPtr make_flight5() { return std::make_unique<Flight5>(); }

}  // namespace dtls
