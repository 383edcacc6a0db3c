#pragma once

#include <cstddef>
#include <cstdio>

namespace ferrylink {

// Datagram buffer size; printed as the MTU.
inline constexpr size_t kMtu = 2040;

// The usage text written when the argument count is wrong.
void print_usage(std::FILE* out);

}  // namespace ferrylink
