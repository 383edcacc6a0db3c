// The serial operation queue: order, re-queueing, closing while an operation runs.
#include <boost/asio/steady_timer.hpp>

#include "util/testkit/testkit.hpp"
#include "webrtc/src/peer_connection/operation/operations.hpp"

namespace {

using namespace webrtc;
using util::awaitable;

// An operation that logs its start and end around a few yields, and asks `runs_wanted` runs.
Operation logging_op(std::shared_ptr<std::vector<std::string>> log, std::string name, int runs_wanted = 1) {
  auto runs = std::make_shared<int>(0);
  return {[log, name, runs, runs_wanted]() -> awaitable<bool> {
            log->push_back(name + "<");
            for (int i = 0; i < 3; ++i) co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                                                    boost::asio::use_awaitable);
            log->push_back(name + ">");
            co_return ++*runs < runs_wanted;
          },
          "logging"};
}

// Lets the loop see the close signal of a queue that goes out of scope before the io_context.
struct Stopper {
  boost::asio::io_context& io;
  ~Stopper() { io.poll(); }
};

TEST(Operations, RunOneAtATimeInOrderAndRequeueBehindLaterOnes) {
  boost::asio::io_context io;
  Stopper stop{io};
  Operations ops(io.get_executor());
  auto log = std::make_shared<std::vector<std::string>>();
  EXPECT_TRUE(ops.is_empty());
  ASSERT_TRUE(ops.enqueue(logging_op(log, "a", 2)));
  EXPECT_FALSE(ops.is_empty());
  ASSERT_TRUE(ops.enqueue(logging_op(log, "b")));
  ASSERT_TRUE(ops.enqueue(logging_op(log, "c")));
  EXPECT_EQ(ops.length(), 3u);
  testkit::run_until(io, [&] { return log->size() == 8; });
  // "a" asked for a second run: it comes after "b" and "c", queued meanwhile.
  EXPECT_EQ(*log, (std::vector<std::string>{"a<", "a>", "b<", "b>", "c<", "c>", "a<", "a>"}));
  EXPECT_TRUE(ops.is_empty());
}

TEST(Operations, LengthCountsOnlyOperationsNotYetStarted) {
  boost::asio::io_context io;
  Stopper stop{io};
  Operations ops(io.get_executor());
  auto log = std::make_shared<std::vector<std::string>>();
  ASSERT_TRUE(ops.enqueue(logging_op(log, "a")));
  testkit::run_until(io, [&] { return log->size() == 1; });
  EXPECT_TRUE(ops.is_empty());  // "a" runs, nothing waits
  testkit::run_until(io, [&] { return log->size() == 2; });
}

TEST(Operations, CloseWhileRunningFinishesTheBodyAndDropsTheRest) {
  boost::asio::io_context io;
  auto ops = std::make_unique<Operations>(io.get_executor());
  auto log = std::make_shared<std::vector<std::string>>();
  ASSERT_TRUE(ops->enqueue(logging_op(log, "a")));
  ASSERT_TRUE(ops->enqueue(logging_op(log, "b")));
  testkit::run_until(io, [&] { return log->size() == 1; });
  ops->close();
  for (int i = 0; i < 50; ++i) io.poll();
  EXPECT_EQ(*log, (std::vector<std::string>{"a<", "a>"}));
  // The loop has ended: queueing fails, and the failed operation is not counted.
  auto r = ops->enqueue(logging_op(log, "c"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::MpscSend);
  EXPECT_EQ(r.error().message(), "mpsc send: channel closed");
  EXPECT_TRUE(ops->is_empty());
}

}  // namespace
