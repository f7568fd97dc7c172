/*
 * Forwards hybrid-cache events to the tracing facade. The sink returned by tracing_events maps
 * each level, drops the event when tracing or the installed sink would ignore it, and otherwise
 * builds one record with the current span and the fields as text.
 */
#include "platform/hybrid_cache/events.hpp"

#include "platform/tracing.hpp"

namespace kivo::platform {
namespace {

tracing::Level to_tracing(EventLevel level) {
  switch (level) {
    case EventLevel::Trace: return tracing::Level::Trace;
    case EventLevel::Debug: return tracing::Level::Debug;
    case EventLevel::Info: return tracing::Level::Info;
    case EventLevel::Warn: return tracing::Level::Warn;
    case EventLevel::Error: return tracing::Level::Error;
  }
  // Reached only for a value outside the enumerators; such levels are reported as errors.
  return tracing::Level::Error;
}

}  // namespace

EventSink tracing_events(std::string target) {
  return [target = std::move(target)](EventLevel level, std::string_view message, const std::vector<EventField>& fields) {
    const tracing::Level l = to_tracing(level);
    if (!tracing::enabled(l)) return;
    auto sink = tracing::current_sink();
    // No installed sink, or one whose minimum is above this level: the record is not built at all.
    if (!sink || l < sink->min_level()) return;
    tracing::EventRecord record{l, target, std::string(message), tracing::current_span_id(), {}};
    record.fields.reserve(fields.size());
    for (const auto& f : fields) record.fields.emplace_back(f.name, tracing::FieldValue(f.value));
    sink->on_event(record);
  };
}

}  // namespace kivo::platform
