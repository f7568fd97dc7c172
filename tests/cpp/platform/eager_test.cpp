// EagerStart: a task runs on the calling thread until it ends or waits; the rest on a worker.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/rt/eager.hpp"
#include "platform/rt/mutex.hpp"
#include "platform/rt/oneshot.hpp"
#include "platform/rt/time.hpp"
#include "platform/rt/yield.hpp"
#include "rt_test_util.hpp"

namespace rt = kivo::platform::rt;
using rt::testing::eventually;
using namespace std::chrono_literals;

namespace {

// Where a spawned task's completion handler ran, and with what.
struct Landing {
  std::atomic<bool> done{false};
  std::thread::id thread;
  std::exception_ptr error;
  std::string value;
};

struct Land {
  std::shared_ptr<Landing> landing;
  void operator()(std::exception_ptr e, std::string v) const {
    landing->thread = std::this_thread::get_id();
    landing->error = e;
    landing->value = std::move(v);
    landing->done.store(true);
  }
};

rt::Task<std::string> run_through(rt::AsyncMutex& mutex, std::thread::id* ran_on) {
  auto guard = co_await mutex.lock();  // immediate when free
  *ran_on = std::this_thread::get_id();
  co_return std::string("value");
}

}  // namespace

TEST(EagerStart, ATaskThatNeedNotWaitEndsOnTheCallingThread) {
  rt::Runtime runtime(1, 1);
  rt::AsyncMutex mutex;
  auto landing = std::make_shared<Landing>();
  std::thread::id ran_on;
  {
    rt::EagerStart start(runtime.worker(0));
    asio::co_spawn(start.executor(), run_through(mutex, &ran_on), Land{landing});
    EXPECT_FALSE(landing->done.load()) << "nothing runs before run_here";
    start.run_here(std::chrono::hours(1));  // a busy machine may keep this thread waiting past the usual budget
    ASSERT_TRUE(landing->done.load());
  }
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(landing->thread, std::this_thread::get_id());
  EXPECT_FALSE(landing->error);
  EXPECT_EQ(landing->value, "value");
}

TEST(EagerStart, ATaskThatWaitsGoesOnOnTheWorkerOnceHandedOff) {
  rt::Runtime runtime(1, 1);
  rt::AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::promise<std::thread::id> worker_id;
  asio::post(runtime.worker(0), [&] { worker_id.set_value(std::this_thread::get_id()); });
  const std::thread::id worker = worker_id.get_future().get();

  auto landing = std::make_shared<Landing>();
  std::thread::id ran_on;
  rt::EagerStart start(runtime.worker(0));
  asio::co_spawn(start.executor(), run_through(mutex, &ran_on), Land{landing});
  start.run_here();
  EXPECT_FALSE(landing->done.load()) << "the task waits for the lock";
  start.hand_off();
  held.reset();  // the grant is posted to the task's executor, now the worker's
  ASSERT_TRUE(eventually([&] { return landing->done.load(); }));
  EXPECT_EQ(ran_on, worker);
  EXPECT_EQ(landing->thread, worker);
  EXPECT_EQ(landing->value, "value");
}

TEST(EagerStart, WhatIsPostedFromElsewhereBeforeTheHandOffRunsOnTheWorker) {
  rt::Runtime runtime(2, 1);
  auto [tx, rx] = rt::oneshot<std::string>();
  auto landing = std::make_shared<Landing>();
  auto receive = [](rt::OneshotReceiver<std::string> r) -> rt::Task<std::string> {
    auto got = co_await r.recv();
    co_return got ? *got : std::string("closed");
  };
  rt::EagerStart start(runtime.worker(0));
  asio::co_spawn(start.executor(), receive(std::move(rx)), Land{landing});
  start.run_here();
  ASSERT_FALSE(landing->done.load());
  // Sent from another worker while the task is still in the calling thread's hands: the
  // resumption waits in the queue until the hand-off moves it to the worker.
  std::promise<void> sent;
  asio::post(runtime.worker(1), [&, tx = std::make_shared<rt::OneshotSender<std::string>>(std::move(tx))] {
    kivo::platform::discard(tx->send("late"), "the receiver is gone: the late send is the case");
    sent.set_value();
  });
  sent.get_future().wait();
  EXPECT_FALSE(landing->done.load());
  start.hand_off();
  ASSERT_TRUE(eventually([&] { return landing->done.load(); }));
  EXPECT_EQ(landing->value, "late");
  EXPECT_NE(landing->thread, std::this_thread::get_id());
}

TEST(EagerStart, TimersAndCancellationWorkAfterTheHandOff) {
  rt::Runtime runtime(1, 1);
  auto sleeper = []() -> rt::Task<std::string> {
    co_await rt::sleep_for(5ms);  // a timer of the worker's context, resumed through this executor
    co_await rt::sleep_for(1h);
    co_return std::string("woke");
  };
  auto landing = std::make_shared<Landing>();
  asio::cancellation_signal signal;
  rt::EagerStart start(runtime.worker(0));
  const rt::EagerExecutor ex = start.executor();
  asio::co_spawn(ex, sleeper(), asio::bind_cancellation_slot(signal.slot(), Land{landing}));
  start.run_here();
  start.hand_off();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(landing->done.load());
  // Cancellation signals are emitted on the task's executor.
  asio::post(ex, [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(eventually([&] { return landing->done.load(); }));
  EXPECT_TRUE(landing->error) << "a cancelled sleep throws";
}

// A task that never waits but yields between its steps leaves the calling thread once the
// inline budget is spent; the rest runs on the worker, where its cancellation reaches it.
TEST(EagerStart, ATaskThatKeepsYieldingLeavesTheCallingThread) {
  rt::Runtime runtime(1, 1);
  auto spinner = []() -> rt::Task<std::string> {
    // Bounded, so that a caller that never lets go still ends (and the test then fails).
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) co_await rt::yield_now();
    co_return std::string("ran out");
  };
  auto landing = std::make_shared<Landing>();
  asio::cancellation_signal signal;
  rt::EagerStart start(runtime.worker(0));
  const rt::EagerExecutor ex = start.executor();
  asio::co_spawn(ex, spinner(), asio::bind_cancellation_slot(signal.slot(), Land{landing}));
  start.run_here();
  EXPECT_FALSE(landing->done.load()) << "run_here kept the task until it ended";
  start.hand_off();
  asio::post(ex, [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(eventually([&] { return landing->done.load(); }));
  EXPECT_TRUE(landing->error) << "the cancelled task throws at its next await";
  EXPECT_NE(landing->thread, std::this_thread::get_id());
}

TEST(EagerStart, DroppingItHandsOffWhatIsLeft) {
  rt::Runtime runtime(1, 1);
  rt::AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto landing = std::make_shared<Landing>();
  std::thread::id ran_on;
  {
    rt::EagerStart start(runtime.worker(0));
    asio::co_spawn(start.executor(), run_through(mutex, &ran_on), Land{landing});
    start.run_here();
  }
  held.reset();
  ASSERT_TRUE(eventually([&] { return landing->done.load(); }));
  EXPECT_EQ(landing->value, "value");
}
