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
// already delivered are not kept. What the buffer holds (bodies, their bookkeeping) is counted
// and capped; at the cap a fragment makes room by evicting versions of later messages, or of its
// own message, least recently added to first, and is refused only when nothing held is further
// from the message the handshake needs next.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "dtls/src/error.hpp"

namespace dtls {

// The bound on what the buffer holds, in bytes: message bodies and every node of its bookkeeping.
inline constexpr uint64_t kFragmentBufferMaxSize = 2'000'000;

class FragmentBuffer {
 public:
  // Stores the handshake fragments of one record (header included, already decrypted).
  // True for a handshake record, false for any other content type. A fragment that finds no
  // room is left out; the others are stored.
  Result<bool> push(std::span<const uint8_t> record);

  // The next complete message and the epoch of the records that carried it, or
  // ErrEmptyFragment when it is not (yet) complete.
  Result<std::pair<std::vector<uint8_t>, uint16_t>> pop();

  // Drops everything held (the handshake is over); delivery order is kept.
  void release();

  // The bytes held, as counted against kFragmentBufferMaxSize.
  uint64_t size() const { return size_; }
  uint16_t next_message_sequence() const { return next_message_sequence_; }
  // The versions of messages of which something is held.
  size_t held_messages() const { return versions_.size(); }
  // Fragments left out for want of room, since the buffer was made.
  uint64_t refused_fragments() const { return refused_; }

 private:
  // What a fragment says of its message: sequence, epoch of its record, type and length.
  using Key = std::tuple<uint16_t, uint16_t, uint8_t, uint32_t>;
  struct Version {
    std::vector<uint8_t> body;             // bytes [0, end of the furthest fragment)
    std::map<uint32_t, uint32_t> covered;  // merged byte ranges [start, end) received
    bool empty_seen = false;               // a fragment of a zero-length message came
    uint64_t stamp = 0;                    // when a fragment was last added
    uint64_t cost = 0;                     // what it holds, as counted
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
  static uint64_t cost_of(const Version& v);
  static void cover(Version& v, uint32_t start, uint32_t end);
  // Makes `need` bytes of room for a fragment of version `k`, evicting what may go for it.
  bool make_room(const Key& k, uint64_t need);
  void erase(std::map<Key, Version>::iterator it);
  // Stores one fragment's bytes; false when there is no room for them.
  bool store(const Key& k, uint32_t offset, std::span<const uint8_t> data);

  std::map<Key, Version> versions_;
  std::set<Victim, FurthestFirst> order_;
  uint16_t next_message_sequence_ = 0;
  uint64_t size_ = 0;
  uint64_t clock_ = 0;
  uint64_t refused_ = 0;
};

}  // namespace dtls
