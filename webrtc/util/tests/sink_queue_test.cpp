#include <functional>
#include <string>
#include <vector>

#include "util/src/sink_queue.hpp"
#include "util/testkit/testkit.hpp"

using util::SinkQueue;
namespace asio = boost::asio;

namespace {

// Records what reaches it ("1", "2", ... for the datagrams' first byte, "flush", "close"); may
// act once from inside a handler: its first datagram's, or its close's.
struct Recorder : util::PacketSink {
  std::vector<std::string> events;
  std::function<void()> on_first;
  std::function<void()> on_end;

  void on_packet(util::Instant, std::span<uint8_t> bytes, util::PacketAddrs) override {
    events.push_back(std::to_string(bytes[0]));
    if (auto f = std::exchange(on_first, nullptr)) f();
  }
  void flush(util::Instant) override { events.push_back("flush"); }
  void on_close() override {
    events.push_back("close");
    if (auto f = std::exchange(on_end, nullptr)) f();
  }
};

using Events = std::vector<std::string>;

// Datagrams 1, 2 and 3 wait in the queue when the first sink binds. Whatever the sinks do from
// their handlers, each binding hears of the end once, after every datagram handed to it; one
// made after the end was heard hears of it too, from a handler of its own.
TEST(SinkQueue, EachBindingHearsOfTheEndOnceAfterItsDatagrams) {
  struct Case {
    const char* name;
    bool ended_before_bind;
    bool at_close;  // `act` runs from the first sink's close, else from its first datagram
    // Gets the queue and both sinks.
    std::function<void(SinkQueue&, Recorder& first, Recorder& second)> act;
    Events first;
    Events second;
  };
  const Case cases[] = {
      {"nothing done", true, false, nullptr, {"1", "2", "3", "flush", "close"}, {}},
      {"another sink bound during the hand-over", true, false,
       [](SinkQueue& q, Recorder&, Recorder& second) { q.bind(&second); },
       {"1"}, {"2", "3", "flush", "close"}},
      {"the same sink unbound and bound again during the hand-over", true, false,
       [](SinkQueue& q, Recorder& first, Recorder&) {
         q.bind(nullptr);
         q.bind(&first);
       },
       {"1", "2", "3", "flush", "close"}, {}},
      {"the input ends during the hand-over", false, false, [](SinkQueue& q, Recorder&, Recorder&) { q.end(); },
       {"1", "2", "3", "flush", "close"}, {}},
      {"unbound during the hand-over: the rest waits", true, false,
       [](SinkQueue& q, Recorder&, Recorder&) { q.bind(nullptr); }, {"1"}, {}},
      {"another sink bound from the first's close", true, true,
       [](SinkQueue& q, Recorder&, Recorder& second) { q.bind(&second); },
       {"1", "2", "3", "flush", "close"}, {"close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    SinkQueue q(io.get_executor(), 0);
    for (uint8_t b : {1, 2, 3}) {
      const uint8_t d[] = {b, 0};
      auto w = q.buffer().try_write(d);
      ASSERT_TRUE(w && *w);
    }
    if (c.ended_before_bind) q.end();
    Recorder first, second;
    if (c.act) (c.at_close ? first.on_end : first.on_first) = [&] { c.act(q, first, second); };
    q.bind(&first);
    EXPECT_TRUE(first.events.empty()) << "handed over inside the binding call";
    io.run();
    EXPECT_EQ(first.events, c.first);
    EXPECT_EQ(second.events, c.second);
  }
}

}  // namespace
