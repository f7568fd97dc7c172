// Async mutex, semaphore and read-write lock: exclusion, hand-off, cancellation, threads.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <mutex>
#include <string>
#include <memory>
#include <vector>

#include "platform/rt/mutex.hpp"
#include "platform/rt/rwlock.hpp"
#include "platform/rt/semaphore.hpp"
#include "platform/rt/time.hpp"
#include "rt_test_util.hpp"

namespace rt = kivo::platform::rt;
using rt::testing::eventually;
using rt::testing::run_on_ex;
using rt::testing::yield_now;
using namespace std::chrono_literals;

namespace {

// Spawns `task` on `ex` with a cancellation signal the test can emit (on `ex`).
struct Cancellable {
  explicit Cancellable(rt::Executor e) : ex(std::move(e)) {}
  // `f` makes the task; co_spawn keeps it alive in the coroutine (a lambda's captures). The
  // future gives the error the task ended with (none: it finished).
  template <class F>
  std::future<std::error_code> spawn(F f) {
    return asio::co_spawn(
        ex,
        [f = std::move(f)]() mutable -> rt::Task<std::error_code> {
          try {
            co_await f();
          } catch (const asio::system_error& e) {
            co_return e.code();  // kept on the worker: no exception object crosses threads
          }
          co_return std::error_code{};
        },
        asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  }
  // Emits on the task's executor (signals are not thread-safe) and waits until it has.
  void cancel() {
    std::promise<void> emitted;
    asio::post(ex, [&] {
      signal.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
  }
  rt::Executor ex;
  asio::cancellation_signal signal;
};

enum class Behind { SecondUpgradable, Writer };

bool ended_aborted(std::future<std::error_code>& f) {
  if (f.wait_for(rt::testing::kHangLimit) != std::future_status::ready) return false;
  return f.get() == asio::error::operation_aborted;
}

}  // namespace

// ---------------------------------------------------------------- mutex

TEST(AsyncMutex, ExcludesAcrossWorkersWhileHeldAcrossSuspension) {
  rt::AsyncMutex m;
  rt::Runtime runtime(4, 1);
  int counter = 0;  // deliberately not atomic: the mutex protects it
  std::atomic<int> inside{0}, max_inside{0};
  constexpr int kTasks = 400, kRounds = 5;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasks; ++i)
    done.push_back(asio::co_spawn(runtime.worker(i), [&]() -> rt::Task<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto g = co_await m.lock();
        int now = inside.fetch_add(1) + 1;
        int seen = max_inside.load();
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {}
        int c = counter;
        co_await yield_now();  // other tasks run meanwhile
        counter = c + 1;
        inside.fetch_sub(1);
      }
    }, asio::use_future));
  for (auto& f : done) ASSERT_EQ(f.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, ManyWaitersOnOneWorkerNeverBlockIt) {
  // With a single thread, any waiter that blocked the thread would stop every other task.
  rt::AsyncMutex m;
  rt::Runtime runtime(1, 1);
  int finished = run_on_ex(runtime.worker(0), [&]() -> rt::Task<int> {
    auto first = co_await m.lock();
    int count = 0;
    std::vector<std::future<void>> waiters;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 1000; ++i)
      waiters.push_back(asio::co_spawn(ex, [&]() -> rt::Task<void> {
        auto g = co_await m.lock();
        ++count;
        co_await yield_now();
      }, asio::use_future));
    while (m.waiters() < 1000) co_await yield_now();
    first.unlock();
    while (count < 1000) co_await yield_now();
    co_return count;
  }());
  EXPECT_EQ(finished, 1000);
}

