// Costs of the async runtime's basic steps, each also as a multiple of a plain (non-inlined)
// function call measured in the same run. Prints figures; never passes or fails on time.
//
//   spawn + await (same worker)   co_await co_spawn(ex, child, use_awaitable) on our own worker
//   spawn + await (other worker)  the same, child on another worker (two cross-thread hops)
//   async mutex lock/unlock       co_await m.lock() + guard drop, uncontended
//   async mutex try_lock/unlock   the synchronous fast path
//   rw-lock read lock/unlock      co_await l.read() + guard drop, uncontended
//   semaphore acquire/release     co_await s.acquire() + permit drop, uncontended
//   rw-lock hand-off, N queued    one upgradable request granted after another while N wait
//                                 (write handles queued behind a flush): flat when a release
//                                 costs the same whatever the queue's length
//   tracing span/event, no sink   what instrumented code pays when nothing listens
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform/rt/mutex.hpp"
#include "platform/rt/rwlock.hpp"
#include "platform/rt/semaphore.hpp"
#include "platform/tracing.hpp"

namespace rt = kivo::platform::rt;
using Clock = std::chrono::steady_clock;

namespace {

__attribute__((noinline)) int plain_call(int x) {
  benchmark::ClobberMemory();
  return x + 1;
}

// Best of `repeats` runs of `run(n)`, in nanoseconds per operation.
double best_ns_per_op(long n, int repeats, const std::function<void(long)>& run) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    auto t0 = Clock::now();
    run(n);
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
    best = std::min(best, ns);
  }
  return best;
}

rt::Task<int> child(int x) { co_return x + 1; }

// Nanoseconds per hand-off when `queued` upgradable requests wait behind a holder and each,
// once granted, lets go at once.
double queued_handoff_ns(rt::Executor ex, long queued) {
  rt::RwLock lock;
  auto held = *lock.try_upgradable_read();
  std::vector<std::future<void>> done;
  done.reserve(static_cast<std::size_t>(queued));
  for (long i = 0; i < queued; ++i) {
    done.push_back(asio::co_spawn(ex, [&lock]() -> rt::Task<void> { auto g = co_await lock.upgradable_read(); },
                                  asio::use_future));
  }
  while (lock.snapshot().queued != static_cast<std::size_t>(queued)) std::this_thread::yield();
  auto t0 = Clock::now();
  held.unlock();
  for (auto& f : done) f.wait();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(queued);
}

}  // namespace

int main() {
  rt::AsyncMutex mutex;
  rt::RwLock rwlock;
  rt::Semaphore sem(4);
  rt::Runtime runtime(2, 1);
  auto home = runtime.worker(0);
  auto other = runtime.worker(1);
  constexpr int kRepeats = 5;

  double call = best_ns_per_op(20'000'000, kRepeats, [](long n) {
    int x = 0;
    for (long i = 0; i < n; ++i) x = plain_call(x);
    benchmark::DoNotOptimize(x);
  });

  auto on_worker = [&](std::function<rt::Task<void>(long)> body) {
    return [&, body](long n) { rt::block_on(body(n), home); };
  };

  double spawn_same = best_ns_per_op(200'000, kRepeats, on_worker([&](long n) -> rt::Task<void> {
    int x = 0;
    for (long i = 0; i < n; ++i) x = co_await asio::co_spawn(home, child(x), asio::use_awaitable);
    benchmark::DoNotOptimize(x);
  }));
  double spawn_other = best_ns_per_op(50'000, kRepeats, on_worker([&](long n) -> rt::Task<void> {
    int x = 0;
    for (long i = 0; i < n; ++i) x = co_await asio::co_spawn(other, child(x), asio::use_awaitable);
    benchmark::DoNotOptimize(x);
  }));
  double mutex_async = best_ns_per_op(1'000'000, kRepeats, on_worker([&](long n) -> rt::Task<void> {
    for (long i = 0; i < n; ++i) {
      auto g = co_await mutex.lock();
      benchmark::DoNotOptimize(g);
    }
  }));
  double mutex_try = best_ns_per_op(5'000'000, kRepeats, [&](long n) {
    for (long i = 0; i < n; ++i) {
      auto g = mutex.try_lock();
      benchmark::DoNotOptimize(g);
    }
  });
  double rw_read = best_ns_per_op(1'000'000, kRepeats, on_worker([&](long n) -> rt::Task<void> {
    for (long i = 0; i < n; ++i) {
      auto g = co_await rwlock.read();
      benchmark::DoNotOptimize(g);
    }
  }));
  double sem_acquire = best_ns_per_op(1'000'000, kRepeats, on_worker([&](long n) -> rt::Task<void> {
    for (long i = 0; i < n; ++i) {
      auto p = co_await sem.acquire();
      benchmark::DoNotOptimize(p);
    }
  }));

  namespace tr = kivo::platform::tracing;
  double span_off = best_ns_per_op(20'000'000, kRepeats, [](long n) {
    for (long i = 0; i < n; ++i) {
      tr::Span span(tr::Level::Debug, "kivo::bench", "op", {{"i", i}});
      benchmark::DoNotOptimize(span);
    }
  });
  double event_off = best_ns_per_op(20'000'000, kRepeats, [](long n) {
    for (long i = 0; i < n; ++i) KIVO_EVENT(tr::Level::Info, "kivo::bench", "event", {"i", i});
  });

  std::printf("%-34s %12s %14s\n", "operation", "ns/op", "x plain call");
  auto row = [&](const char* name, double ns) { std::printf("%-34s %12.1f %14.1f\n", name, ns, ns / call); };
  row("plain function call (baseline)", call);
  row("spawn + await (same worker)", spawn_same);
  row("spawn + await (other worker)", spawn_other);
  row("async mutex lock/unlock", mutex_async);
  row("async mutex try_lock/unlock", mutex_try);
  row("rw-lock read lock/unlock", rw_read);
  row("semaphore acquire/release", sem_acquire);
  for (long queued : {100L, 1'000L, 10'000L}) {
    double best = 1e300;
    for (int r = 0; r < 3; ++r) best = std::min(best, queued_handoff_ns(home, queued));
    const std::string name = "rw-lock hand-off, " + std::to_string(queued) + " queued";
    row(name.c_str(), best);
  }
  row("tracing span, no sink", span_off);
  row("tracing event (macro), no sink", event_off);
  return 0;
}
