// Event seam of the hybrid cache and its callers.
//
// The cache and the cache registry report notable decisions (a locked disk directory, a
// corrupt entry dropped, an exhausted budget) as events with a level, a message and fields.
// Whoever builds them passes a sink; without one, events are dropped (nothing is logged by
// default). `tracing_events` forwards them to the project's tracing facade, which records
// nothing unless the process installs a sink. A sink must be callable from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

enum class EventLevel { Trace, Debug, Info, Warn, Error };

struct EventField {
  std::string name;
  std::string value;
};

using EventSink = std::function<void(EventLevel, std::string_view message,
                                     const std::vector<EventField>& fields)>;

inline void emit(const EventSink& sink, EventLevel level, std::string_view message,
                 std::vector<EventField> fields = {}) {
  if (sink) sink(level, message, fields);
}

// Forwards events to the tracing facade under `target` (field values as text).
EventSink tracing_events(std::string target);

}  // namespace kivo::platform
