// The bodies of the ten DTLS 1.2 handshake messages (RFC 6347, RFC 5246, RFC 4492, RFC 4279).
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "dtls/src/cipher_suite/cipher_suite_id.hpp"
#include "dtls/src/curve/named_curve.hpp"
#include "dtls/src/error.hpp"
#include "dtls/src/extension/extension.hpp"
#include "dtls/src/handshake/handshake_header.hpp"
#include "dtls/src/handshake/handshake_random.hpp"
#include "dtls/src/record_layer/record_layer_header.hpp"
#include "dtls/src/signature_hash_algorithm/signature_hash_algorithm.hpp"

namespace dtls {

// Only the null method is known; ServerHello reads any other code as `Unsupported`.
enum class CompressionMethod : uint8_t { Null = 0, Unsupported = 1 };

// Other codes read as `Unsupported` (65, also the type that PSK suites report).
enum class ClientCertificateType : uint8_t { RsaSign = 1, EcdsaSign = 64, Unsupported = 65 };
ClientCertificateType client_certificate_type_from(uint8_t code);

inline constexpr size_t kMaxCookieLength = 255;

struct HandshakeMessageClientHello {
  ProtocolVersion version = kProtocolVersion1_2;
  HandshakeRandom random;
  std::vector<uint8_t> cookie;
  std::vector<CipherSuiteId> cipher_suites;
  std::vector<CompressionMethod> compression_methods;
  std::vector<Extension> extensions;
  bool operator==(const HandshakeMessageClientHello&) const = default;
};

struct HandshakeMessageServerHello {
  ProtocolVersion version = kProtocolVersion1_2;
  HandshakeRandom random;
  CipherSuiteId cipher_suite = CipherSuiteId::Unsupported;
  CompressionMethod compression_method = CompressionMethod::Null;
  std::vector<Extension> extensions;
  bool operator==(const HandshakeMessageServerHello&) const = default;
};

struct HandshakeMessageHelloVerifyRequest {
  ProtocolVersion version = kProtocolVersion1_2;
  std::vector<uint8_t> cookie;
  bool operator==(const HandshakeMessageHelloVerifyRequest&) const = default;
};

struct HandshakeMessageCertificate {
  std::vector<std::vector<uint8_t>> certificate;  // DER, leaf first
  bool operator==(const HandshakeMessageCertificate&) const = default;
};

struct HandshakeMessageServerKeyExchange {
  std::vector<uint8_t> identity_hint;  // not empty only in the pre-shared-key form
  EllipticCurveType elliptic_curve_type = EllipticCurveType::Unsupported;
  NamedCurve named_curve = NamedCurve::Unsupported;
  std::vector<uint8_t> public_key;
  SignatureScheme algorithm;
  std::vector<uint8_t> signature;
  bool operator==(const HandshakeMessageServerKeyExchange&) const = default;
};

struct HandshakeMessageCertificateRequest {
  std::vector<ClientCertificateType> certificate_types;
  std::vector<SignatureScheme> signature_hash_algorithms;
  bool operator==(const HandshakeMessageCertificateRequest&) const = default;
};

struct HandshakeMessageServerHelloDone {
  bool operator==(const HandshakeMessageServerHelloDone&) const = default;
};

struct HandshakeMessageCertificateVerify {
  SignatureScheme algorithm;
  std::vector<uint8_t> signature;
  bool operator==(const HandshakeMessageCertificateVerify&) const = default;
};

// Exactly one of `identity` (PSK) and `public_key` (ECDHE) is not empty.
struct HandshakeMessageClientKeyExchange {
  std::vector<uint8_t> identity;
  std::vector<uint8_t> public_key;
  bool operator==(const HandshakeMessageClientKeyExchange&) const = default;
};

struct HandshakeMessageFinished {
  std::vector<uint8_t> verify_data;
  bool operator==(const HandshakeMessageFinished&) const = default;
};

class HandshakeMessage {
 public:
  using Value = std::variant<HandshakeMessageClientHello, HandshakeMessageServerHello, HandshakeMessageHelloVerifyRequest,
                             HandshakeMessageCertificate, HandshakeMessageServerKeyExchange,
                             HandshakeMessageCertificateRequest, HandshakeMessageServerHelloDone,
                             HandshakeMessageCertificateVerify, HandshakeMessageClientKeyExchange,
                             HandshakeMessageFinished>;

  template <class T>
    requires(!std::same_as<std::decay_t<T>, HandshakeMessage> && std::constructible_from<Value, T>)
  HandshakeMessage(T&& v) : value_(std::forward<T>(v)) {}  // NOLINT: a message of any kind converts

  const Value& value() const { return value_; }
  Value& value() { return value_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }
  HandshakeType handshake_type() const;
  // The number of bytes marshal writes.
  size_t size() const;
  Status marshal(std::vector<uint8_t>& out) const;
  // Reads the body of a message of type `t` from `in` (exactly the body bytes).
  static Result<HandshakeMessage> unmarshal(HandshakeType t, std::span<const uint8_t> in);
  bool operator==(const HandshakeMessage&) const = default;

 private:
  Value value_;
};

// A handshake message behind its 12-byte header.
struct Handshake {
  HandshakeHeader handshake_header;
  HandshakeMessage handshake_message;

  // The header gets the message's type, length = fragment_length = body size, sequence 0,
  // offset 0.
  explicit Handshake(HandshakeMessage message);
  Handshake(HandshakeHeader header, HandshakeMessage message)
      : handshake_header(header), handshake_message(std::move(message)) {}

  size_t size() const { return kHandshakeHeaderLength + handshake_message.size(); }
  Status marshal(std::vector<uint8_t>& out) const;
  // Reads the header, then the body from the `fragment_length` bytes after it.
  static Result<Handshake> unmarshal(std::span<const uint8_t> in);
  bool operator==(const Handshake&) const = default;
};

}  // namespace dtls
