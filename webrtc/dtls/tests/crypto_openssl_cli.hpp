// Runs the `openssl` command line in a private temporary folder, for tests that use it as an
// independent peer (keys, signatures, certificate chains).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace openssl_cli {

class Dir {
 public:
  Dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fl-dtls-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Runs a shell command in the folder; true on exit status 0.
  bool run(const std::string& cmd) const {
    std::string full = "cd '" + path_.string() + "' && ( " + cmd + " ) >/dev/null 2>&1";
    return std::system(full.c_str()) == 0;
  }
  std::vector<uint8_t> read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string read_text(const std::string& name) const {
    auto b = read(name);
    return {b.begin(), b.end()};
  }
  void write(const std::string& name, const std::vector<uint8_t>& data) const {
    std::ofstream out(file(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }

 private:
  std::filesystem::path path_;
};

inline bool available() { return std::system("openssl version >/dev/null 2>&1") == 0; }

}  // namespace openssl_cli
