// A child process that a test talks to in JSON lines over two pipes (a browser driver, say).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/testkit/core/process.hpp"

namespace testkit {

class JsonChild {
 public:
  // How long read() waits for a line unless told otherwise: longer than any step of the drivers
  // the tests start (each gives up on its own within 90 s and says so), well inside a test's
  // CTest limit of 300 s.
  static constexpr std::chrono::milliseconds kReadLimit = std::chrono::seconds(120);
  // How long write() waits for room in the pipe to the child: a driver reads its input all the
  // time, and a line is far smaller than the pipe.
  static constexpr std::chrono::milliseconds kWriteLimit = std::chrono::seconds(30);

  // Starts `argv` with its standard input and output on pipes to us (its standard error is ours).
  explicit JsonChild(const std::vector<std::string>& argv, std::chrono::milliseconds read_limit = kReadLimit)
      : command_(command_line(argv)), read_limit_(read_limit) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      fail("cannot make a pipe");
      return;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      fail("cannot make a pipe");
      return;
    }
    auto pid = start_process({.argv = argv, .stdin_fd = in[0], .stdout_fd = out[1]});
    ::close(in[0]);
    ::close(out[1]);
    if (!pid) {
      ::close(in[1]);
      ::close(out[0]);
      fail("cannot start it: " + pid.error().message());
      return;
    }
    pid_ = *pid;
    to_ = in[1];
    from_ = out[0];
    // Our end only (the child's is a file description of its own), so that write() keeps its limit.
    ::fcntl(to_, F_SETFL, ::fcntl(to_, F_GETFL) | O_NONBLOCK);
  }
  JsonChild(const JsonChild&) = delete;
  JsonChild& operator=(const JsonChild&) = delete;
  // Closes the pipes (the end of its input ends a driver) and waits for the child's end (30 s;
  // a child that let a read time out gets 5 s after a SIGTERM), then kills it.
  ~JsonChild() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      if (timed_out_)
        end_process(pid_, SIGTERM, std::chrono::seconds(5));
      else
        end_process(pid_, 0, std::chrono::seconds(30));
    }
  }

  // The next line as JSON; none at the end of the output, for a line that is not JSON, or when
  // no line came within the limit (the child's, or `limit`): then error() says why, and so
  // does a line on standard error.
  std::optional<nlohmann::json> read() { return read(read_limit_); }
  std::optional<nlohmann::json> read(std::chrono::milliseconds limit) {
    if (from_ < 0) return std::nullopt;
    auto line = read_line(from_, buffered_, limit);
    if (!line) {
      if (line.error() == LineEnd::TimedOut) {
        timed_out_ = true;
        fail("no line within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
      }
      return std::nullopt;
    }
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (line->empty() || j.is_discarded()) return std::nullopt;
    return j;
  }
  // Sends `j` as one line. False when the child could not be started, has ended or closed its
  // input, or took nothing within kWriteLimit: then error() says why, and so does a line on
  // standard error (a test that goes on to read() gets what the child wrote before, then none).
  bool write(const nlohmann::json& j) {
    if (to_ < 0) return false;
    const std::string text = j.dump() + "\n";
    auto written = write_all(to_, text, kWriteLimit);
    if (written) return true;
    if (written.error() == std::errc::timed_out) {
      timed_out_ = true;
      fail("it took no input within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kWriteLimit).count()) + " s");
      return false;
    }
    std::string why = "cannot write to it: " + written.error().message();
    if (pid_ > 0) {
      // A child closes its input as it ends: give it a moment to be done, for the status.
      const auto settle = written.error() == std::errc::broken_pipe ? std::chrono::seconds(5) : std::chrono::seconds(0);
      if (auto status = wait_process(pid_, settle)) {
        why += " (it ended with status " + std::to_string(*status) + ")";
        pid_ = -1;  // reaped: its number may be given to another process
      } else if (written.error() == std::errc::broken_pipe) {
        why += " (it closed its input)";
      }
    }
    fail(why);
    return false;
  }

  // Why the child could not be started, a read gave up or a write failed; empty if none happened.
  const std::string& error() const { return error_; }

 private:
  void fail(const std::string& what) {
    error_ = "`" + command_ + "`: " + what;
    std::fprintf(stderr, "testkit::JsonChild: %s\n", error_.c_str());
  }

  std::string command_;
  std::chrono::milliseconds read_limit_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffered_;
  bool timed_out_ = false;
  std::string error_;
};

}  // namespace testkit
