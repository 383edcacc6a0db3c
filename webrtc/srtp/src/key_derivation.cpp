/*
 * Derives session keys the AES-CM way. The salt, with the label mixed in, forms a counter block,
 * and each keystream block is that block, with its block number written into the last two bytes,
 * encrypted with AES-128 in ECB mode.
 */
#include "srtp/src/key_derivation.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "srtp/src/detail/ossl.hpp"

namespace srtp {

Result<std::vector<uint8_t>> derive_session_key(uint8_t label, std::span<const uint8_t> master_key,
                                                std::span<const uint8_t> master_salt, size_t n) {
  if (master_key.size() != 16) return fail(Error::srtp_master_key_length(16, master_key.size()));
  // Salts shorter than 14 bytes are accepted and stay zero-padded in the zero-initialised block,
  // as with a 12-byte salt.
  if (master_salt.size() > 14) return fail(Error::srtp_salt_length(14, master_salt.size()));
  auto ctx = detail::keyed_cipher(detail::aes_128_ecb(), master_key, true);
  if (!ctx) return fail(Error::other("aes: cipher set-up failed"));
  // Padding is off, so each 16-byte update returns exactly one block and nothing is held back.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::array<uint8_t, 16> block{};
  std::copy(master_salt.begin(), master_salt.end(), block.begin());
  // The label is XORed into byte 7. With key derivation rate 0 that is where the label sits in the
  // key id.
  block[7] ^= label;
  // The output is rounded up to whole blocks, so n=14 gives 16 bytes. The two extra bytes are
  // wiped and cut off at the end.
  std::vector<uint8_t> out((n + 15) / 16 * 16);
  for (size_t i = 0; i * 16 < n; ++i) {
    // The block number i fills the last two bytes; for n up to 32 bytes, i only takes the values 0
    // and 1.
    block[14] = static_cast<uint8_t>(i >> 8);
    block[15] = static_cast<uint8_t>(i);
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data() + i * 16, &len, block.data(), 16) != 1 || len != 16) {
      return fail(Error::other("aes: encryption failed"));
    }
  }
  OPENSSL_cleanse(out.data() + n, out.size() - n);
  out.resize(n);
  return out;
}

}  // namespace srtp
