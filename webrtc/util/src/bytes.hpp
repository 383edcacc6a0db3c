// Reference-counted, cheaply sliceable immutable byte sequences: the one byte-buffer type
// that carries packets between the layers.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace util {

class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of the vector's storage (no copy).
  explicit Bytes(std::vector<uint8_t> v)
      : owner_(std::make_shared<const std::vector<uint8_t>>(std::move(v))),
        data_(owner_->data()),
        size_(owner_->size()) {}
  static Bytes copy_from(std::span<const uint8_t> s) { return Bytes(std::vector<uint8_t>(s.begin(), s.end())); }
  static Bytes copy_from(std::string_view s) {
    return Bytes(std::vector<uint8_t>(s.begin(), s.end()));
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
    Bytes b;
    if (offset > size_) offset = size_;
    if (len > size_ - offset) len = size_ - offset;
    b.owner_ = owner_;
    b.data_ = data_ + offset;
    b.size_ = len;
    return b;
  }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }
  friend bool operator==(const Bytes& a, std::span<const uint8_t> b) {
    return a.size_ == b.size() && (a.size_ == 0 || std::memcmp(a.data_, b.data(), a.size_) == 0);
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace util
