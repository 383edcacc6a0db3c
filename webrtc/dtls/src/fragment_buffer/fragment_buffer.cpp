#include "dtls/src/fragment_buffer/fragment_buffer.hpp"

#include <algorithm>

#include "dtls/src/handshake/handshake_header.hpp"
#include "dtls/src/record_layer/record_layer_header.hpp"

namespace dtls {

namespace {
constexpr size_t kRecordHeaderSize = kRecordLayerHeaderSize;
constexpr size_t kHandshakeHeaderSize = kHandshakeHeaderLength;
}  // namespace

void FragmentBuffer::cover(Message& m, uint32_t start, uint32_t end) {
  if (start >= end) return;
  // Merge [start, end) with every range it touches.
  auto it = m.covered.upper_bound(start);
  if (it != m.covered.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= start) {
      start = prev->first;
      end = std::max(end, prev->second);
      it = m.covered.erase(prev);
    }
  }
  while (it != m.covered.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = m.covered.erase(it);
  }
  m.covered.emplace(start, end);
}

Result<bool> FragmentBuffer::push(std::span<const uint8_t> record) {
  const uint64_t new_size = size_ + record.size();
  if (new_size > kFragmentBufferMaxSize) {
    return fail(Error::fragment_buffer_overflow(new_size, kFragmentBufferMaxSize));
  }
  auto rh = RecordLayerHeader::unmarshal(record);
  if (!rh) return fail(rh.error());
  if (rh->content_type != ContentType::Handshake) return false;

  auto rest = record.subspan(std::min(record.size(), kRecordHeaderSize));
  while (!rest.empty()) {
    auto hh = HandshakeHeader::unmarshal(rest);
    if (!hh) return fail(hh.error());
    rest = rest.subspan(kHandshakeHeaderSize);
    // The fragment is exactly fragment_length bytes and must lie inside its message.
    if (hh->fragment_length > rest.size() ||
        uint64_t{hh->fragment_offset} + hh->fragment_length > hh->length) {
      return fail(Error(Error::Kind::ErrLengthMismatch));
    }
    auto data = rest.first(hh->fragment_length);
    rest = rest.subspan(hh->fragment_length);

    // Messages already delivered are retransmissions: nothing of them is kept.
    if (hh->message_sequence < next_message_sequence_) continue;
    // A zero-length fragment of a longer message adds nothing: it makes no entry either, which
    // would hold memory uncounted and fix the message's length and type before its bytes came.
    if (data.empty() && hh->length != 0) continue;
    auto [it, fresh] = messages_.try_emplace(hh->message_sequence);
    Message& m = it->second;
    if (fresh) {
      m.handshake_type = static_cast<uint8_t>(hh->handshake_type);
      m.length = hh->length;
    } else if (m.length != hh->length || m.handshake_type != static_cast<uint8_t>(hh->handshake_type)) {
      continue;  // disagrees with the fragments already held for this sequence
    }
    if (m.length == 0) {
      if (!m.empty_seen) {
        m.empty_seen = true;
        m.fragments.push_back(Fragment{rh->epoch, 0, {}});
        size_ += kHandshakeHeaderSize;
      }
      continue;
    }
    const uint32_t start = hh->fragment_offset;
    const uint32_t end = start + hh->fragment_length;
    // Skip a fragment whose bytes are all held already (a duplicate).
    auto c = m.covered.upper_bound(start);
    if (c != m.covered.begin() && std::prev(c)->second >= end) continue;
    m.fragments.push_back(Fragment{rh->epoch, start, std::vector<uint8_t>(data.begin(), data.end())});
    size_ += kHandshakeHeaderSize + data.size();
    cover(m, start, end);
  }
  return true;
}

Result<std::pair<std::vector<uint8_t>, uint16_t>> FragmentBuffer::pop() {
  auto it = messages_.find(next_message_sequence_);
  if (it == messages_.end() || !it->second.complete()) return fail(Error(Error::Kind::ErrEmptyFragment));
  Message& m = it->second;

  HandshakeHeader header;
  header.handshake_type = static_cast<HandshakeType>(m.handshake_type);
  header.length = m.length;
  header.message_sequence = next_message_sequence_;
  header.fragment_offset = 0;
  header.fragment_length = m.length;
  std::vector<uint8_t> out;
  out.reserve(kHandshakeHeaderSize + m.length);
  header.marshal(out);
  out.resize(kHandshakeHeaderSize + m.length);

  // Lay every fragment at its offset; together they cover the whole body.
  uint16_t epoch = m.fragments.front().epoch;
  for (const auto& f : m.fragments) {
    std::copy(f.data.begin(), f.data.end(), out.begin() + kHandshakeHeaderSize + f.offset);
    size_ -= kHandshakeHeaderSize + f.data.size();
  }
  messages_.erase(it);
  ++next_message_sequence_;
  return std::pair{std::move(out), epoch};
}

}  // namespace dtls
