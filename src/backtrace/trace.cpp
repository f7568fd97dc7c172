#include "backtrace/trace.hpp"

#include <unistd.h>
#include <unwind.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include <backward.hpp>

namespace kivo::backtrace {

namespace {

struct UnwindState {
  void** out;
  std::size_t max;
  std::size_t count;
  std::uintptr_t start_pc;
  bool started;
};

_Unwind_Reason_Code collect_frame(struct _Unwind_Context* ctx, void* arg) {
  auto* st = static_cast<UnwindState*>(arg);
  int before_insn = 0;
  std::uintptr_t ip = _Unwind_GetIPInfo(ctx, &before_insn);
  if (ip == 0) return _URC_END_OF_STACK;
  // A return address points after its call; the faulting instruction of a signal frame is
  // exact.
  std::uintptr_t where = before_insn ? ip : ip - 1;
  if (!st->started) {
    if (st->start_pc != 0 && where != st->start_pc) return _URC_NO_REASON;
    st->started = true;
  }
  if (st->count >= st->max) return _URC_END_OF_STACK;
  st->out[st->count++] = reinterpret_cast<void*>(where);
  return _URC_NO_REASON;
}

std::size_t unwind_into(void** out, std::size_t max, std::uintptr_t start_pc) {
  UnwindState st{out, max, 0, start_pc, start_pc == 0};
  _Unwind_Backtrace(&collect_frame, &st);
  return st.count;
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool env_forces(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// One entry of the printed trace: a physical frame, or a function inlined into one.
struct Entry {
  std::string function;
  std::string file;
  unsigned line = 0;
  std::string object;  // the binary, shown when the source is unknown
  bool reporting = false;  // part of the code printing this trace
};

// Frames that belong to whoever prints the trace (panic hook, crash reporter, unwinder) rather
// than to the code that failed.
bool is_reporting_function(std::string_view function) {
  return function.starts_with("kivo::backtrace::") || function.starts_with("kivo::platform::Panic::") ||
         function == "Panic" || function == "_Unwind_Backtrace";
}

// Frames of the C library and the thread library that start a process or a thread.
bool is_startup_frame(std::string_view function) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "_start", "__libc_start_main", "__libc_start_main_impl", "__libc_start_call_main", "start_thread",
      "clone", "clone3", "__clone", "__clone3"};
  function = function.substr(0, function.find('@'));  // symbol versions: clone3@GLIBC_2.34
  for (auto n : kNames) {
    if (function == n) return true;
  }
  return false;
}

// The entries of one resolved frame, innermost first. backward (libdw) gives the physical
// function as `source.function` (its short name; `object_function` is the qualified symbol), the
// address's own line as `source`, and the inlined calls outermost first, each with its call site.
void append_entries(std::vector<Entry>& out, const backward::ResolvedTrace& t) {
  std::string physical = !t.object_function.empty() ? t.object_function : t.source.function;
  if (physical.empty()) physical = "<unknown>";
  const bool reporting = is_reporting_function(physical);
  const auto& in = t.inliners;
  Entry innermost;
  innermost.function = in.empty() ? physical : (in.back().function.empty() ? "<unknown>" : in.back().function);
  innermost.file = t.source.filename;
  innermost.line = t.source.line;
  innermost.object = t.object_filename;
  innermost.reporting = reporting || is_reporting_function(innermost.function);
  out.push_back(std::move(innermost));
  for (std::size_t k = in.size(); k > 0; --k) {
    Entry caller;
    caller.function = k >= 2 ? (in[k - 2].function.empty() ? "<unknown>" : in[k - 2].function) : physical;
    caller.file = in[k - 1].filename;
    caller.line = in[k - 1].line;
    caller.object = t.object_filename;
    caller.reporting = reporting || is_reporting_function(caller.function);
    out.push_back(std::move(caller));
  }
}

struct Palette {
  std::string_view header, index, function, location, dim, reset;
};

Palette palette(bool colour) {
  if (!colour) return {};
  return {"\x1b[1;36m", "\x1b[2m", "\x1b[32m", "\x1b[35m", "\x1b[2m", "\x1b[0m"};
}

void append_hidden(std::string& out, std::size_t n, const Palette& p) {
  out += "      ";
  out += p.dim;
  out += "... ";
  out += std::to_string(n);
  out += n == 1 ? " frame hidden" : " frames hidden";
  out += " (KIVO_BACKTRACE=full shows them) ...";
  out += p.reset;
  out += '\n';
}

void append_entry(std::string& out, std::size_t number, const Entry& e, const Palette& p) {
  std::string num = std::to_string(number);
  out += p.index;
  out.append(num.size() < 4 ? 4 - num.size() : 0, ' ');
  out += num;
  out += ':';
  out += p.reset;
  out += ' ';
  out += p.function;
  out += e.function;
  out += p.reset;
  out += '\n';
  if (!e.file.empty()) {
    out += "        at ";
    out += p.location;
    out += e.file;
    if (e.line != 0) {
      out += ':';
      out += std::to_string(e.line);
    }
    out += p.reset;
    out += '\n';
  } else if (!e.object.empty()) {
    out += "        in ";
    out += p.dim;
    out += e.object;
    out += p.reset;
    out += '\n';
  }
}

}  // namespace

void warm_up_unwinder() {
  std::array<void*, 4> frames{};
  unwind_into(frames.data(), frames.size(), 0);
}

std::size_t capture_frames(void** out, std::size_t max, std::uintptr_t start_pc) {
  std::size_t n = unwind_into(out, max, start_pc);
  if (n == 0 && start_pc != 0 && max > 0) {
    // The unwinder never reached the faulting frame (no unwind information on the way): keep
    // at least the faulting instruction.
    out[0] = reinterpret_cast<void*>(start_pc);
    n = 1;
  }
  return n;
}

TraceStyle style_for_stderr() {
  TraceStyle s;
  if (env_set("NO_COLOR")) {
    s.colour = false;
  } else if (env_forces("FORCE_COLOR") || env_forces("CLICOLOR_FORCE")) {
    s.colour = true;
  } else {
    s.colour = isatty(2) == 1;
  }
  const char* bt = std::getenv("KIVO_BACKTRACE");
  if (bt != nullptr && std::strcmp(bt, "full") == 0) s.filter = FrameFilter::Full;
  return s;
}

std::string format_trace(std::span<void* const> frames, const TraceStyle& style) {
  const Palette p = palette(style.colour);
  std::string out;
  out += p.header;
  out += "Backtrace (most recent call first):";
  out += p.reset;
  out += '\n';
  if (frames.empty()) {
    out += "<empty backtrace>\n";
    return out;
  }
  backward::TraceResolver resolver;
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    append_entries(entries, resolver.resolve(backward::ResolvedTrace(backward::Trace(frames[i], i))));
  }
  std::size_t first = 0, last = entries.size();
  if (style.filter == FrameFilter::Default) {
    while (first < last && entries[first].reporting) ++first;
    while (last > first && is_startup_frame(entries[last - 1].function)) --last;
  }
  if (first > 0) append_hidden(out, first, p);
  for (std::size_t i = first; i < last; ++i) append_entry(out, i, entries[i], p);
  if (last < entries.size()) append_hidden(out, entries.size() - last, p);
  return out;
}

void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace kivo::backtrace
