/*
 * Encodes and decodes the bodies of the ten handshake message kinds held in the `HandshakeMessage`
 * variant, and pairs a body with its header as `Handshake`. The per-kind `write` overloads and
 * `read_*` functions are file-local: `marshal` picks a `write` through `std::visit`, and
 * `unmarshal` picks a reader by header type. `size()` computes, for each kind, the byte count its
 * `write` emits, and the `Handshake` constructor stores that count as the header's length and
 * fragment length, so `size()` and `write` must change together. `Handshake::unmarshal` reads the
 * header, then gives the body reader exactly `fragment_length` bytes.
 */
#include "dtls/src/handshake/handshake_message.hpp"

#include "dtls/src/record_layer/wire.hpp"

namespace dtls {

namespace {

// These strings are passed to `unmarshal_extensions` as the log target for each hello's
// extensions.
constexpr std::string_view kClientHelloTarget = "webrtc_dtls::handshake::handshake_message_client_hello";
constexpr std::string_view kServerHelloTarget = "webrtc_dtls::handshake::handshake_message_server_hello";

void write_version(util::Writer& w, ProtocolVersion v) {
  w.u8(v.major);
  w.u8(v.minor);
}

Result<ProtocolVersion> read_version(util::Reader& r) {
  FL_DTLS_READ(major, r.u8());
  FL_DTLS_READ(minor, r.u8());
  return ProtocolVersion{major, minor};
}

Result<HandshakeRandom> read_random(util::Reader& r) {
  FL_DTLS_READ(b, r.bytes(kHandshakeRandomLength));
  return HandshakeRandom::unmarshal(b);
}

// The start of both hellos: version, random and an empty session id (we resume no sessions).
void write_hello_start(util::Writer& w, std::vector<uint8_t>& out, ProtocolVersion v, const HandshakeRandom& random) {
  write_version(w, v);
  // The random is appended straight to `out` between writes made through `w`, so the byte order
  // depends on `w` writing into that same vector.
  random.marshal(out);
  // A session-id length of 0 is part of the fixed byte counts that `size()` uses for both hellos.
  w.u8(0);
}

// The start of both hellos: version and random, then a session id, which is skipped.
Status read_hello_start(util::Reader& r, ProtocolVersion& version, HandshakeRandom& random) {
  version = FL_TRY(read_version(r));
  random = FL_TRY(read_random(r));
  FL_DTLS_READ(sid_len, r.u8());
  if (!r.skip(sid_len)) return fail(Error::unexpected_eof());
  return {};
}

// The end of both hellos: the extensions, read within their declared length.
Result<std::vector<Extension>> read_hello_extensions(util::Reader& r, std::string_view log_target) {
  // Only the declared block is handed to `unmarshal_extensions`, so a bad extension cannot read
  // past it.
  FL_DTLS_READ(ext_len, r.u16());
  FL_DTLS_READ(block, r.bytes(ext_len));
  return unmarshal_extensions(block, log_target);
}

// ---- writers ----

Status write(const HandshakeMessageClientHello& m, std::vector<uint8_t>& out) {
  // The cookie length goes out in a single byte, so anything over 255 is refused before any byte
  // is written.
  if (m.cookie.size() > kMaxCookieLength) return fail(Error::Kind::ErrCookieTooLong);
  util::Writer w(out);
  write_hello_start(w, out, m.version, m.random);
  w.u8(static_cast<uint8_t>(m.cookie.size()));
  w.bytes(m.cookie);
  // The list length is in bytes, two per suite; for example, three suites give 6.
  w.u16(static_cast<uint16_t>(2 * m.cipher_suites.size()));
  for (auto id : m.cipher_suites) w.u16(static_cast<uint16_t>(id));
  w.u8(static_cast<uint8_t>(m.compression_methods.size()));
  for (auto c : m.compression_methods) w.u8(static_cast<uint8_t>(c));
  // `marshal_extensions` appends to `out` directly, after the bytes `w` has written.
  marshal_extensions(m.extensions, out);
  return {};
}

Status write(const HandshakeMessageServerHello& m, std::vector<uint8_t>& out) {
  util::Writer w(out);
  write_hello_start(w, out, m.version, m.random);
  w.u16(static_cast<uint16_t>(m.cipher_suite));
  w.u8(static_cast<uint8_t>(m.compression_method));
  marshal_extensions(m.extensions, out);
  return {};
}

Status write(const HandshakeMessageHelloVerifyRequest& m, std::vector<uint8_t>& out) {
  // This is the same one-byte limit as the ClientHello cookie.
  if (m.cookie.size() > kMaxCookieLength) return fail(Error::Kind::ErrCookieTooLong);
  util::Writer w(out);
  write_version(w, m.version);
  w.u8(static_cast<uint8_t>(m.cookie.size()));
  w.bytes(m.cookie);
  return {};
}

Status write(const HandshakeMessageCertificate& m, std::vector<uint8_t>& out) {
  util::Writer w(out);
  size_t total = 0;
  // Each entry counts its own 3-byte length prefix; for example, certificates of 100 and 200 bytes
  // give a total of 306 and a body of 309, matching `size()`.
  for (const auto& c : m.certificate) total += 3 + c.size();
  w.u24(static_cast<uint32_t>(total));
  for (const auto& c : m.certificate) {
    w.u24(static_cast<uint32_t>(c.size()));
    w.bytes(c);
  }
  return {};
}

Status write(const HandshakeMessageServerKeyExchange& m, std::vector<uint8_t>& out) {
  util::Writer w(out);
  // A non-empty hint selects the pre-shared-key form, which is only a 2-byte length and the hint;
  // otherwise the ECDHE form is written.
  if (!m.identity_hint.empty()) {
    w.u16(static_cast<uint16_t>(m.identity_hint.size()));
    w.bytes(m.identity_hint);
    return {};
  }
  w.u8(static_cast<uint8_t>(m.elliptic_curve_type));
  w.u16(static_cast<uint16_t>(m.named_curve));
  // The public-key length is a single byte, while the signature length below takes two.
  w.u8(static_cast<uint8_t>(m.public_key.size()));
  w.bytes(m.public_key);
  w.u8(static_cast<uint8_t>(m.algorithm.hash));
  w.u8(static_cast<uint8_t>(m.algorithm.signature));
  w.u16(static_cast<uint16_t>(m.signature.size()));
  w.bytes(m.signature);
  return {};
}

Status write(const HandshakeMessageCertificateRequest& m, std::vector<uint8_t>& out) {
  util::Writer w(out);
  w.u8(static_cast<uint8_t>(m.certificate_types.size()));
  for (auto t : m.certificate_types) w.u8(static_cast<uint8_t>(t));
  w.u16(static_cast<uint16_t>(2 * m.signature_hash_algorithms.size()));
  for (auto s : m.signature_hash_algorithms) w.u16(s.to_u16());
  // The 5 fixed bytes in `size()` are this 2-byte zero, the 2-byte pair-list length and the 1-byte
  // type count.
  w.u16(0);  // no certificate authorities
  return {};
}

Status write(const HandshakeMessageServerHelloDone&, std::vector<uint8_t>&) { return {}; }

Status write(const HandshakeMessageCertificateVerify& m, std::vector<uint8_t>& out) {
  util::Writer w(out);
  w.u16(m.algorithm.to_u16());
  w.u16(static_cast<uint16_t>(m.signature.size()));
  w.bytes(m.signature);
  return {};
}

Status write(const HandshakeMessageClientKeyExchange& m, std::vector<uint8_t>& out) {
  // This fails when both fields are empty and when both are set.
  if (m.identity.empty() == m.public_key.empty()) return fail(Error::Kind::ErrInvalidClientKeyExchange);
  util::Writer w(out);
  // The ECDHE form uses a one-byte length; the PSK form uses a two-byte length.
  if (!m.public_key.empty()) {
    w.u8(static_cast<uint8_t>(m.public_key.size()));
    w.bytes(m.public_key);
  } else {
    w.u16(static_cast<uint16_t>(m.identity.size()));
    w.bytes(m.identity);
  }
  return {};
}

Status write(const HandshakeMessageFinished& m, std::vector<uint8_t>& out) {
  // No length prefix is written, because the reader takes every body byte as the verify data.
  out.insert(out.end(), m.verify_data.begin(), m.verify_data.end());
  return {};
}

// ---- readers ----

Result<HandshakeMessage> read_client_hello(std::span<const uint8_t> in) {
  util::Reader r(in);
  HandshakeMessageClientHello m;
  FL_TRY(read_hello_start(r, m.version, m.random));
  FL_DTLS_READ(cookie_len, r.u8());
  FL_DTLS_READ(cookie, r.bytes(cookie_len));
  m.cookie.assign(cookie.begin(), cookie.end());
  FL_DTLS_READ(suites_len, r.u16());
  FL_DTLS_READ(suites, r.bytes(suites_len));
  // The step of two with `i + 1 < size` drops an odd last byte; for example, a list length of 5
  // yields two suites.
  for (size_t i = 0; i + 1 < suites.size(); i += 2) {
    m.cipher_suites.push_back(cipher_suite_id_from(util::load_be16(suites.data() + i)));
  }
  FL_DTLS_READ(comp_len, r.u8());
  FL_DTLS_READ(comps, r.bytes(comp_len));
  // Only code 0 is kept and other codes are dropped silently; for example, [1, 0] reads as [Null].
  for (uint8_t c : comps) {
    if (c == 0) m.compression_methods.push_back(CompressionMethod::Null);
  }
  m.extensions = FL_TRY(read_hello_extensions(r, kClientHelloTarget));
  return HandshakeMessage(std::move(m));
}

Result<HandshakeMessage> read_server_hello(std::span<const uint8_t> in) {
  util::Reader r(in);
  HandshakeMessageServerHello m;
  FL_TRY(read_hello_start(r, m.version, m.random));
  FL_DTLS_READ(suite, r.u16());
  m.cipher_suite = cipher_suite_id_from(suite);
  FL_DTLS_READ(comp, r.u8());
  // Every nonzero code collapses to Unsupported.
  m.compression_method = comp == 0 ? CompressionMethod::Null : CompressionMethod::Unsupported;
  m.extensions = FL_TRY(read_hello_extensions(r, kServerHelloTarget));
  return HandshakeMessage(std::move(m));
}

Result<HandshakeMessage> read_hello_verify_request(std::span<const uint8_t> in) {
  util::Reader r(in);
  HandshakeMessageHelloVerifyRequest m;
  auto v = read_version(r);
  if (!v) return fail(v.error());
  m.version = *v;
  FL_DTLS_READ(len, r.u8());
  // The cookie is exactly the declared length; trailing bytes are not part of it.
  auto cookie = r.bytes(len);
  // A cookie shorter than its declared length reports ErrBufferTooSmall rather than an
  // end-of-input error.
  if (!cookie) return fail(Error::Kind::ErrBufferTooSmall);
  m.cookie.assign(cookie->begin(), cookie->end());
  return HandshakeMessage(std::move(m));
}

Result<HandshakeMessage> read_certificate(std::span<const uint8_t> in) {
  util::Reader outer(in);
  FL_DTLS_READ(total, outer.u24());
  // Certificates are read only within the declared list length.
  auto list = sub_reader(outer, total);
  if (!list) return fail(Error::unexpected_eof());
  HandshakeMessageCertificate m;
  // A certificate length that points past the list fails; bytes after the list in `outer` are not
  // read.
  while (!list->empty()) {
    FL_DTLS_READ(len, list->u24());
    FL_DTLS_READ(cert, list->bytes(len));
    m.certificate.emplace_back(cert.begin(), cert.end());
  }
  return HandshakeMessage(std::move(m));
}

Result<HandshakeMessage> read_server_key_exchange(std::span<const uint8_t> data) {
  const size_t n = data.size();
  HandshakeMessageServerKeyExchange m;
  if (n < 2) return fail(Error::Kind::ErrBufferTooSmall);
  // The form is chosen by length: if the first two bytes, read as a length, exactly cover the
  // rest, the body is a PSK hint. For example, 00 03 followed by three bytes is a 3-byte hint.
  if (n == 2u + util::load_be16(data.data())) {
    m.identity_hint.assign(data.begin() + 2, data.end());
    return HandshakeMessage(std::move(m));
  }
  if (n < 3) return fail(Error::Kind::ErrBufferTooSmall);
  // In the ECDHE layout, offset 0 is the curve type, offsets 1–2 the curve, offset 3 the key
  // length p, then the key, the hash at 4+p, the signature algorithm at 5+p, and the 2-byte
  // signature length at 6+p.
  m.elliptic_curve_type = elliptic_curve_type_from(data[0]);
  m.named_curve = named_curve_from(util::load_be16(data.data() + 1));
  if (n == 3) return fail(Error::Kind::ErrBufferTooSmall);
  size_t p = data[3];
  if (n < 4 + p) return fail(Error::Kind::ErrBufferTooSmall);
  m.public_key.assign(data.begin() + 4, data.begin() + 4 + p);
  // Each check proves the next index exists; for p = 32 and a 64-byte signature, the body must
  // hold at least 8 + 32 + 64 = 104 bytes, and anything beyond is ignored.
  if (n <= 4 + p) return fail(Error::Kind::ErrBufferTooSmall);
  m.algorithm.hash = hash_algorithm_from(data[4 + p]);
  if (n <= 5 + p) return fail(Error::Kind::ErrBufferTooSmall);
  m.algorithm.signature = signature_algorithm_from(data[5 + p]);
  // Byte 7+p is the low byte of the signature length, so 8+p bytes are needed before it can be
  // loaded.
  if (n < 8 + p) return fail(Error::Kind::ErrBufferTooSmall);
  size_t s = util::load_be16(data.data() + 6 + p);
  if (n < 8 + p + s) return fail(Error::Kind::ErrBufferTooSmall);
  m.signature.assign(data.begin() + 8 + p, data.begin() + 8 + p + s);
  return HandshakeMessage(std::move(m));
}

Result<HandshakeMessage> read_certificate_request(std::span<const uint8_t> in) {
  util::Reader r(in);
  HandshakeMessageCertificateRequest m;
  FL_DTLS_READ(count, r.u8());
  FL_DTLS_READ(types, r.bytes(count));
  for (uint8_t t : types) m.certificate_types.push_back(client_certificate_type_from(t));
  FL_DTLS_READ(len, r.u16());
  // Pairs are read only within the declared list length; an odd last byte is no pair.
  FL_DTLS_READ(pairs, r.bytes(len));
  // Anything after the pairs, such as the empty authorities list that `write` emits, is not read.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    m.signature_hash_algorithms.push_back({hash_algorithm_from(pairs[i]), signature_algorithm_from(pairs[i + 1])});
  }
  return HandshakeMessage(std::move(m));
}

Result<HandshakeMessage> read_certificate_verify(std::span<const uint8_t> in) {
  util::Reader r(in);
  HandshakeMessageCertificateVerify m;
  FL_DTLS_READ(h, r.u8());
  FL_DTLS_READ(s, r.u8());
  m.algorithm = {hash_algorithm_from(h), signature_algorithm_from(s)};
  FL_DTLS_READ(len, r.u16());
  FL_DTLS_READ(sig, r.bytes(len));
  m.signature.assign(sig.begin(), sig.end());
  return HandshakeMessage(std::move(m));
}

Result<HandshakeMessage> read_client_key_exchange(std::span<const uint8_t> data) {
  const size_t n = data.size();
  HandshakeMessageClientKeyExchange m;
  if (n < 2) return fail(Error::Kind::ErrBufferTooSmall);
  // The PSK form is tested first; for example, a 33-byte body whose first byte is 32 has a 16-bit
  // prefix of at least 8192, which is not 31, so it reads as a 32-byte public key.
  if (n == 2u + util::load_be16(data.data())) {
    m.identity.assign(data.begin() + 2, data.end());
  } else if (n == 1u + data[0]) {
    m.public_key.assign(data.begin() + 1, data.end());
  } else {
    return fail(Error::Kind::ErrBufferTooSmall);
  }
  return HandshakeMessage(std::move(m));
}

}  // namespace

