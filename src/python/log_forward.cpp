#include "python/log_forward.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/rt/runtime.hpp"
#include "python/bridge.hpp"
#include "python/gil.hpp"

namespace kivo::py {

namespace tracing = platform::tracing;
namespace rt = platform::rt;
using tracing::Level;
using SteadyClock = std::chrono::steady_clock;

namespace {

// One text per target, message, file and reason in this window.
constexpr SteadyClock::duration kQuietPeriod = std::chrono::minutes(1);
// Past this many remembered events, those older than the window are forgotten.
constexpr std::size_t kRememberedEvents = 1024;
// Records waiting for Python beyond this are dropped (a program that holds the interpreter lock
// for long must not make the process grow).
constexpr std::size_t kMaxQueued = 1024;

// Python's levels.
constexpr int kWarning = 30;
constexpr int kError = 40;

struct Record {
  int level;
  std::string logger;
  std::string text;
};

struct ForwardState {
  std::mutex m;
  std::unordered_map<std::string, SteadyClock::time_point> last_passed;  // by rate key
  std::vector<Record> queue;
  bool drain_scheduled = false;
};

// Never destroyed: events may still be recorded on workers while the process exits.
ForwardState& g_state = *new ForwardState;
PyObject* g_get_logger = nullptr;  // logging.getLogger, kept for the process's life

std::string_view field_text(const tracing::EventRecord& e, std::string_view key, std::string& storage) {
  for (const auto& [k, v] : e.fields) {
    if (k == key) {
      storage = tracing::to_string(v);
      return storage;
    }
  }
  return {};
}

// What makes two events one for the rate limit: target, message, file and reason.
std::string rate_key(const tracing::EventRecord& e) {
  std::string path, err, error;
  std::string key = e.target;
  key += '\0';
  key += e.message;
  key += '\0';
  key += field_text(e, "path", path);
  key += '\0';
  key += field_text(e, "err", err);
  key += '\0';
  key += field_text(e, "error", error);
  return key;
}

// Forgets events older than the window. State mutex held.
void forget_old(ForwardState& s, SteadyClock::time_point now) {
  std::erase_if(s.last_passed, [&](const auto& item) { return now - item.second >= kQuietPeriod; });
}

void drain();

// Hands one event on to the queue unless one like it passed within the window.
void forward(const tracing::EventRecord& e) {
  const SteadyClock::time_point now = SteadyClock::now();
  std::string key = rate_key(e);
  Record record{e.level >= Level::Error ? kError : kWarning, logger_name(e.target), log_text(e)};
  bool schedule = false;
  {
    std::lock_guard lk(g_state.m);
    auto [it, fresh] = g_state.last_passed.try_emplace(std::move(key), now);
    if (!fresh) {
      if (now - it->second < kQuietPeriod) return;
      it->second = now;
    }
    if (g_state.last_passed.size() > kRememberedEvents) forget_old(g_state, now);
    if (g_state.queue.size() >= kMaxQueued) return;
    g_state.queue.push_back(std::move(record));
    schedule = !std::exchange(g_state.drain_scheduled, true);
  }
  // The hand-off thread, as for completions: never a worker, which must not wait for the lock.
  if (schedule) asio::post(rt::Runtime::global().handoff_executor(), &drain);
}

// Interpreter lock held: logging.getLogger(name).log(level, text). Failures are printed.
void log_one(const Record& r) {
  PyRef name = PyRef::steal(PyUnicode_DecodeUTF8(r.logger.data(), static_cast<Py_ssize_t>(r.logger.size()), "replace"));
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(r.text.data(), static_cast<Py_ssize_t>(r.text.size()), "replace"));
  PyRef logger = name ? PyRef::steal(PyObject_CallOneArg(g_get_logger, name.get())) : PyRef();
  PyRef done = logger && text ? PyRef::steal(PyObject_CallMethod(logger.get(), "log", "iO", r.level, text.get()))
                              : PyRef();
  if (!done) print_pending_exception();
}

void drain() {
  for (;;) {
    std::vector<Record> batch;
    {
      std::lock_guard lk(g_state.m);
      if (g_state.queue.empty()) {
        g_state.drain_scheduled = false;
        return;
      }
      batch.swap(g_state.queue);
    }
    detail::PythonEntry entry;
    if (!entry) continue;  // the interpreter is exiting: the records go unsaid
    GilHeld held;
    for (const Record& r : batch) log_one(r);
  }
}

class LoggingSink final : public tracing::Sink {
 public:
  Level min_level() const override { return Level::Warn; }
  void on_event(const tracing::EventRecord& e) override {
    if (e.level >= Level::Warn) forward(e);
  }
  void on_span_open(const tracing::SpanRecord&) override {}
  void on_span_close(std::uint64_t) override {}
};

}  // namespace

std::string logger_name(std::string_view target) {
  std::string name;
  name.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

std::string log_text(const tracing::EventRecord& e) {
  std::string text = e.message;
  for (std::size_t i = 0; i < e.fields.size(); ++i) {
    text += i == 0 ? ": " : ", ";
    text += e.fields[i].first;
    text += '=';
    text += tracing::to_string(e.fields[i].second);
  }
  return text;
}

bool install_log_forwarding() {
  if (g_get_logger != nullptr) return true;
  PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
  if (!logging) return false;
  PyObject* get_logger = PyObject_GetAttrString(logging.get(), "getLogger");
  if (get_logger == nullptr) return false;
  g_get_logger = get_logger;
  tracing::set_sink(std::make_shared<LoggingSink>());
  return true;
}

}  // namespace kivo::py
