// One-shot channel, task set, timers and runtime shutdown.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/rt/mutex.hpp"
#include "platform/rt/oneshot.hpp"
#include "platform/rt/task_set.hpp"
#include "platform/rt/time.hpp"
#include "rt_test_util.hpp"

namespace rt = kivo::platform::rt;
using rt::testing::eventually;
using rt::testing::run_on_ex;
using namespace std::chrono_literals;

namespace {
// Sets its flag when destroyed: shows that a task's frame has been unwound.
struct Unwound {
  // Shared, so the count is still readable after the task frame that held this object is gone;
  // each destructor run adds one.
  std::shared_ptr<std::atomic<int>> count;
  ~Unwound() { count->fetch_add(1); }
};
}  // namespace

// ---------------------------------------------------------------- one-shot

TEST(Oneshot, ValueSentBeforeOrAfterTheReceiverWaits) {
  rt::Runtime runtime(2, 1);
  {
    auto [tx, rx] = rt::oneshot<std::string>();
    // The send succeeds with no receiver waiting yet, so the channel must keep the value until the
    // later recv takes it.
    ASSERT_TRUE(tx.send("early"));
    auto v = run_on_ex(runtime.worker(0), rx.recv());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "early");
  }
  {
    auto [tx, rx] = rt::oneshot<std::string>();
    // The receive is started first here and the send comes from another worker, which covers the
    // opposite order to the block above.
    auto got = asio::co_spawn(runtime.worker(0), rx.recv(), asio::use_future);
    // The sender is moved into a shared_ptr so the posted lambda owns it; send returns a result
    // that this lambda discards.
    asio::post(runtime.worker(1), [tx = std::make_shared<rt::OneshotSender<std::string>>(std::move(tx))] {
      kivo::platform::discard(tx->send("late"), "the receiver is gone: the late send is the case");
    });
    // The wait is bounded by kHangLimit, so a lost wake-up fails the test instead of stalling it.
    ASSERT_EQ(got.wait_for(rt::testing::kHangLimit), std::future_status::ready);
    auto v = got.get();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "late");
  }
}

TEST(Oneshot, DroppedEndsClose) {
  rt::Runtime runtime(1, 1);
  {
    auto [tx, rx] = rt::oneshot<int>();
    auto got = asio::co_spawn(runtime.worker(0), rx.recv(), asio::use_future);
    { auto dropped = std::move(tx); }
    ASSERT_EQ(got.wait_for(rt::testing::kHangLimit), std::future_status::ready);
    EXPECT_EQ(got.get().error(), rt::Closed{});
  }
  {
    auto [tx, rx] = rt::oneshot<int>();
    { auto dropped = std::move(rx); }
    // With the receiver gone, the sender reports closed and refuses the value.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Oneshot, CancelledReceiveKeepsTheValueForTheNextOne) {
  rt::Runtime runtime(1, 1);
  auto [tx, rx] = rt::oneshot<int>();
  // The 1 ms timeout cancels this receive. The test then checks that the cancellation neither
  // closes the channel nor drops a value sent later.
  auto timed_out = run_on_ex(runtime.worker(0), rt::with_timeout(1ms, rx.recv()));
  EXPECT_FALSE(timed_out.has_value());
  ASSERT_TRUE(tx.send(7));
  auto v = run_on_ex(runtime.worker(0), rx.recv());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  // A one-shot channel carries one value, so after it is taken a further receive fails.
  EXPECT_FALSE(run_on_ex(runtime.worker(0), rx.recv()));  // taken: closed now
}

// ---------------------------------------------------------------- task set

TEST(TaskSet, DroppingTheSetCancelsAndUnwindsEveryMember) {
  rt::AsyncMutex never_free;
  // The lock is taken here and held for the whole test, so the mutex waits below can end only by
  // cancellation.
  auto held = *never_free.try_lock();
  rt::Runtime runtime(2, 1);
  auto unwound = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> started{0};
  {
    rt::TaskSet set;
    for (int i = 0; i < 20; ++i) {
      // The lambda captures unwound by value, so the counter outlives both the set and this scope.
      set.spawn(runtime.worker(i), [&, unwound, i]() -> rt::Task<void> {
        Unwound u{unwound};
        started++;
        // Odd indices sleep and even ones queue on the mutex: 10 of each, which is why waiters()
        // is expected to reach 10.
        if (i % 2) co_await rt::sleep_for(1h);
        else auto g = co_await never_free.lock();  // a wait of ours, not only a timer
      });
    }
    // Dropping the set is delayed until every member is suspended, so the cancellation hits
    // waiting tasks rather than ones not yet started.
    ASSERT_TRUE(eventually([&] { return started.load() == 20 && never_free.waiters() == 10; }));
    EXPECT_EQ(set.size(), 20u);
  }
  // Nothing is left running or waiting once the cancellations have been delivered.
  ASSERT_TRUE(eventually([&] { return unwound->load() == 20; }));
  // Each cancelled lock wait must take itself out of the mutex's queue as it unwinds.
  EXPECT_EQ(never_free.waiters(), 0u);
}

TEST(TaskSet, JoinWaitsForEveryMemberAndSizeCountsTheRunningOnes) {
  rt::Runtime runtime(2, 1);
  rt::TaskSet set;
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i)
    set.spawn(runtime.worker(i), [&]() -> rt::Task<void> {
      co_await rt::sleep_for(1ms);
      done++;
    });
  run_on_ex(runtime.worker(0), set.join());
  EXPECT_EQ(done.load(), 10);
  // After join, finished members are no longer counted.
  EXPECT_EQ(set.size(), 0u);
}