TEST(AsyncMutex, HandOffBetweenThreadsLosesNoWakeUp) {
  // Two workers ping-pong the lock many times; a lost wake-up hangs (and aborts) the test.
  rt::AsyncMutex m;
  rt::Runtime runtime(2, 1);
  std::atomic<int> total{0};
  auto body = [&]() -> rt::Task<void> {
    for (int i = 0; i < 20000; ++i) {
      auto g = co_await m.lock();
      total.fetch_add(1, std::memory_order_relaxed);
      if (i % 2) co_await yield_now();  // let the other side queue up behind us
    }
  };
  auto a = asio::co_spawn(runtime.worker(0), body(), asio::use_future);
  auto b = asio::co_spawn(runtime.worker(1), body(), asio::use_future);
  ASSERT_EQ(a.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  ASSERT_EQ(b.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(total.load(), 40000);
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndNeverTakesTheLock) {
  rt::AsyncMutex m;
  rt::Runtime runtime(2, 1);
  auto held = *m.try_lock();
  Cancellable waiter(runtime.worker(0));
  std::atomic<bool> got{false};
  auto f = waiter.spawn([&]() -> rt::Task<void> {
    auto g = co_await m.lock();
    got = true;
  });
  ASSERT_TRUE(eventually([&] { return m.waiters() == 1; }));
  waiter.cancel();
  EXPECT_TRUE(ended_aborted(f));
  EXPECT_FALSE(got);
  EXPECT_EQ(m.waiters(), 0u);
  held.unlock();
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, TimeoutThroughAwaitableOperators) {
  rt::AsyncMutex m;
  rt::Runtime runtime(1, 1);
  auto held = *m.try_lock();
  bool locked = run_on_ex(runtime.worker(0), [&]() -> rt::Task<bool> {
    auto r = co_await rt::with_timeout(1ms, m.lock());
    co_return r.has_value();
  }());
  EXPECT_FALSE(locked);
  EXPECT_EQ(m.waiters(), 0u);
}

// ---------------------------------------------------------------- semaphore

TEST(Semaphore, NeverMoreHoldersThanPermits) {
  rt::Semaphore sem(3);
  rt::Runtime runtime(4, 1);
  std::atomic<int> inside{0}, max_inside{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 200; ++i)
    done.push_back(asio::co_spawn(runtime.worker(i), [&]() -> rt::Task<void> {
      auto p = co_await sem.acquire();
      EXPECT_TRUE(p.has_value());
      int now = inside.fetch_add(1) + 1;
      int seen = max_inside.load();
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {}
      co_await yield_now();
      inside.fetch_sub(1);
    }, asio::use_future));
  for (auto& f : done) ASSERT_EQ(f.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  EXPECT_LE(max_inside.load(), 3);
  EXPECT_EQ(sem.available_permits(), 3u);
}

TEST(Semaphore, CancelledAcquireLosesNoPermit) {
  rt::Semaphore sem(1);
  rt::Runtime runtime(2, 1);
  auto held = std::move(*sem.try_acquire());
  Cancellable waiter(runtime.worker(0));
  auto f = waiter.spawn([&]() -> rt::Task<void> {
    kivo::platform::discard(co_await sem.acquire(), "the waiter is cancelled while it waits");
  });
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 1; }));
  waiter.cancel();
  EXPECT_TRUE(ended_aborted(f));
  held.release();
  EXPECT_EQ(sem.available_permits(), 1u);
  EXPECT_EQ(sem.waiters(), 0u);
}

TEST(Semaphore, CancellationRacingAGrantLosesNoPermit) {
  // The release (on one worker) and the cancel (on the waiter's worker) race; whichever
  // wins, the permit must end up back in the semaphore.
  rt::Semaphore sem(1);
  rt::Runtime runtime(2, 1);
  for (int i = 0; i < 300; ++i) {
    auto held = std::move(*sem.try_acquire());
    Cancellable waiter(runtime.worker(0));
    auto f = waiter.spawn([&]() -> rt::Task<void> {
    kivo::platform::discard(co_await sem.acquire(), "the waiter is cancelled while it waits");
  });
    ASSERT_TRUE(eventually([&] { return sem.waiters() == 1; }));
    asio::post(runtime.worker(1), [p = std::make_shared<rt::SemaphorePermit>(std::move(held))]() mutable { p.reset(); });
    waiter.cancel();
    f.wait();
    ASSERT_TRUE(eventually([&] { return sem.available_permits() == 1; })) << "iteration " << i;
  }
}

