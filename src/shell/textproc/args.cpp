/*
 * Implements the option parser and its lookups. parse_args makes one pass over the arguments and
 * turns each into either an operand or a ParsedOpt, in command-line order. A ParsedOpt holds the
 * spec's id and its value, which is empty for options that take none. Once "--" is seen, or the
 * first operand in stop_at_first_operand mode, every remaining argument is an operand. The
 * ParsedArgs lookups scan the recorded options from the start, so repeats are all kept and last()
 * answers with the final one. parse_integer stands apart and accepts a decimal only when the whole
 * text converts.
 */
#include "shell/textproc/args.hpp"

#include <charconv>

namespace kivo::shell::textproc {

bool ParsedArgs::has(int id) const {
  for (const auto& o : opts)
    if (o.id == id) return true;
  return false;
}

std::optional<std::string> ParsedArgs::last(int id) const {
  std::optional<std::string> v;
  for (const auto& o : opts)
    if (o.id == id) v = o.value;
  return v;
}

std::vector<std::string> ParsedArgs::all(int id) const {
  std::vector<std::string> v;
  for (const auto& o : opts)
    if (o.id == id) v.push_back(o.value);
  return v;
}

std::optional<long long> parse_integer(std::string_view text) {
  // std::from_chars rejects a leading '+', so one is stripped first; a lone "+" then becomes empty
  // and fails, and "+-5" reads as -5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Trailing text such as "12x", or a value outside long long, gives nullopt rather than a partial
  // number.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

namespace {

bool looks_numeric(std::string_view a) {
  // A dash followed only by digits and dots, with at least one digit: "-5", "-1.5" and "-.5"
  // qualify, "-" and "-x" do not.
  if (a.size() < 2 || a[0] != '-') return false;
  bool digit = false;
  for (size_t i = 1; i < a.size(); ++i) {
    char c = a[i];
    if (c >= '0' && c <= '9') digit = true;
    else if (c != '.') return false;
  }
  return digit;
}

const OptSpec* find_short(std::span<const OptSpec> specs, char c) {
  for (const auto& s : specs)
    if (s.short_name == c) return &s;
  return nullptr;
}

}  // namespace

std::optional<ParsedArgs> parse_args(std::span<const std::string> args,
                                     std::span<const OptSpec> specs, std::string& error,
                                     ParseMode mode) {
  ParsedArgs out;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    // A lone "-" is an operand, as is anything not starting with a dash.
    bool is_operand = a.size() < 2 || a[0] != '-' ||
                      (mode.negative_numbers_are_operands && looks_numeric(a));
    if (is_operand) {
      // Breaking leaves i on this operand, so the loop after the main one collects it and
      // everything after it as operands, options included.
      if (mode.stop_at_first_operand) break;
      out.operands.push_back(a);
      continue;
    }
    if (a[1] == '-') {  // long option, unique prefixes accepted
      std::string_view body = std::string_view(a).substr(2);
      std::string_view name = body;
      std::optional<std::string> value;
      // Only the first '=' splits: "--opt=a=b" gives the name opt and the value a=b.
      if (auto eq = body.find('='); eq != std::string_view::npos) {
        name = body.substr(0, eq);
        value = std::string(body.substr(eq + 1));
      }
      const OptSpec* match = nullptr;
      int candidates = 0;
      for (const auto& s : specs) {
        if (s.long_name.empty()) continue;
        if (s.long_name == name) {
          match = &s;
          candidates = 1;
          break;
        }
        // An exact long name wins at once; otherwise each long name starting with the typed text
        // is a candidate. With specs lines and line-count, "--lin" is ambiguous while "--lines" is
        // exact.
        if (s.long_name.substr(0, name.size()) == name) {
          match = &s;
          ++candidates;
        }
      }
      if (!match || candidates > 1) {
        error = (candidates > 1 ? "option '" : "unrecognized option '") + a + "'" +
                (candidates > 1 ? " is ambiguous" : "");
        return std::nullopt;
      }
      if (match->has_value) {
        if (!value) {
          if (i + 1 >= args.size()) {
            error = "option '--" + std::string(match->long_name) + "' requires an argument";
            return std::nullopt;
          }
          // A separate value is taken from the next argument whatever it looks like, so "--lines
          // -3" gives the value -3.
          value = args[++i];
        }
      } else if (value) {
        error = "option '--" + std::string(match->long_name) + "' doesn't allow an argument";
        return std::nullopt;
      }
      // Options without a value are recorded with an empty string, so has() rather than the value
      // tells that they were given.
      out.opts.push_back({match->id, value.value_or("")});
      continue;
    }
    // A cluster is read letter by letter. The first letter that takes a value consumes the rest of
    // the cluster, or else the next argument, and ends the cluster. "-rn5" gives r, then n with 5,
    // while "-nr" gives n with the value "r".
    for (size_t j = 1; j < a.size(); ++j) {
      const OptSpec* s = find_short(specs, a[j]);
      if (!s) {
        error = std::string("invalid option -- '") + a[j] + "'";
        return std::nullopt;
      }
      if (!s->has_value) {
        out.opts.push_back({s->id, ""});
        continue;
      }
      if (j + 1 < a.size()) {
        out.opts.push_back({s->id, a.substr(j + 1)});
      } else if (i + 1 < args.size()) {
        out.opts.push_back({s->id, args[++i]});
      } else {
        error = std::string("option requires an argument -- '") + a[j] + "'";
        return std::nullopt;
      }
      break;
    }
  }
  // Everything after "--" or the stopping operand is an operand, even if it starts with a dash.
  for (; i < args.size(); ++i) out.operands.push_back(args[i]);
  return out;
}

}  // namespace kivo::shell::textproc
