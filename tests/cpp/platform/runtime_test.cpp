#include "platform/rt/runtime.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "patience.hpp"

namespace rt = kivo::platform::rt;

TEST(Runtime, BlockOnReturnsTheTaskResult) {
  auto value = rt::block_on([]() -> rt::Task<int> { co_return 42; }());
  EXPECT_EQ(value, 42);
}

TEST(Runtime, BlockOnRethrowsTheTaskException) {
  auto failing = []() -> rt::Task<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  EXPECT_THROW(rt::block_on(failing()), std::runtime_error);
}

TEST(Runtime, RunBlockingResumesOnTheCallersWorker) {
  auto ex = rt::Runtime::global().worker(0);
  auto same = rt::block_on(
      [ex]() -> rt::Task<bool> {
        auto before = std::this_thread::get_id();
        auto blocking_thread = co_await rt::run_blocking([] { return std::this_thread::get_id(); });
        EXPECT_NE(blocking_thread, before);
        co_return std::this_thread::get_id() == before;
      }(),
      ex);
  EXPECT_TRUE(same);
}

TEST(Runtime, DetachedTasksRunOnWorkers) {
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i)
    rt::spawn_detached([&done]() -> rt::Task<void> {
      done.fetch_add(1);
      co_return;
    });
  ASSERT_TRUE(kivo::wait_for_state([&] { return done.load() == 100; }));
}

// A worker runs its handlers one at a time, so a task that needs that is spawned on the worker
// it starts from directly; any other executor (another worker's too) gets a strand.
TEST(Runtime, OnlyTheCallersOwnWorkerIsTakenAsSerial) {
  rt::Runtime& runtime = rt::Runtime::global();
  const rt::Executor worker = runtime.worker(0);
  asio::io_context own(1);  // run by one thread too, but nothing says so
  struct Case {
    const char* label;
    rt::Executor ex;
    bool serial;
  };
  const Case cases[] = {
      {"this worker", worker, true},
      {"this worker, holding work", asio::prefer(worker, asio::execution::outstanding_work.tracked), true},
      {"another worker", runtime.worker(1), runtime.workers() == 1},
      {"a strand on this worker", asio::make_strand(worker), false},
      {"the blocking pool", runtime.blocking_executor(), false},
      {"an io_context of its own", own.get_executor(), false},
  };
  for (const Case& c : cases) {
    const bool on_worker = rt::block_on(
        [&c]() -> rt::Task<bool> {
          const bool serial = rt::Runtime::is_this_worker(c.ex);
          EXPECT_EQ(rt::Runtime::serial_executor(c.ex) == c.ex, serial) << c.label;
          co_return serial;
        }(),
        worker);
    EXPECT_EQ(on_worker, c.serial) << c.label;
  }
  EXPECT_FALSE(rt::Runtime::is_this_worker(worker)) << "asked from a thread that is no worker";
}

namespace {
// Counts live copies, so a capture destroyed twice shows up as a negative count.
struct LiveCounter {
  static inline std::atomic<int> live{0};
  LiveCounter() { ++live; }
  LiveCounter(const LiveCounter&) { ++live; }
  LiveCounter(LiveCounter&&) noexcept { ++live; }
  ~LiveCounter() { --live; }
};
}  // namespace

TEST(Runtime, RunBlockingDestroysTheJobsCapturesExactlyOnce) {
  auto before = LiveCounter::live.load();
  for (int i = 0; i < 20; ++i) {
    auto value = rt::block_on([]() -> rt::Task<int> {
      LiveCounter counter;
      auto shared = std::make_shared<int>(7);
      // Named first: GCC 12 destroys a lambda written inside a co_await expression twice.
      auto job = [counter, shared] { return *shared; };
      co_return co_await rt::run_blocking(std::move(job));
    }());
    EXPECT_EQ(value, 7);
  }
  // The blocking thread may still be dropping the last job after its result was delivered;
  // wait for that, but a count below the start can only come from a double destruction.
  ASSERT_TRUE(kivo::wait_for_state([&] { return LiveCounter::live.load() <= before; }));
  EXPECT_EQ(LiveCounter::live.load(), before);
}

TEST(Runtime, ExitDoesNotWaitForAThreadStuckInABlockingCall) {
  // The global runtime is never torn down at exit: a blocking job that never ends (a call parked
  // by a finalising interpreter, a slow curl request) must not hold the process up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(30);  // a hang ends the child with SIGALRM instead of stalling the suite
        std::atomic<bool> started{false};
        asio::post(rt::Runtime::global().blocking_executor(), [&started] {
          started = true;
          for (;;) pause();
        });
        while (!started) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

namespace {
// Per-thread state of a worker whose destructor, run as the worker's thread ends, takes a while
// (as a library's per-thread state does: OpenSSL frees its thread's error queue there).
std::atomic<int> g_thread_teardowns{0};
struct SlowThreadTeardown {
  bool armed = false;
  ~SlowThreadTeardown() {
    if (!armed) return;
    ++g_thread_teardowns;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    --g_thread_teardowns;
  }
};
thread_local SlowThreadTeardown t_teardown;
}  // namespace

TEST(Runtime, ExitHandlersOlderThanTheRuntimeRunAfterItsWorkerThreadsHaveEnded) {
  // A library set up before the runtime (OpenSSL, by Python's ssl module) registered its exit
  // cleanup earlier, so it runs after the runtime's exit hook; it frees what the per-thread
  // destructors of an ending thread free too, so no worker may still be ending then.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(30);
        std::atexit([] {
          if (g_thread_teardowns.load() != 0) {
            static constexpr char kWhy[] = "a worker thread was still ending\n";
            (void)!write(2, kWhy, sizeof kWhy - 1);
            _exit(3);
          }
        });
        auto& runtime = rt::Runtime::global();
        for (std::size_t i = 0; i < runtime.workers(); ++i)
          rt::block_on(
              []() -> rt::Task<void> {
                t_teardown.armed = true;
                co_return;
              }(),
              runtime.worker(i));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Runtime, ExitIsNotHeldUpByAWorkerStuckInAStepNorByATaskThatExits) {
  // The wait for the workers to end is bounded (a stuck one is left running), and a task that
  // calls exit does not wait for its own thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(30);
        std::atomic<bool> started{false};
        asio::post(rt::Runtime::global().worker(0), [&started] {
          started = true;
          for (;;) pause();
        });
        while (!started) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        alarm(30);
        asio::post(rt::Runtime::global().worker(0), [] { std::exit(0); });
        for (;;) pause();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Runtime, WorkerThreadsHaveAnAlternateSignalStack) {
  auto has_stack = rt::block_on([]() -> rt::Task<bool> {
    stack_t current{};
    sigaltstack(nullptr, &current);
    co_return (current.ss_flags & SS_DISABLE) == 0 && current.ss_size > 0;
  }());
  EXPECT_TRUE(has_stack);
}

TEST(Runtime, HandOffsRunWhileEveryBlockingThreadIsStalled) {
  rt::Runtime runtime(1, 2, 1);
  std::promise<void> unstall;
  std::shared_future<void> stalled = unstall.get_future().share();
  for (int i = 0; i < 2; ++i) asio::post(runtime.blocking_executor(), [stalled] { stalled.wait(); });
  std::promise<void> handed;
  asio::post(runtime.handoff_executor(), [&handed] { handed.set_value(); });
  // Generous: the hand-off has a thread of its own, so it runs at once whatever the pool does.
  EXPECT_EQ(handed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  unstall.set_value();
  runtime.shutdown();
}
