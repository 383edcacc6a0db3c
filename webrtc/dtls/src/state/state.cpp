/*
 * Converts a connection's session state to and from a flat StateSnapshot, makes independent copies
 * through that round trip, and derives RFC 5705 exporter output from the master secret and the two
 * randoms. snapshot needs a cipher suite to be set. restore builds a fresh suite and, when there
 * is a master secret, keys it so the restored state can protect records. copy is snapshot followed
 * by restore, so a state with no suite copies to a default State.
 */
#include "dtls/src/state/state.hpp"

#include "dtls/src/cipher_suite/cipher_suite.hpp"
#include "dtls/src/prf/prf.hpp"

namespace dtls {

State::State() = default;
State::~State() = default;

Result<StateSnapshot> State::snapshot() const {
  StateSnapshot s;
  s.local_random = local_random.marshal_fixed();
  s.remote_random = remote_random.marshal_fixed();
  s.local_epoch = record->local_epoch;
  s.remote_epoch = record->remote_epoch;
  // Only the sequence number of the current local epoch is saved. If the vector has no entry for
  // that epoch, the snapshot keeps 0.
  if (record->local_epoch < record->local_sequence_numbers.size()) {
    s.sequence_number = record->local_sequence_numbers[record->local_epoch];
  }
  if (!record->cipher_suite) return fail(Error(Error::Kind::ErrCipherSuiteUnset));
  s.cipher_suite_id = static_cast<uint16_t>(record->cipher_suite->id());
  s.master_secret = master_secret;
  s.peer_certificates = peer_certificates;
  s.identity_hint = identity_hint;
  s.is_client = is_client;
  s.srtp_protection_profile = static_cast<uint16_t>(srtp_protection_profile);
  s.handshake_completed = handshake_completed;
  s.extended_master_secret = extended_master_secret;
  return s;
}

Status State::restore(const StateSnapshot& s) {
  record->local_epoch = s.local_epoch;
  record->remote_epoch = s.remote_epoch;
  auto& seqs = record->local_sequence_numbers;
  // Grows the vector until the epoch is a valid index. For example, local_epoch 1 with an empty
  // vector resizes it to two zero entries and then sets entry 1.
  if (seqs.size() <= s.local_epoch) seqs.resize(size_t{s.local_epoch} + 1, 0);
  seqs[s.local_epoch] = s.sequence_number;
  auto lr = HandshakeRandom::unmarshal(s.local_random);
  auto rr = HandshakeRandom::unmarshal(s.remote_random);
  // The epochs and the sequence number have already been written when these checks return, and
  // nothing is rolled back.
  if (!lr) return fail(lr.error());
  if (!rr) return fail(rr.error());
  local_random = *lr;
  remote_random = *rr;
  is_client = s.is_client;
  master_secret = s.master_secret;
  handshake_completed = s.handshake_completed;
  extended_master_secret = s.extended_master_secret;

  auto suite = cipher_suite_for_id(cipher_suite_id_from(s.cipher_suite_id));
  if (!suite) return fail(suite.error());
  // Key the restored suite, so that a connection resumed from it can protect records.
  if (!master_secret.empty()) {
    // Key expansion takes the client random first, so the local and remote randoms are reordered
    // by role.
    auto cr = is_client ? s.local_random : s.remote_random;
    auto sr = is_client ? s.remote_random : s.local_random;
    if (auto st = (*suite)->init(master_secret, cr, sr, is_client); !st) return fail(st.error());
  }
  // A newly allocated suite replaces the record's handle, so the restored state shares no suite
  // with the state the snapshot came from.
  record->cipher_suite = std::shared_ptr<CipherSuite>(std::move(*suite));
  srtp_protection_profile = srtp_protection_profile_from(s.srtp_protection_profile);
  peer_certificates = s.peer_certificates;
  identity_hint = s.identity_hint;
  return {};
}

State State::copy() const {
  State out;
  auto snap = snapshot();
  // snapshot fails only when no suite is set. In that case the copy is a default-constructed
  // State.
  if (!snap) return out;
  (void)out.restore(*snap);
  return out;
}

KeyingMaterialResult State::export_keying_material(std::string_view label, std::span<const uint8_t> context,
                                                   size_t length) const {
  using K = util::KeyingMaterialExporterError::Kind;
  // The exporter needs the peer's Finished checked, not only our own epoch raised.
  if (record->local_epoch == 0 || !handshake_completed) return std::unexpected(K::HandshakeInProgress);
  // Only an empty context is accepted.
  if (!context.empty()) return std::unexpected(K::ContextUnsupported);
  // These are the labels the TLS PRF uses internally, so exporting under any of them is refused.
  if (label == "client finished" || label == "server finished" || label == "master secret" ||
      label == "key expansion") {
    return std::unexpected(K::ReservedExportKeyingMaterial);
  }
  auto lr = local_random.marshal_fixed();
  auto rr = remote_random.marshal_fixed();
  // The seed is the label bytes, then the client random, then the server random, ordered by role
  // as in restore.
  std::vector<uint8_t> seed(label.begin(), label.end());
  const auto& first = is_client ? lr : rr;
  const auto& second = is_client ? rr : lr;
  seed.insert(seed.end(), first.begin(), first.end());
  seed.insert(seed.end(), second.begin(), second.end());
  // A missing suite is reported only after the epoch, context and label checks pass. The suite is
  // checked for presence but not used: the output comes from prf_p_hash over the master secret.
  if (!record->cipher_suite) return std::unexpected(K::CipherSuiteUnset);
  auto out = prf_p_hash(master_secret, seed, length);
  if (!out) return std::unexpected(util::KeyingMaterialExporterError::hash(out.error().message()));
  return std::move(*out);
}

}  // namespace dtls
