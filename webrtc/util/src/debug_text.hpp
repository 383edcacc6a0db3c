// Text forms of raw bytes for packets' display and debugging forms.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace util {

// A byte-string literal: b"..." with \0 \t \n \r \" \\ escapes and \xNN for the other bytes
// outside the printable ASCII range.
std::string bytes_literal(std::span<const uint8_t> bytes);

}  // namespace util
