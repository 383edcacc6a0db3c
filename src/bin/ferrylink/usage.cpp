/*
 * Writes the usage text to the given stream: the one-argument rule, the compiler's build date and
 * time, a build id (or "dev"), the version, the MTU and the licence notice.
 */
#include "bin/ferrylink/usage.hpp"

#include <fmt/format.h>

#ifndef FERRYLINK_BUILD_ID
// Applies only when the build defines no id of its own.
#define FERRYLINK_BUILD_ID "dev"
#endif

namespace ferrylink {

void print_usage(std::FILE* out) {
  fmt::print(out, "Expecting exactly one argument, the TOML file with connection parameters.\n");
  fmt::print(out, "Build date: {}\n", __DATE__);
  fmt::print(out, "Build time: {} ({}, ferrylink {})\n", __TIME__, FERRYLINK_BUILD_ID, "0.1.0");
  fmt::print(out, "--\n");
  fmt::print(out, "MTU: {}\n", kMtu);
  fmt::print(out,
             "ferrylink is free software under the terms of its licence; it comes with no warranty.\n"
             "Third-party notices:\n"
             "\n");
}

}  // namespace ferrylink