// Only codes 1 and 64 map to named types; every other code reads as Unsupported.
ClientCertificateType client_certificate_type_from(uint8_t code) {
  if (code == 1) return ClientCertificateType::RsaSign;
  if (code == 64) return ClientCertificateType::EcdsaSign;
  return ClientCertificateType::Unsupported;
}

HandshakeType HandshakeMessage::handshake_type() const {
  // The table is indexed by variant position, so its order must match `Value`'s alternatives;
  // adding an alternative needs an entry at the same position.
  static constexpr HandshakeType types[] = {
      HandshakeType::ClientHello,        HandshakeType::ServerHello,       HandshakeType::HelloVerifyRequest,
      HandshakeType::Certificate,        HandshakeType::ServerKeyExchange, HandshakeType::CertificateRequest,
      HandshakeType::ServerHelloDone,    HandshakeType::CertificateVerify, HandshakeType::ClientKeyExchange,
      HandshakeType::Finished};
  return types[value_.index()];
}

size_t HandshakeMessage::size() const {
  return std::visit(
      [](const auto& m) -> size_t {
        using T = std::decay_t<decltype(m)>;
        // The constant is 2 version + 32 random + 1 session-id length + 1 cookie length + 2
        // suite-list length + 1 compression count = 39, plus 2; ServerHello's 40 is 2 + 32 + 1 + 2
        // + 1 = 38, plus the same 2.
        if constexpr (std::is_same_v<T, HandshakeMessageClientHello>)
          return 41 + m.cookie.size() + 2 * m.cipher_suites.size() + m.compression_methods.size() +
                 extensions_size(m.extensions);
        if constexpr (std::is_same_v<T, HandshakeMessageServerHello>) return 40 + extensions_size(m.extensions);
        if constexpr (std::is_same_v<T, HandshakeMessageHelloVerifyRequest>) return 3 + m.cookie.size();
        if constexpr (std::is_same_v<T, HandshakeMessageCertificate>) {
          size_t n = 3;
          for (const auto& c : m.certificate) n += 3 + c.size();
          return n;
        }
        if constexpr (std::is_same_v<T, HandshakeMessageServerKeyExchange>)
          return m.identity_hint.empty() ? 8 + m.public_key.size() + m.signature.size() : 2 + m.identity_hint.size();
        if constexpr (std::is_same_v<T, HandshakeMessageCertificateRequest>)
          return 5 + m.certificate_types.size() + 2 * m.signature_hash_algorithms.size();
        if constexpr (std::is_same_v<T, HandshakeMessageServerHelloDone>) return 0;
        if constexpr (std::is_same_v<T, HandshakeMessageCertificateVerify>) return 4 + m.signature.size();
        if constexpr (std::is_same_v<T, HandshakeMessageClientKeyExchange>)
          return m.public_key.empty() ? 2 + m.identity.size() : 1 + m.public_key.size();
        if constexpr (std::is_same_v<T, HandshakeMessageFinished>) return m.verify_data.size();
      },
      value_);
}

