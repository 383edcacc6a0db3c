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

// A certificate of the test chains that another signs: files `name`.key, .pem and .der, the subject,
// the lines of its extension file and its issuer ("int" or "other" for a leaf).
struct Leaf {
  std::string name;
  std::string subject;
  std::string extensions;
  std::string issuer;
};

// Makes two self-signed roots, "root" and "other", an intermediate "int" that root signs, and
// the given leaves, all with P-256 keys and valid for 30 days, each as name.key, .pem and .der.
inline ::testing::AssertionResult make_chains(const Dir& d, const std::vector<Leaf>& leaves) {
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  const std::string ca = "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
  std::vector<Leaf> issued = {
      {"int", "/CN=inter", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign", "root"}};
  issued.insert(issued.end(), leaves.begin(), leaves.end());
  std::vector<std::string> steps = {
      "openssl req -x509 " + ec + " -keyout root.key -out root.pem -days 30 -subj /CN=root " + ca,
      "openssl req -x509 " + ec + " -keyout other.key -out other.pem -days 30 -subj /CN=other " + ca,
  };
  std::vector<std::string> names = {"root", "other"};
  for (const auto& l : issued) {
    const std::string ext = l.extensions + "\n";
    d.write(l.name + ".ext", std::vector<uint8_t>(ext.begin(), ext.end()));
    steps.push_back("openssl req -new " + ec + " -keyout " + l.name + ".key -out " + l.name + ".csr -subj " +
                    l.subject);
    steps.push_back("openssl x509 -req -in " + l.name + ".csr -CA " + l.issuer + ".pem -CAkey " + l.issuer +
                    ".key -CAcreateserial -days 30 -extfile " + l.name + ".ext -out " + l.name + ".pem");
    names.push_back(l.name);
  }
  for (const auto& n : names) steps.push_back("openssl x509 -in " + n + ".pem -outform DER -out " + n + ".der");
  for (const auto& s : steps)
    if (!d.run(s)) return ::testing::AssertionFailure() << s;
  return ::testing::AssertionSuccess();
}

// A suite whose tests share the files `Self::make(dir)` makes once with the openssl command
// line; every test is skipped where openssl is not installed.
template <class Self>
class Suite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!available()) return;
    dir_ = new Dir();
    Self::make(*dir_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "the openssl command line is not installed";
  }
  static std::vector<uint8_t> der(const std::string& name) { return dir_->read(name + ".der"); }

  static inline Dir* dir_ = nullptr;
};

}  // namespace openssl_cli
