// What FORWARD-TSNs skipped on stream identifiers that have no life yet: for each, the last
// ordered message given up, kept for the use the identifier's first DATA (or our open) makes. A
// few bytes per identifier in pages of 256 made on demand, so the whole identifier space fits
// (about 140 KB at most): no skip is ever dropped for want of room, and nothing needs to expire.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>

#include "sctp/src/sequence_numbers.hpp"

namespace sctp::detail {

class SkipTable {
 public:
  // The messages of `id` up to `ssn` were given up (a later skip already kept stays).
  void note(uint16_t id, Ssn ssn) {
    if (!pages_) pages_ = std::make_unique<Pages>();
    auto& page = (*pages_)[id >> 8];
    if (!page) page = std::make_unique<Page>();
    const size_t k = id & 0xff;
    if (page->has[k]) {
      if (ssn > Ssn(page->ssn[k])) page->ssn[k] = ssn.value();
      return;
    }
    page->has[k] = true;
    page->ssn[k] = ssn.value();
    ++page->n;
    ++size_;
  }
  // What was skipped on `id`, forgotten here.
  std::optional<Ssn> take(uint16_t id) {
    Page* page = page_of(id);
    const size_t k = id & 0xff;
    if (!page || !page->has[k]) return std::nullopt;
    page->has[k] = false;
    --size_;
    const Ssn ssn(page->ssn[k]);
    if (--page->n == 0) (*pages_)[id >> 8].reset();
    return ssn;
  }
  // What was skipped on `id`, left in place.
  std::optional<Ssn> peek(uint16_t id) const {
    const Page* page = page_of(id);
    const size_t k = id & 0xff;
    if (!page || !page->has[k]) return std::nullopt;
    return Ssn(page->ssn[k]);
  }
  bool has(uint16_t id) const {
    const Page* page = page_of(id);
    return page && page->has[id & 0xff];
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    pages_.reset();
    size_ = 0;
  }

 private:
  struct Page {
    std::bitset<256> has;
    std::array<uint16_t, 256> ssn{};
    size_t n = 0;
  };
  using Pages = std::array<std::unique_ptr<Page>, 256>;
  Page* page_of(uint16_t id) const { return pages_ ? (*pages_)[id >> 8].get() : nullptr; }

  std::unique_ptr<Pages> pages_;
  size_t size_ = 0;
};

}  // namespace sctp::detail
