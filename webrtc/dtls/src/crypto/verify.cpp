/*
 * Checks a peer's DER certificate chain against a fixed OpenSSL trust store. A CertificateVerifier
 * is built once, from anchors (from_der) or with an empty store (trusting_nothing), and then only
 * read. verify_server_certificate and verify_client_certificate copy the received chain, take its
 * first entry as the leaf and the rest as untrusted intermediates, turn the given time into Unix
 * seconds, and call the private verify. verify runs OpenSSL path validation with the time, purpose
 * and, for servers, the host name or IP set. Every failure path clears OpenSSL's error queue
 * before returning an Other error, so stale errors do not reach later OpenSSL calls.
 */
#include "dtls/src/crypto/verify.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <string>

namespace dtls {

namespace {

// Deleter that lets unique_ptr release an X509 with X509_free.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Parses exactly one DER certificate and returns null on any failure; the caller clears OpenSSL's
// error queue.
X509Ptr parse(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  // d2i_X509 moves p past the bytes it consumed, so comparing p with the end of the span shows
  // whether any input was left over.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Trailing bytes after the certificate are not part of a DER certificate.
  if (x && p != der.data() + der.size()) {
    X509_free(x);
    x = nullptr;
  }
  return X509Ptr(x);
}

}  // namespace

// Also runs when from_der or trusting_nothing return early, freeing a store that is partly filled
// or null.
CertificateVerifier::~CertificateVerifier() { X509_STORE_free(store_); }

Result<std::shared_ptr<const CertificateVerifier>> CertificateVerifier::from_der(
    std::span<const std::vector<uint8_t>> anchors) {
  // An empty anchor list is refused here, whereas trusting_nothing deliberately builds an empty
  // store.
  if (anchors.empty()) return fail(Error::other("no trust anchors"));
  std::shared_ptr<CertificateVerifier> v(new CertificateVerifier());
  v->store_ = X509_STORE_new();
  if (!v->store_) return fail(Error::other("trust store allocation failed"));
  for (const auto& der : anchors) {
    auto x = parse(der);
    // One unreadable anchor, or one the store will not take, rejects the whole set rather than
    // skipping it.
    if (!x || X509_STORE_add_cert(v->store_, x.get()) != 1) {
      ERR_clear_error();
      return fail(Error::other("invalid trust anchor"));
    }
  }
  // Converted to a pointer to const, so callers can only use the const verify methods.
  return std::shared_ptr<const CertificateVerifier>(std::move(v));
}

Result<std::shared_ptr<const CertificateVerifier>> CertificateVerifier::trusting_nothing() {
  std::shared_ptr<CertificateVerifier> v(new CertificateVerifier());
  v->store_ = X509_STORE_new();
  if (!v->store_) return fail(Error::other("trust store allocation failed"));
  return std::shared_ptr<const CertificateVerifier>(std::move(v));
}

Status CertificateVerifier::verify(std::span<const uint8_t> end_entity,
                                   std::span<const std::vector<uint8_t>> intermediates, std::string_view name,
                                   bool is_ip, bool server, int64_t unix_time) const {
  auto leaf = parse(end_entity);
  if (!leaf) {
    ERR_clear_error();
    return fail(Error::other("invalid peer certificate: malformed DER"));
  }
  // The stack owns the intermediates; sk_X509_pop_free frees each one and then the stack, on every
  // return path.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  for (const auto& der : intermediates) {
    auto x = parse(der);
    if (!x) {
      ERR_clear_error();
      return fail(Error::other("invalid peer certificate: malformed DER"));
    }
    // release hands the certificate to the stack, so the X509Ptr does not free it a second time.
    sk_X509_push(untrusted.get(), x.release());
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  // The context borrows the store, leaf and untrusted stack, so all three must outlive ctx; their
  // declaration order makes ctx destroyed first.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store_, leaf.get(), untrusted.get()) != 1) {
    ERR_clear_error();
    return fail(Error::other("certificate verifier set-up failed"));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Validity periods are checked against the caller's time instead of the system clock.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(unix_time));
  // Every configured certificate is an anchor, also one that is not self-signed.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX_set_purpose(ctx.get(), server ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
  if (server) {
    std::string n(name);
    // Only server chains are matched to a name: an address literal against IP entries, anything
    // else as a host name.
    int set = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, n.c_str()) : X509_VERIFY_PARAM_set1_host(param, n.c_str(), 0);
    if (set != 1) {
      ERR_clear_error();
      return fail(Error::other("invalid dns name"));
    }
  }
  int ok = X509_verify_cert(ctx.get());
  // The queue is cleared whatever the result; the reason for a failure is read from the context,
  // not from the queue.
  ERR_clear_error();
  if (ok != 1) {
    return fail(Error::other(std::string("invalid peer certificate: ") +
                             X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()))));
  }
  return {};
}

Status CertificateVerifier::verify_server(std::span<const uint8_t> end_entity,
                                          std::span<const std::vector<uint8_t>> intermediates,
                                          std::string_view server_name, bool is_ip, int64_t unix_time) const {
  return verify(end_entity, intermediates, server_name, is_ip, true, unix_time);
}

Status CertificateVerifier::verify_client(std::span<const uint8_t> end_entity,
                                          std::span<const std::vector<uint8_t>> intermediates, int64_t unix_time) const {
  return verify(end_entity, intermediates, {}, false, false, unix_time);
}

Result<std::vector<std::vector<uint8_t>>> load_certificates(std::span<const std::vector<uint8_t>> chain) {
  // An empty chain has no leaf to index, so it is refused before any parsing.
  if (chain.empty()) return fail(Error::Kind::ErrLengthMismatch);
  return std::vector<std::vector<uint8_t>>(chain.begin(), chain.end());
}

bool parse_server_name(std::string_view name, bool& is_ip) {
  std::string s(name);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    is_ip = true;
    return true;
  }
  is_ip = false;
  // A single trailing root dot is dropped from the local copy only; callers still pass their
  // original string to the verifier.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      // An empty label fails, as in "a..b" at its second dot or ".a" at its first.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    if (++label > 63) return false;
  }
  // A zero count means the name ended with an empty label, for example "a.." after its last dot
  // was removed.
  return label > 0;
}

Result<std::vector<std::vector<uint8_t>>> verify_server_certificate(std::span<const std::vector<uint8_t>> chain,
                                                                    const CertificateVerifier& verifier,
                                                                    std::string_view server_name,
                                                                    std::chrono::system_clock::time_point now) {
  auto certs = load_certificates(chain);
  if (!certs) return fail(certs.error());
  bool is_ip = false;
  if (!parse_server_name(server_name, is_ip)) return fail(Error::other("invalid dns name"));
  // Fractions of a second are truncated toward zero.
  int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // subspan(1) is valid because load_certificates has already refused an empty chain; a
  // one-certificate chain gives no intermediates.
  auto rest = std::span<const std::vector<uint8_t>>(*certs).subspan(1);
  if (auto s = verifier.verify_server((*certs)[0], rest, server_name, is_ip, t); !s) return fail(s.error());
  return certs;
}

Result<std::vector<std::vector<uint8_t>>> verify_client_certificate(std::span<const std::vector<uint8_t>> chain,
                                                                    const CertificateVerifier& verifier,
                                                                    std::chrono::system_clock::time_point now) {
  auto certs = load_certificates(chain);
  if (!certs) return fail(certs.error());
  int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto rest = std::span<const std::vector<uint8_t>>(*certs).subspan(1);
  if (auto s = verifier.verify_client((*certs)[0], rest, t); !s) return fail(s.error());
  return certs;
}

}  // namespace dtls
