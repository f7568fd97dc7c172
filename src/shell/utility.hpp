// Commands implemented in C++ ("utilities": cat, ls, grep, ...), and the table of them.
//
// A utility is one function `asio::awaitable<int>(CommandContext&)` returning the exit status.
// The interpreter looks a command name up in this order: builtins, shell functions, utilities.
// It gives the utility its arguments, its standard input, two output sinks, the environment, the
// working directory, the filesystem, the run's deadline and a way to run further commands
// (find -exec, xargs).
//
// Standard input is shared with the commands that follow (`while read l; do cat f; done < list`):
// a utility takes input away from them only by reading it (`StdinText`).
//
// Filesystem failures are the utility's to report: print "NAME: PATH: <io_error_strerror>" on
// stderr and return a non-zero status. Never catch exceptions thrown by `run` or by the
// interpreter (they carry limit errors and cancellation through the utility).
//
// The registry is not synchronised: fill it before building interpreters.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "shell/fs.hpp"
#include "shell/limits/deadline.hpp"

namespace kivo::shell {

// Where a command's output goes (a pipe buffer, a redirected file, the run's output).
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Appends bytes. Returns false once nothing more can be accepted (the run's output cap is
  // reached or the run is stopping); the utility should then stop producing output.
  virtual bool write(std::string_view bytes) = 0;
  // True when what is written stays in memory until a reader takes it (a pipe, a substitution,
  // a redirected file): output a command built in a string then exists twice while written.
  virtual bool holds_output() const { return false; }
  // A writer is about to write `bytes` in pieces: a sink that holds its output may make room
  // for all of them at once (rather than growing, and copying, as they arrive).
  virtual void expect(std::uint64_t bytes) { (void)bytes; }
  // An endless producer (yes) has written `kEndlessPipeBytes` and goes on while this answers
  // false (every sink does). A pipe to a pipeline's next stage remembers that its stream never
  // ends: a reader that must gather all of it before it starts (sort, tail) gets it cut there
  // instead, while a reader that reads as it goes (head, grep -m) stops the producer by ending.
  virtual bool cut_endless_stream() { return false; }
  // Takes `bytes` as they are, sharing them with their owner rather than copying them, when
  // this sink can (a pipe that holds nothing yet); false when it did not take them, and the
  // writer writes them instead.
  virtual bool adopt(const SharedBytes& bytes) {
    (void)bytes;
    return false;
  }
  // The file this sink writes to when it is a redirection to a file (absolute, as the
  // redirection named it); empty for any other sink. cat and grep refuse to read it, as GNU's do.
  virtual std::string_view file_path() const { return {}; }
};

// Where an endless producer says so to its sink (see OutputSink::cut_endless_stream).
inline constexpr std::uint64_t kEndlessPipeBytes = std::uint64_t{16} << 20;

// Standard input that is still arriving: a pipe whose writer (a pipeline's earlier stage) runs
// alongside the command. Implemented by the interpreter.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Lets go of the first `consumed` bytes of `text()`, then waits until more bytes arrived
  // (true; `text()` is the rest followed by them) or none will come (false).
  virtual asio::awaitable<bool> next(std::size_t consumed) = 0;
  // Waits for all the rest, and answers whether it was cut where an endless producer was (see
  // OutputSink::cut_endless_stream); `text()` then shows all of it.
  virtual asio::awaitable<bool> gather() = 0;
  virtual std::string_view text() const = 0;
};

// A command's standard input: the bytes not yet read by earlier commands. Reading it (taking it
// as a std::string_view) consumes all of it; a command that uses only a part says so with
// `consume(n)` after looking at it through `peek()`. A command that never reads it leaves it
// to the commands after it.
//
// A utility registered as reading its input as it comes (UtilityRegistry, InputUse::Stream)
// may get it while it still arrives (`streaming()`): what it holds so far is all it shows, and
// `more()` waits for the next piece. Such a utility reads in rounds: it looks at `peek()`,
// consumes what it used, and awaits `more()`, until that answers false; a pipe keeps nothing of
// what was shown, so what the command returns on leaves nothing for later readers. Every other
// utility gets its whole input at once.
class StdinText {
 public:
  StdinText() = default;
  StdinText(std::string_view text) : text_(text) {}  // NOLINT(implicit)
  StdinText(const char* text) : text_(text) {}       // NOLINT(implicit)
  StdinText(const std::string& text) : text_(text) {}  // NOLINT(implicit)

