/*
 * Runs the queue behind an EagerStart. Until hand_off, post queues handlers and run_here runs them
 * in swapped-out batches on the calling thread. hand_off sets the flag under the mutex and posts
 * what was queued to the worker; after that, post goes straight there.
 */
#include "platform/rt/eager.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace kivo::platform::rt {

namespace detail {

void EagerState::post(EagerHandler h) {
  {
    std::lock_guard lk(mu_);
    // The flag is read under the same lock hand_off sets it under, so each handler is either in
    // the queue hand_off moves or posted directly, never lost.
    if (!handed_off_.load(std::memory_order_relaxed)) {
      queue_.push_back(std::move(h));
      return;
    }
  }
  asio::post(worker_, std::move(h));
}

void EagerState::run_here(std::chrono::microseconds budget) {
  const auto began = std::chrono::steady_clock::now();
  for (bool first = true;; first = false) {
    std::vector<EagerHandler> batch;
    {
      std::lock_guard lk(mu_);
      if (queue_.empty() || handed_off_.load(std::memory_order_relaxed)) return;
      // The first batch runs whatever the budget; each later one runs only while the elapsed time
      // stays within it.
      if (!first && std::chrono::steady_clock::now() - began > budget) return;
      batch.swap(queue_);
    }
    for (EagerHandler& h : batch) {
      // As a worker's loop does: a handler that throws is reported, the others still run.
      try {
        h();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kivo runtime: task escaped with exception: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "kivo runtime: task escaped with unknown exception\n");
      }
    }
  }
}

void EagerState::hand_off() {
  std::vector<EagerHandler> rest;
  {
    std::lock_guard lk(mu_);
    if (handed_off_.load(std::memory_order_relaxed)) return;
    handed_off_.store(true, std::memory_order_release);
    rest.swap(queue_);
  }
  for (EagerHandler& h : rest) asio::post(worker_, std::move(h));
}

}  // namespace detail

namespace {
asio::io_context::executor_type worker_of(const asio::any_io_executor& worker) {
  // This is null when the executor wraps another type, and construction then throws.
  const auto* io = worker.target<asio::io_context::executor_type>();
  if (io == nullptr) throw std::invalid_argument("EagerStart needs a worker's io_context executor");
  return *io;
}
}  // namespace

EagerStart::EagerStart(const asio::any_io_executor& worker)
    : state_(std::make_shared<detail::EagerState>(worker_of(worker))) {}

}  // namespace kivo::platform::rt
