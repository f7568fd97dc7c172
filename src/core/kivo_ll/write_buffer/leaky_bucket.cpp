/*
 * Starts and runs the write buffer's sweeper. `start` claims the buffer's sweeper slot with an
 * empty cancel handle, then spawns `run` on the global executor and fills that same handle, which
 * the buffer already shares. An exception escaping the task goes to the detached-failure reporter.
 * `run` ticks at the configured period and does one sweep per tick.
 */
#include "core/kivo_ll/write_buffer/leaky_bucket.hpp"

#include "core/kivo_ll/write_wal.hpp"
#include "platform/panic.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/task_set.hpp"
#include "platform/rt/time.hpp"
#include "platform/tracing.hpp"

namespace kivo::core {

namespace tracing = platform::tracing;
namespace rt = platform::rt;
using tracing::Level;

namespace {
constexpr std::string_view kTarget = "kivo_core::leaky_bucket";
}  // namespace

void LeakyBucket::start(const std::shared_ptr<WriteWal>& wal) {
  // The slot is taken before the task starts, so two starts never run two sweepers.
  auto slot = std::make_shared<rt::CancelHandle>();
  // The handle is shared, so filling it after the claim is seen through the slot too.
  if (!wal->set_sweeper(slot)) {
    tracing::event(Level::Warn, kTarget, "LeakyBucket::start called twice; ignoring");
    return;
  }
  const ll::WalConfig& config = wal->config();
  *slot = rt::spawn_cancellable(
      rt::Runtime::global().executor(),
      run(config.sweep_period, std::weak_ptr<WriteWal>(wal), config.idle_flush_delay, config.max_dirty_age),
      [](std::exception_ptr ep) { rt::detail::ReportDetachedFailure{}(ep); });
}

rt::Task<void> LeakyBucket::run(std::chrono::milliseconds period, std::weak_ptr<WriteWal> wal,
                                std::chrono::milliseconds idle, std::chrono::milliseconds max_age) {
  if (period <= std::chrono::milliseconds::zero()) throw platform::Panic("`period` must be non-zero.");
  rt::Interval interval(co_await asio::this_coro::executor, period);
  for (;;) {
    co_await interval.tick();
    // Held only across one sweep, so the buffer can be destroyed between ticks and the loop then
    // ends.
    std::shared_ptr<WriteWal> strong = wal.lock();
    if (!strong) {
      tracing::event(Level::Trace, kTarget, "LeakyBucket: callback signalled Break, exiting");
      co_return;
    }
    co_await strong->sweep(strong->clock().now_steady(), idle, max_age);
  }
}

}  // namespace kivo::core
