// Test support: child processes (the tool itself, openssl, a WebSocket server) and temporary files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fltest {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program to its end with extra environment variables and the given standard input. One
// that has not ended within `limit` is killed (status 137), and `err` ends with a line saying so.
ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                          const std::string& input = "", std::chrono::seconds limit = std::chrono::seconds(120));

// How long to wait for the first line of a helper program (a Python service) that says it is
// ready: a busy machine can take many seconds to start one.
constexpr int kStartUpSeconds = 60;

// A program running in the background, stopped (by its own pid: SIGTERM, then SIGKILL after 10 s)
// when this goes away.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // Reads standard output up to and including the next line feed (without it), waiting at most
  // `seconds`.
  std::optional<std::string> read_line(int seconds = 10);
  // Everything the program wrote to standard output after the lines already read, once it ended.
  std::string wait_and_read_rest(int seconds = 10);
  // The exit status (128 + signal when killed) once the program ends within `seconds`.
  std::optional<int> wait_exit(int seconds);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
};

// A fresh directory under the system's temporary directory, removed with its files at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace fltest
