// Internal: the interpreter's state and executor (not part of the public interface).
//
// `Shell` holds everything a script can change (variables, functions, options, positional
// parameters, working directory, traps) in `ShellState`, which is copied for subshells and
// restored afterwards. Execution is a tree walk in coroutines; control flow (break, continue,
// return) is a flag, `exit` and fatal errors unwind as exceptions caught at run and subshell
// boundaries. One run at a time; not thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "shell/exec/assoc_map.hpp"
#include "shell/exec/pipe.hpp"
#include "shell/exec/procsubst.hpp"
#include "shell/exec/unwritten_files.hpp"
#include "shell/expand/glob.hpp"
#include "shell/interpreter.hpp"
#include "shell/limits/deadline.hpp"
#include "shell/limits/memory_budget.hpp"
#include "shell/parse/ast.hpp"
#include "shell/scope_exit.hpp"

namespace kivo::shell {

using Task = asio::awaitable<int>;

struct Var {
  enum class Type { Str, Indexed, Assoc };
  Type type = Type::Str;
  bool has_value = false;  // false: declared but unset (`local x`, `declare -a`)
  std::string value;
  std::map<std::int64_t, std::string> arr;
  AssocMap assoc;
  bool exported = false;
  bool readonly = false;
  bool integer = false;
  bool lower = false;
  bool upper = false;
  bool nameref = false;
};

struct Scope {
  std::unordered_map<std::string, Var> vars;
  bool is_function = false;
  bool is_temp = false;  // the prefix assignments of one command (`x=1 cmd`)
};

struct Options {
  bool errexit = false;
  bool nounset = false;
  bool xtrace = false;
  bool pipefail = false;
  bool noglob = false;
  bool noclobber = false;
  bool allexport = false;
  bool noexec = false;
  bool verbose = false;
  bool nullglob = false;
  bool failglob = false;
  bool dotglob = false;
  bool extglob = true;
  bool globstar = false;
  bool nocasematch = false;
  bool nocaseglob = false;
  bool lastpipe = false;
  bool expand_aliases = false;
  bool errtrace = false;         // set -E: the ERR trap reaches functions and subshells
  bool inherit_errexit = false;  // command substitutions keep set -e
  // Options that change nothing here, by name (set and shown like bash's).
  std::map<std::string, bool> by_name;
};

struct ShellState {
  std::vector<Scope> scopes;  // [0] is global
  // $BASH_COMMAND: the text of the command running or about to run (a subshell's stay in it).
  std::shared_ptr<const std::string> bash_command;
  std::unordered_map<std::string, ast::CommandPtr> functions;
  // The file each function was defined in (its BASH_SOURCE); absent: "environment", as bash names
  // a function of a -c string or one inherited from the parent.
  std::unordered_map<std::string, std::string> function_sources;
  std::set<std::string> exported_functions;  // `export -f`: what child shells receive
  std::vector<std::string> positional;
  std::string arg0 = "bash";
  Options opt;
  std::string cwd = "/";
  int last_status = 0;
  std::map<std::string, std::string> traps;
  std::map<std::string, std::string> parent_traps;  // a subshell's parent's traps, for `trap -p`
  // the function call running now (0: the script's own level) and the one that set the RETURN
  // trap: a function runs the trap when it returns only if it set it itself (or with set -T)
  std::uint64_t frame = 0;
  std::uint64_t return_trap_frame = 0;
  int getopts_pos = 0;  // index inside the current option cluster
  // defined by `alias`: kept, listed and removed as bash does, never expanded (bash does not
  // expand aliases in scripts unless expand_aliases is set)
  std::map<std::string, std::string> aliases;
  // `set` replaced the positional parameters since the innermost `source` began (a function's
  // return clears it): a sourced file's arguments then stay at the top level
  bool positional_set = false;
  std::vector<std::string> dir_stack;
};

// Thrown by `exit`, `set -e` and fatal expansion errors; caught by subshells and the run.
struct ExitSignal {
  int status;
};
// Thrown by an error in an arithmetic expansion: like bash, the rest of the current command
// line is abandoned with status 1. Caught at the top level and in sourced files (which go on
// with their next line), and by subshells, eval, let, (( )), [[ ]] and `for ((;;))`.
struct CommandAbort {
  int status = 1;
  // The shell then exits (a failed assignment under set -e; an arithmetic error never does).
  bool exit_shell = false;
};
// Thrown when the deadline of a `timeout` command passes: caught by that command (`level` is
// its index in Shell::command_timeouts), which then gives status 124.
struct TimeoutExpired {
  std::size_t level;
};
// Thrown for errors that end the whole run (limits, cancellation, faults).
struct FatalSignal {
  Error error;
};
// Thrown by a write into a pipe whose reader has ended: the writing pipeline stage ends there
// with status 141, as a process killed by SIGPIPE does (caught where the stage runs).
struct BrokenPipe {};

class Shell;

// Bytes that an Input or a reader holds, counted on the run's memory budget until let go.
struct BufferCharge {
  MemoryBudget* budget = nullptr;
  std::uint64_t bytes = 0;
  BufferCharge() = default;
  BufferCharge(const BufferCharge&) = delete;
  BufferCharge& operator=(const BufferCharge&) = delete;
  ~BufferCharge() { set(0); }
  // Counts `n` bytes instead of what was counted; false (nothing changed) when more does not fit.
  bool set(std::uint64_t n) {
    if (!budget) return true;
    if (n > bytes && !budget->hold_buffer(n - bytes)) return false;
    if (n < bytes) budget->release_buffer(bytes - n);
    bytes = n;
    return true;
  }
};

// One input stream (fd 0 or another input fd). Its bytes are `data`, unless `shared` holds them:
// a piece of another owner's bytes taken from a pipe whole (a file that `cat` wrote) or a file
// read with `<`, kept as they are rather than copied. While `pipe` is set, more bytes may come:
// the input is the reading end of a pipe whose writer runs alongside (exec/pipe.hpp), and what
// has arrived so far is all `text()` shows; readers pull more (`Shell::pull_input`) or gather
// the rest (`Shell::gather_input`).
struct Input {
  std::string data;
  SharedBytes shared;  // read-only: code that edits or indexes the bytes takes own() first
  std::size_t pos = 0;
  bool seekable = false;  // a file (pipes and, as in bash 5.2, here-documents are not)
  // A directory opened for reading (`cmd < dir`): the redirection succeeds, every read fails.
  std::optional<IoErrorKind> read_error;
  bool cut = false;       // an endless stream cut where its producer was when a reader gathered it
  std::string path;       // the file it was opened from (`< f`, `<> f`), absolute; empty otherwise
  bool stopped_early = false;  // a reader of the cut stream stopped before its end (head, sed's q)
  std::shared_ptr<Pipe> pipe;  // the pipe more bytes come from; null once it has ended
  BufferCharge charge;         // what was taken from the pipe, while held here
  std::string_view text() const { return shared.empty() ? std::string_view(data) : shared.view(); }
  std::string_view rest() const { return text().substr(std::min(pos, text().size())); }
  // The bytes as this input's own string (a shared piece is copied the first time).
  std::string& own() {
    if (!shared.empty()) {
      data.assign(shared.view());
      shared = SharedBytes();
    }
    return data;
  }
};

// Output gathered in memory (a command substitution, a redirected file). Refuses more
// past its cap (`overflowed`) or past the run's memory budget (`over_budget`); the bytes it
// holds are counted on the budget until they are taken or the sink goes away.
class BufferSink : public OutputSink {
 public:
  explicit BufferSink(std::uint64_t cap, MemoryBudget* budget = nullptr) : cap_(cap), budget_(budget) {}
  ~BufferSink() override {
    if (budget_) budget_->release_buffer(charged_);
  }
  BufferSink(const BufferSink&) = delete;
  BufferSink& operator=(const BufferSink&) = delete;
  bool write(std::string_view bytes) override;
  bool holds_output() const override { return true; }
  void expect(std::uint64_t bytes) override {
    if (data.empty() && bytes <= cap_) data.reserve(bytes);
  }
  // Takes what was gathered (the budget no longer counts it).
  std::string take() {
    if (budget_) budget_->release_buffer(charged_);
    charged_ = 0;
    std::string out = std::move(data);
    data.clear();
    return out;
  }
  std::string data;
  bool overflowed = false;
  bool over_budget = false;

