// Tracing facade: spans and events with a level, a target, a message and key/value fields.
//
// Nothing is recorded unless a Sink is installed process-wide with set_sink(); none is by
// default. With no sink (or a level below the sink's minimum), creating a span or an event
// costs one relaxed atomic load; the KIVO_EVENT / KIVO_SPAN macros also skip evaluating the
// fields. Sinks are called on the thread that records, outside any lock of ours, and must be
// thread-safe. CapturingSink keeps everything in memory for tests.
//
// Nesting: a span's parent is the span given explicitly, else the span entered on the current
// thread (Span::enter() returns an RAII scope). An entered scope is thread-bound: never keep
// one across a co_await; coroutines pass their span as the parent instead. Spans and events
// refer to parents by id only, so a misused scope can misattribute, never dangle.
//
//   tracing::Span span(Level::Debug, "kivo::data", "KivoData::read_blob", {{"repo", repo}, {"size", n}});
//   tracing::event(Level::Info, "kivo::data", "blob cache miss, fetching from VCS", {{"id", id}}, span.id());
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/secret.hpp"

namespace kivo::platform::tracing {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };
std::string_view level_name(Level l);

using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

struct Field {
  std::string_view key;
  FieldValue value;

  Field(std::string_view k, bool v) : key(k), value(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  Field(std::string_view k, I v) : key(k), value(static_cast<std::int64_t>(v)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  Field(std::string_view k, I v) : key(k), value(static_cast<std::uint64_t>(v)) {}
  Field(std::string_view k, double v) : key(k), value(v) {}
  Field(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  // A secret is never recorded, only its redacted form.
  Field(std::string_view k, const SecretString& v) : key(k), value(v.debug()) {}
};

std::string to_string(const FieldValue& v);

struct EventRecord {
  Level level;
  std::string target;
  std::string message;
  std::uint64_t span_id;  // 0: outside any span
  std::vector<std::pair<std::string, FieldValue>> fields;
};

struct SpanRecord {
  std::uint64_t id;
  std::uint64_t parent_id;  // 0: a root span
  Level level;
  std::string target;
  std::string name;
  std::vector<std::pair<std::string, FieldValue>> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Records below this level are not built at all.
  virtual Level min_level() const { return Level::Trace; }
  virtual void on_event(const EventRecord& e) = 0;
  virtual void on_span_open(const SpanRecord& s) = 0;
  virtual void on_span_close(std::uint64_t id) = 0;
};

// Installs `sink` for the whole process (nullptr removes it); returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

namespace detail {
inline std::atomic<std::uint8_t> g_min_level{static_cast<std::uint8_t>(Level::Off)};
}  // namespace detail

// True when a record at `level` would reach a sink.
inline bool enabled(Level level) noexcept {
  return static_cast<std::uint8_t>(level) >= detail::g_min_level.load(std::memory_order_relaxed);
}

// The span entered on this thread (0 if none).
std::uint64_t current_span_id() noexcept;

namespace detail {
void emit_event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
                std::uint64_t parent);
std::uint64_t open_span(Level level, std::string_view target, std::string_view name,
                        std::initializer_list<Field> fields, std::uint64_t parent);
void close_span(std::uint64_t id);
}  // namespace detail

// Records an event under `parent` (default: the span entered on this thread).
inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}, std::uint64_t parent = ~std::uint64_t{0}) {
  if (enabled(level)) detail::emit_event(level, target, message, fields, parent);
}

class Span {
 public:
  Span() noexcept = default;  // a disabled span
  Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields = {},
       std::uint64_t parent = ~std::uint64_t{0}) {
    if (enabled(level)) id_ = detail::open_span(level, target, name, fields, parent);
  }
  Span(Span&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  Span& operator=(Span&& o) noexcept {
    if (this != &o) {
      close();
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  ~Span() { close(); }

  // 0 when disabled.
  std::uint64_t id() const noexcept { return id_; }

  // Makes this span the thread's current one until the scope ends. Never across co_await.
  class Scope {
   public:
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    friend class Span;
    explicit Scope(std::uint64_t id) noexcept;
    std::uint64_t previous_;
    std::uint64_t id_;
  };
  [[nodiscard]] Scope enter() const noexcept { return Scope(id_); }

 private:
  void close() noexcept {
    if (id_) detail::close_span(std::exchange(id_, 0));
  }
  std::uint64_t id_ = 0;
};

// Keeps every record in memory. Thread-safe.
class CapturingSink final : public Sink {
 public:
  explicit CapturingSink(Level min = Level::Trace) : min_(min) {}
  Level min_level() const override { return min_; }
  void on_event(const EventRecord& e) override;
  void on_span_open(const SpanRecord& s) override;
  void on_span_close(std::uint64_t id) override;

  std::vector<EventRecord> events() const;
  std::vector<SpanRecord> spans() const;
  std::vector<std::uint64_t> closed_spans() const;
  // Events whose message contains `text`.
  std::vector<EventRecord> events_matching(std::string_view text) const;
  void clear();

 private:
  Level min_;
  mutable std::mutex m_;
  std::vector<EventRecord> events_;
  std::vector<SpanRecord> spans_;
  std::vector<std::uint64_t> closed_;
};

// Installs a sink for the life of this object, then restores the previous one (tests).
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> sink) : previous_(set_sink(std::move(sink))) {}
  ~ScopedSink() { set_sink(std::move(previous_)); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> previous_;
};

}  // namespace kivo::platform::tracing

// Like tracing::event / tracing::Span, but the fields are not even evaluated when disabled.
#define KIVO_EVENT(level, target, message, ...)                                             \
  do {                                                                                      \
    if (::kivo::platform::tracing::enabled(level))                                          \
      ::kivo::platform::tracing::detail::emit_event(level, target, message, {__VA_ARGS__}, \
                                                    ~std::uint64_t{0});                     \
  } while (0)
#define KIVO_SPAN(var, level, target, name, ...)                                                     \
  ::kivo::platform::tracing::Span var =                                                              \
      ::kivo::platform::tracing::enabled(level)                                                      \
          ? ::kivo::platform::tracing::Span(level, target, name, {__VA_ARGS__})                      \
          : ::kivo::platform::tracing::Span()
