// The record of every complete handshake message a connection sent or received during its
// handshake. The flights read the peer's flights out of it, and the transcripts over which
// Finished, CertificateVerify and the extended master secret are computed are concatenations
// of cached messages.
//
// A flight takes the peer's messages by their sequence: each at the sequence it expects next,
// in order, so that a message numbered where the flight expects none (forged before the keys
// exist: anyone who can send from the peer's address can add a complete plaintext message)
// never displaces one numbered where it does. The transcripts hold the messages this side sent
// and those of the peer's that a flight took, nothing else.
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
  bool taken = false;         // sent by this side, or taken by a flight's pull_map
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
  // Stores a message this side sent unless one with the same message_sequence and sender is
  // held already; a protected message (epoch above 0) replaces a plaintext one of the same
  // sequence and sender.
  bool push(std::vector<uint8_t> data, uint16_t epoch, uint16_t message_sequence, HandshakeType handshake_type,
            bool is_client);

  // Stores a message received from the peer when it is one of the `awaited` types (those the
  // flight we wait on reads) and the peer's messages stay within kMaxReceivedMessages and
  // kMaxReceivedBytes; anything else is dropped, so that a peer cannot grow the cache with
  // messages no flight will read.
  bool push_received(std::vector<uint8_t> data, uint16_t epoch, uint16_t message_sequence,
                     HandshakeType handshake_type, bool is_client, std::span<const HandshakeType> awaited);

  // For each rule, the matching entry with the highest message_sequence among those this side
  // sent and those a flight took; rules that match nothing contribute nothing. (The ClientHello
  // with the cookie comes after the one without, and only it is in the transcripts.)
  std::vector<HandshakeCacheEntry> pull(std::span<const HandshakeCacheRule> rules) const;

  // Reads a flight of the peer's: walks the rules in order from `start_sequence`, each taking
  // the message held at the sequence expected next when it is of the rule's type, sender and
  // epoch; an optional rule that finds none there is passed over, a mandatory one fails
  // ("Missing mandatory message" when no message of its kind is held at all, else "There is a
  // gap. Some messages are not arrived."). Messages at other sequences are never read. Gives
  // the next expected sequence and the parsed messages by type, and marks the messages taken
  // (for the transcripts); on failure nothing is marked.
  Result<std::pair<int64_t, std::map<HandshakeType, HandshakeMessage>>> pull_map(
      int64_t start_sequence, std::span<const HandshakeCacheRule> rules);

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
  HandshakeCacheEntry* at(bool is_client, uint16_t message_sequence);
  bool store(std::vector<uint8_t> data, uint16_t epoch, uint16_t message_sequence, HandshakeType handshake_type,
             bool is_client, bool taken);
  std::vector<HandshakeCacheEntry> entries_;
  size_t received_messages_ = 0;
  size_t received_bytes_ = 0;
};

}  // namespace dtls
