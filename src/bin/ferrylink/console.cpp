#include "bin/ferrylink/console.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bin/ferrylink/fatal.hpp"
#include "lib/codec.hpp"
#include <fmt/format.h>

namespace ferrylink {

namespace {
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }
// A terminal in canonical mode keeps at most 4,095 characters of a line and drops the rest,
// so a pasted offer longer than that would arrive cut. While the offer line is read, a
// terminal on the input hands over every character as it comes (echo, Enter and Ctrl-C keep
// working); its settings are restored afterwards.
class WholeLineInput {
 public:
  explicit WholeLineInput(int fd) : fd_(fd) {
    if (fd_ < 0 || !::isatty(fd_) || ::tcgetattr(fd_, &saved_) != 0 || !(saved_.c_lflag & ICANON)) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  ~WholeLineInput() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  WholeLineInput(const WholeLineInput&) = delete;
  WholeLineInput& operator=(const WholeLineInput&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

Result<std::string> read_offer_line(std::FILE* in) {
  WholeLineInput whole(::fileno(in));
  std::string line;
  while (true) {
    int c = std::fgetc(in);
    if (c == EOF) {
      if (std::ferror(in)) {
        if (errno == EINTR) {
          std::clearerr(in);
          continue;
        }
        return std::unexpected(Error::other("Cannot read the offer!: " + os_error(errno)));
      }
      break;
    }
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  if (!is_utf8(line)) return std::unexpected(Error::other("Cannot read the offer!: stream did not contain valid UTF-8"));
  if (line.ends_with('\n')) {
    line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
  }
  return line;
}

Result<std::string> read_offer_con_host(int fd) {
  std::string raw;
  char buf[8192];
  bool done = false;
  while (!done) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input, or a read error: keep what was read
    for (ssize_t i = 0; i < n; ++i) {
      raw += buf[i];
      if (buf[i] == '/') {
        done = true;
        break;
      }
    }
  }
  if (!is_utf8(raw)) return std::unexpected(Error::other("Input not UTF-8"));
  std::string text;
  for (char c : raw) {
    if (c != '\n' && c != '\r' && c != ' ') text += c;
  }
  // Drop the last character (normally the closing "/"), a whole UTF-8 sequence.
  if (!text.empty()) {
    size_t i = text.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    text.erase(i);
  }
  return text;
}

std::string read_offer_from_stdin(const ConnectionParameters& params) {
  auto r = params.con_host.value_or(false) ? read_offer_con_host(STDIN_FILENO) : read_offer_line(stdin);
  if (!r) fatal(r.error().message());
  return std::move(*r);
}

std::string encode_description(const webrtc::RTCSessionDescription& d) { return base64_encode(d.to_json()); }

Result<void> write_answer(std::FILE* out, const std::optional<webrtc::RTCSessionDescription>& local) {
  if (!local) return std::unexpected(Error::other("Empty local SD."));
  std::string line = encode_description(*local) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
    return std::unexpected(Error::other("failed printing to stdout: " + os_error(errno)));
  }
  return {};
}

void print_answer(const std::optional<webrtc::RTCSessionDescription>& local, const ConnectionParameters&) {
  if (auto r = write_answer(stdout, local); !r) fatal(r.error().message());
}

Result<webrtc::RTCSessionDescription> decode_offer(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected(Error::other("base64 conversion error: " + bytes.error().message()));
  std::string json(bytes->begin(), bytes->end());
  if (size_t ok = utf8_valid_up_to(json); ok != json.size()) {
    return std::unexpected(Error::other(fmt::format("base64 conversion error: invalid utf-8 sequence from index {}", ok)));
  }
  auto d = webrtc::RTCSessionDescription::from_json(json);
  if (!d) return std::unexpected(Error::other("Error parsing the offer!: " + d.error().message()));
  return std::move(*d);
}

}  // namespace ferrylink
