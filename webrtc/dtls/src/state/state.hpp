// The session state of one DTLS connection: what the handshake negotiates and what the record
// paths need to number, protect and check records.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dtls/src/error.hpp"
#include "dtls/src/extension/extension.hpp"
#include "dtls/src/handshake/handshake_random.hpp"
#include "dtls/src/signature_hash_algorithm/signature_hash_algorithm.hpp"
#include "util/src/error.hpp"

namespace dtls {

class CipherSuite;
struct NamedCurveKeypair;

// The parts of the state that the receive path, the send path and the handshake share. All of
// them belong to the runtime thread.
struct RecordState {
  uint16_t local_epoch = 0;
  uint16_t remote_epoch = 0;
  // Next record sequence number of each local epoch.
  std::vector<uint64_t> local_sequence_numbers;
  // The negotiated suite with its record keys; empty before the handshake chose one.
  std::shared_ptr<CipherSuite> cipher_suite;
};

// A plain copy of the values a session can be resumed from.
struct StateSnapshot {
  uint16_t local_epoch = 0;
  uint16_t remote_epoch = 0;
  std::array<uint8_t, kHandshakeRandomLength> local_random{};
  std::array<uint8_t, kHandshakeRandomLength> remote_random{};
  uint16_t cipher_suite_id = 0;
  std::vector<uint8_t> master_secret;
  uint64_t sequence_number = 0;
  uint16_t srtp_protection_profile = 0;
  std::vector<std::vector<uint8_t>> peer_certificates;
  std::vector<uint8_t> identity_hint;
  bool is_client = false;
  bool handshake_completed = false;
  bool extended_master_secret = false;
};

using KeyingMaterialResult = std::expected<std::vector<uint8_t>, util::KeyingMaterialExporterError>;

class State {
 public:
  State();
  State(State&&) noexcept = default;
  State& operator=(State&&) noexcept = default;
  ~State();

  Result<StateSnapshot> snapshot() const;
  Status restore(const StateSnapshot& s);
  // An independent copy: it shares no handle with this state, and exports the same keying
  // material.
  State copy() const;

  // RFC 5705 exporter without context: PRF(master_secret, label, client_random +
  // server_random), `length` bytes. Only once the handshake has completed.
  KeyingMaterialResult export_keying_material(std::string_view label, std::span<const uint8_t> context,
                                              size_t length) const;

  std::shared_ptr<RecordState> record = std::make_shared<RecordState>();
  HandshakeRandom local_random;
  HandshakeRandom remote_random;
  std::vector<uint8_t> master_secret;
  SrtpProtectionProfile srtp_protection_profile = SrtpProtectionProfile::Unsupported;
  std::vector<std::vector<uint8_t>> peer_certificates;
  std::vector<uint8_t> identity_hint;
  bool is_client = false;
  bool extended_master_secret = false;
  NamedCurve named_curve = NamedCurve::Unsupported;
  std::shared_ptr<NamedCurveKeypair> local_keypair;
  std::vector<uint8_t> pre_master_secret;
  std::vector<uint8_t> cookie;
  std::string server_name;
  std::vector<uint8_t> local_certificate_verify;
  std::vector<uint8_t> local_verify_data;
  std::vector<uint8_t> local_key_signature;
  uint64_t handshake_send_sequence = 0;
  int64_t handshake_recv_sequence = 0;
  bool remote_requested_certificate = false;
  bool peer_certificates_verified = false;
  // The signature schemes the peer listed in its hello (empty when it sent none).
  std::vector<SignatureScheme> peer_signature_schemes;
  // Set once both Finished messages have been exchanged and checked.
  bool handshake_completed = false;
};

}  // namespace dtls