 protected:
  // Pieces and buffers from this size up count their copies on the budget (see write).
  static constexpr std::uint64_t kCopyCounted = 64u << 10;
  std::uint64_t cap_;
  MemoryBudget* budget_;
  std::uint64_t charged_ = 0;
};

struct Stage;
class Shell;

// The writing end of a pipe to a pipeline's next stage (exec/pipe.hpp). A write is taken whole;
// when it leaves the pipe full, the writing process waits for the reader at its next chance
// (Shell::wait_for_room). A write after the reader ended throws BrokenPipe: the writing stage
// ends there, as a process killed by SIGPIPE does. A piece another owner holds (cat of a whole
// file) is kept as it is. Past the run's buffer cap or its memory budget the run ends with the
// limit error.
class PipeSink final : public OutputSink {
 public:
  PipeSink(Shell& sh, std::shared_ptr<Pipe> pipe) : sh_(sh), pipe_(std::move(pipe)) {}
  bool write(std::string_view bytes) override;
  bool adopt(const SharedBytes& bytes) override;
  bool holds_output() const override { return true; }
  // An endless producer (yes) keeps writing; the pipe remembers that its stream never ends.
  bool cut_endless_stream() override;

 private:
  void taken();
  Shell& sh_;
  std::shared_ptr<Pipe> pipe_;
};

class NullSink : public OutputSink {
 public:
  bool write(std::string_view) override { return true; }
};

// /dev/full: every write fails (ENOSPC). `refused` counts the writes tried, so that the command
// that tried one reports the write error as it would on a full device.
class DeviceFullSink : public OutputSink {
 public:
  bool write(std::string_view bytes) override {
    if (!bytes.empty()) ++refused;
    return false;
  }
  std::uint64_t refused = 0;
};

// Output redirected to a file: gathered and written when the redirection ends.
class FileSink : public BufferSink {
 public:
  FileSink(std::uint64_t cap, std::string path, std::string shown, MemoryBudget* budget = nullptr)
      : BufferSink(cap, budget), path(std::move(path)), shown(std::move(shown)) {}
  bool write(std::string_view bytes) override;
  void expect(std::uint64_t) override {}  // written out whenever 1 MiB is pending
  std::string_view file_path() const override { return path; }
  std::string path;
  std::string shown;  // the name as the redirection wrote it, for messages
  // A piece could not be written out: what follows is dropped (never written after a gap), and
  // each command that wrote more fails.
  bool failed = false;
  // A descriptor open for reading and writing (`<>`): reads and writes share one position, so
  // what is written lands at the position reading reached; the file is written whole.
  std::shared_ptr<Input> shared;
  bool written = false;
};

struct FdSlot {
  std::shared_ptr<Input> in;
  std::shared_ptr<OutputSink> out;
};

struct Io {
  static constexpr int kMaxFd = 1023;
  std::array<FdSlot, 10> fd;
  std::map<int, FdSlot> high;  // descriptors from 10 up (`exec 20>f`, {var} redirections)
  FdSlot& slot(int n) { return n < 10 ? fd[n] : high[n]; }
  const FdSlot* find(int n) const {
    if (n < 10) return &fd[n];
    auto it = high.find(n);
    return it == high.end() ? nullptr : &it->second;
  }
  bool is_open(int n) const {
    const FdSlot* s = find(n);
    return s && (s->in || s->out);
  }
  OutputSink& out() const { return *fd[1].out; }
  OutputSink& err() const { return *fd[2].out; }
};

// A field produced by word expansion; `quoted` marks bytes that came from quotes (not glob).
struct Field {
  std::string text;
  std::string quoted;  // '1' per quoted byte (kept only with track_quotes)
  bool started = false;
  bool glob = false;  // holds an unquoted glob character
  // False when only the text is wanted (assignments, here-documents): no per-byte marks.
  bool track_quotes = true;
};

class Shell;

// A command that needs the shell itself (`bash`, `sh`, `timeout`), registered as a utility so
// that it is found, listed and run like one. The interpreter's dispatch recognises it and calls
// the member with the command's own descriptors; called as a plain utility (by a host, outside
// the dispatch) the context's input and sinks stand in for them.
struct ShellCommand {
  Shell* shell;
  asio::awaitable<int> (Shell::*run)(std::vector<std::string> argv, Io& io);
  asio::awaitable<int> operator()(CommandContext& ctx) const;
};

class Shell {
 public:
  Shell(std::shared_ptr<Fs> fs, ExecutionLimits limits, UtilityRegistry utilities);

