/*
 * Keeps every handshake message in one flat vector, with at most one entry per sender and
 * message_sequence. Both push and push_received go through store, which either adds an entry or
 * lets a protected copy replace a plaintext one. push_received first checks that the type is
 * awaited and that the peer stays within its message and byte limits. pull_map reads a peer flight
 * by consecutive sequences and marks what it reads as taken. select, pull, pull_merged and
 * session_hash see only taken entries, so they read transcripts rather than raw arrivals.
 */
#include "dtls/src/handshake_cache/handshake_cache.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace dtls {

bool HandshakeCache::push(std::vector<uint8_t> data, uint16_t epoch, uint16_t message_sequence,
                          HandshakeType handshake_type, bool is_client) {
  // What this side sent is in the transcripts as sent.
  return store(std::move(data), epoch, message_sequence, handshake_type, is_client, true);
}

bool HandshakeCache::store(std::vector<uint8_t> data, uint16_t epoch, uint16_t message_sequence,
                           HandshakeType handshake_type, bool is_client, bool taken) {
  // Only an epoch-0 entry met by an epoch-above-0 message is overwritten. Two epoch-0 copies, or
  // any copy after an epoch-1 one, return false: for example, a retransmitted ClientHello at
  // sequence 0 is dropped.
  if (auto* e = at(is_client, message_sequence)) {
    // A protected message takes the place of a plaintext one of the same sequence: that was
    // forged (the peer sends a message of a sequence once, and only its Finished protected).
    if (e->epoch != 0 || epoch == 0) return false;
    *e = HandshakeCacheEntry{handshake_type, is_client, epoch, message_sequence, std::move(data), taken};
    return true;
  }
  entries_.push_back(HandshakeCacheEntry{handshake_type, is_client, epoch, message_sequence, std::move(data), taken});
  return true;
}

// Linear scan; since store never adds a second entry for the same sender and sequence, the first
// match is the only one.
HandshakeCacheEntry* HandshakeCache::at(bool is_client, uint16_t message_sequence) {
  for (auto& e : entries_) {
    if (e.message_sequence == message_sequence && e.is_client == is_client) return &e;
  }
  return nullptr;
}

bool HandshakeCache::push_received(std::vector<uint8_t> data, uint16_t epoch, uint16_t message_sequence,
                                   HandshakeType handshake_type, bool is_client,
                                   std::span<const HandshakeType> awaited) {
  // A type the current flight does not read is refused before it counts against any limit.
  if (std::find(awaited.begin(), awaited.end(), handshake_type) == awaited.end()) return false;
  size_t replaced = 0;
  bool replacing = false;
  // Repeats store's replacement test so that the limits below are judged with the replaced entry's
  // bytes taken out; a refusal here leaves the counters untouched.
  for (const auto& e : entries_) {
    if (e.message_sequence == message_sequence && e.is_client == is_client) {
      if (e.epoch != 0 || epoch == 0) return false;
      replaced = e.data.size();
      replacing = true;
    }
  }
  // A replacement does not raise the message count, so it passes even at 32 messages. The byte
  // test subtracts from the limit instead of adding to the total: with 262000 bytes held and a
  // 100-byte entry replaced, at most 244 new bytes fit.
  if ((!replacing && received_messages_ >= kMaxReceivedMessages) ||
      data.size() > kMaxReceivedBytes - (received_bytes_ - replaced)) {
    return false;
  }
  // The size is read before data is moved into store.
  const size_t n = data.size();
  // The peer's message enters the transcripts only once a flight takes it.
  if (!store(std::move(data), epoch, message_sequence, handshake_type, is_client, false)) return false;
  if (!replacing) ++received_messages_;
  received_bytes_ = received_bytes_ - replaced + n;
  return true;
}

