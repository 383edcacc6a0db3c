// Two associations established over an in-memory link on virtual time, for the fuzz targets
// that feed one of them (this layer's and those of the layers above).
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>

#include "sctp/src/association/association.hpp"
#include "util/testkit/core/pipe.hpp"
#include "util/testkit/core/run.hpp"

namespace sctp_fuzz {

// The targets name its parts with a structured binding: auto& [io, clock, link, a, b] = pair.
struct AssociationPair {
  boost::asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
  testkit::PipePair link;                                            // bound as over DTLS
  std::shared_ptr<sctp::Association> a;                              // over link.a
  std::shared_ptr<sctp::Association> b;                              // over link.b

  // Both start as clients at once (an INIT collision); aborts when either fails to establish.
  // `window_a`: a's receive window (0: the default); `a_to_b`: how the link treats a's datagrams
  // (its filter lets a target make b deaf to a for a while).
  AssociationPair(const char* name_a, const char* name_b, uint32_t window_a = 0, testkit::LinkProfile a_to_b = {})
      : link(testkit::pipe(io.get_executor(), clock, std::move(a_to_b))) {
    auto config_a = config(link.a, name_a);
    config_a.max_receive_buffer_size = window_a;
    auto ra = testkit::spawn(io, sctp::Association::client(std::move(config_a)));
    auto rb = testkit::spawn(io, sctp::Association::client(config(link.b, name_b)));
    testkit::drive(*clock, [&] { return ra->done && rb->done; }, std::chrono::minutes(1));
    if (!(ra->done && rb->done && ra->value && *ra->value && rb->value && *rb->value)) std::abort();
    a = **ra->value;
    b = **rb->value;
  }

  // Both ends close, and time passes until every task has seen its end.
  void close() {
    (void)testkit::spawn(io, a->close());
    (void)testkit::spawn(io, b->close());
    clock->settle();
    clock->advance(std::chrono::hours(1));
    clock->settle();
  }

 private:
  sctp::Config config(std::shared_ptr<util::Conn> conn, const char* name) const {
    sctp::Config c;
    c.net_conn = std::move(conn);
    c.name = name;
    c.clock = clock;
    return c;
  }
};

}  // namespace sctp_fuzz
