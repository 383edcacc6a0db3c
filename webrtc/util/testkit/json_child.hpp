// A child process that a test talks to in JSON lines over two pipes (a browser driver, say).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

class JsonChild {
 public:
  explicit JsonChild(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  JsonChild(const JsonChild&) = delete;
  JsonChild& operator=(const JsonChild&) = delete;
  ~JsonChild() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  // The next line as JSON; none at the end of the output or for a line that is not JSON.
  std::optional<nlohmann::json> read() {
    std::string line;
    int c;
    while (from_ && (c = fgetc(from_)) != EOF && c != '\n') line += static_cast<char>(c);
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (line.empty() || j.is_discarded()) return std::nullopt;
    return j;
  }
  void write(const nlohmann::json& j) {
    if (!to_) return;
    fputs((j.dump() + "\n").c_str(), to_);
    fflush(to_);
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace testkit
