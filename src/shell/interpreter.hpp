// The embedded bash interpreter: builder, limits and script runs.
//
// An `Interpreter` runs bash scripts against an `Fs`, in-process (no external programs, no
// network). Shell state (variables, functions, options, working directory) persists from one
// run to the next. One run at a time per instance: callers serialise `exec` calls. A run may be
// abandoned at any suspension point (its coroutine destroyed or cancelled); the instance stays
// usable. Runs on whatever executor awaits it; it calls only its Fs and utilities.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "shell/error.hpp"
#include "shell/fs.hpp"
#include "shell/utility.hpp"

namespace kivo::shell {

struct ExecutionLimits {
  // Wall-clock time of one run, filesystem waits included.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // Wall-clock time spent parsing one script (or one eval/source text).
  std::chrono::nanoseconds parser_timeout = std::chrono::seconds(5);
  // Simple commands run in one run.
  std::uint64_t max_commands = 10'000;
  // Iterations of one loop.
  std::uint64_t max_loop_iterations = 100'000;
  // Nested function calls (and source/eval levels).
  std::uint32_t max_function_depth = 100;
  // Nesting of the parsed syntax (compound commands, substitutions, brackets).
  std::uint32_t max_parse_depth = 200;
  // Bytes of standard output plus standard error the run keeps in its own captured result
  // (the streaming callback sees every byte; exceeding this cuts only the capture).
  std::uint64_t max_output_bytes = 10u << 20;
  // Bytes held in memory between a producer and its consumer: one command substitution, one
  // command's output to a redirected file not yet written out, one write into a pipe, or the
  // whole input a command reads from a pipe before it starts (sort, tail). Pipeline stages run
  // together, so a pipe itself holds only what its reader has not taken yet (64 KiB before its
  // writer waits).
  std::uint64_t max_buffer_bytes = 256u << 20;
  // Bytes of standard output plus standard error handed to the streaming callback in one run.
  // Past it the run ends with the limit error "maximum output exceeded (N bytes)"; a host that
  // keeps everything the callback sees bounds its memory with it. No limit by default.
  std::uint64_t max_streamed_output_bytes = std::numeric_limits<std::uint64_t>::max();
  // Bytes the script may hold at once in variables, arrays, buffers (pipes, substitutions,
  // redirected output) and the strings it builds (expansions, printf fields, a utility's
  // output), counted where they grow. Past it the run ends with the limit error "maximum
  // memory exceeded (N bytes)".
  std::uint64_t max_memory_bytes = 1ull << 30;
};

// What a run leaves: the interpreter's own capture of both streams (each cut at the output cap)
// and the exit status.
struct RunOutput {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;
};

// Called with each piece of output as it is produced; one of the two pieces may be empty.
using OutputCallback = std::function<void(std::string_view out, std::string_view err)>;

class Interpreter {
 public:
  struct State;
  explicit Interpreter(std::unique_ptr<State> state);
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Runs `script`. A non-zero exit status is a result, not an error; errors are parse errors,
  // exceeded limits, cancellation and faults.
  asio::awaitable<Result<RunOutput>> exec(std::string script);
  // The same, handing every piece of output to `on_output` as it is produced. The captured
  // texts in the result are capped; the callback sees everything.
  asio::awaitable<Result<RunOutput>> exec_streaming(std::string script, OutputCallback on_output);

  const ExecutionLimits& limits() const;
  std::string cwd() const;

 private:
  std::unique_ptr<State> state_;
};

class InterpreterBuilder {
 public:
  InterpreterBuilder();  // defaults: a fresh MemoryFs, default environment, cwd "/home/user"
  InterpreterBuilder& fs(std::shared_ptr<Fs> fs);
  InterpreterBuilder& env(std::string name, std::string value);
  InterpreterBuilder& cwd(std::string dir);
  InterpreterBuilder& limits(ExecutionLimits limits);
  // Runs scripts as bash runs a script it reads from standard input, not a `bash -c` string (the
  // default): a fatal expansion error (`set -u`, `${x?}`) exits the shell with 1 instead of 127,
  // $- ends in 's' instead of 'c', and the functions it defines have "main" as their BASH_SOURCE
  // (instead of "environment").
  InterpreterBuilder& script_from_stdin(bool on);
  // Adds a utility for this interpreter only (on top of default_utilities()).
  InterpreterBuilder& utility(std::string name, Utility fn);
  std::unique_ptr<Interpreter> build();

 private:
  std::shared_ptr<Fs> fs_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string cwd_ = "/home/user";
  ExecutionLimits limits_;
  UtilityRegistry utilities_;
  bool script_from_stdin_ = false;
};

}  // namespace kivo::shell