// Among taken entries of the rule's type, sender and epoch, the highest sequence wins: a
// ClientHello taken at sequence 1 is chosen over one at 0.
const HandshakeCacheEntry* HandshakeCache::select(const HandshakeCacheRule& rule) const {
  const HandshakeCacheEntry* found = nullptr;
  for (const auto& e : entries_) {
    if (!e.taken || e.handshake_type != rule.handshake_type || e.is_client != rule.is_client ||
        e.epoch != rule.epoch) {
      continue;
    }
    if (!found || e.message_sequence > found->message_sequence) found = &e;
  }
  return found;
}

std::vector<HandshakeCacheEntry> HandshakeCache::pull(std::span<const HandshakeCacheRule> rules) const {
  std::vector<HandshakeCacheEntry> out;
  for (const auto& r : rules) {
    // Entries are copied in rule order, and rules that select nothing are skipped.
    if (auto* e = select(r)) out.push_back(*e);
  }
  return out;
}

Result<std::pair<int64_t, std::map<HandshakeType, HandshakeMessage>>> HandshakeCache::pull_map(
    int64_t start_sequence, std::span<const HandshakeCacheRule> rules) {
  std::vector<HandshakeCacheEntry*> took;
  int64_t expected = start_sequence;
  std::map<HandshakeType, HandshakeMessage> out;
  for (const auto& r : rules) {
    // The sequence is tracked as int64 but looked up as uint16; an optional rule that finds
    // nothing does not advance it.
    auto* e = at(r.is_client, static_cast<uint16_t>(expected));
    if (!e || e->handshake_type != r.handshake_type || e->epoch != r.epoch) {
      if (r.optional) continue;
      // Decides which error to give: whether a message of this kind sits at some other sequence.
      const bool held = std::any_of(entries_.begin(), entries_.end(), [&](const HandshakeCacheEntry& x) {
        return x.handshake_type == r.handshake_type && x.is_client == r.is_client && x.epoch == r.epoch;
      });
      if (!held) return fail(Error::other("Missing mandatory message"));
      return fail(Error::other("There is a gap. Some messages are not arrived."));
    }
    auto h = Handshake::unmarshal(e->data);
    if (!h) return fail(h.error());
    // When two rules share a type, the later message overwrites the earlier one in the map.
    out.insert_or_assign(e->handshake_type, std::move(h->handshake_message));
    took.push_back(e);
    ++expected;
  }
  // Marking waits until every rule has passed, so a failure part-way leaves all taken flags
  // unchanged.
  for (auto* e : took) e->taken = true;
  return std::pair{expected, std::move(out)};
}

std::vector<uint8_t> HandshakeCache::pull_merged(std::span<const HandshakeCacheRule> rules) const {
  std::vector<uint8_t> out;
  for (const auto& r : rules) {
    if (auto* e = select(r)) out.insert(out.end(), e->data.begin(), e->data.end());
  }
  return out;
}

Result<std::vector<uint8_t>> HandshakeCache::session_hash(uint16_t epoch, std::span<const uint8_t> additional) const {
  // The optional flags are not consulted by pull_merged, so a message absent here, such as an
  // unsent CertificateRequest, simply adds no bytes.
  const HandshakeCacheRule rules[] = {
      {HandshakeType::ClientHello, epoch, true, false},
      {HandshakeType::ServerHello, epoch, false, false},
      {HandshakeType::Certificate, epoch, false, false},
      {HandshakeType::ServerKeyExchange, epoch, false, false},
      {HandshakeType::CertificateRequest, epoch, false, false},
      {HandshakeType::ServerHelloDone, epoch, false, false},
      {HandshakeType::Certificate, epoch, true, false},
      {HandshakeType::ClientKeyExchange, epoch, true, false},
  };
  auto merged = pull_merged(rules);
  merged.insert(merged.end(), additional.begin(), additional.end());
  std::vector<uint8_t> digest(32);
  unsigned int len = 0;
  // Fails when the digest call fails or yields anything other than 32 bytes.
  if (EVP_Digest(merged.data(), merged.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    return fail(Error::other("session hash: digest failed"));
  }
  return digest;
}

}  // namespace dtls
