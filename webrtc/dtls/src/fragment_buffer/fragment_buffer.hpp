// Reassembly of fragmented handshake messages (RFC 6347, section 4.2.3).
//
// The receive path pushes every decrypted record into the buffer; complete messages come back
// one at a time, strictly in message_sequence order, rebuilt as unfragmented messages (a
// 12-byte header with offset 0 and fragment length equal to the message length, then the
// whole body). A message counts as complete only when its fragments cover every byte of it.
// Fragments of messages already delivered are not kept, and the bytes held are capped.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "dtls/src/error.hpp"

namespace dtls {

// The bound on the bytes the buffer holds (fragment headers and data) plus the incoming record.
inline constexpr uint64_t kFragmentBufferMaxSize = 2'000'000;

class FragmentBuffer {
 public:
  // Stores the handshake fragments of one record (header included, already decrypted).
  // True for a handshake record, false for any other content type.
  Result<bool> push(std::span<const uint8_t> record);

  // The next complete message and the epoch of the record that carried its first fragment,
  // or ErrEmptyFragment when it is not (yet) complete.
  Result<std::pair<std::vector<uint8_t>, uint16_t>> pop();

  // The bytes held: every stored fragment's data plus its 12-byte header.
  uint64_t size() const { return size_; }
  uint16_t next_message_sequence() const { return next_message_sequence_; }
  // The messages of which something is held.
  size_t held_messages() const { return messages_.size(); }

 private:
  struct Fragment {
    uint16_t epoch;
    uint32_t offset;
    std::vector<uint8_t> data;
  };
  struct Message {
    uint8_t handshake_type = 0;
    uint32_t length = 0;
    std::vector<Fragment> fragments;       // arrival order
    std::map<uint32_t, uint32_t> covered;  // merged byte ranges [start, end)
    bool empty_seen = false;               // a zero-length fragment of a zero-length message
    bool complete() const {
      if (length == 0) return empty_seen;
      return covered.size() == 1 && covered.begin()->first == 0 && covered.begin()->second == length;
    }
  };
  static void cover(Message& m, uint32_t start, uint32_t end);

  std::map<uint16_t, Message> messages_;
  uint16_t next_message_sequence_ = 0;
  uint64_t size_ = 0;
};

}  // namespace dtls
