// `Bash`: a bash interpreter over a filesystem object's KivoVfs, made by
// _NativeKivoFileSystem.bash; `exec` runs one script and yields an ExecResult.
#include "python/bash.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>

#include <asio/this_coro.hpp>

#include "core/kivo_fs/kivo_fs.hpp"
#include "platform/panic.hpp"
#include "platform/rt/mutex.hpp"
#include "platform/rt/oneshot.hpp"
#include "python/engine_keeper.hpp"
#include "python/method.hpp"
#include "python/results.hpp"
#include "shell_adapter/kivo_vfs.hpp"

namespace kivo::py {

namespace rt = platform::rt;

// The interpreter and the mutex that gives it to one run at a time, and the filesystem the
// interpreter works on (its adapter holds it too).
struct BashSession {
  rt::AsyncMutex mutex;
  std::unique_ptr<shell::Interpreter> interpreter;
  std::shared_ptr<core::fs::KivoFs> fs;
  std::shared_ptr<shell_adapter::KivoVfs> vfs;  // the interpreter's filesystem
};

namespace {

// One stream of one run, shared by the run and the output callback. The lock is held for one
// append or the final read only. An exception while it is held (out of memory in an append)
// leaves the buffer poisoned: what it holds may be cut, so later uses refuse it.
class OutputBuffer {
 public:
  explicit OutputBuffer(const char* stream) : stream_(stream) {}

