/*
 * Checks UTF-8 one sequence at a time. `step` sorts the sequence at an index into valid (with its
 * width), invalid (with the length of its bad prefix) or incomplete (the input ends inside it).
 * `check_utf8` stops at the first failure and reports the valid prefix length, while `utf8_lossy`
 * writes U+FFFD for each failure and moves past it. The remaining functions turn a failure into
 * message text, a debug form and a leaf error.
 */
#include "util/src/utf8.hpp"

#include <fmt/format.h>

namespace util {

namespace {
// 0 when the byte cannot start a sequence.
size_t utf8_width(uint8_t b) {
  if (b < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms; bytes above
  // 0xF4 would start values beyond U+10FFFF.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}
bool cont(uint8_t b) { return (b & 0xC0) == 0x80; }
// The range allowed for the second byte after a lead byte.
bool second_ok(uint8_t lead, uint8_t b) {
  switch (lead) {
    // These ranges reject overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF
    // (F4) at the second byte.
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return cont(b);
  }
}
// At i: the length of a valid sequence (>0), or the failure: error_len n (none for "incomplete").
struct Step {
  size_t valid = 0;
  std::optional<size_t> error_len;
};
Step step(std::span<const uint8_t> b, size_t i) {
  const size_t w = utf8_width(b[i]);
  if (w == 0) return {0, 1};
  if (w == 1) return {1, {}};
  for (size_t k = 1; k < w; ++k) {
    // The input ends inside the sequence, so the result is incomplete and carries no error length.
    if (i + k >= b.size()) return {0, std::nullopt};
    const bool ok = k == 1 ? second_ok(b[i], b[i + k]) : cont(b[i + k]);
    // The error length counts the lead byte and the bytes accepted before the bad one. For E2 82
    // 41 the check fails at k=2, so the error length is 2 and 41 is examined afresh as the next
    // sequence.
    if (!ok) return {0, k};
  }
  return {w, {}};
}
}  // namespace

std::optional<Error::Utf8Failure> check_utf8(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size()) {
    const Step s = step(b, i);
    if (s.valid == 0) return Error::Utf8Failure{{b.begin(), b.end()}, i, s.error_len};
    i += s.valid;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  size_t i = 0;
  while (i < b.size()) {
    const Step s = step(b, i);
    if (s.valid != 0) {
      out.append(reinterpret_cast<const char*>(b.data() + i), s.valid);
      i += s.valid;
    } else {
      out += "\xEF\xBF\xBD";
      // An incomplete tail becomes a single U+FFFD and ends the loop; trailing F0 9F gives one
      // replacement.
      i += s.error_len.value_or(b.size() - i);
    }
  }
  return out;
}

std::string utf8_failure_text(const Error::Utf8Failure& f) {
  if (f.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *f.error_len, f.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", f.valid_up_to);
}

std::string utf8_failure_debug(const Error::Utf8Failure& f) {
  return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", f.valid_up_to,
                     f.error_len ? fmt::format("Some({})", *f.error_len) : std::string("None"));
}

std::shared_ptr<const ErrorInterface> utf8_failure_cause(const Error::Utf8Failure& f) {
  return std::make_shared<LeafError>(utf8_failure_text(f), utf8_failure_debug(f));
}

}  // namespace util
