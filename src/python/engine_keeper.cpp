#include "python/engine_keeper.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>

#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "platform/rt/runtime.hpp"
#include "python/call_guard.hpp"

namespace kivo::py {

namespace {

namespace rt = platform::rt;
using SteadyClock = std::chrono::steady_clock;
using core::fs::KivoFs;

// How long past the stall bound the exit hook waits for flushes to come back before giving up
// on them (flush_all returns once nothing was stored for the bound; this covers the hop back).
constexpr std::chrono::seconds kReturnGrace{2};

struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<KivoFs>> engines;
  bool hook_registered = false;  // interpreter lock
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: used by the exit hook
  return *r;
}

std::vector<std::shared_ptr<KivoFs>> live_engines() {
  Registry& r = registry();
  std::lock_guard lk(r.mutex);
  std::vector<std::shared_ptr<KivoFs>> live;
  for (const auto& weak : r.engines) {
    if (auto fs = weak.lock()) live.push_back(std::move(fs));
  }
  return live;
}

bool has_dirty_entries(const KivoFs& fs) { return !fs.engine()->file_wal().dirty_keys().empty(); }

std::string path_or_inode(const core::ll::FlushFailure& failure) {
  if (!failure.path.empty()) return failure.path;
  return "inode " + std::to_string(failure.addr);
}

// What the exit flush of all engines gathers.
struct ExitFlush {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t running = 0;
  SteadyClock::time_point last_stored;  // by any engine
  std::vector<Unstored> files;
};

// The drain is over: what it could not store has been named, and nothing replays the rest.
void remove_local_files_of_live_engines() {
  for (const auto& fs : live_engines()) fs->engine()->remove_local_files();
}

PyObject* flush_at_exit(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    std::string warning;
    Py_BEGIN_ALLOW_THREADS;
    warning = unstored_warning(flush_live_engines(kStoreBound));
    remove_local_files_of_live_engines();
    Py_END_ALLOW_THREADS;
    if (!warning.empty()) {
      // Straight to the descriptor's stream: the interpreter's sys.stderr may be gone or
      // replaced by now.
      std::fputs(warning.c_str(), stderr);
      std::fflush(stderr);
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef g_exit_flush_def = {"_kivo_store_buffered_writes", &flush_at_exit, METH_NOARGS, nullptr};

}  // namespace

void track_engine(const std::shared_ptr<KivoFs>& fs) {
  Registry& r = registry();
  std::lock_guard lk(r.mutex);
  std::erase_if(r.engines, [](const std::weak_ptr<KivoFs>& weak) { return weak.expired(); });
  r.engines.push_back(fs);
}

bool register_exit_flush() {
  Registry& r = registry();
  if (r.hook_registered) return true;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return false;
  PyObject* hook = PyCFunction_New(&g_exit_flush_def, nullptr);
  PyObject* done = hook ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  if (done == nullptr) return false;
  Py_DECREF(done);
  r.hook_registered = true;
  return true;
}

void keep_until_stored(std::shared_ptr<KivoFs> fs) {
  if (!fs || !has_dirty_entries(*fs)) return;
  // The task's closure holds the filesystem, and with it the engine, until the flush ends.
  auto store = [fs = std::move(fs)]() -> rt::Task<void> {
    co_await fs->flush_all(core::ll::FlushBound{.stall = kStoreBound});
  };
  rt::spawn_detached(std::move(store));
}

std::vector<Unstored> flush_live_engines(SteadyClock::duration stall) {
  auto engines = live_engines();
  auto state = std::make_shared<ExitFlush>();
  state->running = engines.size();
  state->last_stored = SteadyClock::now();
  for (auto& fs : engines) {
    auto flush = [fs = std::move(fs), state, stall]() -> rt::Task<void> {
      core::ll::FlushBound bound{.stall = stall, .on_stored = [state] {
                                   std::lock_guard lk(state->mutex);
                                   state->last_stored = SteadyClock::now();
                                 }};
      core::ll::FlushAllReport report = co_await fs->flush_all(std::move(bound));
      std::lock_guard lk(state->mutex);
      for (const auto& failure : report.failures) state->files.push_back({path_or_inode(failure), failure.reason});
      if (--state->running == 0) state->cv.notify_all();
    };
    rt::spawn_detached(std::move(flush));
  }
  // Every engine ends its flush once nothing could be stored for `stall`; the wait here ends
  // then too (plus the hop back), even if a flush never reports.
  std::unique_lock lk(state->mutex);
  while (state->running != 0) {
    const SteadyClock::time_point give_up = state->last_stored + stall + kReturnGrace;
    if (SteadyClock::now() >= give_up) break;
    state->cv.wait_until(lk, give_up);
  }
  std::sort(state->files.begin(), state->files.end(),
            [](const Unstored& a, const Unstored& b) { return a.path < b.path; });
  return state->files;
}

std::string unstored_warning(const std::vector<Unstored>& files) {
  if (files.empty()) return {};
  std::string line = "kivo: warning: " + std::to_string(files.size()) +
                     (files.size() == 1 ? " file" : " files") + " not stored before exit: ";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i != 0) line += ", ";
    line += files[i].path + " (" + files[i].reason + ")";
  }
  line += '\n';
  return line;
}

}  // namespace kivo::py
