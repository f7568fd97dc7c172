// Line and column filters: cut, paste, nl, rev, seq.
// Pure functions over text held in memory; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::shell::textproc {

struct CutRange {
  size_t lo = 1;  // 1-based, inclusive
  size_t hi = 0;  // 0: to the end of the line
};

// Parses a cut list ("1,3-5,7-", "-2"); nullopt with a GNU-style error text when malformed.
std::optional<std::vector<CutRange>> parse_cut_list(std::string_view text, std::string& error);

struct CutOptions {
  bool fields = false;        // -f (otherwise -c / -b)
  char delimiter = '\t';      // -d
  bool only_delimited = false;  // -s
  bool complement = false;    // --complement
  std::optional<std::string> output_delimiter;
  std::vector<CutRange> ranges;
  char terminator = '\n';    // -z: '\0'
};
std::string cut_text(std::string_view text, const CutOptions& opts);

// paste: joins corresponding lines of the inputs (or, serially, each input's lines).
std::string paste_texts(const std::vector<std::string_view>& inputs, std::string_view delimiters,
                        bool serial);

struct NlOptions {
  char body_style = 't';  // 'a' all lines, 't' non-empty lines, 'n' none
  int width = 6;
  std::string separator = "\t";
  long long start = 1;
  long long increment = 1;
  std::string format = "rn";  // -n: ln left-justified, rn right-justified, rz zero-padded
};
std::string nl_text(std::string_view text, const NlOptions& opts);

// Reverses the bytes of each line (UTF-8 sequences are kept whole).
std::string rev_text(std::string_view text);

struct SeqOptions {
  std::string separator = "\n";
  bool equal_width = false;
  std::optional<std::string> format;  // -f, a printf format with one floating conversion
  // Asked before a number of more than 64 KiB is formatted (a -f width or precision), with a
  // bound of its size; false stops the output. Null: no limit.
  std::function<bool(std::uint64_t bytes)> may_hold;
};

// A -f format of seq: text around exactly one floating conversion
// (%[-+ #0']*[width][.precision][L][efgaEFGA]; %% stands for %).
struct SeqFormat {
  std::string before, after;
  std::string flags;
  std::uint64_t width = 0;  // saturates at UINT64_MAX
  bool has_precision = false;
  std::uint64_t precision = 0;
  char conversion = 'g';
  // An upper bound of the size of one formatted number.
  std::uint64_t max_size() const;
};
// Parses a -f format; nullopt with GNU's text when it is not one seq takes.
std::optional<SeqFormat> parse_seq_format(std::string_view format, std::string& error);
// How seq_generate ended: every number written (or the output refused), bad usage (operands,
// format), or a number that could not be printed (GNU's write error).
enum class SeqEnd { Done, Usage, Failed };
// seq FIRST INCREMENT LAST; `args` holds 1 to 3 operands. The text goes to `out` in pieces of
// about 64 KiB; generation stops when `out` returns false. `error` holds GNU's text unless Done.
SeqEnd seq_generate(const std::vector<std::string>& args, const SeqOptions& opts, std::string& error,
                    const std::function<bool(std::string_view)>& out);

}  // namespace kivo::shell::textproc
