// The negotiated cipher suite: its properties, its key set-up and its record protection.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dtls/src/cipher_suite/cipher_suite_id.hpp"
#include "dtls/src/error.hpp"
#include "dtls/src/handshake/handshake_message.hpp"
#include "dtls/src/prf/prf.hpp"
#include "dtls/src/record_layer/record_layer_header.hpp"

namespace dtls {

class CipherSuite {
 public:
  virtual ~CipherSuite() = default;
  virtual std::string to_string() const { return dtls::to_string(id()); }
  virtual CipherSuiteId id() const = 0;
  virtual ClientCertificateType certificate_type() const = 0;
  virtual CipherSuiteHash hash_func() const { return CipherSuiteHash::Sha256; }
  virtual bool is_psk() const = 0;
  virtual bool is_initialized() const = 0;
  // Derives the key block from the master secret and both hello randoms and builds the
  // protection for this side's role; a failure keeps the previous protection.
  virtual Status init(std::span<const uint8_t> master_secret, std::span<const uint8_t> client_random,
                      std::span<const uint8_t> server_random, bool is_client) = 0;
  // Protects a marshalled record (13 header bytes + content); `out` is replaced and its
  // storage reused.
  virtual Status encrypt_into(const RecordLayerHeader& header, std::span<const uint8_t> raw,
                              std::vector<uint8_t>& out) const = 0;
  // Unprotects one received record into `out`: the received header bytes, then the content.
  virtual Status decrypt_into(std::span<const uint8_t> in, std::vector<uint8_t>& out) const = 0;

  Result<std::vector<uint8_t>> encrypt(const RecordLayerHeader& header, std::span<const uint8_t> raw) const;
  Result<std::vector<uint8_t>> decrypt(std::span<const uint8_t> in) const;
};

// A new, uninitialised suite of the id's kind; ErrInvalidCipherSuite for Unsupported.
Result<std::unique_ptr<CipherSuite>> cipher_suite_for_id(CipherSuiteId id);

// The default list: ECDHE-ECDSA-AES128-GCM, ECDHE-ECDSA-AES256-CBC, ECDHE-RSA-AES128-GCM,
// ECDHE-RSA-AES256-CBC.
std::vector<CipherSuiteId> default_cipher_suite_ids();

// The suites of a connection, in configured order (the default list when `ids` is empty),
// without PSK suites and/or without the others as the flags say. ErrInvalidCipherSuite for an
// unsupported id, ErrNoAvailableCipherSuites when none remains.
Result<std::vector<std::unique_ptr<CipherSuite>>> cipher_suites_from_ids(std::span<const CipherSuiteId> ids,
                                                                         bool exclude_psk, bool exclude_non_psk);

}  // namespace dtls