TEST(TaskSet, AFailingMemberDoesNotDisturbTheOthers) {
  rt::Runtime runtime(1, 1);
  rt::TaskSet set;
  std::atomic<int> done{0};
  set.spawn(runtime.worker(0), []() -> rt::Task<void> {
    throw std::runtime_error("member failure (expected by the test)");
    // The co_return makes the lambda a coroutine, so the throw happens when the task runs, not
    // when spawn is called.
    co_return;
  });
  set.spawn(runtime.worker(0), [&]() -> rt::Task<void> {
    co_await rt::sleep_for(1ms);
    done++;
  });
  // join still returns normally, and the sleeping member completes despite its sibling's
  // exception.
  run_on_ex(runtime.worker(0), set.join());
  EXPECT_EQ(done.load(), 1);
}

TEST(SpawnCancellable, CancelFromAnotherThreadReachesTheTask) {
  rt::Runtime runtime(1, 1);
  std::promise<std::error_code> ended;
  // The completion handler gets the task's exception, if any. Rethrowing it recovers the error
  // code, and a null pointer means a normal finish.
  auto handle = rt::spawn_cancellable(runtime.worker(0), rt::sleep_for(1h), [&](std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
      ended.set_value({});
    } catch (const asio::system_error& e) {
      ended.set_value(e.code());
    }
  });
  handle.cancel();  // from the test thread
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  // Cancelling the 1 h sleep ends it with operation_aborted.
  EXPECT_EQ(f.get(), asio::error::operation_aborted);

  std::promise<int> value;
  // For a task with a result, the handler takes the value as well as the exception pointer.
  auto h2 = rt::spawn_cancellable(runtime.worker(0), []() -> rt::Task<int> { co_return 9; }(),
                                  [&](std::exception_ptr, int v) { value.set_value(v); });
  EXPECT_EQ(value.get_future().get(), 9);
  h2.cancel();  // after the end: harmless
}

// ---------------------------------------------------------------- timers

TEST(Interval, SkipsMissedTicks) {
  using rt::Interval;
  const rt::TimePoint t0{};
  const auto p = 100ms;
  struct Case {
    rt::Duration now_after_last;
    rt::Duration expected_next_after_last;
  };
  // last tick at t0; the consumer comes back at t0 + now_after_last.
  for (auto c : {Case{10ms, 100ms}, Case{99ms, 100ms}, Case{100ms, 200ms}, Case{250ms, 300ms}, Case{1001ms, 1100ms}}) {
    // The next deadline is the first grid point strictly after now. For example, with now = last +
    // 250ms and p = 100ms, the ticks at 100 and 200 are skipped and 300 is returned; with now =
    // last + 100ms, a deadline equal to now counts as passed, so 200 follows.
    EXPECT_EQ(Interval::next_deadline(t0, p, t0 + c.now_after_last), t0 + c.expected_next_after_last)
        << "now = last + " << std::chrono::duration_cast<std::chrono::milliseconds>(c.now_after_last).count() << "ms";
  }
}