  void append(std::string_view piece) {
    std::lock_guard lock(mutex_);
    check_poisoned();
    try {
      bytes_.insert(bytes_.end(), piece.begin(), piece.end());
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // The content: moved out when nobody else holds the buffer any more, else copied.
  Bytes take(const std::shared_ptr<OutputBuffer>& self) {
    std::lock_guard lock(mutex_);
    check_poisoned();
    if (self.use_count() == 1) return std::move(bytes_);
    return bytes_;
  }

 private:
  void check_poisoned() const {
    if (poisoned_) throw platform::Panic(std::string(stream_) + " buf poisoned: PoisonError { .. }");
  }

  const char* stream_;
  std::mutex mutex_;
  Bytes bytes_;
  bool poisoned_ = false;
};

struct BashObject {
  PyObject_HEAD
  std::shared_ptr<BashSession> session;

  static constexpr ClassId kClassId = ClassId::Bash;
};

void bash_dealloc(PyObject* self) {
  GilHeld held;
  auto* o = reinterpret_cast<BashObject*>(self);
  // A script's writes not stored yet would go with the engine when this object held its last
  // reference: it stays until they are stored, as for the filesystem object.
  if (o->session) keep_until_stored(o->session->fs);
  std::destroy_at(&o->session);
  free_instance(self);
}

ExcClass io_class(shell::IoErrorKind kind) {
  using K = shell::IoErrorKind;
  switch (kind) {
    case K::NotFound: return ExcClass::FileNotFoundError;
    case K::AlreadyExists: return ExcClass::FileExistsError;
    case K::NotADirectory: return ExcClass::NotADirectoryError;
    case K::IsADirectory: return ExcClass::IsADirectoryError;
    case K::InvalidInput:
    case K::InvalidData: return ExcClass::ValueError;
    case K::Unsupported: return ExcClass::NotImplementedError;
    default: return ExcClass::OSError;
  }
}

// A run's place in the session's queue, taken in the `exec` call itself: the session's mutex is
// asked for there (its waiters are served first come, first served), so the runs of one Bash go
// in the order of the calls, whichever worker starts each task. The lock arrives through the
// one-shot channel; when the run was dropped before its turn came, the lock it was handed goes
// back at once and the next run goes on.
rt::OneshotReceiver<rt::MutexGuard> take_turn(const std::shared_ptr<BashSession>& session) {
  auto [tx, rx] = rt::oneshot<rt::MutexGuard>();
  // The handler holds the session until it runs: the mutex outlives its waiters.
  auto deliver = [tx = std::move(tx), keep = session](std::error_code ec, rt::MutexGuard guard) mutable {
    if (ec) return;  // the mutex went away (never while a waiter holds the session)
    auto delivered = tx.send(std::move(guard));
    if (!delivered) {
      // The run was dropped before its turn: the guard it was sent is released with the send,
      // which hands the lock to the next run.
    }
  };
  session->mutex.async_lock(asio::bind_executor(rt::Runtime::global().executor(), std::move(deliver)));
  return std::move(rx);
}

// Runs `commands` on the session's interpreter when its turn comes. Cancelling the task stops it
// where it waits: the turn (or the mutex guard) and the buffers go with it, and the interpreter
// keeps whatever state the abandoned run left. A run it stopped is settled before the task ends
// (still holding the mutex): every change the script had begun has ended and what its last
// command left buffered is stored, so nothing of the script lands after the task.
rt::Task<Outcome<ScriptOutput>> exec_script_task(std::string commands, std::shared_ptr<BashSession> session,
                                                 rt::OneshotReceiver<rt::MutexGuard> turn) {
  auto out = std::make_shared<OutputBuffer>("stdout");
  auto err = std::make_shared<OutputBuffer>("stderr");
  shell::OutputCallback on_output = [out, err](std::string_view o, std::string_view e) {
    if (!o.empty()) out->append(o);
    if (!e.empty()) err->append(e);
  };
  shell::Result<shell::RunOutput> run;
  {
    platform::Expected<rt::MutexGuard, rt::Closed> guard = co_await turn.recv();
    if (!guard) throw platform::Panic("bash run queue closed before the run's turn");
    run = co_await session->interpreter->exec_streaming(std::move(commands), std::move(on_output));
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      const auto waits_go_on = asio::this_coro::throw_if_cancelled(false);  // answers nothing
      co_await waits_go_on;
      co_await session->vfs->settle();
    }
  }
  // The interpreter's own captured texts are cut at its output cap: only the status is kept.
  if (!run) co_return platform::Unexpected(shell_error_to_py(run.error()));
  ScriptOutput output;
  output.stdout_bytes = out->take(out);
  output.stderr_bytes = err->take(err);
  output.exit_code = run->exit_code;
  co_return output;
}

constexpr std::string_view kCommands[] = {"commands"};
constexpr ArgSpec kExec{"Bash", "exec", kCommands, {}};

PyObject* exec_script(BashObject* bash, std::string commands) {
  rt::OneshotReceiver<rt::MutexGuard> turn = take_turn(bash->session);
  // The Future ends only once the run has: an awaiting caller that is cancelled (a timeout) goes
  // on only when the script writes nothing more.
  return hand_over_stoppable(exec_script_task(std::move(commands), bash->session, std::move(turn)));
}

MethodEntry g_methods[] = {
    bound_method<kExec, &exec_script, Text>("exec($self, commands)\n--\n\nExecute a bash script against the mounted KivoVfs."),
};

}  // namespace

shell::ExecutionLimits bash_limits(std::optional<std::uint64_t> timeout_ms) {
  shell::ExecutionLimits limits;
  if (timeout_ms) {
    // The interpreter adds its timeout to clock readings in nanoseconds: a longer one would
    // overflow and end every run at once, so it is cut to a bound no run reaches.
    const std::uint64_t ms = std::min(*timeout_ms, kLongestTimeoutMs);
    limits.timeout = std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1'000'000);
  }
  limits.max_streamed_output_bytes = kMaxExecOutputBytes;
  return limits;
}

PendingError shell_error_to_py(const shell::Error& error) {
  using K = shell::ErrorKind;
  switch (error.kind) {
    case K::Parse: return {ExcClass::ValueError, error.to_string()};
    case K::Io: return {io_class(error.io.kind), error.io.text};
    default: return {ExcClass::RuntimeError, error.to_string()};
  }
}

PyObject* new_bash_object(std::shared_ptr<core::fs::KivoFs> fs, std::vector<std::pair<std::string, std::string>> env,
                          std::optional<std::string> cwd, std::optional<std::uint64_t> timeout_ms) {
  auto vfs = std::make_shared<shell_adapter::KivoVfs>(fs);
  shell::InterpreterBuilder builder;
  builder.fs(vfs);
  for (auto& [name, value] : env) builder.env(std::move(name), std::move(value));
  if (cwd) builder.cwd(std::move(*cwd));
  builder.limits(bash_limits(timeout_ms));
  auto session = std::make_shared<BashSession>();
  session->interpreter = builder.build();
  session->fs = std::move(fs);
  session->vfs = std::move(vfs);

  PyTypeObject* type = required_type(ClassId::Bash);
  auto* o = reinterpret_cast<BashObject*>(type->tp_alloc(type, 0));
  if (o == nullptr) return nullptr;
  std::construct_at(&o->session, std::move(session));
  return reinterpret_cast<PyObject*>(o);
}

PyTypeObject* build_bash_type() {
  return build_heap_type(ClassShape{
      .full_name = "builtins.Bash",
      .doc = "A bash interpreter over the mounted filesystem; concurrent `exec` calls on one object are "
             "serialised.",
      .basicsize = sizeof(BashObject),
      .dealloc = &bash_dealloc,
      .methods = g_methods,
  });
}

}  // namespace kivo::py
