// The process-wide asynchronous runtime.
//
// One worker thread per processor, each running its own io_context (cross-thread hand-offs on
// a shared thread_pool cost several times more), plus two pools for work that blocks a thread:
// the blocking pool (curl transfers, which may wait on the network for a minute) and the disk
// pool (the caches' file I/O, which must never queue behind such waits), and one hand-off
// thread that delivers results to a host (the Python bridge's completions), which must not
// queue behind either.
// Created on first use and never destroyed: a host that wants its threads stopped before exit
// calls shutdown(). Every worker thread has an alternate signal stack, so a crash handler still
// runs after a stack overflow. Thread-safe. Everything else awaits on executors handed out here.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/rt/asio_compat.hpp"
#include "platform/rt/task.hpp"

namespace kivo::platform::rt {

using Executor = asio::any_io_executor;

class Runtime {
 public:
  // The process-wide runtime, created on first use with one worker per processor.
  static Runtime& global();

  explicit Runtime(std::size_t workers, std::size_t blocking_threads, std::size_t disk_threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A worker executor, chosen round-robin; spawned tasks spread over the workers.
  Executor executor();
  // The executor of worker `index % workers()`.
  Executor worker(std::size_t index);
  std::size_t workers() const;
  // Whether `ex` is the executor of the worker the caller runs on (of this runtime or another):
  // each worker is one thread running its own context, so its handlers run one at a time.
  static bool is_this_worker(const Executor& ex);
  // `ex` itself when it is the caller's worker (see is_this_worker), else a new strand on it:
  // what a task that must never run two of its steps at once is spawned on. (A strand on a
  // worker costs an allocation and a queue per step, for nothing.)
  static Executor serial_executor(const Executor& ex);
  // The pool for blocking calls that may wait on the network (curl). Never await on it.
  Executor blocking_executor();
  std::size_t blocking_threads() const;
  // The pool for local file I/O (the caches' disk tier): short blocking calls only, never a
  // network wait, so that a stalled service cannot hold up disk reads. Never await on it.
  Executor disk_executor();
  // One thread for delivering results to a host: short jobs that may wait for the host's own
  // lock (the Python interpreter's), never for the network or the disk. Never await on it.
  Executor handoff_executor();

  // Stops every thread (running handlers finish their current step), joins them, then
  // destroys what was still pending: suspended coroutines unwind through their destructors
  // without resuming. Idempotent. Never call it from a task. The global runtime is never
  // destroyed, so nothing calls this at exit unless the host does.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// Completion of a detached task: reports an exception (other than cancellation) on stderr.
struct ReportDetachedFailure {
  void operator()(std::exception_ptr ep) const;
};
}  // namespace detail

// Starts a detached task on a worker; exceptions escaping it are reported and dropped.
void spawn_detached(Task<void> task);
void spawn_detached(Executor ex, Task<void> task);
// Starts the task made by `make()`, keeping `make` (a capturing lambda) alive while it runs.
// (A capturing lambda coroutine invoked as a temporary, `[&]() -> Task<void> {...}()`, leaves
// its frame pointing at a dead closure once spawned: pass the lambda itself instead.)
template <class F>
  requires std::is_invocable_r_v<Task<void>, F&>
void spawn_detached(Executor ex, F make) {
  asio::co_spawn(ex, std::move(make), detail::ReportDetachedFailure{});
}
template <class F>
  requires std::is_invocable_r_v<Task<void>, F&>
void spawn_detached(F make) {
  spawn_detached(Runtime::global().executor(), std::move(make));
}

// Runs `task` on a worker and blocks the calling thread until it ends. For tests, benchmarks
// and synchronous entry points only: never call it from a worker thread.
template <class T>
T block_on(Task<T> task, Executor ex = Runtime::global().executor()) {
  std::future<T> fut = asio::co_spawn(ex, std::move(task), asio::use_future);
  return fut.get();
}

// Runs a blocking callable on the blocking pool; the awaiting coroutine resumes on its own
// executor. Exceptions thrown by `fn` are rethrown in the coroutine.
//
// A plain function, not a coroutine: GCC 12 destroys a by-value coroutine argument that was
// built from a temporary inside a co_await expression twice, so the callable is taken by
// reference and moved into the job here, outside any co_await.
template <class F>
auto run_blocking(F&& fn) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  auto job = [f = std::decay_t<F>(std::forward<F>(fn))]() mutable -> Task<R> { co_return f(); };
  return asio::co_spawn(Runtime::global().blocking_executor(), std::move(job), asio::use_awaitable);
}

}  // namespace kivo::platform::rt
