#include "platform/rt/runtime.hpp"
#include "platform/rt/yield.hpp"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <typeinfo>
#include <vector>

#include "platform/os/signal_stack.hpp"

namespace kivo::platform::rt {

namespace {
// Contexts whose pending handlers can be destroyed on demand (execution_context::shutdown is
// protected), so that shutdown can drop every abandoned task while all contexts still exist.
struct WorkerContext : asio::io_context {
  using asio::io_context::io_context;
  void drop_pending() { shutdown(); }
};
struct ThreadPool : asio::thread_pool {
  using asio::thread_pool::thread_pool;
  void drop_pending() { shutdown(); }
};
// On a worker thread, the context it runs (no other thread runs it); null elsewhere.
thread_local const asio::io_context* this_workers_context = nullptr;
}  // namespace

struct Runtime::Impl {
  struct Worker {
    WorkerContext ctx{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<ThreadPool> blocking;
  std::size_t blocking_threads = 0;
  std::unique_ptr<ThreadPool> disk;
  std::unique_ptr<ThreadPool> handoff;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
};

Runtime& Runtime::global() {
  // Never destroyed: joining the threads from a static destructor would hang the exit of a host
  // whose threads are busy (a blocking call in flight, a thread parked by an embedding
  // interpreter that is finalising). Hosts that want a quiet exit call shutdown() themselves.
  // (The processor count is read inside: it opens a file under /sys, and this runs per spawn.)
  static Runtime* runtime = [] {
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    auto* made = new Runtime(cpus, std::max(8u, cpus * 2), std::clamp(cpus, 2u, 8u));
    // Registered after every static constructed before the runtime, so it runs before their
    // destructors: tasks still running in the background (a download retrying against a
    // service that went away) must not touch them while they are torn down.
    // The workers (where tasks run) stop: handlers running now finish their step and none runs
    // after. Their threads are waited for until they have ended, per-thread destructors
    // included: those run after the thread's function returns (thread_local objects, and the
    // thread-specific data of libraries such as OpenSSL, which frees a thread's error queue
    // there), and the exit handlers registered before this one (OpenSSL's cleanup, when Python's
    // ssl module set it up first) free the same state. The wait is bounded and nothing is
    // destroyed: a worker stuck in a step (a host lock never given back) is left running,
    // detached, and does not hold the exit up for long. The pools go on with the blocking calls
    // they are in; what those hand back to a worker is never run.
    static const pid_t owner = ::getpid();
    std::atexit([] {
      Impl& impl = *runtime->impl_;
      if (::getpid() != owner || impl.stopped.exchange(true)) return;
      bool on_worker = false;
      for (auto& w : impl.workers) {
        w->ctx.stop();
        on_worker = on_worker || w->thread.get_id() == std::this_thread::get_id();
      }
      if (on_worker) {  // exit called by a task: its worker never leaves its loop
        for (auto& w : impl.workers) w->thread.detach();
        return;
      }
      // pthread_timedjoin_np (a CLOCK_REALTIME deadline) rather than the monotonic-clock variant:
      // ThreadSanitizer knows this join, and would report every worker as leaked otherwise.
      timespec deadline{};
      clock_gettime(CLOCK_REALTIME, &deadline);
      deadline.tv_sec += 2;
      for (auto& w : impl.workers) {
        if (pthread_timedjoin_np(w->thread.native_handle(), nullptr, &deadline) == 0) {
          // Joined behind std::thread's back: forget the handle (the runtime is never destroyed).
          new (&w->thread) std::thread();
        } else {
          w->thread.detach();
        }
      }
    });
    return made;
  }();
  return *runtime;
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads, std::size_t disk_threads)
    : impl_(std::make_unique<Impl>()) {
  workers = std::max<std::size_t>(1, workers);
  for (std::size_t i = 0; i < workers; ++i) {
    auto w = std::make_unique<Impl::Worker>();
    w->guard.emplace(w->ctx.get_executor());
    impl_->workers.push_back(std::move(w));
  }
  for (auto& w : impl_->workers) {
    w->thread = std::thread([ctx = &w->ctx] {
      // A crash handler must be able to run even when a task overflowed this thread's stack.
      AltSignalStack signal_stack;
      this_workers_context = ctx;
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "kivo runtime: task escaped with exception: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "kivo runtime: task escaped with unknown exception\n");
        }
      }
    });
  }
  impl_->blocking_threads = std::max<std::size_t>(1, blocking_threads);
  impl_->blocking = std::make_unique<ThreadPool>(impl_->blocking_threads);
  impl_->disk = std::make_unique<ThreadPool>(std::max<std::size_t>(1, disk_threads));
  impl_->handoff = std::make_unique<ThreadPool>(1);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (impl_->stopped.exchange(true)) return;
  bool on_worker = false;
  for (auto& w : impl_->workers) w->guard.reset();
  for (auto& w : impl_->workers) w->ctx.stop();
  for (auto& w : impl_->workers) {
    if (w->thread.get_id() == std::this_thread::get_id()) {
      on_worker = true;
      w->thread.detach();
    } else if (w->thread.joinable()) {
      w->thread.join();
    }
  }
  for (auto* pool : {impl_->blocking.get(), impl_->disk.get(), impl_->handoff.get()}) {
    pool->stop();
    pool->join();
  }
  if (on_worker) return;  // cannot drop the pending work of a context we are running on
  // Every thread has stopped. Destroy the abandoned handlers (suspended coroutines among
  // them) while all contexts still exist: destroying one may post to another (an RAII guard
  // handing a lock to a waiter), and that post is dropped in the next round.
  for (int round = 0; round < 4; ++round) {
    for (auto& w : impl_->workers) w->ctx.drop_pending();
    impl_->blocking->drop_pending();
    impl_->disk->drop_pending();
    impl_->handoff->drop_pending();
  }
}

bool Runtime::is_this_worker(const Executor& ex) {
  using Plain = asio::io_context::executor_type;
  using Tracked = decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
  // (Asio 1.22's target<T>() does not check the type itself.)
  const asio::io_context* ctx = nullptr;
  if (ex.target_type() == typeid(Plain)) {
    ctx = &ex.target<Plain>()->context();
  } else if (ex.target_type() == typeid(Tracked)) {
    ctx = &ex.target<Tracked>()->context();
  }
  return ctx != nullptr && ctx == this_workers_context;
}

Executor Runtime::serial_executor(const Executor& ex) {
  if (is_this_worker(ex)) return ex;
  return asio::make_strand(ex);
}

Executor Runtime::executor() {
  auto i = impl_->next.fetch_add(1, std::memory_order_relaxed);
  return impl_->workers[i % impl_->workers.size()]->ctx.get_executor();
}

Executor Runtime::worker(std::size_t index) {
  return impl_->workers[index % impl_->workers.size()]->ctx.get_executor();
}

std::size_t Runtime::workers() const { return impl_->workers.size(); }

Executor Runtime::blocking_executor() { return impl_->blocking->get_executor(); }

std::size_t Runtime::blocking_threads() const { return impl_->blocking_threads; }

Executor Runtime::disk_executor() { return impl_->disk->get_executor(); }

Executor Runtime::handoff_executor() { return impl_->handoff->get_executor(); }

Task<void> yield_now() {
  const auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

void spawn_detached(Task<void> task) { spawn_detached(Runtime::global().executor(), std::move(task)); }

void spawn_detached(Executor ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), detail::ReportDetachedFailure{});
}

void detail::ReportDetachedFailure::operator()(std::exception_ptr ep) const {
  if (!ep) return;
  try {
    std::rethrow_exception(ep);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;  // cancelled: an expected end
    std::fprintf(stderr, "kivo runtime: detached task failed: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivo runtime: detached task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "kivo runtime: detached task failed\n");
  }
}

}  // namespace kivo::platform::rt
