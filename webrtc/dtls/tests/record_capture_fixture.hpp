// Loads the DTLS captures of tests/fixtures: datagrams cut into records, and the keylog.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/src/byteorder.hpp"

namespace capture {

// One record as cut from a datagram: its 13-byte header and body, with from_client set when the
// line's tag is "c".
struct Record {
  bool from_client;
  std::vector<uint8_t> bytes;
};

// cipher is the file stem after its first five characters, the "dtls_" prefix fixture_files
// requires, so "dtls_abc.txt" gives "abc".
struct Capture {
  std::string cipher;
  std::vector<Record> records;
  std::vector<uint8_t> client_random;
  std::vector<uint8_t> master_secret;
};

// Reads two hex digits per byte; an odd trailing digit is dropped.
inline std::vector<uint8_t> from_hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Skips blank and '#' lines; a CLIENT_RANDOM line gives the keylog's two values, and any other
// line is a direction tag and one hex datagram.
inline Capture load(const std::filesystem::path& path) {
  Capture c;
  c.cipher = path.stem().string().substr(5);
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string tag, a, b;
    ls >> tag >> a >> b;
    if (tag == "CLIENT_RANDOM") {
      c.client_random = from_hex(a);
      c.master_secret = from_hex(b);
      continue;
    }
    auto d = from_hex(a);
    // A datagram carries records back to back, each 13 header bytes plus its length.
    size_t off = 0;
    while (off + 13 <= d.size()) {
      // The big-endian length sits at header bytes 11-12; a record claiming more than remains is
      // cut at the datagram's end, and a tail under 13 bytes is ignored.
      size_t len = util::load_be16(d.data() + off + 11);
      size_t end = std::min(d.size(), off + 13 + len);
      c.records.push_back({tag == "c", std::vector<uint8_t>(d.begin() + off, d.begin() + end)});
      off = end;
    }
  }
  return c;
}

inline std::vector<std::filesystem::path> fixture_files() {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(FL_TEST_DIR) / "fixtures")) {
    if (e.path().extension() == ".txt" && e.path().filename().string().starts_with("dtls_")) out.push_back(e.path());
  }
  // Sorted so the fixtures are tested in the same order on every run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace capture
