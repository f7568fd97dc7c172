// Forwarding of the engine's warnings to Python's `logging`, so that a program sees what goes
// wrong in the background (a file the service keeps refusing) where it looks for it.
//
// `install_log_forwarding` (interpreter lock held; the bridge calls it at the first hand-over;
// later calls do nothing) keeps `logging.getLogger` and installs the process's tracing sink for
// warning-level events and above. The sink runs on whatever thread records the event (a runtime
// worker, or the calling thread of a work started in the call) and touches nothing of Python:
// an event whose target, message, `path` field and error field (`err` or `error`) equal those
// of one passed on less than a minute ago is dropped; any other is formatted
// ("message: key=value, key=value") and queued. One job on the runtime's hand-off thread, the
// thread that completes Futures, drains the queue: per batch it enters Python once (nothing
// once the exit hook ran or the interpreter is finalising: the batch is dropped) and calls
// `logging.getLogger(target).log(level, text)` for each record, the target's "::" written ".",
// at WARNING or ERROR. With no handler configured, Python's last-resort handler prints the text
// to standard error.
//
// Thread-safe; the sink's state is a leaf mutex held for a map lookup and a queue push, never
// while Python runs.
#pragma once

#include <string>
#include <string_view>

#include "platform/tracing.hpp"

namespace kivo::py {

// False with a Python error set when `logging` cannot be imported. Interpreter lock held.
bool install_log_forwarding();

// The logger name of an event target: "kivo_core::write_wal" -> "kivo_core.write_wal".
std::string logger_name(std::string_view target);

// The text handed to `logging` for an event: its message, then ": " and its fields as
// "key=value" joined by ", " when it has any.
std::string log_text(const platform::tracing::EventRecord& event);

}  // namespace kivo::py
