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

// What the cache holds of the peer's messages at most. A whole handshake brings fewer than ten
// messages from the peer, a few kilobytes unless its certificate chain is long.
inline constexpr size_t kMaxReceivedMessages = 32;
inline constexpr size_t kMaxReceivedBytes = 256 * 1024;

struct HandshakeCacheRule {
  HandshakeType handshake_type{};
  uint16_t epoch = 0;
  bool is_client = false;
  bool optional = false;
};

class HandshakeCache {
 public:
  // Stores a message unless one with the same message_sequence and sender is held already; a
  // protected message (epoch above 0) replaces a plaintext one of the same sequence and sender.
  bool push(std::vector<uint8_t> data, uint16_t epoch, uint16_t message_sequence, HandshakeType handshake_type,
            bool is_client);

  // Stores a message received from the peer when it is one of the `awaited` types (those the
  // flight we wait on reads) and the peer's messages stay within kMaxReceivedMessages and
  // kMaxReceivedBytes; anything else is dropped, so that a peer cannot grow the cache with
  // messages no flight will read.
  bool push_received(std::vector<uint8_t> data, uint16_t epoch, uint16_t message_sequence,
                     HandshakeType handshake_type, bool is_client, std::span<const HandshakeType> awaited);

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
  // The bytes held of the peer's messages.
  size_t received_bytes() const { return received_bytes_; }

 private:
  const HandshakeCacheEntry* select(const HandshakeCacheRule& rule) const;
  std::vector<HandshakeCacheEntry> entries_;
  size_t received_messages_ = 0;
  size_t received_bytes_ = 0;
};

}  // namespace dtls
