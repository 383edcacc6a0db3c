// Text helpers shared by the packets' display and debug forms.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace rtcp::detail {

// A byte-string literal: b"..." with \0 \t \n \r \" \\ escapes and \xNN for other bytes
// outside the printable range.
std::string byte_string(std::span<const uint8_t> bytes);

}  // namespace rtcp::detail
