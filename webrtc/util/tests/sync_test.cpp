/*
 * Tests the coroutine synchronization primitives of util::sync (Notify, Mutex, bounded and
 * unbounded channels, oneshot, Broadcast, Watch, WaitGroup, CancellationToken, HandlerSlot,
 * Waiters and spawn_until) on one io_context driven by a VirtualClock. Each test spawns tasks with
 * testkit::spawn, steps the loop with clock->settle() so the tasks run up to their next wait, or
 * with clock->advance() so virtual time moves and sleeps end, and then checks each task's done
 * flag and value. The fixture gives every test a fresh loop and clock. In the sanitizer build, a
 * malloc hook counts allocations so that one test can check that waits and wakes allocate nothing
 * once warm.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "util/src/asan.hpp"
#include "util/src/clock.hpp"
#include "util/src/sync/channel.hpp"
#include "util/src/sync/handler_slot.hpp"
#include "util/src/sync/notify.hpp"
#include "util/testkit/testkit.hpp"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#if FL_ASAN
// The sanitizer runtime's allocation hooks (declared in clang's allocator_interface.h).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                          void (*free_hook)(const volatile void*));
#endif

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using util::awaitable;
namespace us = util::sync;
namespace asio = boost::asio;

namespace {

#if FL_ASAN
// Counts every allocation the hook sees. An atomic keeps the total whole if allocations happen on
// several threads, and relaxed order is enough because only the total is read.
std::atomic<uint64_t> g_mallocs{0};
void count_malloc(const volatile void*, size_t) { g_mallocs.fetch_add(1, std::memory_order_relaxed); }
// Frees are not counted: the steady-state check compares allocation counts only.
void ignore_free(const volatile void*) {}
#endif

// The clock is built on the fixture's io_context, so every timer and task in a test runs on that
// one loop.
struct SyncTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
};

TEST_F(SyncTest, NotifyKeepsOnePermitWhenNobodyWaits) {
  us::Notify n;
  n.notify_one();
  // After two notifies with no waiter, one stored permit is left, so the first waiter below
  // finishes at once.
  n.notify_one();  // permits do not accumulate
  auto first = testkit::spawn(io, [&]() -> awaitable<bool> { co_await n.notified(); co_return true; });
  clock->settle();
  EXPECT_TRUE(first->done);
  auto second = testkit::spawn(io, [&]() -> awaitable<bool> { co_await n.notified(); co_return true; });
  clock->settle();
  // The single permit went to the first waiter, so the second one waits until a new notify_one.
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
  // Wakes the three tasks that are already waiting, but stores no permit for a later wait.
  n.notify_waiters();
  clock->settle();
  EXPECT_EQ(woken, 3);
  auto late = testkit::spawn(io, [&]() -> awaitable<bool> { co_await n.notified(); co_return true; });
  clock->settle();
  EXPECT_FALSE(late->done);
  // Releases the late waiter so it does not stay suspended when the test ends.
  n.notify_one();
  clock->settle();
}

// A wait for a wake or a timer reports every wake it took, the one that comes in the turn the
// timer ends too. The clock wakes every sleep of one deadline in one turn, in the order the
// sleeps began: the waker's sleep, begun before or after the waiting task's, puts the wake just
// before or just after the timer's end in that turn.
TEST_F(SyncTest, NotifiedOrReportsTheWakeThatComesWithTheTimer) {
  enum class Wake { None, Permit, Halfway, InTheTurnBeforeTheTimer, InTheTurnAfterTheTimer };
  struct Case {
    const char* what;
    Wake wake;
    bool woken;
    // Virtual time from `start` to the end of the wait, for example 500ms for a wake halfway to
    // the 1s timer, or 0s for a kept permit.
    util::Duration ended_after;
  };
  const Case cases[] = {
      {"no wake: the timer ends the wait", Wake::None, false, 1s},
      {"a permit kept from before: at once", Wake::Permit, true, 0s},
      {"a wake before the deadline", Wake::Halfway, true, 500ms},
      {"a wake in the deadline's turn, before the timer's end is seen", Wake::InTheTurnBeforeTheTimer, true, 1s},
      {"a wake in the deadline's turn, after the timer's end is seen", Wake::InTheTurnAfterTheTimer, true, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    us::Notify n;
    const auto start = clock->now();
    // Spawns a task that sleeps until `when` and then notifies. The settle makes its sleep begin
    // now, so it is ordered against the waiting task's sleep, which decides whether the wake lands
    // before or after the timer's end within the deadline's turn.
    auto waker = [&](util::Instant when) {
      // `clock` and `when` are captured by value because the spawned task outlives this call. `n`
      // lives until the end of the loop iteration, after every wake has run.
      testkit::spawn(io, [&n, clock = clock, when]() -> awaitable<void> {
        co_await clock->sleep_until(when);
        n.notify_one();
      });
      clock->settle();
    };
    if (c.wake == Wake::Permit) n.notify_one();
    if (c.wake == Wake::Halfway) waker(start + 500ms);
    if (c.wake == Wake::InTheTurnBeforeTheTimer) waker(start + 1s);
    auto waiting = testkit::spawn(io, [&]() -> awaitable<util::Duration> {
      auto timer = clock->sleep(1s);
      // notified_or returns true when it took a wake and false when the timer ended the wait.
      const bool woken = co_await n.notified_or(std::move(timer));
      EXPECT_EQ(woken, c.woken);
      co_return clock->now() - start;
    });
    clock->settle();
    // Begun only after the waiting task's sleep, this waker's sleep ends after the timer's in the
    // same turn.
    if (c.wake == Wake::InTheTurnAfterTheTimer) waker(start + 1s);
    // The 1s advance ends the timer and any waker sleeping until start + 1s in one turn.
    clock->advance(1s);
    ASSERT_TRUE(waiting->done);
    EXPECT_EQ(*waiting->value, c.ended_after);
    // The wake was taken once: nothing is left for the next wait.
    auto next = testkit::spawn(io, [&]() -> awaitable<bool> {
      auto timer = clock->sleep(1s);
      co_return co_await n.notified_or(std::move(timer));
    });
    clock->advance(1s);
    ASSERT_TRUE(next->done);
    EXPECT_FALSE(*next->value);
  }

  // The same wake, raced with `notified() || timer`, is reported as the timer's end and lost:
  // the case above is the one that loses it.
  us::Notify n;
  const auto start = clock->now();
  testkit::spawn(io, [&n, clock = clock, start]() -> awaitable<void> {
    co_await clock->sleep_until(start + 1s);
    n.notify_one();
  });
  clock->settle();
  auto raced = testkit::spawn(io, [&]() -> awaitable<size_t> {
    auto wake = n.notified();
    auto timer = clock->sleep(1s);
    // With ||, the first branch to finish wins and the other is cancelled. Here the timer wins
    // (index 1), and the wake that arrives in the same turn is not kept.
    auto which = co_await (std::move(wake) || std::move(timer));
    co_return which.index();
  });
  clock->advance(1s);
  ASSERT_TRUE(raced->done);
  EXPECT_EQ(*raced->value, 1u);
  auto after = testkit::spawn(io, [&]() -> awaitable<bool> {
    auto timer = clock->sleep(1s);
    co_return co_await n.notified_or(std::move(timer));
  });
  clock->advance(1s);
  ASSERT_TRUE(after->done);
  // The lost wake left no permit behind, so this wait also times out.
  EXPECT_FALSE(*after->value);
}

TEST_F(SyncTest, MutexIsFifoAndHeldAcrossAwaits) {
  us::Mutex m;
  std::vector<int> order;
  auto worker = [&](int id) -> awaitable<bool> {
    auto g = co_await m.lock();
    order.push_back(id);
    // Each task holds the guard across this sleep, so the next worker can enter only after the
    // current one finishes its iteration.
    co_await clock->sleep(10ms);
    order.push_back(id);
    co_return true;
  };
  // `i` is captured by value because the loop variable changes. `worker` lives until the end of
  // the test.
  for (int i = 0; i < 3; ++i) testkit::spawn(io, [&worker, i] { return worker(i); });
  // 100ms is more than the three 10ms holds need. The recorded order 0,0,1,1,2,2 shows that entry
  // is exclusive and first in, first out.
  clock->advance(100ms);
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2}));
  EXPECT_FALSE(m.is_locked());
}

TEST_F(SyncTest, CancelledMutexWaiterDoesNotTakeTheLock) {
  us::Mutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  auto waiter = testkit::spawn(io, [&]() -> awaitable<int> {
    // The lock is already held, so the 5ms sleep wins (index 1) and the lock() request is
    // cancelled.
    auto r = co_await (m.lock() || clock->sleep(5ms));
    co_return static_cast<int>(r.index());
  });
  clock->advance(10ms);
  ASSERT_TRUE(waiter->done);
  EXPECT_EQ(*waiter->value, 1);
  held->unlock();
  // The cancelled request took no claim: after the unlock nobody owns the mutex.
  EXPECT_FALSE(m.is_locked());
}

TEST_F(SyncTest, BoundedChannelWaitsForRoomAndClosesWithLastSender) {
  auto [tx, rx] = us::channel<int>(2);
  // A false try_send result means the item was queued; with capacity 2 the third try gets Full.
  EXPECT_FALSE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3), us::TrySendError::Full);
  // A second sender: the channel closes only after both tx and tx2 are reset.
  auto tx2 = tx;
  auto sender = testkit::spawn(io, [&]() -> awaitable<bool> { co_return co_await tx2.send(3); });
  clock->settle();
  EXPECT_FALSE(sender->done);
  // Taking item 1 frees a slot, and the blocked send of 3 then completes with true.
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
  // With the receiver dropped, try_send reports Closed and send returns false without waiting.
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
      // readable() only waits and takes nothing. The item is taken afterwards from whichever
      // channel won, and the loser's item stays queued for the next round, where its readable()
      // finishes at once.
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
  // Sorted because which channel wins each select is not fixed.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(SyncTest, TimeoutCancelsAWaitOnVirtualTime) {
  auto [tx, rx] = us::channel<int>(1);
  auto r = testkit::spawn(io, [&]() -> awaitable<int> {
    auto which = co_await (rx.readable() || clock->sleep(1s));
    co_return static_cast<int>(which.index());
  });
  // At 999ms the 1s sleep has not ended yet, and the next 1ms ends it.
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
    // Each sleep starts only after the one before ends, giving ends at 200, 600 (200 + 400) and
    // 1400 (600 + 800) ms. All three fall within the single 10s advance.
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
  // Capacity 2 with four sends: 1 and 2 are overwritten before the subscriber reads.
  for (int i = 1; i <= 4; ++i) b.send(i);
  auto first = sub.try_recv();
  ASSERT_TRUE(first);
  // The first read reports the two missed values, then 3 and 4 follow, then nothing.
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
  // Both sends happen before the task resumes. changed() wakes once, and borrow() sees only the
  // latest value, 2.
  w.send(2);
  clock->settle();
  EXPECT_EQ(*r->value, 2);
}

TEST_F(SyncTest, WaitGroupAndCancellationToken) {
  us::WaitGroup wg;
  wg.add(2);
  auto r = testkit::spawn(io, [&]() -> awaitable<bool> { co_await wg.wait(); co_return true; });
  // One done of the two added leaves the wait pending, and the second done releases it.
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
  // A child taken from a cancelled parent is already cancelled.
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST_F(SyncTest, HandlerSlotReplacesAndKeepsRunningHandlerAlive) {
  us::HandlerSlot<int> slot;
  int sum = 0;
  slot.set([&](int v) -> awaitable<void> { sum += v; co_return; });
  // The second set replaces the first, so call(2) adds 10 * 2 = 20.
  slot.set([&](int v) -> awaitable<void> { sum += 10 * v; co_return; });
  testkit::run(io, slot.call(2));
  EXPECT_EQ(sum, 20);
  auto taken = slot.take();
  EXPECT_FALSE(slot);
  testkit::run(io, slot.call(5));  // empty slot: nothing runs
  EXPECT_EQ(sum, 20);
}

// Two tasks hand the turn back and forth through two notifications: once the runtime's caches are
// warm, a wait and its wake allocate nothing (the waiter's node lives in the waiting frame).
TEST_F(SyncTest, WaitAndWakeAllocateNothingInSteadyState) {
#if !FL_ASAN
  GTEST_SKIP() << "allocation counting needs the sanitizer build's allocator hooks";
#else
  // A function-local static installs the hooks once per process, even if the test runs again. The
  // comma expression calls the installer and then yields true.
  static bool hooked = (__sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free), true);
  (void)hooked;
  us::Notify ping, pong;
  us::Mutex m;
  // The first kWarm rounds let runtime caches fill, and only the kRounds after them are counted.
  constexpr int kWarm = 50, kRounds = 500;
  uint64_t at_start = 0, at_end = 0;
  auto a = testkit::spawn(io, [&]() -> awaitable<bool> {
    for (int i = 0; i < kWarm + kRounds; ++i) {
      if (i == kWarm) at_start = g_mallocs.load();
      ping.notify_one();
      co_await pong.notified();
      // The guard is dropped at the end of each iteration. B holds the lock across its post, so
      // this lock() has to wait.
      auto g = co_await m.lock();  // contended below: B holds it across an await
    }
    at_end = g_mallocs.load();
    co_return true;
  });
  auto b = testkit::spawn(io, [&]() -> awaitable<bool> {
    for (int i = 0; i < kWarm + kRounds; ++i) {
      co_await ping.notified();
      auto g = co_await m.lock();
      pong.notify_one();
      // Yielding to the executor while holding the guard keeps the mutex contended, so the waiting
      // path of lock() is what gets measured.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_return true;
  });
  io.run();
  ASSERT_TRUE(a->done && b->done);
  // No allocation at all took place between the warm-up and the end.
  EXPECT_EQ(at_end - at_start, 0u);
#endif
}

// How each kind of wait ends when its own cancellation slot fires. `wait` and `readable` keep the
// awaitable behaviour (they throw operation_aborted); `wait_ec`, `readable_ec` and a token's
// `cancelled()` end with a value.
TEST_F(SyncTest, CancelledWaitsEndAsTheirFormSays) {
  struct Case {
    const char* name;
    std::function<awaitable<int>(us::Waiters&, us::CancellationToken&)> wait;
    bool throws;
    int value;
  };
  std::vector<Case> cases = {
      {"wait throws", [](us::Waiters& w, us::CancellationToken&) -> awaitable<int> { co_await w.wait(); co_return 1; },
       true, 0},
      {"wait_ec returns aborted",
       [](us::Waiters& w, us::CancellationToken&) -> awaitable<int> {
         auto ec = co_await w.wait_ec();
         co_return ec == asio::error::operation_aborted ? 2 : -1;
       },
       false, 2},
      {"cancelled() ends quietly",
       [](us::Waiters&, us::CancellationToken& t) -> awaitable<int> { co_await t.cancelled(); co_return 3; }, false,
       3},
      {"a receiver's readable throws",
       [](us::Waiters&, us::CancellationToken&) -> awaitable<int> {
         auto [tx, rx] = us::unbounded_channel<int>();
         co_await rx.readable();
         co_return 4;
       },
       true, 0},
      {"a receiver's readable_ec returns aborted, the channel still open and empty",
       [](us::Waiters&, us::CancellationToken&) -> awaitable<int> {
         auto [tx, rx] = us::unbounded_channel<int>();
         auto ec = co_await rx.readable_ec();
         co_return ec == asio::error::operation_aborted && !rx.is_finished() && rx.len() == 0 ? 5 : -1;
       },
       false, 5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    us::Waiters w;
    us::CancellationToken token;
    asio::cancellation_signal sig;
    std::exception_ptr error;
    std::optional<int> value;
    // Binds sig to the spawned coroutine, so emitting it cancels whatever wait the coroutine is
    // in. The handler records either the exception or the returned value.
    asio::co_spawn(io, c.wait(w, token), asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e, int v) {
                     error = e;
                     if (!e) value = v;
                   }));
    clock->settle();
    EXPECT_FALSE(error || value);
    sig.emit(asio::cancellation_type::terminal);
    clock->settle();
    EXPECT_EQ(static_cast<bool>(error), c.throws);
    if (!c.throws) {
      EXPECT_EQ(value, c.value);
    }
    // Every form of wait removes its waiter from the queue when cancelled, and the cancellation
    // slot does not cancel the token itself.
    EXPECT_TRUE(w.empty());
    EXPECT_FALSE(token.is_cancelled());
  }
}

// A waiter that was woken stays woken even if its cancellation fires before it resumes; a
// queue destroyed under its waiters ends them with operation_aborted.
TEST_F(SyncTest, WokenWaiterIgnoresLateCancellationAndDroppedQueueAbortsWaiters) {
  asio::cancellation_signal sig;
  std::optional<boost::system::error_code> got;
  // Kept on the heap so the queue can be destroyed while tasks still wait on it.
  auto w = std::make_unique<us::Waiters>();
  auto task = [](us::Waiters& w) -> awaitable<boost::system::error_code> { co_return co_await w.wait_ec(); };
  asio::co_spawn(io, task(*w), asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr, boost::system::error_code ec) {
                   got = ec;
                 }));
  clock->settle();
  EXPECT_EQ(w->size(), 1u);
  // wake_one returns true because one waiter was queued. The posted wake wins over the later
  // cancellation, so the result is a success code.
  EXPECT_TRUE(w->wake_one());
  sig.emit(asio::cancellation_type::terminal);  // too late: the wake is already posted
  clock->settle();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);

  got.reset();
  std::vector<boost::system::error_code> ends;
  for (int i = 0; i < 3; ++i) {
    testkit::spawn(io, [&]() -> awaitable<bool> {
      ends.push_back(co_await w->wait_ec());
      co_return true;
    });
  }
  clock->settle();
  EXPECT_EQ(w->size(), 3u);
  // Destroying the queue ends all three waits with operation_aborted.
  w.reset();
  clock->settle();
  EXPECT_EQ(ends, std::vector<boost::system::error_code>(3, asio::error::operation_aborted));
}

// A loop started with spawn_until waits on its source alone: the token's cancellation ends the
// wait it is in; a loop that ends by itself leaves nothing waiting on the token.
TEST_F(SyncTest, SpawnUntilEndsTheTasksWaitWhenTheTokenIsCancelled) {
  struct Loop {
    std::vector<int> got;
    bool cleaned_up = false;
    // The state sits behind a shared_ptr so the test can inspect it after the task ends. rx is
    // borrowed from the enclosing block, which outlives the task.
    static awaitable<void> run(std::shared_ptr<Loop> self, us::Receiver<int>& rx) {
      try {
        while (auto v = co_await rx.recv()) self->got.push_back(*v);
      } catch (const boost::system::system_error& e) {
        // The abort caused by the token is swallowed so that cleanup still runs. Any other error
        // propagates.
        if (e.code() != asio::error::operation_aborted) throw;
      }
      self->cleaned_up = true;
    }
  };
  {
    auto [tx, rx] = us::unbounded_channel<int>();
    us::CancellationToken stop;
    auto loop = std::make_shared<Loop>();
    us::spawn_until(io.get_executor(), Loop::run(loop, rx), stop, "test loop");
    tx.try_send(1);
    tx.try_send(2);
    clock->settle();
    EXPECT_EQ(loop->got, (std::vector<int>{1, 2}));
    EXPECT_FALSE(loop->cleaned_up);
    stop.cancel();
    clock->settle();
    EXPECT_TRUE(loop->cleaned_up);
    tx.try_send(3);
    clock->settle();
    // Once stopped, the loop receives nothing more, and 3 stays in the channel.
    EXPECT_EQ(loop->got, (std::vector<int>{1, 2}));
  }
  {
    auto [tx, rx] = us::unbounded_channel<int>();
    us::CancellationToken stop;
    auto loop = std::make_shared<Loop>();
    us::spawn_until(io.get_executor(), Loop::run(loop, rx), stop, "test loop");
    clock->settle();
    // Resetting the only sender closes the channel, so recv yields empty and the loop returns.
    tx.reset();  // the source closes: the loop ends on its own
    clock->settle();
    EXPECT_TRUE(loop->cleaned_up);
    // Only the test's own pointer remains, so the finished task and whatever watches the token
    // have released their copies.
    EXPECT_EQ(loop.use_count(), 1);  // neither the task nor its watcher holds anything
    // Cancelling after the loop has ended has no wait left to end.
    stop.cancel();
    clock->settle();
  }
}

}  // namespace
