// sort, uniq and comm over text held in memory.
//
// Lines are compared as bytes (the C.UTF-8 collation order), by keys (-k) and numerically
// (-n) as GNU sort does, including its last-resort whole-line comparison. Pure functions;
// thread-safe; calls only the standard library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/textproc/stop.hpp"

namespace kivo::shell::textproc {

struct SortKeyFlags {
  bool numeric = false;      // n
  bool reverse = false;      // r
  bool fold_case = false;    // f
  bool skip_blanks = false;  // b
  bool human = false;        // h: 2K < 1M
  bool version = false;      // V: file2 < file10
  bool general = false;      // g: floating point, 2.5 < 1e3
  bool any() const { return numeric || reverse || fold_case || skip_blanks || human || version || general; }
};

struct SortKey {
  size_t start_field = 1;  // 1-based
  size_t start_char = 1;   // 1-based
  size_t end_field = 0;    // 0: end of line
  size_t end_char = 0;     // 0: end of the field
  SortKeyFlags flags;      // per-key flags; when none, the global ones apply
  bool end_skip_blanks = false;
};

struct SortOptions {
  SortKeyFlags global;
  bool unique = false;  // -u
  bool stable = false;  // -s
  std::optional<char> separator;  // -t
  std::vector<SortKey> keys;
  char terminator = '\n';  // -z: lines end with NUL
};

// Parses a -k argument ("2", "2,2", "1.3n,1.5", "3nr"); nullopt when malformed.
std::optional<SortKey> parse_sort_key(std::string_view text, std::string& error);

// Splits text into lines (a missing final terminator is tolerated).
std::vector<std::string_view> split_lines(std::string_view text, char terminator = '\n');

// Sorts the lines of `text` and returns them, each ending with the terminator. Every
// comparison counts on `stop`; when it says stop, the sort ends early and gives nullopt.
std::optional<std::string> sort_text(std::string_view text, const SortOptions& opts, StopCheck* stop);
inline std::string sort_text(std::string_view text, const SortOptions& opts) { return *sort_text(text, opts, nullptr); }

struct UniqOptions {
  bool count = false;            // -c
  bool repeated = false;         // -d: only lines that occur more than once
  bool unique_only = false;      // -u: only lines that occur once
  bool ignore_case = false;      // -i
  size_t skip_fields = 0;        // -f
  size_t skip_chars = 0;         // -s
  size_t check_chars = SIZE_MAX; // -w: compare at most this many bytes
  // -D: every line of a repeated group; 'n' none between groups, 'p' a blank line before
  // each group, 's' between groups
  char all_repeated = 0;
};
std::string uniq_text(std::string_view text, const UniqOptions& opts);

struct CommOptions {
  bool suppress[3] = {false, false, false};  // -1 -2 -3
  // Default: once a line without a partner has been seen, a line that sorts before the one
  // above it in its file is reported (once per file) and the merge goes on; Check: every line
  // is checked and the first disorder ends the merge; Off: nothing is checked.
  enum class Order { Default, Check, Off } order = Order::Default;
  std::string delimiter = "\t";  // --output-delimiter
  bool total = false;            // --total: a last line with the three counts
  char terminator = '\n';        // -z: lines end with NUL
};
struct CommResult {
  std::string out;
  // The files (1 or 2) found out of order, in the order they were found.
  std::vector<int> unsorted;
  bool stopped = false;  // Order::Check met a disorder; `out` holds the lines before it
};
CommResult comm_text(std::string_view a, std::string_view b, const CommOptions& opts);

}  // namespace kivo::shell::textproc
