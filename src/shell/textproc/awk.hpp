// A small awk: the common subset scripts use (patterns and ranges, BEGIN/END, fields and -F,
// variables, associative arrays, user functions, if/while/do/for/for-in, next/exit, print and
// printf with > and >> redirection, getline from the main input and from files the caller
// supplied, and the usual string and arithmetic builtins). Regular expressions are extended syntax through regex.hpp.
//
// The program is compiled once; `run` executes it over inputs the caller has already read
// (the filesystem is asynchronous, the interpreter here is not) and returns what it printed
// and which files it wrote. A compiled AwkProgram is immutable; each run has its own state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/bytes.hpp"

namespace kivo::shell::textproc {

struct AwkNode;

struct AwkInput {
  std::string name;  // FILENAME ("" for standard input)
  SharedBytes text;
  bool is_assignment = false;  // a var=value operand, applied when reached
};

struct AwkRunResult {
  std::string out;
  std::string err;
  int status = 0;
  bool stopped = false;
  // Files written by print > / >>, in first-use order: path, content, append.
  struct FileOutput {
    std::string path;
    std::string content;
    bool append;
  };
  std::vector<FileOutput> files;
};

struct AwkOptions {
  std::string field_separator = " ";
  std::vector<std::pair<std::string, std::string>> assignments;  // -v
  std::vector<std::pair<std::string, std::string>> environ;
  std::vector<std::string> argv;  // ARGV[0..]
  std::function<bool()> should_stop;
  // Asked before a string past 1 MiB is built (a concatenation, a formatted field): false
  // when the run cannot hold that many bytes, and the program ends. Without it such strings
  // stop at 64 MiB.
  std::function<bool(std::uint64_t bytes)> may_hold;
  size_t max_output = 256u << 20;
  // Contents that `getline < NAME` reads, by the name the program uses (the caller reads them
  // beforehand: the operands and getline_files()). A name not here makes getline return -1.
  std::unordered_map<std::string, SharedBytes> files;
};

class AwkProgram {
 public:
  static std::optional<AwkProgram> compile(std::string_view source, std::string& error);
  // File names written as string constants after `getline <`.
  std::vector<std::string> getline_files() const;
  // Whether a run reads records: some rule is not BEGIN.
  bool reads_input() const;
  AwkRunResult run(std::vector<AwkInput> inputs, const AwkOptions& opts) const;
  // Whether a run may take its main input as it arrives (AwkStreamRun): no plain `getline`
  // reads it from inside an action.
  bool streams_input() const;

  AwkProgram();
  ~AwkProgram();
  AwkProgram(AwkProgram&&) noexcept;
  AwkProgram& operator=(AwkProgram&&) noexcept;

  struct Impl;

 private:
  friend class AwkStreamRun;
  std::shared_ptr<const Impl> impl_;
};

// A run whose input `streamed` (standard input) arrives in pieces, as a pipe from a stage that
// runs alongside does (only for a program that streams_input()). Each step runs on over the
// piece at hand: BEGIN the first time, the main rules over every whole record in it, and END
// once that input has ended (`final`) or the program exited; the output so far is in result()
// for the caller to take between steps. Not thread-safe; the program must outlive the run.
class AwkStreamRun {
 public:
  AwkStreamRun(const AwkProgram& program, std::vector<AwkInput> inputs, size_t streamed, AwkOptions opts);
  ~AwkStreamRun();
  AwkStreamRun(const AwkStreamRun&) = delete;
  AwkStreamRun& operator=(const AwkStreamRun&) = delete;
  // `window`: all of the streamed input not used yet. True when the run wants the next piece:
  // `consumed` then says how much of the window it used (the next window starts after it).
  // False: the run has ended (its result is complete).
  bool step(std::string_view window, bool final, size_t& consumed);
  AwkRunResult& result();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kivo::shell::textproc
