/*
 * Keeps the process-wide sink behind a mutex and mirrors its minimum level in an atomic that
 * enabled() reads. Span ids come from a global counter, and the span entered on each thread is
 * held in a thread-local. Recording functions copy the sink's shared_ptr under the lock and call
 * the sink after releasing it.
 */
#include "platform/tracing.hpp"

#include <cstdio>

namespace kivo::platform::tracing {

namespace {
std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;  // guarded by g_sink_mutex
std::atomic<std::uint64_t> g_next_span{1};
thread_local std::uint64_t t_current_span = 0;

// Equals the header's default parent of ~0. resolve_parent replaces it with this thread's entered
// span, while an explicit 0 stays 0 and marks a root.
constexpr std::uint64_t kImplicitParent = ~std::uint64_t{0};

std::uint64_t resolve_parent(std::uint64_t parent) { return parent == kImplicitParent ? t_current_span : parent; }

std::vector<std::pair<std::string, FieldValue>> copy_fields(std::initializer_list<Field> fields) {
  std::vector<std::pair<std::string, FieldValue>> out;
  out.reserve(fields.size());
  // Field keys are string_views into the caller's storage, so they are copied into owned strings
  // before a record is built.
  for (const auto& f : fields) out.emplace_back(std::string(f.key), f.value);
  return out;
}
}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "?";
}

std::string to_string(const FieldValue& v) {
  struct Visitor {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const {
      char buf[32];
      // %g keeps six significant digits, so 0.1234567 prints as "0.123457".
      std::snprintf(buf, sizeof buf, "%g", d);
      return buf;
    }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, v);
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lk(g_sink_mutex);
  // The level is read before the swap. With no sink it becomes Off, so enabled() is false for
  // every level from Trace to Error.
  auto level = sink ? sink->min_level() : Level::Off;
  std::swap(g_sink, sink);
  // The store happens under the mutex so that concurrent set_sink calls cannot leave the level of
  // one sink paired with another. Recorders still check sink->min_level() themselves.
  detail::g_min_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
  return sink;
}

std::shared_ptr<Sink> current_sink() {
  std::lock_guard lk(g_sink_mutex);
  return g_sink;
}

std::uint64_t current_span_id() noexcept { return t_current_span; }

namespace detail {

void emit_event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
                std::uint64_t parent) {
  auto sink = current_sink();
  // The level is checked again here because the relaxed atomic may be stale, or the sink may have
  // been replaced since enabled() ran.
  if (!sink || level < sink->min_level()) return;
  sink->on_event(EventRecord{level, std::string(target), std::string(message), resolve_parent(parent),
                             copy_fields(fields)});
}

std::uint64_t open_span(Level level, std::string_view target, std::string_view name,
                        std::initializer_list<Field> fields, std::uint64_t parent) {
  auto sink = current_sink();
  if (!sink || level < sink->min_level()) return 0;
  // The counter starts at 1, so id 0 can keep meaning "no span" or "disabled".
  auto id = g_next_span.fetch_add(1, std::memory_order_relaxed);
  sink->on_span_open(
      SpanRecord{id, resolve_parent(parent), level, std::string(target), std::string(name), copy_fields(fields)});
  return id;
}

void close_span(std::uint64_t id) {
  // The close goes to whichever sink is current now, which may not be the sink that saw the open.
  if (auto sink = current_sink()) sink->on_span_close(id);
}

}  // namespace detail

Span::Scope::Scope(std::uint64_t id) noexcept : previous_(t_current_span), id_(id) {
  // A disabled span (id 0) leaves the thread's current span untouched, and its destructor then
  // does nothing.
  if (id_) t_current_span = id_;
}

Span::Scope::~Scope() {
  // Restore only if the scopes were properly nested on this thread; ids never dangle anyway.
  if (id_ && t_current_span == id_) t_current_span = previous_;
}

void CapturingSink::on_event(const EventRecord& e) {
  std::lock_guard lk(m_);
  events_.push_back(e);
}
void CapturingSink::on_span_open(const SpanRecord& s) {
  std::lock_guard lk(m_);
  spans_.push_back(s);
}
void CapturingSink::on_span_close(std::uint64_t id) {
  std::lock_guard lk(m_);
  closed_.push_back(id);
}
std::vector<EventRecord> CapturingSink::events() const {
  std::lock_guard lk(m_);
  return events_;
}
std::vector<SpanRecord> CapturingSink::spans() const {
  std::lock_guard lk(m_);
  return spans_;
}
std::vector<std::uint64_t> CapturingSink::closed_spans() const {
  std::lock_guard lk(m_);
  return closed_;
}
std::vector<EventRecord> CapturingSink::events_matching(std::string_view text) const {
  std::lock_guard lk(m_);
  std::vector<EventRecord> out;
  for (const auto& e : events_)
    if (e.message.find(text) != std::string::npos) out.push_back(e);
  return out;
}
void CapturingSink::clear() {
  std::lock_guard lk(m_);
  events_.clear();
  spans_.clear();
  closed_.clear();
}

}  // namespace kivo::platform::tracing
