#include "bin/ferrylink/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ferrylink {

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  std::_Exit(kFatalStatus);
}

void fatal(std::string_view text, const util::ErrorInterface& error) {
  fatal(std::string(text) + ": " + error.message());
}

}  // namespace ferrylink
