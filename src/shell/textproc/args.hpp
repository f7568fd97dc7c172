// Command-line option parsing shared by every utility of the interpreter.
//
// One GNU-style parser: clustered short options (-rn), short options with an attached or
// separate value (-n5, -n 5), long options with "=" or a separate value (--lines=5), "--" ends
// the options, and by default options may follow operands (as GNU tools allow). Utilities
// that run a command (find, xargs, env) ask for parsing to stop at the first operand.
// Pure functions over strings; thread-safe; calls nothing else.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::shell::textproc {

struct OptSpec {
  int id;                      // what the utility switches on: the short letter, or >= 256
  char short_name;             // 0 when the option has no short form
  std::string_view long_name;  // empty when the option has no long form
  bool has_value = false;
};

struct ParsedOpt {
  int id;
  std::string value;
};

struct ParsedArgs {
  std::vector<ParsedOpt> opts;  // in command-line order
  std::vector<std::string> operands;

  bool has(int id) const;
  // The value of the last occurrence of `id`, if any.
  std::optional<std::string> last(int id) const;
  std::vector<std::string> all(int id) const;
};

struct ParseMode {
  bool stop_at_first_operand = false;
  // "-5" or "-1.5" is an operand, not an option cluster (seq, and numeric shorthands).
  bool negative_numbers_are_operands = false;
};

// Parses `args` (without the command name). On failure returns nullopt and sets `error` to a
// GNU-style text without the command prefix, e.g. "invalid option -- 'x'".
std::optional<ParsedArgs> parse_args(std::span<const std::string> args,
                                     std::span<const OptSpec> specs, std::string& error,
                                     ParseMode mode = {});

// Parses a decimal integer (optional sign); nullopt on anything else or overflow.
std::optional<long long> parse_integer(std::string_view text);

}  // namespace kivo::shell::textproc
