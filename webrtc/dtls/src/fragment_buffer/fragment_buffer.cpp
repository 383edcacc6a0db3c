#include "dtls/src/fragment_buffer/fragment_buffer.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "dtls/src/record_layer/record_layer_header.hpp"

namespace dtls {

namespace {
constexpr size_t kRecordHeaderSize = kRecordLayerHeaderSize;
constexpr size_t kHandshakeHeaderSize = kHandshakeHeaderLength;

constexpr uint64_t round_up(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

// The C library's allocator: the request and an 8-byte header, 16-byte aligned, 32 bytes at
// least; from its mapping threshold (128 KiB at first, raised as mapped blocks are freed) a
// request may instead be mapped on its own: a 16-byte header and the request, in whole pages.
constexpr uint64_t glibc_chunk(uint64_t n) {
  if (n + 16 >= 128 * 1024) return round_up(n + 16, 4096);
  return std::max<uint64_t>(32, round_up(n + 8, 16));
}

// mimalloc 2.0 (the tool's allocator in release builds): size classes without headers, 16-byte
// steps up to 64 bytes, then four classes per power of two up to 128 KiB; beyond, whole 64 KiB
// units up to 512 KiB and whole 512 KiB units after that (as malloc_usable_size reports them).
constexpr uint64_t mimalloc_block(uint64_t n) {
  if (n > 128 * 1024) return round_up(n, n <= 512 * 1024 ? 64 * 1024 : 512 * 1024);
  if (n <= 8) return 8;
  if (n <= 64) return round_up(n, 16);
  const uint64_t w = (n + 7) / 8 - 1;
  const int b = std::bit_width(w) - 1;
  return (((w >> (b - 2)) + 1) << (b - 2)) * 8;
}
static_assert(mimalloc_block(65) == 80 && mimalloc_block(128) == 128 && mimalloc_block(136) == 160 &&
              mimalloc_block(100'000) == 114'688 && mimalloc_block(200'000) == 262'144 &&
              mimalloc_block(600'000) == 1'048'576);

// A node of a standard tree container: three links and a colour before the value.
uint64_t tree_node(uint64_t value) { return FragmentBuffer::charge(32 + round_up(value, 8)); }

// Storage for `n` bytes of a span of `span` bytes: the next power of two, 16 bytes at least (whole
// size classes of both allocators), so at most twice `n`; for an extent that grows, the whole span
// as soon as that is no more than twice `n` (it then maps the span's bytes one to one, and the
// rest of the span joins in place); never more than the span.
uint32_t storage_for(uint64_t n, bool grows, uint32_t span) {
  if (grows && span <= 2 * n) return span;
  return static_cast<uint32_t>(std::min<uint64_t>(std::bit_ceil(std::max<uint64_t>(n, 16)), span));
}

// The span of a message of `length` bytes that holds offset `at`: its first offset and its size.
std::pair<uint32_t, uint32_t> span_of(uint32_t length, uint32_t at) {
  const uint32_t start = at / kFragmentSpan * kFragmentSpan;
  return {start, std::min(kFragmentSpan, length - start)};
}

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "fragment buffer invariant broken: %s\n", what.c_str());
  std::abort();
}
}  // namespace

uint64_t FragmentBuffer::charge(uint64_t n) { return n == 0 ? 0 : std::max(glibc_chunk(n), mimalloc_block(n)); }

uint64_t FragmentBuffer::fixed_cost() {
  return tree_node(sizeof(std::pair<const Key, Version>)) + tree_node(sizeof(Victim)) + tree_node(sizeof(Holding));
}

uint64_t FragmentBuffer::extent_cost(uint32_t cap) {
  return tree_node(sizeof(std::pair<const uint32_t, Extent>)) + charge(cap);
}

bool FragmentBuffer::complete(const Key& k, const Version& v) {
  const uint32_t length = std::get<3>(k);
  if (length == 0) return v.empty_seen;
  return v.received == length;
}

void FragmentBuffer::erase(std::map<Key, Version>::iterator it) {
  size_ -= it->second.cost;
  order_.erase(Victim{std::get<0>(it->first), it->second.stamp, it->first});
  by_holding_.erase(holding(it->first, it->second));
  versions_.erase(it);
}

bool FragmentBuffer::make_room(const Key& k, uint64_t need, uint64_t will_hold) {
  const uint16_t seq = std::get<0>(k);
  const bool protected_fragment = std::get<1>(k) != 0;
  while (size_ + need > kFragmentBufferMaxSize) {
    // Versions of later messages go first, the furthest and least recently added to first.
    auto victim = order_.begin();
    if (victim != order_.end() && std::get<2>(*victim) == k) ++victim;
    if (victim != order_.end() && std::get<0>(*victim) > seq) {
      erase(versions_.find(std::get<2>(*victim)));
      continue;
    }
    // Then versions of its own message, least recently added to first; the one that holds the
    // most of it goes only for more, for the peer's protected record, or when it takes more than
    // half the bound.
    const Key* keep = nullptr;
    auto most = by_holding_.upper_bound(Holding{seq, UINT32_MAX, UINT64_MAX, Key{0xFFFF, 0xFFFF, 0xFF, UINT32_MAX}});
    if (most != by_holding_.begin() && std::get<0>(*std::prev(most)) == seq) {
      const Key& m = std::get<3>(*std::prev(most));
      const Version& held = versions_.find(m)->second;
      const bool may_go = will_hold > held.received || (protected_fragment && std::get<1>(m) == 0) ||
                          held.cost > kFragmentBufferMaxSize / 2;
      if (!may_go) keep = &m;
    }
    auto own = order_.lower_bound(Victim{seq, 0, Key{}});
    while (own != order_.end() && std::get<0>(*own) == seq &&
           (std::get<2>(*own) == k || (keep && std::get<2>(*own) == *keep))) {
      ++own;
    }
    if (own == order_.end() || std::get<0>(*own) != seq) return false;
    erase(versions_.find(std::get<2>(*own)));
  }
  return true;
}

bool FragmentBuffer::store(const Key& k, uint32_t offset, std::span<const uint8_t> data) {
  const uint32_t length = std::get<3>(k);
  auto it = versions_.find(k);
  const bool fresh_version = it == versions_.end();
  if (length == 0) {
    if (!fresh_version) return true;  // held already
    if (!make_room(k, fixed_cost(), 0)) {
      ++refused_;
      return false;
    }
    Version& v = versions_.emplace(k, Version{}).first->second;
    v.empty_seen = true;
    v.stamp = ++clock_;
    v.cost = fixed_cost();
    order_.insert(Victim{std::get<0>(k), v.stamp, k});
    by_holding_.insert(holding(k, v));
    size_ += v.cost;
    return true;
  }

  // The extents of its span the fragment overlaps or touches: they and the fragment become one.
  const auto [span_start, span_size] = span_of(length, offset);
  const uint32_t span_end = span_start + span_size;
  const uint32_t s = offset, e = offset + static_cast<uint32_t>(data.size());
  uint32_t ns = s, ne = e;
  uint64_t held = 0;  // bytes of the fragment held already
  Extents::iterator first{}, last{}, base{};
  bool have_base = false;
  if (!fresh_version) {
    Extents& extents = it->second.extents;
    first = extents.upper_bound(s);
    if (first != extents.begin()) {
      auto p = std::prev(first);
      if (p->first >= span_start && p->first + p->second.len >= s) first = p;
    }
    for (last = first; last != extents.end() && last->first <= e && last->first < span_end; ++last) {
      const uint32_t ps = last->first, pe = ps + last->second.len;
      ns = std::min(ns, ps);
      ne = std::max(ne, pe);
      held += std::max<int64_t>(0, int64_t{std::min(pe, e)} - int64_t{std::max(ps, s)});
      if (!have_base || last->second.len > base->second.len) {
        base = last;
        have_base = true;
      }
    }
  }
  const uint32_t fresh_bytes = static_cast<uint32_t>(data.size() - held);
  if (fresh_bytes == 0) return true;  // every byte of it is held already

  // The largest extent touched keeps its storage when it has room on the sides that grow; else
  // new storage takes them all, at most twice the joined length and at most the span.
  const uint32_t total = ne - ns;
  bool in_place = false;
  if (have_base) {
    const Extent& b = base->second;
    in_place = b.head >= base->first - ns && b.cap - b.head - b.len >= ne - (base->first + b.len);
  }
  const uint32_t cap = in_place ? 0 : storage_for(total, have_base, span_size);
  const uint64_t need = (fresh_version ? fixed_cost() : 0) + (in_place ? 0 : charge(cap)) +
                        (have_base ? 0 : tree_node(sizeof(std::pair<const uint32_t, Extent>)));
  const uint32_t received = (fresh_version ? 0 : it->second.received) + fresh_bytes;
  // Making room never evicts the version itself: `it` and the extents found still stand.
  if (!make_room(k, need, received)) {
    ++refused_;
    return false;
  }
  if (fresh_version) {
    it = versions_.emplace(k, Version{}).first;
    it->second.cost = fixed_cost();
    size_ += it->second.cost;
    first = last = it->second.extents.end();
  } else {
    order_.erase(Victim{std::get<0>(k), it->second.stamp, k});
    by_holding_.erase(holding(k, it->second));
  }
  Version& v = it->second;
  int64_t delta = 0;

  // Where byte `ns` of the message goes.
  std::unique_ptr<uint8_t[]> storage;
  uint8_t* origin = nullptr;
  uint32_t head = 0;
  if (in_place) {
    Extent& b = base->second;
    head = b.head - (base->first - ns);
    origin = b.buf.get() + head;
  } else {
    storage = std::make_unique_for_overwrite<uint8_t[]>(cap);
    const bool grows_front = have_base && base->first > ns;
    const bool grows_back = have_base && ne > base->first + base->second.len;
    if (cap == span_size) {
      head = ns - span_start;  // the whole span: later fragments of it join in place
    } else {
      head = grows_front ? (grows_back ? (cap - total) / 2 : cap - total) : 0;
    }
    origin = storage.get() + head;
  }
  // The bytes held stay as they are (the first received for an offset is kept); the fragment
  // fills the gaps between them.
  uint32_t at = s;
  for (auto p = first; p != last; ++p) {
    const uint32_t ps = p->first, pe = ps + p->second.len;
    if (ps > at) std::memcpy(origin + (at - ns), data.data() + (at - s), std::min(ps, e) - at);
    at = std::max(at, pe);
    if (!(in_place && p == base)) std::memcpy(origin + (ps - ns), p->second.buf.get() + p->second.head, p->second.len);
  }
  if (at < e) std::memcpy(origin + (at - ns), data.data() + (at - s), e - at);

  // One extent remains: the base, re-keyed, or a new one.
  for (auto p = first; p != last;) {
    if (have_base && p == base) {
      ++p;
      continue;
    }
    delta -= static_cast<int64_t>(extent_cost(p->second.cap));
    p = v.extents.erase(p);
  }
  if (have_base) {
    Extent& b = base->second;
    if (!in_place) {
      delta += static_cast<int64_t>(charge(cap)) - static_cast<int64_t>(charge(b.cap));
      b.buf = std::move(storage);
      b.cap = cap;
    }
    b.head = head;
    b.len = total;
    if (base->first != ns) {
      auto node = v.extents.extract(base);
      node.key() = ns;
      v.extents.insert(std::move(node));
    }
  } else {
    v.extents.emplace(ns, Extent{std::move(storage), cap, head, total});
    delta += static_cast<int64_t>(extent_cost(cap));
  }
  v.received = received;
  v.stamp = ++clock_;
  v.cost = static_cast<uint64_t>(static_cast<int64_t>(v.cost) + delta);
  order_.insert(Victim{std::get<0>(k), v.stamp, k});
  by_holding_.insert(holding(k, v));
  size_ = static_cast<uint64_t>(static_cast<int64_t>(size_) + delta);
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

    // Messages already delivered are retransmissions: nothing of them is kept, unless the
    // message was delivered from plaintext records and this one is protected.
    if (hh->message_sequence < next_message_sequence_ && !awaits_protected(hh->message_sequence, rh->epoch)) {
      continue;
    }
    // A zero-length fragment of a longer message adds nothing: it makes no entry either.
    if (data.empty() && hh->length != 0) continue;
    const Key k{hh->message_sequence, rh->epoch, static_cast<uint8_t>(hh->handshake_type), hh->length};
    // Stored span by span.
    uint32_t at = hh->fragment_offset;
    do {
      const auto [start, size] = span_of(hh->length, at);
      const auto piece = data.first(std::min<size_t>(data.size(), start + size - at));
      (void)store(k, at, piece);
      at += static_cast<uint32_t>(piece.size());
      data = data.subspan(piece.size());
    } while (!data.empty());
  }
  check();
  return true;
}

std::pair<std::vector<uint8_t>, uint16_t> FragmentBuffer::deliver(std::map<Key, Version>::iterator done) {
  const auto [seq, epoch, type, length] = done->first;
  HandshakeHeader header;
  header.handshake_type = static_cast<HandshakeType>(type);
  header.length = length;
  header.message_sequence = seq;
  header.fragment_offset = 0;
  header.fragment_length = length;
  std::vector<uint8_t> out;
  out.reserve(kHandshakeHeaderSize + length);
  header.marshal(out);
  for (const auto& [start, p] : done->second.extents) out.insert(out.end(), p.buf.get() + p.head, p.buf.get() + p.head + p.len);
  if (epoch != 0) delivered_protected_.insert(seq);
  // Every version of this message goes: the one delivered and those that lost.
  auto v = versions_.lower_bound(Key{seq, 0, 0, 0});
  while (v != versions_.end() && std::get<0>(v->first) == seq) erase(v++);
  return std::pair{std::move(out), epoch};
}

Result<std::pair<std::vector<uint8_t>, uint16_t>> FragmentBuffer::pop(const Reads& reads) {
  auto read = [&](const Key& k) {
    return !reads || reads(std::get<0>(k), std::get<1>(k), static_cast<HandshakeType>(std::get<2>(k)));
  };
  // A protected version of a message delivered from plaintext records, once complete.
  for (auto it = versions_.begin(); it != versions_.end() && std::get<0>(it->first) < next_message_sequence_; ++it) {
    if (complete(it->first, it->second) && read(it->first)) {
      auto out = deliver(it);
      check();
      return out;
    }
  }
  const uint16_t seq = next_message_sequence_;
  // Of the versions of the next message, the first that was complete (none is added to after).
  auto done = versions_.end();
  for (auto it = versions_.lower_bound(Key{seq, 0, 0, 0}); it != versions_.end() && std::get<0>(it->first) == seq;
       ++it) {
    if (complete(it->first, it->second) && read(it->first) &&
        (done == versions_.end() || it->second.stamp < done->second.stamp)) {
      done = it;
    }
  }
  if (done == versions_.end()) return fail(Error(Error::Kind::ErrEmptyFragment));
  auto out = deliver(done);
  ++next_message_sequence_;
  // Later versions of it may stand, or fragments of messages up to it.
  check();
  return out;
}

void FragmentBuffer::release() {
  versions_.clear();
  order_.clear();
  by_holding_.clear();
  size_ = 0;
}

void FragmentBuffer::verify() const {
  uint64_t total = 0;
  for (const auto& [k, v] : versions_) {
    const auto [seq, epoch, type, length] = k;
    // Named only when a check fails.
    auto name = [&] { return fmt::format("version {}/{}/{}/{}", seq, epoch, type, length); };
    if (seq < next_message_sequence_ && !awaits_protected(seq, epoch)) broken(name() + " held, and delivered already");
    if (!order_.contains(Victim{seq, v.stamp, k})) broken(name() + " missing from the eviction order");
    if (!by_holding_.contains(holding(k, v))) broken(name() + " missing from the holdings");
    uint64_t cost = fixed_cost();
    uint64_t received = 0;
    if (length == 0 && (!v.empty_seen || !v.extents.empty())) broken(name() + " of an empty message holds extents");
    uint32_t end = 0;
    bool any = false;
    for (const auto& [start, x] : v.extents) {
      const auto [span_start, span_size] = span_of(length, start);
      if (x.len == 0 || x.cap > span_size || uint64_t{x.head} + x.len > x.cap || uint64_t{start} + x.len > span_start + span_size) {
        broken(fmt::format("{}: extent at {} of {} bytes in {} at {} leaves its storage or span", name(), start, x.len, x.cap, x.head));
      }
      // Storage grows by doubling at most: never above twice what it holds (16 bytes at least).
      if (x.cap > std::max<uint64_t>(16, uint64_t{2} * x.len)) {
        broken(fmt::format("{}: extent at {} of {} bytes has {} bytes of storage", name(), start, x.len, x.cap));
      }
      if (any && (start < end || (start == end && start != span_start))) {
        broken(fmt::format("{}: extent at {} overlaps or touches the one before it", name(), start));
      }
      end = start + x.len;
      any = true;
      received += x.len;
      cost += extent_cost(x.cap);
    }
    if (received != v.received || received > length) {
      broken(fmt::format("{} counts {} bytes received and holds {}", name(), v.received, received));
    }
    if (cost != v.cost) broken(fmt::format("{} takes {} and counts {}", name(), cost, v.cost));
    total += cost;
  }
  if (order_.size() != versions_.size() || by_holding_.size() != versions_.size()) {
    broken(fmt::format("{} versions, {} in the eviction order, {} in the holdings", versions_.size(), order_.size(),
                       by_holding_.size()));
  }
  if (total != size_) broken(fmt::format("the versions take {} and the buffer counts {}", total, size_));
  if (size_ > kFragmentBufferMaxSize) broken(fmt::format("{} bytes held, above the bound", size_));
}

}  // namespace dtls