  // One run of `script` with output going to `out`/`err`.
  asio::awaitable<Result<int>> run_script(const std::string& script, OutputSink& out, OutputSink& err);

  ShellState st;
  std::shared_ptr<Fs> fs;
  ExecutionLimits limits;
  UtilityRegistry utilities;

  // ---- limits and run bookkeeping ----
  Deadline deadline;  // the run's timeout and cancellation (narrowed while `timeout` runs a command)
  Deadline::Clock::time_point run_deadline_at = Deadline::Clock::time_point::max();  // the run's own
  MemoryBudget memory;  // what the run holds (see limits/memory_budget.hpp)
  // Bytes the variables hold now (values, elements and a share for each entry), for `memory`.
  std::uint64_t count_held_values() const;
  static std::uint64_t held_bytes(const ShellState& s);
  // Counts a value of `bytes` now stored (and one of `released` replaced); ends the run with
  // the memory limit error when it does not fit.
  void hold_value(std::uint64_t bytes, std::uint64_t released = 0) {
    if (!memory.hold(bytes)) memory_exhausted();
    memory.release(released);
  }
  // Ends the run unless a string of `bytes` can be built next to what is held.
  void check_fits(std::uint64_t bytes) {
    if (!memory.fits(bytes)) memory_exhausted();
  }
  [[noreturn]] void memory_exhausted() { fatal(Error::limit(memory.limit_text())); }
  // A command read an endless stream to where its producer cut it (StdinText::cut): what it did
  // would be wrong.
  [[noreturn]] void stream_cut() {
    fatal(Error::limit("maximum buffered output exceeded (" + std::to_string(kEndlessPipeBytes) + " bytes)"));
  }
  static constexpr std::uint64_t kEntryBytes = 64;  // what one variable or element costs besides its text
  std::uint64_t commands_run = 0;
  std::uint32_t call_depth = 0;
  std::uint32_t child_depth = 0;  // levels of functions and child shells outside the current child shell
  // True when one more function call, `source` or child shell would pass the depth limit.
  bool nesting_full() const { return call_depth + child_depth >= limits.max_function_depth; }
  std::uint32_t subshell_depth = 0;
  enum class Flow { None, Break, Continue, Return };
  Flow flow = Flow::None;
  int flow_count = 0;
  int loop_depth = 0;
  bool in_condition = 0;  // set -e suppressed
  int errexit_suppressed = 0;
  // One frame per running function, sourced file and script file level, outermost first:
  // FUNCNAME, BASH_SOURCE and BASH_LINENO are read from it, innermost first.
  struct CallFrame {
    enum class Kind { Function, Source, Main } kind = Kind::Function;
    std::string name;         // the function's name; "source" or "main" for the others
    std::string source;       // the file the frame's commands come from
    std::uint32_t line = 0;   // the caller's line of the call (0 for a script's own level)
  };
  std::vector<CallFrame> call_stack;
  bool in_function() const;
  // The file of the commands running now (what a function defined now records as its source).
  std::string current_source() const;
  // The three arrays, rebuilt from call_stack when looked up.
  Var funcname_var, bash_source_var, bash_lineno_var;
  Var* call_stack_var(const std::string& name);
  std::uint32_t current_line = 0;
  bool in_run = false;
  std::uint64_t pid = 4242;
  std::uint64_t last_bg_pid = 0;
  int last_bg_status = 0;  // status of the last `&` command, for `wait $!`
  std::uint32_t random_state = 12345;
  std::int64_t last_optind_ = 1;
  int split_operand_literals = 0;  // inside an unquoted ${x:-...} operand
  std::string last_arg;            // $_
  std::uint64_t cmdsubs_run = 0;   // command substitutions run so far, and the last one's status
  int last_cmdsub_status = 0;
  std::vector<std::shared_ptr<FileSink>> persistent_files;  // `exec >file`
  // Every redirected file still open; a command's output to one is written out once it holds
  // kFileFlushBytes, so long loops with redirected output do not keep it all in memory (a new
  // file not made yet is held longer: see flush_large_files).
  std::vector<std::weak_ptr<FileSink>> open_files;
  // The redirected files written out since the filesystem last stored what it holds back
  // (Fs::store_writes), by path, each with the name the script gave it: a store that fails for one
  // is reported as that redirection's failure.
  std::map<std::string, std::string> redirect_writes;
  std::set<int> varredir_fds;
  struct PathEntry {
    std::string path;
    int hits = 0;
  };
  std::map<std::string, PathEntry> path_cache;  // `hash`: commands found along PATH
  std::string path_cache_for;                    // the PATH the table was filled with
  // Empties the table when PATH is not what it was filled with.
  void forget_commands_if_path_changed();
  // Enters a command in the table (one more hit when it `ran`).
  void remember_command(const std::string& name, const std::string& path, bool ran);
  asio::awaitable<std::optional<std::string>> find_in_path(const std::string& name);
  // Every file NAME names along PATH, in PATH's order (`type -a`): a utility (or a builtin that is
  // a program) in each of its directories /usr/bin and /bin, an executable file in any.
  asio::awaitable<std::vector<std::string>> files_in_path(const std::string& name);
  asio::awaitable<std::string> physical_path(const std::string& path);  // symbolic links resolved  // descriptors handed out by {var} redirections and not closed
  std::shared_ptr<ProcSubstTable> procsubs = std::make_shared<ProcSubstTable>();
  // New files opened for output and not written yet (see exec/unwritten_files.hpp).
  std::shared_ptr<UnwrittenFiles> unwritten = std::make_shared<UnwrittenFiles>();
  struct ActiveProcSub {
    int fd = 0;
    ast::CommandPtr reader;  // >(list): the list that reads what was written
    Io io;                   // where the reader's output goes
  };
  std::vector<ActiveProcSub> active_procsubs;
  static constexpr std::size_t kFileFlushBytes = 1u << 20;

