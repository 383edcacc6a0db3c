// Reference-counted, cheaply sliceable immutable byte sequences: the one byte-buffer type
// that carries packets between the layers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

namespace detail {

// The shared storage behind Bytes: a reference count, then either the bytes themselves (one
// allocation for count and data) or a vector whose storage was handed over.
struct BytesStorage {
  enum class Kind : uint8_t { Inline, Vector };
  std::atomic<uint32_t> refs{1};
  Kind kind = Kind::Inline;
  uint32_t capacity = 0;  // bytes after the header (Inline)

  uint8_t* inline_data() { return reinterpret_cast<uint8_t*>(this) + kHeaderSize; }
  static constexpr size_t kHeaderSize = 16;
};
static_assert(sizeof(BytesStorage) <= BytesStorage::kHeaderSize);

struct VectorStorage : BytesStorage {
  explicit VectorStorage(std::vector<uint8_t> v) : vec(std::move(v)) { kind = Kind::Vector; }
  std::vector<uint8_t> vec;
};

// Inline storage for at least n bytes: small and datagram-sized blocks come from a per-thread
// cache of freed blocks (bounded), larger ones straight from the allocator.
BytesStorage* allocate_bytes_storage(size_t n);
// Frees storage whose count reached zero (back to the calling thread's cache where it fits).
void release_bytes_storage(BytesStorage* s) noexcept;
// The bytes of memory that inline storage for n bytes takes (its block, count included).
size_t bytes_storage_footprint(size_t n);

}  // namespace detail

class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of the vector's storage (no copy).
  explicit Bytes(std::vector<uint8_t> v) {
    if (v.empty()) return;
    auto* s = new detail::VectorStorage(std::move(v));
    storage_ = s;
    data_ = s->vec.data();
    size_ = s->vec.size();
  }
  Bytes(const Bytes& o) noexcept : storage_(o.storage_), data_(o.data_), size_(o.size_) { retain(); }
  Bytes(Bytes&& o) noexcept
      : storage_(std::exchange(o.storage_, nullptr)), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Bytes& operator=(const Bytes& o) noexcept {
    if (this != &o) {
      Bytes tmp(o);
      swap(tmp);
    }
    return *this;
  }
  Bytes& operator=(Bytes&& o) noexcept {
    if (this != &o) {
      Bytes tmp(std::move(o));
      swap(tmp);
    }
    return *this;
  }
  ~Bytes() { release(); }

  // n bytes written by fill(std::span<uint8_t>) into storage shared with the count: one
  // allocation, none when a freed block of the size class is at hand.
  template <class F>
  static Bytes build(size_t n, F&& fill) {
    Bytes b;
    if (n == 0) return b;
    auto* s = detail::allocate_bytes_storage(n);
    b.storage_ = s;
    b.data_ = s->inline_data();
    b.size_ = n;
    fill(std::span<uint8_t>(s->inline_data(), n));
    return b;
  }
  static Bytes copy_from(std::span<const uint8_t> s) {
    return build(s.size(), [&](std::span<uint8_t> out) { std::memcpy(out.data(), s.data(), s.size()); });
  }
  static Bytes copy_from(std::string_view s) {
    return copy_from(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT: used as a view everywhere
  std::string_view as_string_view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::vector<uint8_t> to_vector() const { return {data_, data_ + size_}; }

  // A view of [offset, offset + len) sharing the same storage. Clamped to the bounds.
  Bytes slice(size_t offset, size_t len = SIZE_MAX) const {
    Bytes b(*this);
    if (offset > size_) offset = size_;
    if (len > size_ - offset) len = size_ - offset;
    b.data_ = data_ + offset;
    b.size_ = len;
    return b;
  }

  // The memory this value keeps alive: its whole storage block, however little of it the view
  // covers (a slice of a datagram keeps the datagram). 0 for an empty value.
  size_t storage_footprint() const {
    if (!storage_) return 0;
    if (storage_->kind == detail::BytesStorage::Kind::Vector) {
      return sizeof(detail::VectorStorage) + static_cast<const detail::VectorStorage*>(storage_)->vec.capacity();
    }
    return detail::BytesStorage::kHeaderSize + storage_->capacity;
  }
  // The same for a copy of n bytes made with copy_from or build.
  static size_t footprint_of_copy(size_t n) { return n == 0 ? 0 : detail::bytes_storage_footprint(n); }

  void swap(Bytes& o) noexcept {
    std::swap(storage_, o.storage_);
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
  }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }
  friend bool operator==(const Bytes& a, std::span<const uint8_t> b) {
    return a.size_ == b.size() && (a.size_ == 0 || std::memcmp(a.data_, b.data(), a.size_) == 0);
  }

 private:
  void retain() const noexcept {
    if (storage_) storage_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (storage_ && storage_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) detail::release_bytes_storage(storage_);
    storage_ = nullptr;
  }

  detail::BytesStorage* storage_ = nullptr;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace util
