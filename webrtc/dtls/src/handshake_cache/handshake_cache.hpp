// The record of every complete handshake message a connection sent or received during its
// handshake. The flights read the peer's flights out of it, and the transcripts over which
// Finished, CertificateVerify and the extended master secret are computed are concatenations
// of cached messages.
//
// The cache belongs to the runtime thread; every operation runs to its end without waiting,
// so no lock is needed.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "dtls/src/error.hpp"
#include "dtls/src/handshake/handshake_message.hpp"

namespace dtls {

struct HandshakeCacheEntry {
  HandshakeType handshake_type{};
  bool is_client = false;  // sent by the client side of the handshake
  uint16_t epoch = 0;
  uint16_t message_sequence = 0;
  std::vector<uint8_t> data;  // 12-byte header (unfragmented) followed by the whole body
};

struct HandshakeCacheRule {
  HandshakeType handshake_type{};
  uint16_t epoch = 0;
  bool is_client = false;
  bool optional = false;
};

class HandshakeCache {
 public:
  // Stores a message unless one with the same message_sequence and sender is held already.
  bool push(std::vector<uint8_t> data, uint16_t epoch, uint16_t message_sequence, HandshakeType handshake_type,
            bool is_client);

  // For each rule, the matching entry with the highest message_sequence (the first one on a
  // tie); rules that match nothing contribute nothing.
  std::vector<HandshakeCacheEntry> pull(std::span<const HandshakeCacheRule> rules) const;

  // Checks that every mandatory message is there and that the messages carry consecutive
  // sequence numbers from `start_sequence` on. Gives the next expected sequence and the parsed
  // messages by type.
  Result<std::pair<int64_t, std::map<HandshakeType, HandshakeMessage>>> pull_map(
      int64_t start_sequence, std::span<const HandshakeCacheRule> rules) const;

  // The concatenated bytes of the entries `pull` selects.
  std::vector<uint8_t> pull_merged(std::span<const HandshakeCacheRule> rules) const;

  // The RFC 7627 session hash: SHA-256 over ClientHello .. ClientKeyExchange at `epoch`,
  // followed by `additional`.
  Result<std::vector<uint8_t>> session_hash(uint16_t epoch, std::span<const uint8_t> additional) const;

  size_t len() const { return entries_.size(); }

 private:
  const HandshakeCacheEntry* select(const HandshakeCacheRule& rule) const;
  std::vector<HandshakeCacheEntry> entries_;
};

}  // namespace dtls
