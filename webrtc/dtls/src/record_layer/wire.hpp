// Helpers shared by the DTLS byte-format readers: a read that comes up short becomes the
// end-of-input error ("failed to fill whole buffer").
#pragma once

#include <optional>

#include "dtls/src/error.hpp"
#include "util/src/byteorder.hpp"

// Declares `var` from a util::Reader read, or returns the end-of-input error.
#define FL_DTLS_READ(var, expr)                                                   \
  auto var##_read_ = (expr);                                                      \
  if (!var##_read_) return ::dtls::fail(::dtls::Error::unexpected_eof());         \
  auto var = *var##_read_

namespace dtls {

// A Reader limited to the next `n` bytes of `r` (which skips them), or none when fewer remain.
inline std::optional<util::Reader> sub_reader(util::Reader& r, size_t n) {
  auto b = r.bytes(n);
  if (!b) return std::nullopt;
  return util::Reader(*b);
}

}  // namespace dtls
