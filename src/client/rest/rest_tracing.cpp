/*
 * Keeps the process-wide event sink and trace-context propagator as shared pointers guarded by one
 * mutex. An empty function is stored as no pointer at all.
 */
#include "client/rest/rest_tracing.hpp"

#include <memory>
#include <mutex>

namespace kivo::client::rest::tracing {

namespace {
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const Sink>& sink_slot() {
  static std::shared_ptr<const Sink> s;
  return s;
}
std::shared_ptr<const Propagator>& propagator_slot() {
  static std::shared_ptr<const Propagator> p;
  return p;
}
}  // namespace

// The first field with the name decides, and an unrecorded field reads the same as an absent one.
std::optional<std::string> Event::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

Sink set_sink(Sink sink) {
  std::lock_guard lock(hook_mutex());
  auto previous = sink_slot();
  sink_slot() = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  return previous ? *previous : Sink{};
}

bool has_sink() {
  std::lock_guard lock(hook_mutex());
  return sink_slot() != nullptr;
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(hook_mutex());
    // Only the pointer is copied under the lock and the sink runs outside it. A sink may therefore
    // emit or swap sinks without deadlock, and a replaced sink stays alive until its call ends.
    sink = sink_slot();
  }
  if (!sink) return;
  (*sink)(Event{level, std::string(target), std::string(message), std::move(fields)});
}

Propagator set_propagator(Propagator propagator) {
  std::lock_guard lock(hook_mutex());
  auto previous = propagator_slot();
  propagator_slot() = propagator ? std::make_shared<const Propagator>(std::move(propagator)) : nullptr;
  return previous ? *previous : Propagator{};
}

std::optional<std::string> current_traceparent() {
  std::shared_ptr<const Propagator> p;
  {
    std::lock_guard lock(hook_mutex());
    p = propagator_slot();
  }
  if (!p) return std::nullopt;
  return (*p)();
}

}  // namespace kivo::client::rest::tracing
