// Events of the REST client and the trace-context hook its middleware reads.
//
// A narrow stand-in for the platform's tracing facade: events with a level, a target, a message
// and fields go to one process-wide sink, and none is installed by default, so nothing is
// written. The trace-context propagator (none by default) gives the W3C "traceparent" value of
// the current span. Thread-safe; installing a sink or propagator while calls run is allowed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::client::rest::tracing {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string name;
  std::optional<std::string> value;  // none: left unrecorded
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  // The value of a recorded field, if any.
  std::optional<std::string> field(std::string_view name) const;
};

using Sink = std::function<void(const Event&)>;
using Propagator = std::function<std::optional<std::string>()>;

// Installs (or, with an empty function, removes) the sink; returns the previous one.
Sink set_sink(Sink sink);
bool has_sink();
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

Propagator set_propagator(Propagator propagator);
// The current trace context's "traceparent" value; none without a propagator.
std::optional<std::string> current_traceparent();

}  // namespace kivo::client::rest::tracing
