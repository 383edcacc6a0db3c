// Packet builders and hex helpers shared by the SRTP tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "srtp/src/cipher/cipher_aead_aes_gcm.hpp"
#include "srtp/src/cipher/cipher_aes_cm_hmac_sha1.hpp"
#include "srtp/src/context/context.hpp"
#include "util/src/byteorder.hpp"

namespace srtp {

// Reaches the per-SSRC states of a context.
namespace detail {
// Returns pointers into the context's per-SSRC states, or null where no state exists for the SSRC.
struct ContextAccess {
  static const SrtpSsrcState* srtp(Context& c, uint32_t ssrc) { return c.find_srtp(ssrc); }
  static const SrtcpSsrcState* srtcp(Context& c, uint32_t ssrc) { return c.find_srtcp(ssrc); }
  // Non-const, so a test can set `srtcp_index` directly.
  static SrtcpSsrcState* srtcp_mut(Context& c, uint32_t ssrc) { return c.find_srtcp(ssrc); }
  static size_t srtp_count(const Context& c) { return c.srtp_ssrc_states_.size(); }
};
}  // namespace detail

namespace test {

// Skips every non-hex character (such as spaces), pairs nibbles into bytes and drops a final odd
// nibble. Example: "80 4f" gives 0x80, 0x4F.
inline std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = -1;
  for (char c : s) {
    int v = nib(c);
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(std::span<const uint8_t> b) {
  // Lowercase, two digits per byte, matching the expected strings in the tests.
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

// A plain RTP packet: version 2, PT 96, the given SSRC and sequence number, a payload of
// `payload_len` bytes derived from the sequence number.
inline std::vector<uint8_t> rtp_packet(uint32_t ssrc, uint16_t seq, size_t payload_len = 32) {
  std::vector<uint8_t> p(12 + payload_len);
  // 0x80 is version 2 with no padding, extension or CSRCs; the marker bit is clear.
  p[0] = 0x80;
  p[1] = 96;
  util::store_be16(p.data() + 2, seq);
  // The timestamp steps by 160 per sequence number; it is only filler.
  util::store_be32(p.data() + 4, uint32_t{seq} * 160);
  util::store_be32(p.data() + 8, ssrc);
  // Payload byte `i` is the low byte of `seq + i`.
  for (size_t i = 0; i < payload_len; ++i) p[12 + i] = static_cast<uint8_t>(seq + i);
  return p;
}

// A receiver report with one report block (32 bytes) from `ssrc` about `media_ssrc`.
inline std::vector<uint8_t> rtcp_receiver_report(uint32_t ssrc, uint32_t media_ssrc = 0x1234) {
  std::vector<uint8_t> p(32);
  // 0x81 is version 2 with one report block; type 201 is a receiver report.
  p[0] = 0x81;
  p[1] = 201;
  // The length field is in 32-bit words minus one: 32 / 4 − 1 = 7.
  util::store_be16(p.data() + 2, 7);
  util::store_be32(p.data() + 4, ssrc);
  util::store_be32(p.data() + 8, media_ssrc);
  for (size_t i = 12; i < 32; ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

inline std::vector<uint8_t> master_key(uint8_t seed = 1) {
  std::vector<uint8_t> k(16);
  // Different seeds give different keys, as in the forged-packet test.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 17 + i);
  return k;
}
inline std::vector<uint8_t> master_salt(ProtectionProfile p, uint8_t seed = 1) {
  // The salt length follows the profile: 14 for CM, 12 for GCM.
  std::vector<uint8_t> s(salt_len(p));
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(seed * 29 + 3 * i);
  return s;
}

inline Context make_context(ProtectionProfile p, bool replay = true, uint8_t seed = 1) {
  std::optional<ContextOption> a, b;
  if (replay) {
    // Windows of 64 for both RTP and RTCP when replay protection is asked for.
    a = srtp_replay_protection(64);
    b = srtcp_replay_protection(64);
  }
  return std::move(Context::create(master_key(seed), master_salt(p, seed), p, std::move(a), std::move(b)).value());
}

// Uses the same master key and salt as `make_context` with the same seed, so a cipher from here
// interoperates with such a context.
inline std::unique_ptr<Cipher> make_cipher(ProtectionProfile p, uint8_t seed = 1) {
  if (p == ProtectionProfile::AesCmHmacSha1Tag80) {
    return std::move(CipherAesCmHmacSha1::create(master_key(seed), master_salt(p, seed)).value());
  }
  return std::move(CipherAeadAesGcm::create(master_key(seed), master_salt(p, seed)).value());
}

}  // namespace test
}  // namespace srtp
