#include "python/engine_keeper.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_ll/engine_wal_backend.hpp"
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
// on them (flush_all starts nothing once nothing was stored for the bound, and returns when the
// store under way then is answered; this covers a late answer and the hop back).
constexpr std::chrono::seconds kReturnGrace{2};

// One engine connect made: its filesystem (the path layer every user of the engine holds), the
// engine itself (which may outlive it: a flush in flight holds the engine alone), and what the
// store after its filesystem object went could not store.
struct Tracked {
  std::weak_ptr<KivoFs> fs;
  std::weak_ptr<core::ll::KivoLL> engine;
  std::vector<Unstored> left;  // by the last keep_until_stored; empty once it stored everything
};

struct Registry {
  std::mutex mutex;
  std::vector<Tracked> engines;
  bool hook_registered = false;  // interpreter lock
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: used by the exit hook
  return *r;
}

// What the exit hook finds: the filesystems still in use (their engines drain), the engines that
// outlived theirs (nothing can write to them any more: they only lose their files), and what the
// stores after the objects went could not store, for filesystems that are gone.
struct AtExit {
  std::vector<std::shared_ptr<KivoFs>> live;
  std::vector<std::shared_ptr<core::ll::KivoLL>> orphaned;
  std::vector<Unstored> left;
};

AtExit engines_at_exit() {
  Registry& r = registry();
  std::lock_guard lk(r.mutex);
  AtExit found;
  for (const Tracked& t : r.engines) {
    if (auto fs = t.fs.lock()) {
      found.live.push_back(std::move(fs));
      continue;
    }
    found.left.insert(found.left.end(), t.left.begin(), t.left.end());
    if (auto engine = t.engine.lock()) found.orphaned.push_back(std::move(engine));
  }
  return found;
}

void record_left(const std::shared_ptr<core::ll::KivoLL>& engine, std::vector<Unstored> left) {
  Registry& r = registry();
  std::lock_guard lk(r.mutex);
  for (Tracked& t : r.engines) {
    if (t.engine.lock() == engine) t.left = std::move(left);
  }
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
  std::vector<bool> reported;  // per engine, in the order given
};

// The files an engine still holds unstored, named with `reason` unless already named: those of
// an engine that outlived its filesystem, or of one whose store was still waiting for the service
// when the exit could wait no longer.
void add_dirty_files(const core::ll::KivoLL& engine, std::vector<Unstored>& files, std::string_view reason) {
  const std::shared_ptr<core::WriteWal>& wal = engine.file_wal_ptr();
  if (!wal) return;
  for (core::ll::InodeNo addr : wal->dirty_keys()) {
    core::ll::FlushFailure failure{addr, core::ll::display_path(engine, addr), {}};
    std::string path = path_or_inode(failure);
    const bool named = std::any_of(files.begin(), files.end(), [&](const Unstored& u) { return u.path == path; });
    if (!named) files.push_back({std::move(path), std::string(reason)});
  }
}

PyObject* flush_at_exit(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    std::string warning;
    Py_BEGIN_ALLOW_THREADS;
    {
      // Held until their files are gone: the drain's tasks let go of theirs when they end.
      AtExit found = engines_at_exit();
      std::vector<Unstored> files = flush_engines(found.live, kStoreBound);
      files.insert(files.end(), found.left.begin(), found.left.end());
      for (const auto& engine : found.orphaned) add_dirty_files(*engine, files, "not stored before its filesystem was dropped");
      std::sort(files.begin(), files.end(), [](const Unstored& a, const Unstored& b) { return a.path < b.path; });
      warning = unstored_warning(files);
      // The drain is over: what it could not store has been named, and nothing replays the rest.
      for (const auto& fs : found.live) fs->engine()->remove_local_files();
      for (const auto& engine : found.orphaned) engine->remove_local_files();
    }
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
  std::erase_if(r.engines, [](const Tracked& t) { return t.fs.expired() && t.engine.expired() && t.left.empty(); });
  r.engines.push_back(Tracked{fs, fs->engine(), {}});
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
  // The task's closure holds the filesystem, and with it the engine, until the flush ends. What
  // it could not store is named at exit (and, file by file, in `logging` now).
  auto store = [fs = std::move(fs)]() -> rt::Task<void> {
    core::ll::FlushAllReport report = co_await fs->flush_all(core::ll::FlushBound{.stall = kStoreBound});
    std::vector<Unstored> left;
    for (const auto& failure : report.failures) left.push_back({path_or_inode(failure), failure.reason});
    record_left(fs->engine(), std::move(left));
  };
  rt::spawn_detached(std::move(store));
}

std::vector<Unstored> flush_engines(std::vector<std::shared_ptr<KivoFs>> engines, SteadyClock::duration stall) {
  auto state = std::make_shared<ExitFlush>();
  state->running = engines.size();
  state->reported.assign(engines.size(), false);
  state->last_stored = SteadyClock::now();
  for (std::size_t i = 0; i < engines.size(); ++i) {
    auto flush = [fs = engines[i], i, state, stall]() -> rt::Task<void> {
      core::ll::FlushBound bound{.stall = stall, .on_stored = [state] {
                                   std::lock_guard lk(state->mutex);
                                   state->last_stored = SteadyClock::now();
                                 }};
      core::ll::FlushAllReport report = co_await fs->flush_all(std::move(bound));
      std::lock_guard lk(state->mutex);
      for (const auto& failure : report.failures) state->files.push_back({path_or_inode(failure), failure.reason});
      state->reported[i] = true;
      if (--state->running == 0) state->cv.notify_all();
    };
    rt::spawn_detached(std::move(flush));
  }
  // Every engine starts no store once nothing could be stored for `stall`; it then waits for the
  // one under way, whose service may answer late or never: the wait here ends a grace after the
  // stall bound, and an engine that has not reported by then is named by its dirty files.
  std::unique_lock lk(state->mutex);
  while (state->running != 0) {
    const SteadyClock::time_point give_up = state->last_stored + stall + kReturnGrace;
    if (SteadyClock::now() >= give_up) break;
    state->cv.wait_until(lk, give_up);
  }
  for (std::size_t i = 0; i < engines.size(); ++i) {
    if (!state->reported[i]) add_dirty_files(*engines[i]->engine(), state->files, "still being stored at exit");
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
