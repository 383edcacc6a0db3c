// The streams the peer opens wait for accept_stream in one queue, one entry per stream identifier
// in use: a stream the peer resets while it waits leaves the queue, unless it holds whole messages
// (then it is still handed out, reads them and ends), and new DATA on the same identifier queues
// the new stream once.
#include <gtest/gtest.h>

#include "sctp/tests/harness.hpp"

using namespace sctp;
using namespace sctp_test;

namespace {

struct ReuseCase {
  const char* name;
  bool whole;  // each reset stream got a whole message before its reset, else a first fragment
};

class AcceptQueue : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(AcceptQueue, AStreamResetWhileWaitingLeavesUnlessItHoldsWholeMessages) {
  Harness h;
  auto link = h.link();
  RawPeer peer(h, link.a);
  auto ours = peer.connect(h.config(link.b, "ours"));
  ASSERT_TRUE(ours);
  auto& in = internal(*ours);
  const bool whole = GetParam().whole;

  // Stream 5 is opened and reset again and again while nothing accepts it, then opened for good.
  constexpr int kRounds = 50;
  for (int r = 0; r < kRounds; ++r) {
    if (whole) {
      peer.send(peer.packet(peer.data(5, 0, fmt::format("round {}", r))));
    } else {
      peer.send(peer.packet(peer.fragment(5, 0, 10, true, false)));
    }
    peer.reset({5});
    peer.answer_resets();
  }
  peer.send(peer.packet(peer.data(5, 0, "live")));
  h.clock->settle();

  std::vector<std::shared_ptr<Stream>> queued;
  while (true) {
    auto r = testkit::spawn(h.io, ours->accept_stream());
    h.clock->settle();
    if (!r->done) break;  // none waits
    ASSERT_TRUE(r->value && *r->value);
    queued.push_back(*r->value);
  }
  auto read = [&](const std::shared_ptr<Stream>& s) -> std::string {
    auto buf = std::make_shared<std::vector<uint8_t>>(64);
    auto r = testkit::spawn(h.io, s->read_message(*buf));
    h.clock->settle();
    if (!r->done || !r->value || !*r->value) return "<none>";
    if ((**r->value).second == PayloadProtocolIdentifier::Unknown) return "<end>";
    return std::string(buf->begin(), buf->begin() + static_cast<long>((**r->value).first));
  };
  ASSERT_EQ(queued.size(), whole ? kRounds + 1 : 1u);
  for (size_t i = 0; i + 1 < queued.size(); ++i) {
    EXPECT_EQ(queued[i]->stream_identifier(), 5);
    EXPECT_EQ(read(queued[i]), fmt::format("round {}", i));
    EXPECT_EQ(read(queued[i]), "<end>");
  }
  EXPECT_EQ(queued.back(), in.lifecycle.current_shared(5));
  EXPECT_EQ(read(queued.back()), "live");
}

INSTANTIATE_TEST_SUITE_P(Reuse, AcceptQueue,
                         ::testing::Values(ReuseCase{"FirstFragmentOnly", false}, ReuseCase{"WholeMessage", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
