// A network namespace that a test suite makes for itself: a veth pair fl0/fl1 with 10.55.0.1/24
// and 10.55.0.2/24, both ends inside, loopback up and multicast routed over fl0. Nothing the
// tests send leaves it. Tests skip with a clear message without root or namespaces.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

namespace testkit {

class NetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      why_not_ = "needs root to create a network namespace";
      return;
    }
    ns_ = "fltest" + std::to_string(getpid());
    const std::string n = "ip -n " + ns_ + " ";
    if (!sh("ip netns add " + ns_) || !sh(n + "link add fl0 type veth peer name fl1") ||
        !sh(n + "addr add 10.55.0.1/24 dev fl0") || !sh(n + "addr add 10.55.0.2/24 dev fl1") ||
        !sh(n + "link set lo up") || !sh(n + "link set fl0 up multicast on") ||
        !sh(n + "link set fl1 up multicast on") || !sh(n + "route add 224.0.0.0/4 dev fl0")) {
      why_not_ = "network namespaces with veth pairs are not available here";
      sh("ip netns del " + ns_);
      ns_.clear();
    }
  }
  static void TearDownTestSuite() {
    if (!ns_.empty()) sh("ip netns del " + ns_);
    ns_.clear();
  }
  void SetUp() override {
    if (ns_.empty()) GTEST_SKIP() << why_not_;
  }

  // Runs the body on a thread that has entered the namespace. An exception from the body (a
  // run that did not finish in time) fails the test with its text instead of ending the process,
  // so the suite's teardown still deletes the namespace.
  template <class F>
  void in_namespace(F body) {
    std::thread t([&] {
      int fd = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter the namespace";
        if (fd >= 0) close(fd);
        return;
      }
      close(fd);
      try {
        body();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "in the namespace: " << e.what();
      }
    });
    t.join();
  }

 private:
  static bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
  static inline std::string ns_;
  static inline std::string why_not_;
};

}  // namespace testkit