Status HandshakeMessage::marshal(std::vector<uint8_t>& out) const {
  // Only the ClientHello, HelloVerifyRequest and ClientKeyExchange writers can fail, and they
  // check before appending anything.
  return std::visit([&](const auto& m) { return write(m, out); }, value_);
}

Result<HandshakeMessage> HandshakeMessage::unmarshal(HandshakeType t, std::span<const uint8_t> in) {
  switch (t) {
    case HandshakeType::ClientHello: return read_client_hello(in);
    case HandshakeType::ServerHello: return read_server_hello(in);
    case HandshakeType::HelloVerifyRequest: return read_hello_verify_request(in);
    case HandshakeType::Certificate: return read_certificate(in);
    case HandshakeType::ServerKeyExchange: return read_server_key_exchange(in);
    case HandshakeType::CertificateRequest: return read_certificate_request(in);
    // The body bytes are ignored for ServerHelloDone, while Finished keeps all of them as verify
    // data.
    case HandshakeType::ServerHelloDone: return HandshakeMessage(HandshakeMessageServerHelloDone{});
    case HandshakeType::CertificateVerify: return read_certificate_verify(in);
    case HandshakeType::ClientKeyExchange: return read_client_key_exchange(in);
    case HandshakeType::Finished:
      return HandshakeMessage(HandshakeMessageFinished{std::vector<uint8_t>(in.begin(), in.end())});
    // HelloRequest and Invalid have no body kind, so they end here.
    default: return fail(Error::Kind::ErrNotImplemented);
  }
}

