// grep's matching and output over one input held in memory.
//
// A GrepMatcher is built once from the patterns (-e, -f, or the first operand; a pattern with
// newlines is several patterns; syntax basic, extended, fixed or Perl) and then run over each
// input's bytes. Literal patterns are
// searched over the whole buffer at once rather than line by line. Immutable after build;
// calls only regex.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/textproc/regex.hpp"

namespace kivo::shell::textproc {

struct GrepOptions {
  RegexSyntax syntax = RegexSyntax::Basic;
  std::optional<std::string> group_separator = std::string("--");  // nullopt: --no-group-separator
  bool icase = false;
  bool invert = false;           // -v
  bool word = false;             // -w
  bool line_regexp = false;      // -x
  bool count = false;            // -c
  bool files_with_matches = false;  // -l
  bool files_without_match = false; // -L
  bool line_number = false;      // -n
  bool only_matching = false;    // -o
  bool quiet = false;            // -q
  bool with_filename = false;    // -H (or several files)
  bool null_after_name = false;  // -Z: a zero byte, not ':' or a newline, after a file name
  std::optional<long long> max_count;  // -m
  long long after_context = 0;   // -A (and -C)
  long long before_context = 0;  // -B (and -C)
  bool context_given = false;    // -A, -B or -C given (even 0): groups are separated by "--"
};

class GrepMatcher {
 public:
  static std::optional<GrepMatcher> build(const std::vector<std::string>& patterns,
                                          const GrepOptions& opts, std::string& error);

  // Runs over one input; appends output to `out`; returns whether any line was selected.
  // Ends early when `stop` says so (the run's deadline, or a matcher that gave up: then
  // stop.failure() holds the text to report); `out` then holds the output so far.
  // `group_printed` carries across the inputs of one grep whether a context group has been
  // printed: the first group of a later input is then preceded by "--" too.
  bool run(std::string_view text, std::string_view name, std::string& out, StopCheck& stop,
           bool& group_printed) const;

  // Where a run over an input that arrives in pieces of whole lines has got to.
  struct Progress {
    long long lines = 0;     // lines of the pieces before
    long long selected = 0;  // lines selected in them
    bool done = false;       // it needs no more input (-q or -l met a match, -m reached its count)
  };
  // Whether run_piece can take this grep's input in pieces: context lines (-A, -B, -C) look
  // across them, so those runs want the whole input.
  bool runs_in_pieces() const;
  // run() over one piece of an input: line numbers and counts go on from `progress` (and are
  // moved on); the summaries (-c, -l, -L) come only after the `last` piece (which may be empty).
  bool run_piece(std::string_view text, std::string_view name, std::string& out, StopCheck& stop,
                 bool& group_printed, Progress& progress, bool last) const;

 private:
  bool find_in_line(std::string_view line, size_t from, Match& m, StopCheck& stop) const;
  bool accept(std::string_view line, const Match& m) const;

  GrepOptions opts_;
  std::vector<Pattern> patterns_;
  bool match_all_ = false;  // an empty pattern matches every line
};

}  // namespace kivo::shell::textproc
