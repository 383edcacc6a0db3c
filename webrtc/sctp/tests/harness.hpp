// Two associations (or one and a scripted peer) over an in-memory link on virtual time.
#pragma once

#include <chrono>
#include <functional>

#include "sctp/src/association/association.hpp"
#include "util/testkit/testkit.hpp"

namespace sctp_test {

using namespace std::chrono_literals;
using util::awaitable;
namespace asio = boost::asio;

struct Harness {
  asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);

  ~Harness() {
    // Let every task, sleepers included, see its end before the clock and the io_context go.
    for (int i = 0; i < 5; ++i) clock->settle();
    clock->advance(std::chrono::hours(24));
    for (int i = 0; i < 5; ++i) clock->settle();
  }

  // Runs ready work and moves virtual time from deadline to deadline until pred holds or the
  // limit passes. Returns pred().
  bool run_until(const std::function<bool()>& pred, util::Duration limit = std::chrono::minutes(30)) {
    const auto end = clock->now() + limit;
    clock->settle();
    while (!pred()) {
      auto now = clock->now();
      if (now >= end) return false;
      auto next = clock->next_deadline();
      util::Duration step = next ? std::max<util::Duration>(*next - now, util::Duration(0)) : util::Duration(10ms);
      clock->advance(std::min<util::Duration>(step, end - now));
    }
    return true;
  }

  sctp::Config config(std::shared_ptr<util::Conn> conn, std::string name) {
    sctp::Config c;
    c.net_conn = std::move(conn);
    c.name = std::move(name);
    c.clock = clock;
    return c;
  }

  // Two associations created as clients at once (an INIT collision), established.
  std::pair<std::shared_ptr<sctp::Association>, std::shared_ptr<sctp::Association>> connect(
      testkit::LinkProfile ab = {}, testkit::LinkProfile ba = {}) {
    auto link = testkit::pipe(clock, std::move(ab), std::move(ba));
    auto ra = testkit::spawn(io, sctp::Association::client(config(link.a, "a")));
    auto rb = testkit::spawn(io, sctp::Association::client(config(link.b, "b")));
    EXPECT_TRUE(run_until([&] { return ra->done && rb->done; }, std::chrono::minutes(10)));
    if (!ra->done || !rb->done || ra->error || rb->error || !*ra->value || !*rb->value) return {};
    return {**ra->value, **rb->value};
  }
};

}  // namespace sctp_test
