#include "dtls/src/fragment_buffer/fragment_buffer.hpp"

#include <algorithm>

#include "dtls/src/handshake/handshake_header.hpp"
#include "dtls/src/record_layer/record_layer_header.hpp"

namespace dtls {

namespace {
constexpr size_t kRecordHeaderSize = kRecordLayerHeaderSize;
constexpr size_t kHandshakeHeaderSize = kHandshakeHeaderLength;

// A heap block as the C library hands it out: its header, rounded up to 16 bytes.
constexpr uint64_t block(uint64_t bytes) { return bytes == 0 ? 0 : (bytes + 8 + 15) / 16 * 16; }
// A node of a standard tree container: three links and a colour before the value.
constexpr uint64_t tree_node(uint64_t value) { return block(32 + value); }
}  // namespace

bool FragmentBuffer::complete(const Key& k, const Version& v) {
  const uint32_t length = std::get<3>(k);
  if (length == 0) return v.empty_seen;
  return v.covered.size() == 1 && v.covered.begin()->first == 0 && v.covered.begin()->second == length;
}

uint64_t FragmentBuffer::cost_of(const Version& v) {
  constexpr uint64_t kFixed = tree_node(sizeof(std::pair<const Key, Version>)) + tree_node(sizeof(Victim));
  constexpr uint64_t kRange = tree_node(sizeof(std::pair<const uint32_t, uint32_t>));
  return kFixed + block(v.body.capacity()) + v.covered.size() * kRange;
}

void FragmentBuffer::cover(Version& v, uint32_t start, uint32_t end) {
  if (start >= end) return;
  // Merge [start, end) with every range it touches.
  auto it = v.covered.upper_bound(start);
  if (it != v.covered.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= start) {
      start = prev->first;
      end = std::max(end, prev->second);
      it = v.covered.erase(prev);
    }
  }
  while (it != v.covered.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = v.covered.erase(it);
  }
  v.covered.emplace(start, end);
}

void FragmentBuffer::erase(std::map<Key, Version>::iterator it) {
  size_ -= it->second.cost;
  order_.erase(Victim{std::get<0>(it->first), it->second.stamp, it->first});
  versions_.erase(it);
}

bool FragmentBuffer::make_room(const Key& k, uint64_t need) {
  const uint16_t seq = std::get<0>(k);
  while (size_ + need > kFragmentBufferMaxSize) {
    // What may go for this fragment: versions of later messages, other versions of its own.
    auto victim = order_.begin();
    if (victim != order_.end() && std::get<2>(*victim) == k) ++victim;
    if (victim == order_.end() || std::get<0>(*victim) < seq) return false;
    erase(versions_.find(std::get<2>(*victim)));
  }
  return true;
}

bool FragmentBuffer::store(const Key& k, uint32_t offset, std::span<const uint8_t> data) {
  const uint32_t length = std::get<3>(k);
  const uint32_t end = offset + static_cast<uint32_t>(data.size());
  auto it = versions_.find(k);
  if (it != versions_.end()) {
    const Version& v = it->second;
    if (length == 0 && v.empty_seen) return true;
    // Nothing new: every byte of it is held already.
    auto c = v.covered.upper_bound(offset);
    if (length != 0 && c != v.covered.begin() && std::prev(c)->second >= end) return true;
  }

  // The most this fragment can add: a new version, the body's growth, one more range.
  Version fresh;
  const Version& before = it != versions_.end() ? it->second : fresh;
  const uint64_t old_cost = it != versions_.end() ? before.cost : 0;
  uint64_t capacity = before.body.capacity();
  if (end > before.body.size() && end > capacity) {
    capacity = std::min<uint64_t>(length, std::max<uint64_t>(end, 2 * capacity));
  }
  const uint64_t most = cost_of(before) - block(before.body.capacity()) + block(capacity) +
                        tree_node(sizeof(std::pair<const uint32_t, uint32_t>)) - old_cost;
  if (!make_room(k, most)) {
    ++refused_;
    return false;
  }
  // Making room never evicts the version itself, so `it` still stands (or is still absent).
  if (it == versions_.end()) {
    it = versions_.emplace(k, Version{}).first;
  } else {
    order_.erase(Victim{std::get<0>(k), it->second.stamp, k});
  }
  Version& v = it->second;
  if (length == 0) {
    v.empty_seen = true;
  } else {
    if (end > v.body.size()) {
      v.body.reserve(capacity);
      v.body.resize(end);
    }
    std::copy(data.begin(), data.end(), v.body.begin() + offset);
    cover(v, offset, end);
  }
  v.stamp = ++clock_;
  order_.insert(Victim{std::get<0>(k), v.stamp, k});
  size_ += cost_of(v) - old_cost;
  v.cost = cost_of(v);
  return true;
}

Result<bool> FragmentBuffer::push(std::span<const uint8_t> record) {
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
    // A zero-length fragment of a longer message adds nothing: it makes no entry either.
    if (data.empty() && hh->length != 0) continue;
    const Key k{hh->message_sequence, rh->epoch, static_cast<uint8_t>(hh->handshake_type), hh->length};
    (void)store(k, hh->fragment_offset, data);
  }
  return true;
}

Result<std::pair<std::vector<uint8_t>, uint16_t>> FragmentBuffer::pop() {
  const uint16_t seq = next_message_sequence_;
  // Of the versions of the next message, the first that was complete (none is added to after).
  auto first = versions_.lower_bound(Key{seq, 0, 0, 0});
  auto done = versions_.end();
  for (auto it = first; it != versions_.end() && std::get<0>(it->first) == seq; ++it) {
    if (complete(it->first, it->second) && (done == versions_.end() || it->second.stamp < done->second.stamp)) {
      done = it;
    }
  }
  if (done == versions_.end()) return fail(Error(Error::Kind::ErrEmptyFragment));

  const auto& [s, epoch, type, length] = done->first;
  HandshakeHeader header;
  header.handshake_type = static_cast<HandshakeType>(type);
  header.length = length;
  header.message_sequence = seq;
  header.fragment_offset = 0;
  header.fragment_length = length;
  std::vector<uint8_t> out;
  out.reserve(kHandshakeHeaderSize + length);
  header.marshal(out);
  out.insert(out.end(), done->second.body.begin(), done->second.body.end());
  const uint16_t message_epoch = epoch;

  // Every version of this message goes: the one delivered and those that lost.
  while (first != versions_.end() && std::get<0>(first->first) == seq) {
    auto next = std::next(first);
    erase(first);
    first = next;
  }
  ++next_message_sequence_;
  return std::pair{std::move(out), message_epoch};
}

void FragmentBuffer::release() {
  versions_.clear();
  order_.clear();
  size_ = 0;
}

}  // namespace dtls