  // ---- processes: the stages of a pipeline run together (exec/process.hpp, exec/pipeline.cpp) ----
  // The process running now: the run's own, or a pipeline stage's.
  std::shared_ptr<Process> proc;
  // A pipe this process wrote until it was full: it waits for the reader at its next chance.
  std::shared_ptr<Pipe> full_pipe;
  // A pipeline stage that is one simple command runs as that command (bash execs it in the
  // stage's process): its failure runs no ERR trap in the stage, only the pipeline's does.
  const ast::Command* err_trap_exempt = nullptr;

  // What each process has of its own, held here while it runs and in its Stage while another
  // one does: the processes take turns by swapping it (swap_process_state). A member that a
  // command changes while it runs, and that another stage must not see, belongs here; members
  // left out (the command count, the memory budget, the open files, the tables of process
  // substitutions and unwritten files) are the run's, shared by all its processes.
  struct ProcessState {
    ShellState st;
    std::shared_ptr<Process> proc;
    std::shared_ptr<Pipe> full_pipe;
    const ast::Command* err_trap_exempt = nullptr;
    Deadline deadline;
    std::vector<Deadline::Clock::time_point> command_timeouts;
    std::uint32_t call_depth = 0, child_depth = 0, subshell_depth = 0;
    Flow flow = Flow::None;
    int flow_count = 0, loop_depth = 0;
    bool in_condition = false;
    int errexit_suppressed = 0;
    std::vector<CallFrame> call_stack;
    std::uint32_t current_line = 0;
    std::uint64_t last_bg_pid = 0;
    int last_bg_status = 0;
    std::int64_t last_optind = 1;
    int split_operand_literals = 0;
    std::string last_arg;
    std::uint64_t cmdsubs_run = 0;
    int last_cmdsub_status = 0;
    std::set<int> varredir_fds;
    std::map<std::string, PathEntry> path_cache;
    std::string path_cache_for;
    std::vector<ActiveProcSub> active_procsubs;
    bool prefix_assigning = false;
    const std::vector<ast::Assignment>* pending_decl_assigns = nullptr;
    bool redirecting_external = false;
    int status_before_return = 0;
    bool in_err_trap = false;
    int trap_depth = 0;
    bool in_ps4 = false;
    int trace_depth = 0;
    const char* arith_where = nullptr;
    ast::CommandPtr current_root;
  };
  // A fresh process for the run (at its start), with nothing of an earlier run's.
  void reset_processes();
  // A copy of the running process's state, for a stage it starts.
  ProcessState copy_process_state() const;
  // Exchanges the running process's state with `other` (a stage's, while it takes its turn).
  void swap_process_state(ProcessState& other);

  // Runs the work of the stages this process started (each in its own state) until `ready()`
  // holds, parking when there is none; a change of `watch` wakes it. A stage that failed (a
  // limit, cancellation) fails this process too, here; so does this process being ended by its
  // own host. `tearing_down`: only waits (the stages are being ended; their failures are known).
  asio::awaitable<void> wait_until(const std::function<bool()>& ready, Pipe* watch = nullptr,
                                   bool tearing_down = false);
  // After this process filled a pipe: waits until its reader took some, or ended.
  asio::awaitable<void> wait_for_room();
  // Waits for more bytes of a pipe's input and appends them to `in` (what was read of it is let
  // go); false when none will come (its writer ended), and `in` is then complete.
  asio::awaitable<bool> pull_input(Input& in);
  // Reads the rest of a pipe's input into `in`: to its end, or to where an endless producer
  // (yes) is, then marked as cut. Past the run's buffer cap the run ends with the limit error.
  asio::awaitable<void> gather_input(Input& in);
  // One stage of a pipeline, in a process of its own (exec/pipeline.cpp).
  Task run_stage(std::shared_ptr<Stage> stage, const ast::Command* cmd);

  void check_limits();  // reads the clock; throws FatalSignal
  // Cheap (reads the clock now and then): throws FatalSignal once the deadline has passed. Call
  // after work that polls the deadline (pattern matching, long expansions).
  void check_deadline() {
    if (deadline.expired()) deadline_passed();
  }
  [[noreturn]] void deadline_passed();
  void count_command();
  [[noreturn]] void fatal(Error e) { throw FatalSignal{std::move(e)}; }
  // An unset variable under `set -u`, or ${x?}: the shell exits, as `bash -c` does with 127 from
  // the top level (functions, eval and sourced files included) and 1 from a subshell; bash
  // reading its script from standard input exits with 1.
  // A failed assignment (a read-only variable, a bad subscript) abandons the rest of the command
  // line with status 1, as an arithmetic error does; the shell exits under set -e, and a POSIX
  // shell ends (with status 1 for one made by a declaration builtin: export, readonly, declare).
  [[noreturn]] void abandon_failed_assignment(bool by_builtin = false) {
    if (posix_mode() && by_builtin) throw ExitSignal{1};
    if (posix_mode()) expansion_exit();
    throw CommandAbort{1, st.opt.errexit && errexit_suppressed == 0};
  }
  [[noreturn]] void expansion_exit() { throw ExitSignal{subshell_depth > 0 || script_from_stdin ? 1 : 127}; }
  // Under `set -o posix` an assignment to a read-only variable ends a non-interactive shell.
  bool posix_mode() const { return set_option_value("posix"); }
  bool script_from_stdin = false;