TEST(Interval, TicksAtOnceThenOnTheGrid) {
  rt::Runtime runtime(1, 1);
  auto deadlines = run_on_ex(runtime.worker(0), []() -> rt::Task<std::vector<rt::TimePoint>> {
    rt::Interval iv(co_await asio::this_coro::executor, 2ms);
    std::vector<rt::TimePoint> out;
    for (int i = 0; i < 3; ++i) out.push_back(co_await iv.tick());
    co_return out;
  }());
  ASSERT_EQ(deadlines.size(), 3u);
  for (std::size_t i = 1; i < deadlines.size(); ++i) {
    auto step = deadlines[i] - deadlines[i - 1];
    // Each step must be a whole number of 2 ms periods, at least one.
    EXPECT_EQ(step.count() % rt::Duration(2ms).count(), 0);  // whole periods, never bunched
    EXPECT_GE(step, 2ms);
  }
}

TEST(Timers, CancellationReachesASleep) {
  rt::Runtime runtime(1, 1);
  // For a task with no result, with_timeout gives whether it finished in time: here the 1 ms
  // deadline wins.
  bool finished = run_on_ex(runtime.worker(0), rt::with_timeout(1ms, rt::sleep_for(1h)));
  EXPECT_FALSE(finished);
  // When the task wins, its value comes through.
  auto v = run_on_ex(runtime.worker(0), rt::with_timeout(1h, []() -> rt::Task<int> { co_return 5; }()));
  EXPECT_EQ(v, 5);
}

// A caller cancelled while both the task and the deadline wait sees the cancellation the task
// alone would have raised, not the pair of them as one unknown failure.
TEST(Timers, ACancelledCallerOfWithTimeoutSeesACancellation) {
  // A bare io_context driven from this thread makes the order of poll, cancel and run
  // deterministic.
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  std::exception_ptr thrown;
  bool ended = false;
  asio::co_spawn(ctx, rt::with_timeout(1h, rt::sleep_for(1h)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool) {
                   thrown = e;
                   ended = true;
                 }));
  // poll runs only ready handlers, which leaves both the inner sleep and the deadline suspended.
  ctx.poll();
  ASSERT_FALSE(ended);
  cancel.emit(asio::cancellation_type::terminal);
  // run returns once no work is left, after the cancellation has finished the coroutine.
  ctx.run();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(thrown);
  try {
    std::rethrow_exception(thrown);
  } catch (const asio::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  } catch (const std::exception& e) {
    FAIL() << "the cancellation came out as: " << e.what();
  }
}

TEST(Runtime, RunOnResumesOnTheCallersExecutor) {
  rt::Runtime runtime(2, 1);
  auto r = run_on_ex(runtime.worker(0), [&]() -> rt::Task<bool> {
    auto home = std::this_thread::get_id();
    auto there = co_await rt::run_on(runtime.worker(1), []() -> rt::Task<std::thread::id> {
      co_return std::this_thread::get_id();
    }());
    // The body resumes on worker 0's thread after the inner task ran on another thread.
    co_return there != home && std::this_thread::get_id() == home;
  }());
  EXPECT_TRUE(r);
}

TEST(Runtime, ShutdownUnwindsSuspendedTasksAndReturnsTheirLocks) {
  rt::AsyncMutex m;
  auto unwound = std::make_shared<std::atomic<int>>(0);
  {
    rt::Runtime runtime(2, 1);
    // The test thread takes the lock and hands the guard to the holder task through this
    // shared_ptr.
    auto held = std::make_shared<rt::MutexGuard>(*m.try_lock());
    std::atomic<int> waiting{0};
    // One task holds the lock across a long sleep; others wait for it.
    rt::spawn_detached(runtime.worker(0), [unwound, held]() mutable -> rt::Task<void> {
      Unwound u{unwound};
      // Moved into the frame, so the lock is released only when that frame unwinds.
      auto mine = std::move(held);
      co_await rt::sleep_for(1h);
    });
    // The test's own reference is dropped, so only the holder task keeps the lock.
    held.reset();
    for (int i = 0; i < 4; ++i)
      rt::spawn_detached(runtime.worker(i), [&m, unwound, &waiting]() -> rt::Task<void> {
        Unwound u{unwound};
        waiting++;
        auto g = co_await m.lock();
        co_await rt::sleep_for(1h);
      });
    // All four tasks must be queued on the mutex before shutdown, so shutdown finds them suspended
    // in a lock wait.
    ASSERT_TRUE(eventually([&] { return m.waiters() == 4; }));
    runtime.shutdown();
  }
  // Five frames in all: one holder and four waiters.
  EXPECT_EQ(unwound->load(), 5);
  // The lock comes free only because shutdown unwound the holder's frame.
  EXPECT_FALSE(m.is_locked());
  EXPECT_EQ(m.waiters(), 0u);
}
