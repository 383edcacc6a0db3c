/*
 * Implements TLS 1.2 P_hash with HMAC-SHA256 through OpenSSL's EVP_MAC interface. It builds the
 * master secret, extended master secret, key block and Finished verify data on top of it. Each
 * derivation concatenates a label with randoms or a hash into a seed and calls prf_p_hash for a
 * fixed length. The plain-PSK pre-master secret is laid out byte by byte without the PRF.
 */
#include "dtls/src/prf/prf.hpp"

#include <openssl/evp.h>

#include <array>

#include "dtls/src/crypto/ossl.hpp"

namespace dtls {

namespace {

// Views the label's characters as bytes without copying; no terminating NUL is included.
std::span<const uint8_t> text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::vector<uint8_t> concat(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

std::vector<uint8_t> sha256(std::span<const uint8_t> data) {
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, ossl::sha256(), nullptr);
  return out;
}

Result<std::vector<uint8_t>> prf_p_hash(std::span<const uint8_t> secret, std::span<const uint8_t> seed, size_t length,
                                        CipherSuiteHash) {
  std::vector<uint8_t> out;
  // A zero length returns an empty result before any HMAC is built.
  if (length == 0) return out;
  // The key is set once; each HMAC below starts from a duplicate of this keyed context.
  auto key = ossl::hmac_ctx("SHA256", secret.data(), secret.size());
  if (!key) return fail(Error::other("hmac failure"));
  ossl::MacCtx ctx(EVP_MAC_CTX_new(ossl::hmac()));
  if (!ctx) return fail(Error::other("hmac failure"));
  std::array<uint8_t, 32> a{};
  std::array<uint8_t, 32> block{};
  // prev holds A(i-1), and A(0) is the seed itself.
  std::span<const uint8_t> prev = seed;
  // The last 32-byte block may overshoot length, hence the extra room.
  out.reserve(length + 32);
  auto mac = [&](std::span<const uint8_t> x, std::span<const uint8_t> y, std::array<uint8_t, 32>& dst) -> bool {
    // Each HMAC starts from a copy of the keyed context.
    ctx.reset(EVP_MAC_CTX_dup(key.get()));
    size_t n = 0;
    return ctx && EVP_MAC_update(ctx.get(), x.data(), x.size()) == 1 &&
           EVP_MAC_update(ctx.get(), y.data(), y.size()) == 1 &&
           EVP_MAC_final(ctx.get(), dst.data(), &n, dst.size()) == 1 && n == 32;
  };
  // Each round computes A(i) = HMAC(A(i-1)), then appends HMAC(A(i) + seed). For length 48, two
  // blocks give 64 bytes, cut to 48; for length 12, one block is cut to 12.
  while (out.size() < length) {
    if (!mac(prev, {}, a)) return fail(Error::other("hmac failure"));
    // prev now views a, which the next round both reads and writes; the updates consume the input
    // before final writes the output.
    prev = a;
    if (!mac(a, seed, block)) return fail(Error::other("hmac failure"));
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

Result<std::vector<uint8_t>> prf_master_secret(std::span<const uint8_t> pre_master_secret,
                                               std::span<const uint8_t> client_random,
                                               std::span<const uint8_t> server_random, CipherSuiteHash h) {
  // Client random comes before server random here.
  auto seed = concat({text(kPrfMasterSecretLabel), client_random, server_random});
  return prf_p_hash(pre_master_secret, seed, kMasterSecretLength, h);
}

Result<std::vector<uint8_t>> prf_extended_master_secret(std::span<const uint8_t> pre_master_secret,
                                                        std::span<const uint8_t> session_hash, CipherSuiteHash h) {
  auto seed = concat({text(kPrfExtendedMasterSecretLabel), session_hash});
  return prf_p_hash(pre_master_secret, seed, kMasterSecretLength, h);
}

Result<EncryptionKeys> prf_encryption_keys(std::span<const uint8_t> master_secret,
                                           std::span<const uint8_t> client_random,
                                           std::span<const uint8_t> server_random, size_t mac_len, size_t key_len,
                                           size_t iv_len, CipherSuiteHash h) {
  // Key expansion takes server random first, then client random. The block is two copies of each
  // length: mac 0, key 16 and iv 4 give 40 bytes.
  auto seed = concat({text(kPrfKeyExpansionLabel), server_random, client_random});
  auto block = prf_p_hash(master_secret, seed, 2 * (mac_len + key_len + iv_len), h);
  if (!block) return fail(block.error());
  size_t off = 0;
  // Slices the block in order; the six takes below use exactly all 2*(mac+key+iv) bytes.
  auto take = [&](size_t n) {
    std::vector<uint8_t> v(block->begin() + off, block->begin() + off + n);
    off += n;
    return v;
  };
  EncryptionKeys k;
  k.master_secret.assign(master_secret.begin(), master_secret.end());
  k.client_mac_key = take(mac_len);
  k.server_mac_key = take(mac_len);
  k.client_write_key = take(key_len);
  k.server_write_key = take(key_len);
  k.client_write_iv = take(iv_len);
  k.server_write_iv = take(iv_len);
  return k;
}

Result<std::vector<uint8_t>> prf_verify_data(std::span<const uint8_t> master_secret,
                                             std::span<const uint8_t> handshake_bodies, std::string_view label,
                                             CipherSuiteHash h) {
  // The transcript is hashed first, and the seed is the label followed by that 32-byte hash.
  auto hash = sha256(handshake_bodies);
  auto seed = concat({text(label), hash});
  return prf_p_hash(master_secret, seed, kVerifyDataLength, h);
}

Result<std::vector<uint8_t>> prf_psk_pre_master_secret(std::span<const uint8_t> psk) {
  // Both length fields are 16 bits, so at most 0xffff.
  if (psk.size() > 0xffff) return fail(Error::other("pre-shared key too long"));
  const size_t n = psk.size();
  // For a 3-byte key, this gives 10 bytes: the length at 0..1, zeros at 2..4, the length again at
  // 5..6, and the key at 7..9.
  std::vector<uint8_t> out(2 * n + 4, 0);
  out[0] = static_cast<uint8_t>(n >> 8);
  out[1] = static_cast<uint8_t>(n);
  out[n + 2] = static_cast<uint8_t>(n >> 8);
  out[n + 3] = static_cast<uint8_t>(n);
  std::copy(psk.begin(), psk.end(), out.begin() + n + 4);
  return out;
}

}  // namespace dtls