  // The variables a new shell starts with.
  static Scope initial_globals();
  // Turns this (copied) state into what a new bash started on a script file sees of it: the
  // exported variables' values, a fresh shell's defaults, options and traps, the working
  // directory.
  void become_child_shell();

  // ---- variables ----
  Var* find_var(const std::string& name);
  const Var* find_var(const std::string& name) const;
  std::optional<std::string> get_var(const std::string& name);  // scalar value (arrays: element 0)
  // The element `subscript` of array `base` (the text of A[...]; arithmetic for indexed arrays).
  std::optional<std::string> element_value(const std::string& base, const std::string& subscript);
  // Sets a scalar (or element 0 of an array). Returns false (after printing) for readonly.
  [[nodiscard]] bool set_var(const std::string& name, std::string value, Io* io = nullptr, bool local = false);
  Var& var_for_write(const std::string& name, bool local = false);
  // Where `local` and `declare` in a function put their variables: the innermost scope that is
  // not a command's prefix assignments (those themselves go into their own scope, while
  // `prefix_assigning`).
  Scope& local_scope();
  bool prefix_assigning = false;
  // With `follow_nameref` false (unset -n) a nameref itself goes, not the variable it names.
  bool unset_var(const std::string& name, bool follow_nameref = true);
  std::string resolve_nameref(const std::string& name) const;
  std::vector<std::pair<std::string, std::string>> exported_env();
  std::string ifs();
  bool is_special_param(const std::string& name) const;
  std::optional<std::string> special_param(const std::string& name);
  std::string positional_joined(char sep);
  void sync_pwd_vars();
  bool var_is_set(const std::string& spec, Io& io);  // test -v NAME / NAME[INDEX]

  // ---- expansion (expand/expand.cpp) ----
  asio::awaitable<std::vector<std::string>> expand_words(const std::vector<ast::Word>& words, Io& io);
  asio::awaitable<std::vector<std::string>> expand_word_fields(const ast::Word& word, Io& io);
  asio::awaitable<std::string> expand_string(const ast::Word& word, Io& io);  // no split, no glob
  // An indexed array's subscript as the arithmetic reads it (single quotes kept, as bash does).
  asio::awaitable<std::string> expand_subscript(const ast::Word& word, Io& io);
  asio::awaitable<std::string> expand_pattern(const ast::Word& word, Io& io);  // quoted chars escaped
  asio::awaitable<Field> expand_marked(const ast::Word& word, Io& io);  // no split; quoted bytes marked
  asio::awaitable<std::string> expand_heredoc(const ast::Redirect& r, Io& io);
  asio::awaitable<std::string> command_substitution(const ast::Command& cmd, Io& io);
  asio::awaitable<std::string> read_file_substitution(const ast::Redirect& r, Io& io);
  void drop_null_bytes(std::string& out, Io& io);
  // <(list) / >(list): the /dev/fd path standing for it (see exec/procsubst.hpp).
  asio::awaitable<std::string> process_substitution(const ast::WordPart& part, Io& io);
  // Process substitutions live until the command that expanded them ends: `finish_procsubs`
  // then runs the >(list) readers and removes the entries made since `mark`.
  std::size_t procsub_mark() const { return active_procsubs.size(); }
  asio::awaitable<void> finish_procsubs(std::size_t mark);
  void drop_procsubs(std::size_t mark);
  asio::awaitable<std::vector<std::string>> glob_expand(const std::string& pattern);
  asio::awaitable<void> glob_descend(const std::string& base, bool dirs_only, std::vector<std::string>& out);
  asio::awaitable<bool> is_dir_entry(const std::string& path, const DirEntry& e);
  asio::awaitable<void> expand_parts(const std::vector<ast::WordPart>& parts, bool in_dq, std::vector<Field>& fields,
                                     Field& cur, Io& io, bool pattern_ctx);
  asio::awaitable<void> expand_param(const ast::WordPart& p, bool in_dq, std::vector<Field>& fields, Field& cur,
                                     Io& io, bool pattern_ctx);
  std::string tilde_expand(const std::string& user);
  // A word about to grow by `more` bytes: past kCheckedGrowth it must fit in the memory budget,
  // and the deadline is read.
  void growing(const Field& cur, std::size_t more);
  static constexpr std::uint64_t kCheckedGrowth = 1u << 20;
  std::string attribute_flags(const std::string& name);  // ${x@a}
  // ${a[@]@A}, ${a[@]@K}, ${a[@]@k}, ${a[@]@a} of a whole array; nullopt when not an array
  std::optional<std::string> whole_array_transform(char t, const std::string& name, bool is_list, std::size_t count);
  asio::awaitable<std::string> prompt_expand(const std::string& text, Io& io);  // ${x@P}
  // ---- options (builtins/options.cpp) ----
  bool set_option_value(const std::string& name) const;  // a `set -o` option; false when unknown
  bool change_set_option(const std::string& name, bool on);  // false when unknown
  std::string option_flags() const;  // $-
  // (1 2 '3 4') as `declare -p` and `set` show an array: ([0]="1" [1]="2" [2]="3 4")
  std::string array_literal(const Var& v) const;
  std::string declare_flags(const Var& v) const;  // "a", "Ar", "-" ...
  std::string declare_line(const std::string& name, const Var& v) const;  // declare -p's line
  // Characters are UTF-8 unless the locale variables (LC_ALL, LC_CTYPE, LANG) select C/POSIX.
  bool utf8_locale();
  GlobOptions glob_options(bool nocase = false);
  // Whole-text pattern match (case, [[ == ]]); the run's deadline applies.
  bool pattern_matches(std::string_view pattern, std::string_view text, bool nocase, bool force_extglob);
  std::string assoc_key(const std::string& raw);  // key text of A[...] given as text