  // Reads all of it.
  operator std::string_view() const {  // NOLINT(implicit)
    used_ = text_.size();
    return text_;
  }
  std::string_view read_all() const { return *this; }
  // Looks at it without consuming anything.
  std::string_view peek() const { return text_; }
  // Consumes the first n bytes (reading never un-consumes).
  void consume(std::size_t n) const { used_ = std::max(used_, std::min(n, text_.size())); }
  // The command used only the first n bytes of what it read: on a seekable input (a file, a
  // here-document) the rest stays for the commands after it, as after GNU head; a pipe keeps
  // nothing of what was read.
  void used_only(std::size_t n) const {
    if (seekable_) used_ = std::min(n, text_.size());
    if (n < text_.size()) stopped_early_ = true;
  }
  std::size_t consumed() const { return used_; }
  // Still arriving: more may come (see above).
  bool streaming() const { return stream_ != nullptr; }
  // Lets go of what was consumed and waits for more: true when more arrived (peek() shows the
  // unconsumed rest followed by it), false when none will come (peek() shows the rest, the
  // input is then whole). At once false for an input that is whole already.
  asio::awaitable<bool> more() const {
    if (!stream_) co_return false;
    const bool got = co_await stream_->next(used_);
    text_ = stream_->text();
    used_ = 0;
    if (!got) stream_ = nullptr;
    co_return got;
  }
  // Waits for the rest, for a command that needs all of it before it goes on: the input is
  // then whole (or cut where an endless producer was, as a gathered input is).
  asio::awaitable<void> whole() {
    if (!stream_) co_return;
    const bool was_cut = co_await stream_->gather();
    text_ = stream_->text();
    stream_ = nullptr;
    if (was_cut) cut_ = true;
  }
  void set_stream(InputStream* s) {
    stream_ = s;
    if (s) text_ = s->text();
  }
  bool seekable() const { return seekable_; }
  void set_seekable(bool s) { seekable_ = s; }
  // Why reading it fails, when it does (standard input redirected from a directory): a command
  // that reads it reports this as a read error of its standard input.
  std::optional<IoErrorKind> read_error() const { return read_error_; }
  void set_read_error(std::optional<IoErrorKind> kind) { read_error_ = kind; }
  // The input is an endless stream cut where its producer stopped (OutputSink::cut_endless_stream).
  // A command that read it to the cut ends the run with the buffered-output limit error rather
  // than act on a cut stream, unless it says it stopped before the end (`used_only(n)` with n short
  // of the end, as head does, or `stopped_early()`, as sed's q); one that wanted more than the
  // stream holds says so with `needed_more()`.
  bool cut() const { return cut_; }
  void set_cut(bool c) { cut_ = c; }
  // The file it was redirected from (`< f`, absolute, as the redirection named it); empty for a
  // pipe, a here-document or the run's own input.
  std::string_view file_path() const { return file_path_; }
  void set_file_path(std::string_view path) { file_path_ = path; }
  void needed_more() const { wanted_more_ = true; }
  bool wanted_more() const { return wanted_more_; }
  void stopped_early() const { stopped_early_ = true; }
  // What the command did depends on the bytes up to the cut (or past it).
  bool read_to_cut() const { return cut_ && (wanted_more_ || (used_ >= text_.size() && !stopped_early_)); }
  bool stopped_before_end() const { return stopped_early_ && !wanted_more_; }

 private:
  mutable std::string_view text_;
  mutable std::size_t used_ = 0;
  bool seekable_ = false;
  std::optional<IoErrorKind> read_error_;
  bool cut_ = false;
  std::string_view file_path_;
  mutable bool wanted_more_ = false;
  mutable bool stopped_early_ = false;
  mutable InputStream* stream_ = nullptr;
};

struct CommandContext {
  // args[0] is the command name as invoked.
  std::vector<std::string> args;
  // Standard input (empty when none).
  StdinText input;
  OutputSink& out;
  OutputSink& err;
  Fs& fs;
  // Working directory, absolute.
  std::string cwd;
  // Value of a shell variable (exported or not); nullopt when unset.
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  // Exported variables as NAME=VALUE pairs (for env/printenv).
  std::function<std::vector<std::pair<std::string, std::string>>()> environment;
  // True when the run must stop (timeout, cancellation, limits): return promptly, any status.
  std::function<bool()> should_stop;
  // Runs one command (builtin, function or utility) with the given argv, input and sinks;
  // the argv is not re-parsed or expanded. Returns its exit status (127 when not found).
  std::function<asio::awaitable<int>(std::vector<std::string> argv, std::string_view input,
                                     OutputSink& out, OutputSink& err)>
      run;

