#include "platform/rt/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace kivo::platform::rt {

struct Runtime::Impl {
  struct Worker {
    asio::io_context ctx{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<asio::thread_pool> blocking;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
};

Runtime& Runtime::global() {
  static Runtime runtime(std::max(1u, std::thread::hardware_concurrency()),
                         std::max(8u, std::thread::hardware_concurrency() * 2));
  return runtime;
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads) : impl_(std::make_unique<Impl>()) {
  workers = std::max<std::size_t>(1, workers);
  for (std::size_t i = 0; i < workers; ++i) {
    auto w = std::make_unique<Impl::Worker>();
    w->guard.emplace(w->ctx.get_executor());
    impl_->workers.push_back(std::move(w));
  }
  for (auto& w : impl_->workers) {
    w->thread = std::thread([ctx = &w->ctx] {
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
  impl_->blocking = std::make_unique<asio::thread_pool>(std::max<std::size_t>(1, blocking_threads));
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (impl_->stopped.exchange(true)) return;
  for (auto& w : impl_->workers) w->guard.reset();
  for (auto& w : impl_->workers) w->ctx.stop();
  for (auto& w : impl_->workers) {
    if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
    else if (w->thread.joinable()) w->thread.detach();
  }
  impl_->blocking->stop();
  impl_->blocking->join();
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

void spawn_detached(Task<void> task) { spawn_detached(Runtime::global().executor(), std::move(task)); }

void spawn_detached(Executor ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kivo runtime: detached task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "kivo runtime: detached task failed\n");
    }
  });
}

}  // namespace kivo::platform::rt