  // ---- arithmetic (expand/arith.cpp) ----
  asio::awaitable<std::int64_t> eval_arith_word(const ast::WordPart& part, Io& io);
  asio::awaitable<std::int64_t> eval_arith_text(const std::string& text, std::shared_ptr<ast::ArithExpr>& cache, Io& io);
  // Synchronous: a subscript in a variable's value that needs a command substitution cannot be
  // expanded here. Coroutines use `arith`.
  std::int64_t eval_arith_string(const std::string& text, Io& io);
  asio::awaitable<std::int64_t> arith(const std::string& text, Io& io);
  // "EXPR: MSG (error token is "TOKEN")", after "let: ", "((: " or "[[: " where `arith_where` says.
  void report_arith_error(const std::string& msg, const std::string& token, const std::string& expr,
                          const std::string& text, Io& io);
  // Reports an arithmetic error (a read-only assignment was reported where it happened) and
  // abandons the command line; ends a POSIX shell for a read-only assignment in $(( )).
  [[noreturn]] void arith_failed(const std::string& msg, const std::string& token, const std::string& expr,
                                 bool readonly_assignment, const std::string& text, Io& io);
  const char* arith_where = nullptr;
  std::int64_t arith_var_value(const std::string& name, int depth, Io& io);

  // ---- execution (exec/exec.cpp) ----
  Task exec(const ast::Command& cmd, Io& io);
  Task exec_command(const ast::Command& cmd, Io& io);
  Task exec_with_procsubst(const ast::Command& cmd, Io& io);
  Task exec_list(const ast::Command& cmd, Io& io);
  Task exec_lines(const ast::Command& list, Io& io);
  Task exec_simple(const ast::Command& cmd, Io& io);
  Task exec_pipeline(const ast::Command& cmd, Io& io);
  Task exec_and_or(const ast::Command& cmd, Io& io);
  Task exec_if(const ast::Command& cmd, Io& io);
  Task exec_while(const ast::Command& cmd, Io& io);
  Task exec_for(const ast::Command& cmd, Io& io);
  Task exec_arith_for(const ast::Command& cmd, Io& io);
  Task exec_case(const ast::Command& cmd, Io& io);
  Task exec_subshell(const ast::Command& body, Io& io, bool substitution = false);
  // A subshell's run of `body` in the state it has already (its copy of the shell's): traps
  // reset, `exit` and an abandoned command line caught, its EXIT trap run.
  Task run_subshell_body(const ast::Command& body, Io& io, bool substitution = false);
  Task exec_cond(const ast::Command& cmd, Io& io);
  asio::awaitable<bool> eval_cond(const ast::CondExpr& e, Io& io);
  Task exec_condition(const ast::Command& cmd, Io& io);  // with set -e suppressed
  Task run_argv(std::vector<std::string> argv, Io& io);
  Task call_function(const ast::Command& fn, std::vector<std::string> argv, Io& io);
  Task run_script_file(std::string path, std::vector<std::string> argv, Io& io);
  Task run_utility(const Utility& u, std::vector<std::string> argv, Io& io);
  // After a builtin or utility `name` wrote to a standard output on /dev/full (refused writes
  // past `refused_before`): its write-error message and status, as bash prints them for a
  // builtin and as the utility's registration says (WriteFailure); `status` unchanged otherwise.
  int report_device_full(const std::string& name, bool builtin, const Io& io, std::uint64_t refused_before,
                         int status);
  static std::uint64_t refused_writes(const Io& io) {
    auto* full = dynamic_cast<DeviceFullSink*>(io.fd[1].out.get());
    return full ? full->refused : 0;
  }
  bool redirecting_external = false;  // the redirections being applied belong to a utility or script
  // `bash ...` / `sh ...`: a child shell as a new process would start it (exec/child_shell.cpp).
  Task run_child_shell(std::vector<std::string> argv, Io& io);
  // `timeout DURATION COMMAND ...`: the command under a deadline of its own (builtins/timeout.cpp).
  Task run_timeout(std::vector<std::string> argv, Io& io);
  // Deadlines of the `timeout` commands running now, outermost first. When the run's deadline
  // is narrowed to one of them and it passes, deadline_passed throws TimeoutExpired for the
  // outermost one that passed instead of ending the run.
  std::vector<Deadline::Clock::time_point> command_timeouts;
  void set_default_variables();  // the variables a new shell starts with, into the global scope
  asio::awaitable<bool> apply_redirects(const std::vector<ast::Redirect>& rs, Io& io, std::vector<std::shared_ptr<FileSink>>& files);
  // Whether a file may be made at `path`: its directory exists (else the redirection's error for
  // `target` is reported).
  asio::awaitable<bool> can_create_in_parent(const std::string& path, const std::string& target, Io& io);
  // Reports why an open for writing of a name ending in "/" fails (it always does).
  asio::awaitable<void> refuse_directory_only(const std::string& path, const std::string& target, Io& io);
  // Opens the new file `path` for a redirection (written `target`): made now, or noted in
  // `unwritten` when the filesystem defers it; false after reporting why it cannot be.
  asio::awaitable<bool> open_new_file(const std::string& path, const std::string& target, Io& io);
  // Makes the noted new file at `path` empty (nothing for any other path); all of them at the
  // end of a run. False after reporting (under the name `shown`) a file that could not be made.
  [[nodiscard]] asio::awaitable<bool> make_unwritten_file(const std::string& path, const std::string& shown, Io& io);
  [[nodiscard]] asio::awaitable<bool> make_unwritten_files(Io& io);
  // Writes out what the redirected files gathered and lets them go: false after reporting a file
  // that could not be written (the command that wrote it then fails, as bash's write or open
  // would have).
  [[nodiscard]] asio::awaitable<bool> flush_files(std::vector<std::shared_ptr<FileSink>>& files, Io& io);
  // A descriptor opened by `{var}>...` on a command stays open after it, as in bash: copied from
  // the command's descriptors `local` to the enclosing ones `outer` (a file's sink is kept with
  // the shell's persistent files, written out as `exec >file` output is).
  void keep_named_descriptors(const std::vector<ast::Redirect>& rs, const Io& local, Io& outer);
  // Writes out what the files gathered and keeps them open; false as flush_files.
  [[nodiscard]] asio::awaitable<bool> write_out_files(std::vector<std::shared_ptr<FileSink>>& files, Io& io);
  // Writes out the open files that gathered a large piece; false as flush_files.
  [[nodiscard]] asio::awaitable<bool> flush_large_files(Io& io);
  // The end of a command that wrote: what the filesystem holds back of the writes so far is
  // stored now, all together (Fs::store_writes), so that the command's status says whether they
  // were kept. Each file left unstored fails the command: a redirected one reported as its
  // redirection's failure on `io` ("bash: line N: NAME: REASON"), any other on the command's
  // standard error `cmd_io` as `name`'s ("NAME: FILE: REASON"). False when any was left.
  [[nodiscard]] asio::awaitable<bool> store_writes(std::string name, Io& io, Io& cmd_io);
  [[nodiscard]] asio::awaitable<bool> store_writes(Io& io) { return store_writes(script_name(), io, io); }
  // What a run that ended with an error still holds back of its writes is stored (see run.cpp).
  asio::awaitable<void> store_after_failure(Io& io);
  // Notes that a redirection (written `shown`) wrote out to `path` (see redirect_writes).
  void note_redirect_write(const std::string& path, const std::string& shown) { redirect_writes[path] = shown; }
  // Reports that a redirected file could not be written out and marks it failed.
  void report_write_out(FileSink& f, const Error& e, Io& io);
  // Ends the run with the limit error when `b` refused output for being full.
  void check_buffer(const BufferSink& b);
  // False (after printing why) when the assignment was refused: a read-only variable, a bad
  // subscript.
  [[nodiscard]] asio::awaitable<bool> assign(const ast::Assignment& a, Io& io, bool local, bool export_it,
                                             bool declare_ctx);
  asio::awaitable<Result<int>> run_text(const std::string& text, Io& io, const std::string& where,
                                        std::uint32_t first_line = 0);
  void after_command(int status, const ast::Command& cmd);
  // The end of every command: its redirected output files written out (when given), the ERR
  // trap when due, then $? and set -e (after_command). Returns `status`.
  Task finish_command(int status, const ast::Command& cmd, Io& io,
                      std::vector<std::shared_ptr<FileSink>>* files = nullptr);
  // The start of a loop's next round: counts it against the loop limit, checks the run's limits.
  void next_iteration(std::uint64_t& iterations);
  // After a loop's body (or its condition) ran: takes one level of a pending break or continue.
  // True when this loop must end here (a break, a continue for an outer loop, a return).
  bool loop_ends_here();
  // True when a command that ended with `status` triggers the ERR trap (where set -e would
  // apply; inside functions and subshells only with errtrace).
  bool err_trap_due(int status) const {
    return status != 0 && errexit_suppressed == 0 && flow == Flow::None && !in_err_trap &&
           (call_depth == 0 || st.opt.errtrace) && st.traps.count("ERR") && !st.traps.at("ERR").empty();
  }
  asio::awaitable<void> run_err_trap(int status, Io& io);
  // the RETURN trap sees $? as it was before `return`
  asio::awaitable<void> run_return_trap(Io& io, int status);
  int status_before_return = 0;
  std::uint64_t frame_serial = 0;
  bool in_err_trap = false;
  // Traps running (EXIT, ERR, RETURN): their commands leave $BASH_COMMAND as the trapped one.
  int trap_depth = 0;
  // Makes `cmd` the command $BASH_COMMAND names, unless a trap runs.
  void note_command(const ast::Command& cmd);
  asio::awaitable<void> trace(const std::vector<std::string>& argv, Io& io);
  // PS4 as xtrace prints it: expanded as a prompt is (not again while it is being expanded)
  asio::awaitable<std::string> ps4_prefix(Io& io);
  bool in_ps4 = false;
  // Levels of command substitution, eval, source and process substitution around the command:
  // xtrace repeats PS4's first character once more for each.
  int trace_depth = 0;
  struct TraceDeeper {
    Shell& sh;
    explicit TraceDeeper(Shell& s) : sh(s) { ++sh.trace_depth; }
    ~TraceDeeper() { --sh.trace_depth; }
  };
  asio::awaitable<void> run_exit_trap(Io& io);

