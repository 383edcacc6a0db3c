/*
 * Tests `Config::keys_from_dtls`. A fake exporter records the label, length and context it is
 * asked for and returns bytes equal to their offsets, so each key and salt can be traced to its
 * place in the output. The same exporter feeds a client and a server config, which must mirror
 * each other. Two more tests check that an exporter failure, or an unfinished DTLS state, yields a
 * KeyingMaterial error.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "srtp/src/config.hpp"

namespace srtp {
namespace {

// The cut of the exporter's output into client and server keys and salts (RFC 5764 4.2).
TEST(Config, KeysFromDtlsCutTheExporterOutput) {
  struct Case {
    ProtectionProfile profile;
    size_t length;
    size_t salt;
  } cases[] = {{ProtectionProfile::AesCmHmacSha1Tag80, 60, 14}, {ProtectionProfile::AeadAesGcm128, 56, 12}};
  for (const auto& c : cases) {
    std::vector<uint8_t> material(c.length);
    // Each byte equals its offset, so a slice shows where it was cut from.
    for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i);
    std::string label;
    size_t asked = 0;
    bool context_empty = false;
    KeyingMaterialExporter exporter = [&](std::string_view l, std::span<const uint8_t> ctx, size_t n) {
      label = std::string(l);
      asked = n;
      context_empty = ctx.empty();
      return dtls::KeyingMaterialResult(material);
    };
    // `range(from, n)` is the expected slice of `n` bytes at offset `from`.
    auto range = [&](size_t from, size_t n) { return std::vector<uint8_t>(material.begin() + from, material.begin() + from + n); };
    Config client, server;
    client.profile = server.profile = c.profile;
    ASSERT_TRUE(client.keys_from_dtls(exporter, true));
    EXPECT_EQ(label, "EXTRACTOR-dtls_srtp");
    EXPECT_EQ(asked, c.length);
    EXPECT_TRUE(context_empty);
    ASSERT_TRUE(server.keys_from_dtls(exporter, false));
    // The layout is client key, server key, client salt, server salt. With the 14-byte salt the
    // client's remote salt is bytes 46 to 59.
    EXPECT_EQ(client.keys.local_master_key, range(0, 16));
    EXPECT_EQ(client.keys.remote_master_key, range(16, 16));
    EXPECT_EQ(client.keys.local_master_salt, range(32, c.salt));
    EXPECT_EQ(client.keys.remote_master_salt, range(32 + c.salt, c.salt));
    // The server uses the same output with local and remote swapped.
    EXPECT_EQ(server.keys.local_master_key, client.keys.remote_master_key);
    EXPECT_EQ(server.keys.local_master_salt, client.keys.remote_master_salt);
    EXPECT_EQ(server.keys.remote_master_key, client.keys.local_master_key);
    EXPECT_EQ(server.keys.remote_master_salt, client.keys.local_master_salt);
  }
}

TEST(Config, ExporterFailureKeepsTheKeys) {
  Config c;
  c.keys.local_master_key = {1, 2, 3};
  KeyingMaterialExporter exporter = [](std::string_view, std::span<const uint8_t>, size_t) {
    return dtls::KeyingMaterialResult(
        std::unexpected(util::KeyingMaterialExporterError(util::KeyingMaterialExporterError::Kind::HandshakeInProgress)));
  };
  auto r = c.keys_from_dtls(exporter, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::KeyingMaterial);
  EXPECT_EQ(r.error().message(), "tls handshake is in progress");
  // A failed export leaves the keys as they were.
  EXPECT_EQ(c.keys.local_master_key, (std::vector<uint8_t>{1, 2, 3}));
}

// A DTLS state that has not finished its handshake refuses to export.
TEST(Config, UnfinishedDtlsStateRefuses) {
  Config c;
  auto r = c.keys_from_dtls(dtls::State(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::KeyingMaterial);
}

}  // namespace
}  // namespace srtp
