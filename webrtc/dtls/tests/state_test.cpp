/*
 * Tests keying-material export and copying of a DTLS State. keyed_state builds a state as a
 * finished handshake would leave it, with a fixed master secret and randoms mirrored between the
 * client and server sides. Export results can then be compared across both ends and against a
 * direct PRF call. Each refusal case changes one field of that state or passes one bad argument.
 */
#include "dtls/src/state/state.hpp"

#include <gtest/gtest.h>

#include "dtls/src/cipher_suite/cipher_suite.hpp"
#include "dtls/src/prf/prf.hpp"

namespace dtls {
namespace {

using K = util::KeyingMaterialExporterError::Kind;

// The client's local random bytes are i and its remote ones 100+i; the server gets the reverse, so
// each end's local random is the other's remote.
State keyed_state(bool is_client) {
  State s;
  s.is_client = is_client;
  s.master_secret = std::vector<uint8_t>(48, 0x0b);
  for (size_t i = 0; i < kRandomBytesLength; ++i) {
    s.local_random.random_bytes[i] = static_cast<uint8_t>(is_client ? i : 100 + i);
    s.remote_random.random_bytes[i] = static_cast<uint8_t>(is_client ? 100 + i : i);
  }
  s.record->local_epoch = 1;
  s.record->local_sequence_numbers = {3, 5};
  s.record->cipher_suite = std::shared_ptr<CipherSuite>(
      std::move(*cipher_suite_for_id(CipherSuiteId::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256)));
  s.srtp_protection_profile = SrtpProtectionProfile::Srtp_Aead_Aes_128_Gcm;
  s.handshake_completed = true;
  return s;
}

TEST(State, ExportIsThePrfOverTheLabelAndBothRandomsInClientOrder) {
  State c = keyed_state(true);
  State s = keyed_state(false);
  auto a = c.export_keying_material("EXTRACTOR-dtls_srtp", {}, 60);
  auto b = s.export_keying_material("EXTRACTOR-dtls_srtp", {}, 60);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  std::string label = "EXTRACTOR-dtls_srtp";
  std::vector<uint8_t> seed(label.begin(), label.end());
  // On the client, local is the client random. That both ends export equal bytes shows the seed
  // orders the randoms by role, not by local and remote.
  auto cr = c.local_random.marshal_fixed();
  auto sr = c.remote_random.marshal_fixed();
  seed.insert(seed.end(), cr.begin(), cr.end());
  seed.insert(seed.end(), sr.begin(), sr.end());
  EXPECT_EQ(*a, *prf_p_hash(c.master_secret, seed, 60));
}

TEST(State, ExportRefusals) {
  struct Case {
    const char* name;
    std::function<void(State&)> change;
    std::string label;
    std::vector<uint8_t> context;
    std::optional<K> want;
  };
  // Epoch 0 or an incomplete handshake counts as still in progress, and any non-empty context is
  // refused. Reserved labels match exactly, so a different case or a trailing blank passes.
  Case cases[] = {
      {"epoch 0", [](State& s) { s.record->local_epoch = 0; }, "EXTRACTOR-dtls_srtp", {}, K::HandshakeInProgress},
      {"handshake not completed", [](State& s) { s.handshake_completed = false; }, "x", {}, K::HandshakeInProgress},
      {"context", [](State&) {}, "EXTRACTOR-dtls_srtp", {1}, K::ContextUnsupported},
      {"master secret label", [](State&) {}, "master secret", {}, K::ReservedExportKeyingMaterial},
      {"key expansion label", [](State&) {}, "key expansion", {}, K::ReservedExportKeyingMaterial},
      {"label differing in case", [](State&) {}, "Master secret", {}, std::nullopt},
      {"label with trailing blank", [](State&) {}, "key expansion ", {}, std::nullopt},
      {"no suite", [](State& s) { s.record->cipher_suite.reset(); }, "x", {}, K::CipherSuiteUnset},
  };
  for (auto& c : cases) {
    State s = keyed_state(true);
    c.change(s);
    auto r = s.export_keying_material(c.label, c.context, 20);
    if (c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), *c.want) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

TEST(State, CopySharesNothingAndExportsTheSameBytes) {
  State s = keyed_state(true);
  s.extended_master_secret = true;
  State c = s.copy();
  EXPECT_TRUE(c.extended_master_secret);
  EXPECT_NE(c.record, s.record);
  // From sequence numbers {3, 5} the copy holds {0, 5}: the first entry is zeroed and the second
  // kept.
  EXPECT_EQ(c.record->local_sequence_numbers, (std::vector<uint64_t>{0, 5}));
  EXPECT_EQ(c.record->local_epoch, 1);
  EXPECT_EQ(c.srtp_protection_profile, SrtpProtectionProfile::Srtp_Aead_Aes_128_Gcm);
  // The copy has its own record object, so writing to the original's sequence numbers leaves the
  // copy's at 5.
  s.record->local_sequence_numbers[1] = 9;
  EXPECT_EQ(c.record->local_sequence_numbers[1], 5u);
  EXPECT_EQ(*c.export_keying_material("EXTRACTOR-dtls_srtp", {}, 60),
            *s.export_keying_material("EXTRACTOR-dtls_srtp", {}, 60));
  // A restored suite is keyed, so a state resumed from a copy can protect records.
  ASSERT_TRUE(c.record->cipher_suite);
  EXPECT_TRUE(c.record->cipher_suite->is_initialized());

  // Copying a default state gives no cipher suite and the Unsupported profile.
  State empty;
  State e = empty.copy();
  EXPECT_FALSE(e.record->cipher_suite);
  EXPECT_EQ(e.srtp_protection_profile, SrtpProtectionProfile::Unsupported);
}

}  // namespace
}  // namespace dtls