  // ---- builtins (builtins/*.cpp) ----
  using Builtin = Task (Shell::*)(std::vector<std::string>& argv, Io& io);
  static const std::unordered_map<std::string, Builtin>& builtins();
  static bool is_special_builtin(const std::string& name);
  Task b_echo(std::vector<std::string>& a, Io& io);
  Task b_printf(std::vector<std::string>& a, Io& io);
  Task b_test(std::vector<std::string>& a, Io& io);
  Task b_bracket(std::vector<std::string>& a, Io& io);
  Task b_cd(std::vector<std::string>& a, Io& io);
  Task b_pwd(std::vector<std::string>& a, Io& io);
  Task b_export(std::vector<std::string>& a, Io& io);
  Task b_unset(std::vector<std::string>& a, Io& io);
  Task b_readonly(std::vector<std::string>& a, Io& io);
  Task b_local(std::vector<std::string>& a, Io& io);
  Task b_declare(std::vector<std::string>& a, Io& io);
  Task b_set(std::vector<std::string>& a, Io& io);
  Task b_shopt(std::vector<std::string>& a, Io& io);
  Task b_shift(std::vector<std::string>& a, Io& io);
  Task b_read(std::vector<std::string>& a, Io& io);
  Task b_eval(std::vector<std::string>& a, Io& io);
  Task b_source(std::vector<std::string>& a, Io& io);
  Task b_true(std::vector<std::string>& a, Io& io);
  Task b_false(std::vector<std::string>& a, Io& io);
  Task b_return(std::vector<std::string>& a, Io& io);
  Task b_exit(std::vector<std::string>& a, Io& io);
  Task b_break(std::vector<std::string>& a, Io& io);
  Task b_continue(std::vector<std::string>& a, Io& io);
  Task b_let(std::vector<std::string>& a, Io& io);
  Task b_getopts(std::vector<std::string>& a, Io& io);
  Task b_type(std::vector<std::string>& a, Io& io);
  Task b_command(std::vector<std::string>& a, Io& io);
  Task b_builtin(std::vector<std::string>& a, Io& io);
  Task b_trap(std::vector<std::string>& a, Io& io);
  Task b_wait(std::vector<std::string>& a, Io& io);
  Task b_exec(std::vector<std::string>& a, Io& io);
  Task b_mapfile(std::vector<std::string>& a, Io& io);
  Task b_pushd(std::vector<std::string>& a, Io& io);
  Task b_popd(std::vector<std::string>& a, Io& io);
  Task b_dirs(std::vector<std::string>& a, Io& io);
  Task b_hash(std::vector<std::string>& a, Io& io);
  Task b_umask(std::vector<std::string>& a, Io& io);
  Task b_alias(std::vector<std::string>& a, Io& io);
  Task b_network(std::vector<std::string>& a, Io& io);
  Task b_times(std::vector<std::string>& a, Io& io);
  Task declare_impl(std::vector<std::string>& a, Io& io, const std::string& which);
  // export -f / export -nf / declare -fx: marks functions for child shells (no names: lists them).
  int export_functions(const std::vector<std::string>& names, bool on, Io& io);
  void print_var_decl(const std::string& name, const Var& v, Io& io, bool for_declare);
  // `set`, `declare` and `typeset` without arguments: NAME=VALUE lines by name, then the functions.
  void list_variables_and_functions(Io& io);

