// Reassembly of fragmented handshake messages (RFC 6347, section 4.2.3).
//
// The receive path pushes every decrypted record into the buffer; complete messages come back
// one at a time, strictly in message_sequence order, rebuilt as unfragmented messages (a
// 12-byte header with offset 0 and fragment length equal to the message length, then the
// whole body). A message counts as complete only when its fragments cover every byte of it.
//
// Before the keys exist anyone who can send from the peer's address can add fragments, so a
// fragment never decides a message for the others: fragments that disagree on what the message
// is (its type, its length, the epoch of the record) are gathered apart, as versions of the
// message, and the first version to be complete is the one delivered. Fragments of messages
// already delivered are not kept, with one exception: a message delivered from plaintext records
// may still come protected (the peer's Finished, whose sequence a forged plaintext message took
// first), and a protected version of it is kept and delivered once complete, out of order, so
// that the handshake, which takes a Finished only protected, still gets the peer's.
//
// A version holds the byte ranges received, not a body as long as the message claims: what a
// fragment costs, in memory and in work, grows with the bytes it carries. A message is cut into
// spans of kFragmentSpan bytes at fixed offsets (so no allocation reaches the sizes that the
// allocators round up to whole mappings); in a span, adjacent and overlapping ranges are joined
// into one extent, the smaller side copied into the larger, whose storage, when it must grow,
// becomes twice the joined length, never more than the span (so never more than the length the
// message claims); the first bytes received for an offset are kept.
// What the buffer holds (extents, their bookkeeping) is counted as the project's allocators
// take it (the C library's chunks and mapped blocks, mimalloc's size classes, whichever is
// larger) and capped. At the cap a fragment makes room by evicting, in this order:
//   - versions of later messages, the furthest and least recently added to first;
//   - versions of its own message, least recently added to first, save the one that holds the
//     most of the message's bytes (the oldest of those that hold as many): that one goes only
//     for a version that will hold more, for a protected fragment when it is plaintext, or when
//     it takes more than half the bound;
// otherwise it is refused. So forged versions of the message the handshake needs next, sparse
// or dense, never keep the peer's out: its records, coming back to back, take the room of the
// least recent forgeries; what is held of it stays while a forged version holds less, and a
// forgery evicts it only by first evicting everything older, a buffer-full (half of one when a
// larger forged version holds the other half) sent after the peer's last record. A protected
// record, the peer's own, always makes room among the plaintext versions of its message.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "dtls/src/error.hpp"
#include "dtls/src/handshake/handshake_header.hpp"
#include "util/src/asan.hpp"

namespace dtls {

// The bound on what the buffer holds, in bytes: message bytes and every node of its bookkeeping.
inline constexpr uint64_t kFragmentBufferMaxSize = 2'000'000;
// The span a message is cut into: its storage stays below both allocators' large-block sizes.
inline constexpr uint32_t kFragmentSpan = 128 * 1024 - 16;

class FragmentBuffer {
 public:
  // Stores the handshake fragments of one record (header included, already decrypted).
  // True for a handshake record, false for any other content type. A fragment that finds no
  // room is left out; the others are stored.
  Result<bool> push(std::span<const uint8_t> record);

  // The next complete message and the epoch of the records that carried it, or
  // ErrEmptyFragment when it is not (yet) complete. A protected version of a message delivered
  // from plaintext records comes first, once complete. Only a version that `reads` (when given)
  // accepts is delivered; the others are kept.
  using Reads = std::function<bool(uint16_t message_sequence, uint16_t epoch, HandshakeType type)>;
  Result<std::pair<std::vector<uint8_t>, uint16_t>> pop(const Reads& reads = {});

  // Drops everything held (the handshake is over); delivery order is kept.
  void release();

  // The bytes held, as counted against kFragmentBufferMaxSize.
  uint64_t size() const { return size_; }
  uint16_t next_message_sequence() const { return next_message_sequence_; }
  // The versions of messages of which something is held.
  size_t held_messages() const { return versions_.size(); }
  // The bytes held of the version of a message that its fragments describe so (0 when none is).
  uint32_t held_of(uint16_t message_sequence, uint16_t epoch, HandshakeType type, uint32_t length) const {
    auto it = versions_.find(Key{message_sequence, epoch, static_cast<uint8_t>(type), length});
    return it == versions_.end() ? 0 : it->second.received;
  }
  // Fragments left out for want of room, since the buffer was made.
  uint64_t refused_fragments() const { return refused_; }

