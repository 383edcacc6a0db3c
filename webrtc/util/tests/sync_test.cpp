#include <boost/asio/experimental/awaitable_operators.hpp>

#include "util/src/clock.hpp"
#include "util/src/sync/channel.hpp"
#include "util/src/sync/handler_slot.hpp"
#include "util/src/sync/notify.hpp"
#include "util/testkit/testkit.hpp"

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using util::awaitable;
namespace us = util::sync;
namespace asio = boost::asio;

namespace {

struct SyncTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
};

TEST_F(SyncTest, NotifyKeepsOnePermitWhenNobodyWaits) {
  us::Notify n;
  n.notify_one();
  n.notify_one();  // permits do not accumulate
  auto first = testkit::spawn(io, [&]() -> awaitable<bool> { co_await n.notified(); co_return true; });
  clock->settle();
  EXPECT_TRUE(first->done);
  auto second = testkit::spawn(io, [&]() -> awaitable<bool> { co_await n.notified(); co_return true; });
  clock->settle();
  EXPECT_FALSE(second->done);
  n.notify_one();
  clock->settle();
  EXPECT_TRUE(second->done);
}

TEST_F(SyncTest, NotifyWaitersWakesAllButStoresNothing) {
  us::Notify n;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    testkit::spawn(io, [&]() -> awaitable<bool> { co_await n.notified(); ++woken; co_return true; });
  }
  clock->settle();
  n.notify_waiters();
  clock->settle();
  EXPECT_EQ(woken, 3);
  auto late = testkit::spawn(io, [&]() -> awaitable<bool> { co_await n.notified(); co_return true; });
  clock->settle();
  EXPECT_FALSE(late->done);
  n.notify_one();
  clock->settle();
}

TEST_F(SyncTest, MutexIsFifoAndHeldAcrossAwaits) {
  us::Mutex m;
  std::vector<int> order;
  auto worker = [&](int id) -> awaitable<bool> {
    auto g = co_await m.lock();
    order.push_back(id);
    co_await clock->sleep(10ms);
    order.push_back(id);
    co_return true;
  };
  for (int i = 0; i < 3; ++i) testkit::spawn(io, [&worker, i] { return worker(i); });
  clock->advance(100ms);
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2}));
  EXPECT_FALSE(m.is_locked());
}

TEST_F(SyncTest, CancelledMutexWaiterDoesNotTakeTheLock) {
  us::Mutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  auto waiter = testkit::spawn(io, [&]() -> awaitable<int> {
    auto r = co_await (m.lock() || clock->sleep(5ms));
    co_return static_cast<int>(r.index());
  });
  clock->advance(10ms);
  ASSERT_TRUE(waiter->done);
  EXPECT_EQ(*waiter->value, 1);
  held->unlock();
  EXPECT_FALSE(m.is_locked());
}

TEST_F(SyncTest, BoundedChannelWaitsForRoomAndClosesWithLastSender) {
  auto [tx, rx] = us::channel<int>(2);
  EXPECT_FALSE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3), us::TrySendError::Full);
  auto tx2 = tx;
  auto sender = testkit::spawn(io, [&]() -> awaitable<bool> { co_return co_await tx2.send(3); });
  clock->settle();
  EXPECT_FALSE(sender->done);
  EXPECT_EQ(rx.try_recv(), 1);
  clock->settle();
  EXPECT_TRUE(sender->done && *sender->value);
  tx.reset();
  tx2.reset();
  std::vector<int> got;
  auto reader = testkit::spawn(io, [&]() -> awaitable<bool> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return true;
  });
  clock->settle();
  EXPECT_TRUE(reader->done);
  EXPECT_EQ(got, (std::vector<int>{2, 3}));
}

TEST_F(SyncTest, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = us::channel<int>(1);
  rx.reset();
  EXPECT_EQ(tx.try_send(1), us::TrySendError::Closed);
  auto r = testkit::spawn(io, [&]() -> awaitable<bool> { co_return co_await tx.send(1); });
  clock->settle();
  EXPECT_TRUE(r->done);
  EXPECT_FALSE(*r->value);
}

