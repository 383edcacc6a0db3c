/*
 * Splits DTLS-SRTP keying material into the local and remote master keys and salts of a Config,
 * with is_client choosing which half is local.
 */
#include "srtp/src/config.hpp"

#include <openssl/crypto.h>

namespace srtp {

Status Config::keys_from_dtls(const KeyingMaterialExporter& exporter, bool is_client) {
  const size_t kl = key_len(profile);
  const size_t sl = salt_len(profile);
  // One export holds both directions in this order: client key, server key, client salt, server
  // salt. With a 16-byte key and a 14-byte salt that is 60 bytes, with the salts starting at 32
  // and 46.
  auto material = exporter(kExporterLabel, std::span<const uint8_t>(), 2 * (kl + sl));
  if (!material) return fail(Error::keying_material(material.error()));
  std::vector<uint8_t>& m = *material;
  if (m.size() != 2 * (kl + sl)) return fail(Error::other("keying material of the wrong length"));
  const uint8_t* p = m.data();
  std::vector<uint8_t> client_key(p, p + kl);
  std::vector<uint8_t> server_key(p + kl, p + 2 * kl);
  std::vector<uint8_t> client_salt(p + 2 * kl, p + 2 * kl + sl);
  std::vector<uint8_t> server_salt(p + 2 * kl + sl, p + 2 * (kl + sl));
  // The exported buffer is wiped once its four parts are copied. keys is assigned only after all
  // checks, so an earlier failure leaves it untouched.
  OPENSSL_cleanse(m.data(), m.size());
  // The client's pair is local for the client and remote for the server.
  if (is_client) {
    keys = SessionKeys{std::move(client_key), std::move(client_salt), std::move(server_key), std::move(server_salt)};
  } else {
    keys = SessionKeys{std::move(server_key), std::move(server_salt), std::move(client_key), std::move(client_salt)};
  }
  return {};
}

Status Config::keys_from_dtls(dtls::State exporter, bool is_client) {
  // Adapts a DTLS state to the exporter form. The lambda refers to the by-value parameter, which
  // lives until the call returns.
  return keys_from_dtls(
      [&exporter](std::string_view label, std::span<const uint8_t> context, size_t len) {
        return exporter.export_keying_material(label, context, len);
      },
      is_client);
}

}  // namespace srtp
