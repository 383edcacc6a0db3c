/*
 * Turns the command line and configuration file into validated connection parameters, or into an
 * exit status, before any WebRTC work starts. start_up reads the file with read_text_file, parses
 * it and logs it with secrets masked. connect_local_service opens the local UDP socket and then
 * checks the wall clock through an injectable clock function.
 */
#include "bin/ferrylink/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bin/ferrylink/fatal.hpp"
#include "bin/ferrylink/usage.hpp"
#include "lib/codec.hpp"
#include "util/src/log.hpp"

namespace ferrylink {

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  // Produces strerror's text followed by the numeric errno.
  auto os_error = [](int err) { return fmt::format("{} (os error {})", std::strerror(err), err); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried instead of being reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // UTF-8 is checked on the whole text, so a multibyte sequence split across two 8192-byte reads
  // is not misjudged.
  if (!is_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<ConnectionParameters, int> start_up(int argc, char** argv) {
  util::log::init();
  auto log = util::log::get("ferrylink");
  // argv[0] is checked too, and the fatal message gives the argument's index.
  for (int i = 0; i < argc; ++i) {
    if (!is_utf8(argv[i])) fatal(fmt::format("Argument {} is not valid Unicode", i));
  }
  log->info("Arguments received: {}", argc);
  // Exactly one argument is required. With none, argc is 1, and the usage text is printed with
  // status 2.
  if (argc != 2) {
    print_usage(stdout);
    std::fflush(stdout);
    return std::unexpected(2);
  }
  const std::string path = argv[1];
  log->info("Reading from: {}", path);
  auto text = read_text_file(path);
  if (!text) {
    log->error("{}", text.error());
    return std::unexpected(1);
  }
  auto params = ConnectionParameters::from_toml(*text);
  if (!params) fatal(params.error().message());
  // The parsed record, not the text, is logged: every secret is masked whatever its spelling.
  log->info("Configuration:\n{}", params->masked());
  log->info("Configuration: type: {}", params->type);
  // The comparison is exact and case-sensitive. Any other mode ends with status 0.
  if (params->webrtc_mode != "Accept") {
    std::fputs(fmt::format("Unsupported WebRTC Mode: {}. Probably the WRONG TOOL.\n", params->webrtc_mode).c_str(), stdout);
    std::fflush(stdout);
    return std::unexpected(0);
  }
  return std::move(*params);
}

std::chrono::system_clock::time_point system_wall_clock() { return std::chrono::system_clock::now(); }

bool before_unix_epoch(std::chrono::system_clock::time_point now) {
  // A default time_point is the epoch, so any reading before it has a negative duration.
  return now < std::chrono::system_clock::time_point{};
}

void check_wall_clock(WallClock clock) {
  if (before_unix_epoch(clock())) fatal(kClockBeforeUnixText);
}

std::shared_ptr<LocalSocket> connect_local_service(const ConnectionParameters& params, WallClock clock) {
  auto log = util::log::get("ferrylink");
  log->info("UDP socket requested");
  if (!params.port) fatal("Connecting port not specified");
  const std::string address = params.address.value_or("");  // checked by the caller
  log->info("Connecting to UDP to address {} port {}", address, *params.port);
  auto socket = LocalSocket::connect(address, *params.port);
  if (!socket) fatal(socket.error());
  log->info("Connected UDP on address {} port {}", address, *params.port);
  // The clock is checked only after the socket has connected.
  check_wall_clock(clock);
  return std::move(*socket);
}

}  // namespace ferrylink
