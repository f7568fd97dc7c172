// LeakyBucket: the write buffer's sweeper, a periodic task that calls WriteWal::sweep.
//
// `start` spawns `run` on the runtime once per write buffer. `run` ticks every period (first
// tick at once; ticks missed while a sweep runs are skipped, never bunched); on each tick it
// takes the write buffer strongly for one sweep, and ends at the first tick that finds the
// buffer gone. Between ticks it holds the buffer only weakly.
//
// Stateless; thread-safe. Calls the runtime's timers, WriteWal::sweep, tracing.
#pragma once

#include <chrono>
#include <memory>

#include "platform/rt/task.hpp"

namespace kivo::core {

class WriteWal;

struct LeakyBucket {
  // Starts the sweeper of `wal` with its configured period and delays. A second start records
  // the warning "LeakyBucket::start called twice; ignoring" and starts nothing.
  static void start(const std::shared_ptr<WriteWal>& wal);
  // The sweeper loop. A zero period is a Panic ("`period` must be non-zero.").
  static platform::rt::Task<void> run(std::chrono::milliseconds period, std::weak_ptr<WriteWal> wal,
                                      std::chrono::milliseconds idle, std::chrono::milliseconds max_age);
};

}  // namespace kivo::core