Handshake::Handshake(HandshakeMessage message) : handshake_message(std::move(message)) {
  handshake_header.handshake_type = handshake_message.handshake_type();
  handshake_header.length = static_cast<uint32_t>(handshake_message.size());
  // The sequence and offset keep their default 0, so the header describes one whole, unfragmented
  // message.
  handshake_header.fragment_length = handshake_header.length;
}

Status Handshake::marshal(std::vector<uint8_t>& out) const {
  handshake_header.marshal(out);
  // If the body write fails, the 12 header bytes already appended stay in `out`.
  return handshake_message.marshal(out);
}

Result<Handshake> Handshake::unmarshal(std::span<const uint8_t> in) {
  auto h = HandshakeHeader::unmarshal(in);
  if (!h) return fail(h.error());
  auto t = h->handshake_type;
  // These two types are refused before the body bounds are checked.
  if (t == HandshakeType::HelloRequest || t == HandshakeType::Invalid) return fail(Error::Kind::ErrNotImplemented);
  // The body is the fragment the header declares; bytes after it belong to no message here.
  auto rest = in.subspan(kHandshakeHeaderLength);
  // `fragment_length`, not `length`, bounds the body; for example, if 10 is declared, 15 following
  // bytes give a 10-byte body, while 8 fail.
  if (rest.size() < h->fragment_length) return fail(Error::unexpected_eof());
  auto m = HandshakeMessage::unmarshal(t, rest.first(h->fragment_length));
  if (!m) return fail(m.error());
  // The header is kept as read rather than rebuilt from the body, so its sequence and offsets
  // survive.
  return Handshake(*h, std::move(*m));
}

}  // namespace dtls