// A select of readable() waits takes nothing, so an item that arrives together with another
// event is still there afterwards.
TEST_F(SyncTest, SelectNeverLosesAnItem) {
  auto [tx_a, rx_a] = us::unbounded_channel<int>();
  auto [tx_b, rx_b] = us::unbounded_channel<int>();
  std::vector<int> got;
  auto reader = testkit::spawn(io, [&]() -> awaitable<bool> {
    while (got.size() < 4) {
      auto which = co_await (rx_a.readable() || rx_b.readable());
      auto& rx = which.index() == 0 ? rx_a : rx_b;
      if (auto v = rx.try_recv()) got.push_back(*v);
    }
    co_return true;
  });
  clock->settle();
  // Both become ready in the same turn: one wins the select, the other's item must survive.
  tx_a.try_send(1);
  tx_b.try_send(2);
  clock->settle();
  tx_b.try_send(3);
  tx_a.try_send(4);
  clock->settle();
  ASSERT_TRUE(reader->done);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(SyncTest, TimeoutCancelsAWaitOnVirtualTime) {
  auto [tx, rx] = us::channel<int>(1);
  auto r = testkit::spawn(io, [&]() -> awaitable<int> {
    auto which = co_await (rx.readable() || clock->sleep(1s));
    co_return static_cast<int>(which.index());
  });
  clock->advance(999ms);
  EXPECT_FALSE(r->done);
  clock->advance(1ms);
  ASSERT_TRUE(r->done);
  EXPECT_EQ(*r->value, 1);
  // The cancelled reader left no stale waiter behind: a send still reaches a new reader.
  tx.try_send(7);
  auto r2 = testkit::spawn(io, [&]() -> awaitable<int> { co_return *co_await rx.recv(); });
  clock->settle();
  EXPECT_EQ(*r2->value, 7);
}

TEST_F(SyncTest, VirtualClockFiresTimersSetWithinTheAdvancedSpan) {
  std::vector<int64_t> fired;
  auto start = clock->now();
  testkit::spawn(io, [&]() -> awaitable<bool> {
    for (auto d : {200ms, 400ms, 800ms}) {
      co_await clock->sleep(d);
      fired.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count());
    }
    co_return true;
  });
  clock->advance(10s);
  EXPECT_EQ(fired, (std::vector<int64_t>{200, 600, 1400}));
}

TEST_F(SyncTest, OneshotDeliversOnceOrNothing) {
  {
    auto [tx, rx] = us::oneshot<std::string>();
    auto r = testkit::spawn(io, [&]() -> awaitable<std::optional<std::string>> { co_return co_await rx.recv(); });
    clock->settle();
    EXPECT_TRUE(tx.send("x"));
    clock->settle();
    EXPECT_EQ(r->value->value(), "x");
  }
  {
    auto [tx, rx] = us::oneshot<int>();
    auto r = testkit::spawn(io, [&]() -> awaitable<std::optional<int>> { co_return co_await rx.recv(); });
    clock->settle();
    { auto gone = std::move(tx); }
    clock->settle();
    ASSERT_TRUE(r->done);
    EXPECT_FALSE(r->value->has_value());
  }
}

TEST_F(SyncTest, BroadcastReportsLagAndWatchSeesLatest) {
  us::Broadcast<int> b(2);
  auto sub = b.subscribe();
  for (int i = 1; i <= 4; ++i) b.send(i);
  auto first = sub.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<us::Broadcast<int>::Lagged>(*first).missed, 2u);
  EXPECT_EQ(std::get<int>(*sub.try_recv()), 3);
  EXPECT_EQ(std::get<int>(*sub.try_recv()), 4);
  EXPECT_FALSE(sub.try_recv());

  us::Watch<int> w(0);
  auto rx = w.subscribe();
  auto r = testkit::spawn(io, [&]() -> awaitable<int> {
    co_await rx.changed();
    co_return rx.borrow();
  });
  w.send(1);
  w.send(2);
  clock->settle();
  EXPECT_EQ(*r->value, 2);
}

TEST_F(SyncTest, WaitGroupAndCancellationToken) {
  us::WaitGroup wg;
  wg.add(2);
  auto r = testkit::spawn(io, [&]() -> awaitable<bool> { co_await wg.wait(); co_return true; });
  wg.done();
  clock->settle();
  EXPECT_FALSE(r->done);
  wg.done();
  clock->settle();
  EXPECT_TRUE(r->done);

  us::CancellationToken parent;
  auto child = parent.child();
  auto c = testkit::spawn(io, [&]() -> awaitable<bool> { co_await child.cancelled(); co_return true; });
  clock->settle();
  EXPECT_FALSE(c->done);
  parent.cancel();
  clock->settle();
  EXPECT_TRUE(c->done);
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST_F(SyncTest, HandlerSlotReplacesAndKeepsRunningHandlerAlive) {
  us::HandlerSlot<int> slot;
  int sum = 0;
  slot.set([&](int v) -> awaitable<void> { sum += v; co_return; });
  slot.set([&](int v) -> awaitable<void> { sum += 10 * v; co_return; });
  testkit::run(io, slot.call(2));
  EXPECT_EQ(sum, 20);
  auto taken = slot.take();
  EXPECT_FALSE(slot);
  testkit::run(io, slot.call(5));  // empty slot: nothing runs
  EXPECT_EQ(sum, 20);
}

}  // namespace
