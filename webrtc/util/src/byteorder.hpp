// Bounded big-endian reading and writing, used by every wire-format parser and writer.
// A Reader never reads past its end: each read checks the remaining length first and fails
// (returns none) instead; unaligned loads go through memcpy.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace util {

inline uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t load_be24(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}
inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint64_t load_be48(const uint8_t* p) {
  return (static_cast<uint64_t>(load_be16(p)) << 32) | load_be32(p + 2);
}
inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline void store_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void store_be24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void store_be32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void store_be48(uint8_t* p, uint64_t v) {
  store_be16(p, static_cast<uint16_t>(v >> 32));
  store_be32(p + 2, static_cast<uint32_t>(v));
}
inline void store_be64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// A cursor over a byte span. Every read returns none (and consumes nothing) when fewer bytes
// remain than it needs.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }

  std::optional<uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<uint16_t> u16() { return fixed<uint16_t, 2>(load_be16); }
  std::optional<uint32_t> u24() { return fixed<uint32_t, 3>(load_be24); }
  std::optional<uint32_t> u32() { return fixed<uint32_t, 4>(load_be32); }
  std::optional<uint64_t> u48() { return fixed<uint64_t, 6>(load_be48); }
  std::optional<uint64_t> u64() { return fixed<uint64_t, 8>(load_be64); }
  // The next n bytes as a view into the underlying data.
  std::optional<std::span<const uint8_t>> bytes(size_t n) {
    if (remaining() < n) return std::nullopt;
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  template <class T, size_t N, class F>
  std::optional<T> fixed(F load) {
    if (remaining() < N) return std::nullopt;
    T v = load(data_.data() + pos_);
    pos_ += N;
    return v;
  }
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Appends big-endian values to a byte vector.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { put<2>(v, store_be16); }
  void u24(uint32_t v) { put<3>(v, store_be24); }
  void u32(uint32_t v) { put<4>(v, store_be32); }
  void u48(uint64_t v) { put<6>(v, store_be48); }
  void u64(uint64_t v) { put<8>(v, store_be64); }
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  size_t size() const { return out_.size(); }
  // Overwrites a 16-bit value at an earlier position (for lengths known only later).
  void patch_u16(size_t pos, uint16_t v) { store_be16(out_.data() + pos, v); }
  void patch_u24(size_t pos, uint32_t v) { store_be24(out_.data() + pos, v); }
  void patch_u32(size_t pos, uint32_t v) { store_be32(out_.data() + pos, v); }

 private:
  template <size_t N, class T, class F>
  void put(T v, F store) {
    size_t at = out_.size();
    out_.resize(at + N);
    store(out_.data() + at, v);
  }
  std::vector<uint8_t>& out_;
};

}  // namespace util