TEST(Semaphore, CancelledLargeRequestWakesSmallerOnesBehindIt) {
  rt::Semaphore sem(2);
  rt::Runtime runtime(2, 1);
  auto one = std::move(*sem.try_acquire(1));  // 1 permit left
  Cancellable big(runtime.worker(0));
  auto fb = big.spawn([&]() -> rt::Task<void> {
    kivo::platform::discard(co_await sem.acquire(2), "the waiter is cancelled while it waits");
  });
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 1; }));
  auto fs = asio::co_spawn(runtime.worker(1), [&]() -> rt::Task<std::size_t> {
    auto p = co_await sem.acquire(1);
    co_return p ? p->count() : 0;
  }, asio::use_future);
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 2; }));  // FIFO: waits behind the big one
  big.cancel();
  EXPECT_TRUE(ended_aborted(fb));
  ASSERT_EQ(fs.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(fs.get(), 1u);
}

TEST(Semaphore, CloseFailsPendingAndLaterAcquires) {
  rt::Semaphore sem(0);
  rt::Runtime runtime(1, 1);
  auto pending = asio::co_spawn(runtime.worker(0), sem.acquire(), asio::use_future);
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 1; }));
  sem.close();
  ASSERT_EQ(pending.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), rt::Closed{});
  auto later = run_on_ex(runtime.worker(0), sem.acquire());
  EXPECT_FALSE(later);
  EXPECT_EQ(sem.try_acquire().error(), rt::TryAcquireError::Closed);
  sem.add_permits(1);  // returning permits after close is harmless
  EXPECT_TRUE(sem.is_closed());
}