  // What an allocation of `n` bytes takes from the allocators the project links.
  static uint64_t charge(uint64_t n);

  // Checks what the buffer holds against its bookkeeping; a mismatch aborts, naming it. Debug,
  // sanitizer and fuzz builds call it after changes: after each while little is held, and once
  // every so many changes as more is (a walk of everything each time would make a flood of
  // forged fragments cost quadratic time).
  void verify() const;

 private:
  // What a fragment says of its message: sequence, epoch of its record, type and length.
  using Key = std::tuple<uint16_t, uint16_t, uint8_t, uint32_t>;
  // Received bytes [start, start + len) of a message, at buf[head, head + len).
  struct Extent {
    std::unique_ptr<uint8_t[]> buf;
    uint32_t cap = 0;
    uint32_t head = 0;
    uint32_t len = 0;
  };
  using Extents = std::map<uint32_t, Extent>;  // by start; disjoint, adjacent only across spans
  struct Version {
    Extents extents;
    uint32_t received = 0;   // bytes of the message received (the extents' lengths)
    bool empty_seen = false; // a fragment of a zero-length message came
    uint64_t stamp = 0;      // when a fragment was last added
    uint64_t cost = 0;       // what it holds, as counted
  };
  // Eviction order: the furthest message first, then the version least recently added to.
  using Victim = std::tuple<uint16_t, uint64_t, Key>;
  struct FurthestFirst {
    bool operator()(const Victim& a, const Victim& b) const {
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
      if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
      return std::get<2>(a) < std::get<2>(b);
    }
  };

  static bool complete(const Key& k, const Version& v);
  static uint64_t fixed_cost();
  static uint64_t extent_cost(uint32_t cap);
  // Makes `need` bytes of room for a fragment of version `k`, which will then hold `will_hold`
  // bytes of its message, evicting what may go for it.
  bool make_room(const Key& k, uint64_t need, uint64_t will_hold);
  void erase(std::map<Key, Version>::iterator it);
  // Stores one fragment's bytes, which lie in one span; false when there is no room for them.
  bool store(const Key& k, uint32_t offset, std::span<const uint8_t> data);
  void check() {
#if defined(FERRYLINK_CHECK_INVARIANTS) || !defined(NDEBUG) || FL_ASAN
    // A walk visits every extent, and each takes a hundred bytes or more of the count.
    if (++changes_ >= size_ / 8192) {
      changes_ = 0;
      verify();
    }
#endif
  }

  // A message delivered from plaintext records whose protected version may still come.
  bool awaits_protected(uint16_t seq, uint16_t epoch) const {
    return epoch != 0 && seq < next_message_sequence_ && !delivered_protected_.contains(seq);
  }
  // The message of version `done`, rebuilt unfragmented, and its epoch; every version of it goes.
  std::pair<std::vector<uint8_t>, uint16_t> deliver(std::map<Key, Version>::iterator done);

  std::map<Key, Version> versions_;
  std::set<Victim, FurthestFirst> order_;
  // The versions by message and the bytes of it they hold, the oldest last among equals: the
  // last of a message's is the one its own fragments evict only for more.
  using Holding = std::tuple<uint16_t, uint32_t, uint64_t, Key>;
  static Holding holding(const Key& k, const Version& v) {
    return {std::get<0>(k), v.received, ~v.stamp, k};
  }
  std::set<Holding> by_holding_;
  // Messages delivered from protected records (in a handshake, the peer's Finished).
  std::set<uint16_t> delivered_protected_;
  uint16_t next_message_sequence_ = 0;
  uint64_t size_ = 0;
  uint64_t clock_ = 0;
  uint64_t refused_ = 0;
  size_t changes_ = 0;  // since the last check
};

}  // namespace dtls