  // error message helpers
  void err(Io& io, const std::string& msg);  // "bash: MSG\n"
  std::string script_name() const;
  std::vector<ast::Assignment> const* pending_decl_assigns = nullptr;
  // The `declare a=(...)` assignment a "\x01<index>" word stands for, or null.
  const ast::Assignment* decl_assign_for(const std::string& arg) const;

  // The tree being run; function definitions share its ownership.
  ast::CommandPtr current_root;
};

// A shared_ptr that does not own `p` (for sinks and inputs that live on a caller's frame).
template <class T>
std::shared_ptr<T> borrow(T* p) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), p);
}

// Restores the shell state when a subshell ends (also when its coroutine is destroyed).
// The copy of the variables is counted on the run's memory budget while the subshell runs.
struct StateRestore {
  Shell& sh;
  std::uint64_t copied;
  ShellState saved;
  Shell::Flow flow;
  int loop_depth;
  std::string last_arg;  // $_ set in the subshell stays there
  std::map<std::string, Shell::PathEntry> path_cache;  // so do the commands it hashed
  explicit StateRestore(Shell& s)
      : sh(s), copied(charge(s)), saved(s.st), flow(s.flow), loop_depth(s.loop_depth), last_arg(s.last_arg),
        path_cache(s.path_cache) {
    ++sh.subshell_depth;
  }
  ~StateRestore() {
    sh.st = std::move(saved);
    sh.path_cache = std::move(path_cache);
    sh.flow = flow;
    sh.loop_depth = loop_depth;
    sh.last_arg = std::move(last_arg);
    --sh.subshell_depth;
    sh.memory.release_buffer(copied);
  }
  static std::uint64_t charge(Shell& s) {
    std::uint64_t bytes = Shell::held_bytes(s.st);
    if (!s.memory.hold_buffer(bytes)) s.memory_exhausted();
    return bytes;
  }
};

// Removes the process substitutions a command made when it ends by an exception; the normal
// end calls Shell::finish_procsubs instead (which may run readers) and then `done()`.
struct ProcSubScope {
  Shell& sh;
  std::size_t mark;
  bool finished = false;
  explicit ProcSubScope(Shell& s) : sh(s), mark(s.procsub_mark()) {}
  ~ProcSubScope() {
    if (!finished) sh.drop_procsubs(mark);
  }
};

// Arithmetic errors name the command they belong to ("let: ", "((: ", "[[: ") while one of these
// lives.
struct ArithWhere {
  Shell& sh;
  const char* saved;
  ArithWhere(Shell& s, const char* where) : sh(s), saved(s.arith_where) { sh.arith_where = where; }
  ArithWhere(ArithWhere&& o) noexcept : sh(o.sh), saved(o.saved) { o.moved = true; }
  ~ArithWhere() {
    if (!moved) sh.arith_where = saved;
  }
  bool moved = false;
};

// `set -e` does not apply while one of these lives (conditions, left sides of && and ||).
struct SuppressErrexit {
  Shell& sh;
  explicit SuppressErrexit(Shell& s) : sh(s) { ++sh.errexit_suppressed; }
  ~SuppressErrexit() { --sh.errexit_suppressed; }
};

// Glob pattern text (expand/pattern.cpp). Backslash escapes the next character.
bool has_glob_chars(std::string_view pattern);
std::string glob_unescape(std::string_view pattern);
std::string glob_escape(std::string_view text);
// Brace expansion of an unquoted word's source text; returns {raw} when nothing to expand.
std::vector<std::string> brace_expand(const std::string& raw, std::size_t max_words);
std::string shell_quote(const std::string& s);
// A value as `declare -p` shows it: "..." with \ before " \ $ `, or $'...' with control characters.
std::string declare_quote(const std::string& s);
// An associative array's key as `declare -p` shows it: bare when plain, else as declare_quote.
std::string declare_key(const std::string& k);
// printf %q: special characters escaped with backslashes ($'...' with control characters).
std::string backslash_quote(const std::string& s);
// ${x@Q}: always quoted ('abc', 'it'\''s', $'a\nb').
std::string quote_always(const std::string& s);
bool valid_shell_name(std::string_view s);  // NAME: letters, digits, '_', not starting with a digit  // for set -x / declare -p / printf %q
std::int64_t parse_int_prefix(const std::string& s, bool* ok);
// Builtins that are also programs on a real system (/usr/bin/echo ...): `timeout` runs them and
// `type -a` lists their files.
bool is_program_builtin(const std::string& name);

}  // namespace kivo::shell