TEST(Semaphore, ProducerConsumerAcrossThreadsLosesNoWakeUp) {
  rt::Semaphore sem(0);
  rt::Runtime runtime(2, 1);
  constexpr int kItems = 20000;
  auto consumer = asio::co_spawn(runtime.worker(0), [&]() -> rt::Task<int> {
    int got = 0;
    for (int i = 0; i < kItems; ++i) {
      auto p = co_await sem.acquire();
      p->forget();
      ++got;
    }
    co_return got;
  }, asio::use_future);
  asio::post(runtime.worker(1), [&] {
    for (int i = 0; i < kItems; ++i) sem.add_permits(1);
  });
  ASSERT_EQ(consumer.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(consumer.get(), kItems);
}

// ---------------------------------------------------------------- read-write lock

TEST(RwLock, ReadersShareAndAWriterExcludesThem) {
  rt::RwLock l;
  auto r1 = l.try_read();
  auto r2 = l.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(l.try_write());
  auto u = l.try_upgradable_read();
  ASSERT_TRUE(u);
  EXPECT_FALSE(l.try_upgradable_read());  // one upgradable holder at a time
  EXPECT_TRUE(l.try_read());              // ... which admits readers
  r1.reset();
  r2.reset();
  u.reset();
  auto w = l.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(l.try_read());
  EXPECT_FALSE(l.try_upgradable_read());
}

TEST(RwLock, QueuedWriterHoldsBackLaterReaders) {
  rt::RwLock l;
  rt::Runtime runtime(1, 1);
  auto r = *l.try_read();
  auto w = asio::co_spawn(runtime.worker(0), [&]() -> rt::Task<void> { auto g = co_await l.write(); },
                          asio::use_future);
  ASSERT_TRUE(eventually([&] { return l.snapshot().queued == 1; }));
  EXPECT_FALSE(l.try_read());  // no barging past the writer
  r.unlock();
  ASSERT_EQ(w.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  EXPECT_TRUE(l.try_read());
}

// Readers are held back by a writer (holding, or queued with only readers before it) and by a
// pending upgrade; never by a queued upgradable request, and not by a writer queued behind
// the upgradable holder (it cannot start before the holder leaves anyway). So the holder
// itself can read while a second write handle or a switch waits for it: queueing its read
// behind them would wait for itself.
TEST(RwLock, UpgradableHolderReadsWhileOthersWaitBehindIt) {
  for (Behind behind : {Behind::SecondUpgradable, Behind::Writer}) {
    SCOPED_TRACE(behind == Behind::Writer ? "writer" : "second upgradable");
    rt::RwLock l;
    rt::Runtime runtime(2, 1);
    auto held = *l.try_upgradable_read();
    auto waiting = asio::co_spawn(runtime.worker(1), [&]() -> rt::Task<void> {
      if (behind == Behind::Writer) {
        auto g = co_await l.write();
      } else {
        auto g = co_await l.upgradable_read();
      }
    }, asio::use_future);
    ASSERT_TRUE(eventually([&] { return l.snapshot().queued == 1; }));
    EXPECT_TRUE(l.try_read());
    // The lock cannot tell the holder's read from anyone else's: this is the holder reading.
    auto read = asio::co_spawn(runtime.worker(0), [&]() -> rt::Task<void> { auto r = co_await l.read(); },
                               asio::use_future);
    ASSERT_EQ(read.wait_for(rt::testing::kHangLimit), std::future_status::ready) << "the holder's read deadlocked";
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    held.unlock();
    EXPECT_EQ(waiting.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  }
}

// A stream of readers cannot starve a writer: while an upgradable holder is present readers
// pass the queued writer, but once the holder leaves, the writer waits only for the readers
// present then, and readers arriving after it come after it.
TEST(RwLock, QueuedWriterIsServedBeforeReadersThatArriveOnceTheHolderLeaves) {
  rt::RwLock l;
  rt::Runtime runtime(1, 1);
  std::vector<std::string> order;
  std::mutex order_m;
  auto note = [&](std::string s) {
    std::lock_guard lk(order_m);
    order.push_back(std::move(s));
  };
  auto u = *l.try_upgradable_read();
  auto w = asio::co_spawn(runtime.worker(0), [&]() -> rt::Task<void> {
    auto g = co_await l.write();
    note("writer");
  }, asio::use_future);
  ASSERT_TRUE(eventually([&] { return l.snapshot().queued == 1; }));
  auto early = l.try_read();
  ASSERT_TRUE(early);  // the writer cannot start before `u` leaves anyway
  u.unlock();
  EXPECT_FALSE(l.try_read());  // now only readers stand between the writer and the lock
  auto late = asio::co_spawn(runtime.worker(0), [&]() -> rt::Task<void> {
    auto g = co_await l.read();
    note("late reader");
  }, asio::use_future);
  ASSERT_TRUE(eventually([&] { return l.snapshot().queued == 2; }));
  EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  early->unlock();
  ASSERT_EQ(w.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  ASSERT_EQ(late.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
}

// Upgradable and exclusive requests never pass one another: a second upgradable request that
// arrives after a queued writer gets the lock after that writer.
TEST(RwLock, UpgradableAndExclusiveRequestsKeepTheirArrivalOrder) {
  rt::RwLock l;
  rt::Runtime runtime(1, 1);
  std::vector<std::string> order;
  std::mutex order_m;
  auto note = [&](std::string s) {
    std::lock_guard lk(order_m);
    order.push_back(std::move(s));
  };
  auto u = *l.try_upgradable_read();
  auto w = asio::co_spawn(runtime.worker(0), [&]() -> rt::Task<void> {
    auto g = co_await l.write();
    note("writer");
  }, asio::use_future);
  ASSERT_TRUE(eventually([&] { return l.snapshot().queued == 1; }));
  auto second = asio::co_spawn(runtime.worker(0), [&]() -> rt::Task<void> {
    auto g = co_await l.upgradable_read();
    note("second upgradable");
  }, asio::use_future);
  ASSERT_TRUE(eventually([&] { return l.snapshot().queued == 2; }));
  EXPECT_FALSE(l.try_upgradable_read());
  u.unlock();
  ASSERT_EQ(w.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  ASSERT_EQ(second.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "second upgradable"}));
}

TEST(RwLock, UpgradeNeverQueuesBehindAWaitingWriter) {
  // upgradable holder U and reader R hold; writer W queues; U upgrades. The upgrade must
  // wait only for R, then run before W; W gets the lock after U lets go.
  rt::RwLock l;
  rt::Runtime runtime(2, 1);
  std::vector<std::string> order;
  std::mutex order_m;
  auto note = [&](std::string s) {
    std::lock_guard lk(order_m);
    order.push_back(std::move(s));
  };
  auto u = std::make_shared<rt::UpgradableGuard>(*l.try_upgradable_read());
  auto r = *l.try_read();
  auto w = asio::co_spawn(runtime.worker(1), [&]() -> rt::Task<void> {
    auto g = co_await l.write();
    note("writer");
  }, asio::use_future);
  ASSERT_TRUE(eventually([&] { return l.snapshot().queued == 1; }));
  auto up = asio::co_spawn(runtime.worker(0), [&, u]() -> rt::Task<void> {
    co_await u->upgrade();
    note("upgraded");
    EXPECT_TRUE(u->upgraded());
    u->unlock();
  }, asio::use_future);
  ASSERT_TRUE(eventually([&] { return l.snapshot().upgrade_pending; }));
  // A reader arriving now waits (behind the writer, and behind the upgrade).
  auto late = asio::co_spawn(runtime.worker(0), [&]() -> rt::Task<void> {
    auto g = co_await l.read();
    note("late reader");
  }, asio::use_future);
  ASSERT_TRUE(eventually([&] { return l.snapshot().queued == 2; }));
  r.unlock();
  ASSERT_EQ(up.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  ASSERT_EQ(w.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  ASSERT_EQ(late.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "upgraded");
  EXPECT_EQ(order[1], "writer");
  EXPECT_EQ(order[2], "late reader");
}

TEST(RwLock, CancelledUpgradeKeepsTheGuardUpgradableAndLetsReadersIn) {
  rt::RwLock l;
  rt::Runtime runtime(1, 1);
  auto u = std::make_shared<rt::UpgradableGuard>(*l.try_upgradable_read());
  auto r = *l.try_read();
  Cancellable up(runtime.worker(0));
  auto f = up.spawn([u]() -> rt::Task<void> { co_await u->upgrade(); });
  ASSERT_TRUE(eventually([&] { return l.snapshot().upgrade_pending; }));
  EXPECT_FALSE(l.try_read());  // no new reader while the upgrade waits
  up.cancel();
  EXPECT_TRUE(ended_aborted(f));
  EXPECT_FALSE(u->upgraded());
  EXPECT_TRUE(l.snapshot().upgradable);
  EXPECT_TRUE(l.try_read());
  r.unlock();
  EXPECT_TRUE(u->try_upgrade());
  EXPECT_FALSE(l.try_read());
  u->downgrade();
  EXPECT_TRUE(l.try_read());
}

TEST(RwLock, CancelledQueuedWriterReleasesTheReadersBehindIt) {
  rt::RwLock l;
  rt::Runtime runtime(1, 1);
  auto r = *l.try_read();
  Cancellable writer(runtime.worker(0));
  auto fw = writer.spawn([&]() -> rt::Task<void> { auto g = co_await l.write(); });
  ASSERT_TRUE(eventually([&] { return l.snapshot().queued == 1; }));
  auto reader = asio::co_spawn(runtime.worker(0), [&]() -> rt::Task<void> { auto g = co_await l.read(); },
                               asio::use_future);
  ASSERT_TRUE(eventually([&] { return l.snapshot().queued == 2; }));
  writer.cancel();
  EXPECT_TRUE(ended_aborted(fw));
  ASSERT_EQ(reader.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  auto s = l.snapshot();
  EXPECT_EQ(s.readers, 1u);
  EXPECT_EQ(s.queued, 0u);
}

TEST(RwLock, MixedLoadKeepsTheInvariants) {
  rt::RwLock l;
  rt::Runtime runtime(4, 1);
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> broken{false};
  auto check = [&] {
    if (writers.load() > 1 || (writers.load() == 1 && readers.load() > 0)) broken = true;
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < 300; ++i) {
    done.push_back(asio::co_spawn(runtime.worker(i), [&, i]() -> rt::Task<void> {
      switch (i % 3) {
        case 0: {
          auto g = co_await l.read();
          readers++;
          check();
          co_await yield_now();
          readers--;
          break;
        }
        case 1: {
          auto g = co_await l.write();
          writers++;
          check();
          co_await yield_now();
          writers--;
          break;
        }
        default: {
          auto g = co_await l.upgradable_read();
          co_await yield_now();
          co_await g.upgrade();
          writers++;
          check();
          co_await yield_now();
          writers--;
        }
      }
    }, asio::use_future));
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  EXPECT_FALSE(broken);
  auto s = l.snapshot();
  EXPECT_EQ(s.readers, 0u);
  EXPECT_FALSE(s.exclusive || s.upgradable);
}

namespace {

enum class Want { Read, Upgradable, Write };

// The lock's rules as one queue walked front to back (docs/runtime.md): who holds and who
// waits after each arrival, release and cancellation.
struct RwModel {
  std::size_t readers = 0;
  bool upgradable = false;
  bool writer = false;
  std::vector<std::pair<int, Want>> queue;
  std::set<int> holding;

  bool reader_admissible(bool writer_ahead) const { return !writer && (!writer_ahead || upgradable); }
  bool queued_writer() const {
    return std::any_of(queue.begin(), queue.end(), [](const auto& q) { return q.second == Want::Write; });
  }
  bool queued_nonshared() const {
    return std::any_of(queue.begin(), queue.end(), [](const auto& q) { return q.second != Want::Read; });
  }
  void take(int id, Want want) {
    holding.insert(id);
    if (want == Want::Read) ++readers;
    if (want == Want::Upgradable) upgradable = true;
    if (want == Want::Write) writer = true;
  }
  void arrive(int id, Want want) {
    bool now = false;
    switch (want) {
      case Want::Read: now = reader_admissible(queued_writer()); break;
      case Want::Upgradable: now = !queued_nonshared() && !writer && !upgradable; break;
      case Want::Write: now = !queued_nonshared() && !writer && !upgradable && readers == 0; break;
    }
    if (now) take(id, want);
    else queue.emplace_back(id, want);
  }
  void walk() {
    if (writer) return;
    bool nonshared_ahead = false, writer_ahead = false;
    for (auto it = queue.begin(); it != queue.end();) {
      const auto [id, want] = *it;
      bool grant = false;
      switch (want) {
        case Want::Read: grant = reader_admissible(writer_ahead); break;
        case Want::Upgradable: grant = !nonshared_ahead && !upgradable; break;
        case Want::Write: grant = !nonshared_ahead && !upgradable && readers == 0; break;
      }
      if (grant) {
        it = queue.erase(it);
        take(id, want);
        if (want == Want::Write) return;
        continue;
      }
      if (want != Want::Read) nonshared_ahead = true;
      if (want == Want::Write) writer_ahead = true;
      ++it;
    }
  }
  void release(int id, Want want) {
    holding.erase(id);
    if (want == Want::Read) --readers;
    if (want == Want::Upgradable) upgradable = false;
    if (want == Want::Write) writer = false;
    walk();
  }
  void cancel(int id) {
    std::erase_if(queue, [id](const auto& q) { return q.first == id; });
    walk();
  }
};

}  // namespace

// Random arrivals, releases and cancellations: after every step the lock holds and queues
// exactly what the one-queue walk of its rules gives, whoever waits how long.
TEST(RwLock, GrantsFollowTheArrivalOrderRulesUnderRandomTraffic) {
  rt::Runtime runtime(1, 1);
  std::mt19937 random(20240611);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    rt::RwLock l;
    RwModel model;
    struct Request {
      Want want;
      std::unique_ptr<Cancellable> task;
      std::future<std::error_code> done;
      std::atomic<bool> granted{false};
      std::optional<rt::ReadGuard> read;
      std::optional<rt::UpgradableGuard> upgradable;
      std::optional<rt::WriteGuard> write;
    };
    std::vector<std::unique_ptr<Request>> requests;
    for (int step = 0; step < 60; ++step) {
      const int action = static_cast<int>(random() % 10);
      std::vector<int> held(model.holding.begin(), model.holding.end());
      if (action < 5 || (held.empty() && model.queue.empty())) {
        const int id = static_cast<int>(requests.size());
        auto& r = *requests.emplace_back(std::make_unique<Request>());
        r.want = static_cast<Want>(random() % 3);
        r.task = std::make_unique<Cancellable>(runtime.worker(0));
        Request* req = &r;
        r.done = r.task->spawn([req, &l]() -> rt::Task<void> {
          switch (req->want) {
            case Want::Read: req->read.emplace(co_await l.read()); break;
            case Want::Upgradable: req->upgradable.emplace(co_await l.upgradable_read()); break;
            case Want::Write: req->write.emplace(co_await l.write()); break;
          }
          req->granted = true;
        });
        model.arrive(id, r.want);
        // The request reaches the lock when its task runs: wait until it holds or queues.
        if (model.holding.contains(id)) ASSERT_TRUE(eventually([&] { return r.granted.load(); }));
        else ASSERT_TRUE(eventually([&] { return l.snapshot().queued == model.queue.size(); }));
      } else if (action < 8 && !held.empty()) {
        const int id = held[random() % held.size()];
        Request& r = *requests[id];
        ASSERT_TRUE(eventually([&] { return r.granted.load(); }));
        r.read.reset();
        r.upgradable.reset();
        r.write.reset();
        model.release(id, r.want);
      } else if (!model.queue.empty()) {
        const int id = model.queue[random() % model.queue.size()].first;
        requests[id]->task->cancel();
        ASSERT_TRUE(ended_aborted(requests[id]->done)) << "request " << id;
        model.cancel(id);
      } else {
        continue;
      }
      const auto s = l.snapshot();
      ASSERT_EQ(s.readers, model.readers) << "step " << step;
      ASSERT_EQ(s.upgradable, model.upgradable) << "step " << step;
      ASSERT_EQ(s.exclusive, model.writer) << "step " << step;
      ASSERT_EQ(s.queued, model.queue.size()) << "step " << step;
      for (int id : model.holding) ASSERT_TRUE(eventually([&] { return requests[id]->granted.load(); })) << id;
      for (const auto& [id, want] : model.queue) ASSERT_FALSE(requests[id]->granted.load()) << id;
    }
    // Let everything go: every queued request is granted in turn.
    while (!model.holding.empty()) {
      const int id = *model.holding.begin();
      Request& r = *requests[id];
      ASSERT_TRUE(eventually([&] { return r.granted.load(); }));
      r.read.reset();
      r.upgradable.reset();
      r.write.reset();
      model.release(id, r.want);
    }
    ASSERT_TRUE(model.queue.empty());
    for (auto& r : requests) {
      if (r->done.valid()) {
        ASSERT_EQ(r->done.wait_for(rt::testing::kHangLimit), std::future_status::ready);
      }
    }
  }
}
