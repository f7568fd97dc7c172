// yield_now: a task's way to let its worker run what else is queued before it goes on.
//
// A loop that may compute for long without ever waiting (every step answered at once) holds its
// worker: the task's own cancellation, its timers and the other tasks queued on that worker wait
// until it ends. Awaiting yield_now between steps posts the task's continuation behind them; a
// task cancelled meanwhile throws at its next await. Thread-safe; defined in runtime.cpp.
#pragma once

#include "platform/rt/task.hpp"

namespace kivo::platform::rt {

Task<void> yield_now();

}  // namespace kivo::platform::rt