  // Reads (and consumes) what is left of input descriptor `fd` (3 and up; 0 is `input`);
  // nullopt when that descriptor is not open for reading.
  std::function<std::optional<std::string>(int fd)> read_fd;
  // The run's deadline and cancellation, for long loops of pure code (poll `expired()`, then
  // return promptly). Set by the interpreter; null only in contexts built by hand.
  Deadline* deadline = nullptr;
  // Set by the interpreter: lets the reader of a pipe this command filled run (see flush()).
  std::function<asio::awaitable<void>()> flush_output;
  // Lets a pipeline's next stage, which runs alongside, take what this command wrote when the
  // pipe between them is full; at once otherwise. A command that writes a long output in pieces
  // (yes, seq, a filter reading a stream) calls it between them, so that a reader that stops
  // early stops it (its next write then ends it, as SIGPIPE would) and the pipe stays small.
  asio::awaitable<void> flush() {
    if (flush_output) co_await flush_output();
  }
  // Whether the command may build a string (its output, a line, a buffer) of `bytes` next to
  // what the run holds. When it may not, the command should stop at once; the run then ends
  // with its memory limit error. Null in contexts built by hand: no limit.
  std::function<bool(std::uint64_t bytes)> may_hold;
  bool can_hold(std::uint64_t bytes) const { return !may_hold || may_hold(bytes); }
  // Whether the command may build output of `bytes` in a string and write it: the string and,
  // where `out` holds what it is given, its copy there.
  bool can_hold_output(std::uint64_t bytes) const {
    return can_hold(out.holds_output() && bytes <= UINT64_MAX / 2 ? 2 * bytes : bytes);
  }
  Deadline& run_deadline() {
    static thread_local Deadline never;
    return deadline ? *deadline : never;
  }

  // `path` joined with the working directory and normalised.
  std::string resolve(std::string_view path) const { return resolve_path(cwd, path); }
  // Convenience: writes to the sinks.
  bool print(std::string_view s) { return out.write(s); }
  bool eprint(std::string_view s) { return err.write(s); }
};

using Utility = std::function<asio::awaitable<int>(CommandContext&)>;

// What a utility says when its standard output is a full device (/dev/full) that refused what
// it wrote: "NAME: " and `text` on standard error, and `status` as its exit status. The default
// is coreutils' wording; a tool that words it otherwise says so where it is registered.
struct WriteFailure {
  std::string text = "write error: No space left on device";
  int status = 1;
};

// How a utility takes its standard input when it is a pipe from a stage that runs alongside:
// whole (the interpreter gathers it to its end first) or as it comes (StdinText::more).
enum class InputUse { Whole, Stream };

class UtilityRegistry {
 public:
  void add(std::string name, Utility fn, WriteFailure on_full_output = {}, InputUse input = InputUse::Whole) {
    table_[std::move(name)] = Entry{std::move(fn), std::move(on_full_output), input};
  }
  bool streams_input(std::string_view name) const {
    auto it = table_.find(name);
    return it != table_.end() && it->second.input == InputUse::Stream;
  }
  const Utility* find(std::string_view name) const {
    auto it = table_.find(name);
    return it == table_.end() ? nullptr : &it->second.run;
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The words and status of utility `name` for a full standard output (the default for a name
  // not registered).
  const WriteFailure& write_failure(std::string_view name) const {
    static const WriteFailure kDefault;
    auto it = table_.find(name);
    return it == table_.end() ? kDefault : it->second.on_full_output;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& [k, v] : table_) out.push_back(k);
    return out;
  }

 private:
  struct Entry {
    Utility run;
    WriteFailure on_full_output;
    InputUse input = InputUse::Whole;
  };
  std::map<std::string, Entry, std::less<>> table_;
};

// Fills `registry` with every standard utility (cat, ls, grep, ...). Defined in
// shell/commands/standard.cpp, which lists the utilities one by one.
void install_standard_utilities(UtilityRegistry& registry);

// The process-wide table that new interpreters start from: the standard utilities plus
// whatever register_utility added. Not synchronised; register before building interpreters.
UtilityRegistry& default_utilities();
inline void register_utility(std::string name, Utility fn) {
  default_utilities().add(std::move(name), std::move(fn));
}

}  // namespace kivo::shell
