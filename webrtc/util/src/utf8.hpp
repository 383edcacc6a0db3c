// UTF-8 checking for text that arrives on the wire, as the standard decoders check it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "util/src/error.hpp"

namespace util {

// The failure of the first invalid sequence (valid prefix length, length of the bad sequence,
// none when the input ends inside a sequence), or nothing when the bytes are valid UTF-8.
std::optional<Error::Utf8Failure> check_utf8(std::span<const uint8_t> bytes);

// The bytes as text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::string utf8_failure_text(const Error::Utf8Failure& f);
// "Utf8Error { valid_up_to: I, error_len: Some(N) }" (None when incomplete).
std::string utf8_failure_debug(const Error::Utf8Failure& f);
// The failure as the leaf of a cause chain (its text and debugging form).
std::shared_ptr<const ErrorInterface> utf8_failure_cause(const Error::Utf8Failure& f);

}  // namespace util
