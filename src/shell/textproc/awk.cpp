/*
 * Runs compiled awk programs over in-memory inputs. A Runner holds one run's state and works in
 * three phases. start sets the special variables and runs BEGIN, feed reads records and applies
 * the main rules to each, and finish runs END. run calls the three phases in turn, while
 * AwkStreamRun calls them across steps as a streamed input arrives in pieces. Values are numbers,
 * strings, or strnums, which are input text that compares as a number when it reads wholly as one.
 * Output, written files and error text collect in an AwkRunResult, and runtime errors and stops
 * travel as exceptions to the running phase.
 */
#include "shell/textproc/awk.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "shell/textproc/awk_program.hpp"
#include "shell/textproc/regex.hpp"

namespace kivo::shell::textproc {

using awk_syntax::NK;
using awk_syntax::NodeP;
using awk_syntax::Tok;

AwkProgram::AwkProgram() = default;
AwkProgram::~AwkProgram() = default;
AwkProgram::AwkProgram(AwkProgram&&) noexcept = default;
AwkProgram& AwkProgram::operator=(AwkProgram&&) noexcept = default;

namespace {

// Depth of the deepest tree, walked without recursion. Long operator chains (a a a ..., 1+1+...)
// are parsed by loops but evaluated recursively, so their depth is bounded here.
size_t tree_depth(const NodeP& root) {
  size_t deepest = 0;
  // An explicit stack of (node, depth) pairs stands in for recursion; the root counts as 1, so a
  // node with a child that has a child gives 3.
  std::vector<std::pair<const AwkNode*, size_t>> todo;
  if (root) todo.emplace_back(root.get(), 1);
  while (!todo.empty()) {
    auto [n, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    // Null children, such as an absent else branch, are not descended into.
    for (const auto& k : n->a)
      if (k) todo.emplace_back(k.get(), d + 1);
  }
  return deepest;
}

}  // namespace

std::optional<AwkProgram> AwkProgram::compile(std::string_view source, std::string& error) {
  auto impl = std::make_shared<Impl>();
  if (!parse_awk(source, *impl, error)) return std::nullopt;
  // exec and eval recurse once per tree level, so a tree deeper than 2000 levels, such as a chain
  // of 3000 concatenations, is refused here.
  constexpr size_t kMaxTreeDepth = 2000;
  size_t depth = 0;
  for (const auto& r : impl->rules)
    depth = std::max({depth, tree_depth(r.pattern), tree_depth(r.pattern2), tree_depth(r.action)});
  for (const auto& [name, f] : impl->functions) depth = std::max(depth, tree_depth(f.body));
  if (depth > kMaxTreeDepth) {
    error = "program nested too deeply";
    return std::nullopt;
  }
  // The program holds the parsed tree through a shared pointer; a Runner only reads it through a
  // const reference.
  AwkProgram prog;
  prog.impl_ = impl;
  return prog;
}

// ------------------------------------------------------------------------------- interpreter

namespace {

struct Value {
  // Num and Str come from arithmetic and literals. StrNum is text from records, fields, ARGV,
  // ENVIRON, assignments or getline, kept with its leading number. A StrNum with empty text is
  // what an unset variable or element reads as, and it counts both as 0 and as the empty string.
  enum Type : unsigned char { Num, Str, StrNum } type = StrNum;  // StrNum "" is uninitialised
  double n = 0;
  std::string s;

  static Value num(double d) {
    Value v;
    v.type = Num;
    v.n = d;
    return v;
  }
  static Value str(std::string s) {
    Value v;
    v.type = Str;
    v.s = std::move(s);
    return v;
  }
};

// Reads the leading number of a string as awk does ("3x" is 3, "x" is 0).
double to_number(std::string_view s, bool* whole = nullptr) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  size_t st = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  i = scan_decimal(s, i, digits);
  // When no digits follow the optional spaces and sign, as in "x", "+" or "", the value is 0 and
  // it is not whole.
  if (digits == 0) {
    if (whole) *whole = false;
    return 0;
  }
  // strtod needs a terminated string and the view is not one, so the scanned part is copied out.
  double d = std::strtod(std::string(s.substr(st, i - st)).c_str(), nullptr);
  // Whole means only spaces follow the number: " 3 " and "3" are whole, "3x" and "3 4" are not.
  if (whole) {
    size_t j = i;
    while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    *whole = j == s.size();
  }
  return d;
}

std::string format_number(double d, const std::string& fmt) {
  // NaN prints as nan or -nan according to its sign bit.
  if (std::isnan(d)) return d < 0 || std::signbit(d) ? "-nan" : "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Integral values ignore the format entirely, so with CONVFMT %.2f the value 3 still converts to
  // "3".
  if (d == std::floor(d)) {
    // an integral value prints as an integer, every digit of it (gawk's rule: 1e16 is
    // 10000000000000000, 2^64 18446744073709551616)
    char buf[32];
    // Below 1e18 the value fits a long long exactly; larger integral doubles are printed with %.0f
    // into the wide buffer.
    if (std::fabs(d) < 1e18) {
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(d));
      return buf;
    }
    char wide[400];  // DBL_MAX has 309 digits
    std::snprintf(wide, sizeof wide, "%.0f", d);
    return wide;
  }
  // Only non-integral values use the format: 1/3 with "%.6g" gives "0.333333".
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt.c_str(), d);
  return buf;
}

struct Var {
  // A non-null arr makes the name an array; holding it by shared pointer lets a function parameter
  // and the caller's variable share one array.
  Value v;
  std::shared_ptr<std::unordered_map<std::string, Value>> arr;
};

// Records how a statement ended. Break and Continue are absorbed by loops, Next and Nextfile by
// main_rules, and Return by call. Exit is absorbed by the phase loops, which then stop running
// rules.
enum class Flow { Normal, Break, Continue, Next, Nextfile, Exit, Return };

struct RuntimeError {
  std::string message;
};

// Used by need only when the options give no may_hold hook.
constexpr size_t kMaxString = 64u << 20;  // longest string a program may build

class Runner {
 public:
  // rng_ is seeded with 0, so rand() gives the same sequence every run until srand is called;
  // prog_ and opts_ are kept as references and must outlive the Runner.
  Runner(const AwkProgram::Impl& prog, const AwkOptions& opts, std::vector<AwkInput> inputs,
         AwkRunResult& result)
      : prog_(prog), opts_(opts), inputs_(std::move(inputs)), res_(result), stop_(opts.should_stop), rng_(0) {}

  // An error or stop in one phase skips the rest. Outside AwkStreamRun no input is marked
  // streamed, so feed never answers More here.
  void run() {
    if (!start()) return;
    if (feed() == Fed::Ended) return;
    finish();
  }

  // The main input `k` arrives in pieces (refill): the rules stop where it runs out before its
  // end, and go on with the next piece.
  void stream_input(size_t k) {
    // Clearing stream_final_ lets wait_for_more pause the rules at the end of each piece of input
    // k until the final piece arrives.
    streamed_ = k;
    stream_final_ = false;
  }
  // The next piece of the streamed input: all of it that was not used, and what arrived since.
  void refill(std::string_view window, bool final) {
    // The new window begins at the first byte the rules did not use, so the position is rewound to
    // 0; while an earlier input is still being read its position is left alone.
    if (cur_input_ == streamed_) input_pos_ = 0;
    inputs_[streamed_].text = SharedBytes(nullptr, window);
    stream_final_ = final;
  }
  // How much of the streamed input's piece the rules used.
  size_t stream_used() const { return cur_input_ == streamed_ ? input_pos_ : 0; }

  // The variables, then the BEGIN rules. False when the run has ended there (an error).
  bool start() {
    // Set before any BEGIN rule runs, so BEGIN can read and change them.
    set_special("FS", Value::str(opts_.field_separator));
    set_special("OFS", Value::str(" "));
    set_special("ORS", Value::str("\n"));
    set_special("RS", Value::str("\n"));
    set_special("SUBSEP", Value::str("\x1c"));
    set_special("CONVFMT", Value::str("%.6g"));
    set_special("OFMT", Value::str("%.6g"));
    set_special("NR", Value::num(0));
    set_special("FNR", Value::num(0));
    set_special("RSTART", Value::num(0));
    // RLENGTH starts at -1, the value match() leaves when nothing matches.
    set_special("RLENGTH", Value::num(-1));
    set_special("FILENAME", Value::str(""));
    auto& env = array("ENVIRON");
    for (auto& [k, v] : opts_.environ) env[k] = strnum(v);
    auto& argv = array("ARGV");
    // ARGV elements are keyed "0" to "n-1" and, like ENVIRON values, read as strnums.
    for (size_t i = 0; i < opts_.argv.size(); ++i) argv[std::to_string(i)] = strnum(opts_.argv[i]);
    globals_["ARGC"].v = Value::num(static_cast<double>(opts_.argv.size()));
    // Assignments come after the defaults, so an assignment to FS or OFS replaces them before
    // BEGIN runs.
    for (auto& [k, v] : opts_.assignments) globals_[k].v = strnum(v);
    // One flag per rule, indexed as prog_.rules, marking range patterns that are between their
    // start and end.
    range_active_.assign(prog_.rules.size(), false);
    bool has_main = false;
    // A program of BEGIN rules only reads no input; feed returns at once.
    for (const auto& r : prog_.rules) has_main |= r.kind != AwkRule::Begin;
    skip_main_ = !has_main;
    try {
      // The inner catch makes an exit inside a function called from BEGIN end the same way as a
      // plain exit; the outer catch ends the run on an error or a stop.
      try {
        for (const auto& r : prog_.rules) {
          if (r.kind != AwkRule::Begin) continue;
          // exit skips the remaining BEGIN rules and all main rules; finish still runs END.
          if (exec(r.action) == Flow::Exit) {
            skip_main_ = true;
            break;
          }
        }
      } catch (const ExitFromFunction&) {
        skip_main_ = true;
      }
    } catch (const RuntimeError& e) {
      failed(e);
      return false;
    } catch (const StopRun&) {
      stopped();
      return false;
    }
    return true;
  }

  // The main rules over the records: all of them (Done, also after `exit`), or up to where the
  // streamed input ran out before its end (More). Ended: the run ended there (an error).
  enum class Fed { Done, More, Ended };
  Fed feed() {
    // True also after exit, so no record is read once the main rules are skipped.
    if (skip_main_) return Fed::Done;
    try {
      try {
        std::string rec;
        while (next_record(rec, true)) {
          set_record(rec);
          // exit ends the records at once but answers Done, so the END rules still run.
          if (main_rules() == Flow::Exit) {
            skip_main_ = true;
            return Fed::Done;
          }
        }
        // next_record returned false because the streamed piece ran out, not because the input
        // ended, so more must be supplied before feed is called again.
        if (need_more_) {
          need_more_ = false;
          return Fed::More;
        }
      } catch (const ExitFromFunction&) {
        skip_main_ = true;
      }
    } catch (const RuntimeError& e) {
      failed(e);
      return Fed::Ended;
    } catch (const StopRun&) {
      stopped();
      return Fed::Ended;
    }
    return Fed::Done;
  }

  // exit in BEGIN or in a main rule still runs the END rules; exit there ends them.
  void finish() {
    try {
      try {
        for (const auto& r : prog_.rules) {
          if (r.kind != AwkRule::End) continue;
          // exit inside an END rule skips the END rules after it; the exit code it set is still
          // reported below.
          if (exec(r.action) == Flow::Exit) break;
        }
      } catch (const ExitFromFunction&) {
      }
    } catch (const RuntimeError& e) {
      failed(e);
      return;
    } catch (const StopRun&) {
      stopped();
      return;
    }
    // Reached only when no error or stop ended END; exit_code_ is 0 unless an exit gave one.
    res_.status = exit_code_;
  }

 private:
  struct StopRun {};

  void failed(const RuntimeError& e) {
    res_.err += "awk: " + e.message + "\n";
    res_.status = 2;
  }
  void stopped() {
    res_.stopped = true;
    // A stop with no failure text sets stopped and leaves the status untouched.
    if (!stop_.failure().empty()) {
      res_.err += "awk: " + stop_.failure() + "\n";
      res_.status = 2;
    }
  }
  // The streamed input ran out before its end: the rules wait for its next piece.
  bool wait_for_more() {
    // Only the streamed input can pause, and only until its final piece has come; any other input
    // running out is its end.
    if (cur_input_ != streamed_ || stream_final_) return false;
    need_more_ = true;
    return true;
  }

  // Every regular-expression search of the program: its work counts towards the run's stop.
  bool find(const Pattern& re, std::string_view text, size_t from, Match& m) {
    // The stop is checked after every search, and StopRun unwinds the whole evaluation to the
    // running phase.
    bool hit = re.search(text, from, m, false, &stop_);
    if (stop_.stopped()) throw StopRun{};
    return hit;
  }

  // The number is worked out once here, so to_num on a strnum needs no parse.
  Value strnum(const std::string& s) {
    Value v;
    v.type = Value::StrNum;
    v.s = s;
    v.n = to_number(s);
    return v;
  }

  void set_special(const std::string& name, Value v) { globals_[name].v = std::move(v); }

  std::unordered_map<std::string, Value>& array(const std::string& name) {
    // The lookup creates the global if it is absent, and the map is made on first use as an array,
    // so delete or `in` on a new name yields an empty array.
    Var* var = lookup(name);
    if (!var->arr) var->arr = std::make_shared<std::unordered_map<std::string, Value>>();
    return *var->arr;
  }

  Var* lookup(const std::string& name) {
    // Only the innermost frame is searched before the globals, so a function does not see its
    // caller's locals.
    if (!frames_.empty()) {
      auto it = frames_.back().find(name);
      if (it != frames_.back().end()) return &it->second;
    }
    return &globals_[name];
  }

  // ---- values
  std::string to_str(const Value& v) {
    // Numbers convert by CONVFMT through format_number; strings and strnums keep their text, so a
    // field "0.10" stays "0.10".
    if (v.type != Value::Num) return v.s;
    return format_number(v.n, globals_["CONVFMT"].v.s);
  }
  std::string to_str(Value&& v) {
    if (v.type != Value::Num) return std::move(v.s);
    return format_number(v.n, globals_["CONVFMT"].v.s);
  }
  // Used for print output, where OFMT rather than CONVFMT applies.
  std::string to_output_str(const Value& v) {
    if (v.type != Value::Num) return v.s;
    return format_number(v.n, globals_["OFMT"].v.s);
  }
  // A Str is parsed each time; Num and StrNum use the stored number.
  static double to_num(const Value& v) { return v.type == Value::Str ? to_number(v.s) : v.n; }
  static bool to_bool(const Value& v) {
    if (v.type == Value::Num) return v.n != 0;
    if (v.type == Value::Str) return !v.s.empty();
    // A strnum is true when it reads wholly as a nonzero number, or, when not numeric, when it has
    // any text: "0" and " 0 " are false, "0x" and "a" true, "" false.
    bool whole = false;
    double d = to_number(v.s, &whole);
    return whole ? d != 0 : !v.s.empty();
  }
  // Decides whether a comparison is numeric: a Str never is, and a strnum is when it reads wholly
  // as a number or is unset.
  static bool looks_numeric(const Value& v) {
    if (v.type == Value::Num) return true;
    if (v.type == Value::Str) return false;
    if (v.s.empty()) return true;  // uninitialised
    bool whole = false;
    to_number(v.s, &whole);
    return whole;
  }

  // ---- records and fields
  void set_record(const std::string& text) {
    record_ = text;
    // Fields are split only when first used; record_dirty_ false means $0 matches the fields.
    fields_split_ = false;
    record_dirty_ = false;
    // the record splits by the FS it was read with, even when fields are first used later
    record_fs_ = globals_["FS"].v;
  }
  void split_fields() {
    if (fields_split_) return;
    fields_.clear();
    split_into(record_, record_fs_, fields_);
    fields_split_ = true;
  }
  void split_into(const std::string& text, const Value& fsv, std::vector<std::string>& out) {
    std::string fs = to_str(fsv);
    // The single space means runs of spaces, tabs and newlines, with leading and trailing ones
    // ignored: "  a  b " gives a and b, and blank text gives no fields.
    if (fs == " ") {
      size_t i = 0;
      while (true) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
        if (i >= text.size()) break;
        size_t st = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
        out.push_back(text.substr(st, i - st));
      }
      return;
    }
    // For any other separator, empty text gives no fields, while non-empty text always gives at
    // least one.
    if (text.empty()) return;
    if (fs.empty()) {
      // An empty separator splits into characters.
      for (size_t i = 0; i < text.size();) {
        // Continuation bytes stay with the byte that starts their character, so a two-byte
        // character is one field.
        size_t e = i + 1;
        while (e < text.size() && (static_cast<unsigned char>(text[e]) & 0xC0) == 0x80) ++e;
        out.push_back(text.substr(i, e - i));
        i = e;
      }
      return;
    }
    if (fs.size() == 1 && fs != "\\") {
      // Any single character other than a space separates fields literally.
      char c = fs[0];
      {
        // The character is taken literally even when it is special in a regex: with FS "." the
        // text "a.b" gives a and b. With ":" the text "a::b" gives a, an empty field and b, and a
        // trailing separator gives an empty last field.
        size_t st = 0;
        while (true) {
          size_t e = text.find(c, st);
          if (e == std::string::npos) {
            out.push_back(text.substr(st));
            break;
          }
          out.push_back(text.substr(st, e - st));
          st = e + 1;
        }
        return;
      }
    }
    // Longer separators and a lone backslash are regular expressions, compiled once and cached by
    // their text.
    const Pattern& re = regex_for(fs);
    size_t st = 0, pos = 0;
    Match m;
    while (pos <= text.size() && find(re, text, pos, m)) {
      // An empty match moves the search on without cutting, so it never makes a field.
      if (m.end == m.begin) {
        pos = m.begin + 1;
        continue;
      }
      out.push_back(text.substr(st, m.begin - st));
      st = pos = m.end;
    }
    out.push_back(text.substr(st));
  }
  void rebuild_record() {
    // Fields are joined with OFS as it is now, so a change to OFS shows only after a field is
    // assigned or NF is set.
    std::string ofs = to_str(globals_["OFS"].v);
    std::string r;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i) r += ofs;
      r += fields_[i];
    }
    record_ = std::move(r);
    record_dirty_ = false;
  }
  Value get_field(long long i) {
    if (i < 0) throw RuntimeError{"trying to access out of range field " + std::to_string(i)};
    if (i == 0) {
      if (record_dirty_) rebuild_record();
      return strnum(record_);
    }
    split_fields();
    // A field past NF reads as unset and does not add fields.
    if (static_cast<size_t>(i) > fields_.size()) return Value{};
    return strnum(fields_[static_cast<size_t>(i) - 1]);
  }
  void set_field(long long i, const std::string& s) {
    if (i < 0) throw RuntimeError{"trying to access out of range field " + std::to_string(i)};
    // Assigning $0 replaces the record; its fields are split again on next use, with the FS
    // current at this assignment.
    if (i == 0) {
      set_record(s);
      return;
    }
    split_fields();
    // Assigning past NF pads with empty fields, and the growth is counted against memory first:
    // $10 on a three-field record adds seven entries.
    if (static_cast<size_t>(i) > fields_.size()) {
      count_holdings((static_cast<std::uint64_t>(i) - fields_.size()) * sizeof(std::string));
      fields_.resize(static_cast<size_t>(i));
    }
    fields_[static_cast<size_t>(i) - 1] = s;
    stored(s.size());
    // $0 is rebuilt at once with OFS, so $1=$1 rejoins a record: "a  b" becomes "a b".
    rebuild_record();
  }

  // ---- input
  bool next_record(std::string& out, bool main) {
    (void)main;
    while (true) {
      // Once every input is used there are no more records.
      if (cur_input_ >= inputs_.size() && !(inputs_.empty() && !used_stdin_)) return false;
      if (inputs_.empty()) {
        // no operands: standard input was supplied as the only input by the caller
        return false;
      }
      AwkInput& in = inputs_[cur_input_];
      // An operand of the form name=value sets the variable when reading reaches it, between the
      // inputs around it.
      if (in.is_assignment) {
        size_t eq = in.name.find('=');
        globals_[in.name.substr(0, eq)].v = strnum(in.name.substr(eq + 1));
        ++cur_input_;
        continue;
      }
      // The first record of each input resets FNR and sets FILENAME; advance_input clears
      // input_started_ for the next input.
      if (input_pos_ == 0 && !input_started_) {
        input_started_ = true;
        globals_["FNR"].v = Value::num(0);
        globals_["FILENAME"].v = Value::str(in.name);
      }
      // RS is read again for every record, so a change takes effect from the next record.
      std::string rs = to_str(globals_["RS"].v);
      std::string_view t = in.text.view();
      // Trace for RS empty on "a\nb\n\n\nc\n": the first record is "a\nb", the extra newline is
      // skipped, and the last record is "c" with its trailing newline dropped.
      if (rs.empty()) {
        // Paragraph mode: records are separated by blank lines.
        while (input_pos_ < t.size() && t[input_pos_] == '\n') ++input_pos_;
        if (input_pos_ >= t.size()) {
          if (wait_for_more()) return false;
          advance_input();
          continue;
        }
        size_t e = t.find("\n\n", input_pos_);
        // While more of the streamed input may come, a record with no blank line after it waits
        // rather than being cut short.
        if (e == std::string::npos && wait_for_more()) return false;
        if (e == std::string::npos) {
          out = t.substr(input_pos_);
          while (!out.empty() && out.back() == '\n') out.pop_back();
          input_pos_ = t.size();
        } else {
          out = t.substr(input_pos_, e - input_pos_);
          input_pos_ = e + 2;
        }
      } else {
        if (input_pos_ >= t.size()) {
          if (wait_for_more()) return false;
          advance_input();
          continue;
        }
        size_t e = std::string::npos, len = 1;
        if (rs.size() == 1) {
          // A one-character RS is a literal byte.
          e = t.find(rs[0], input_pos_);
        } else {
          // a longer RS is a regular expression; an empty match separates nothing
          const Pattern& re = regex_for(rs);
          Match m;
          size_t from = input_pos_;
          while (from <= t.size() && find(re, t, from, m)) {
            if (m.end > m.begin) {
              e = m.begin;
              len = m.end - m.begin;
              break;
            }
            from = m.begin + 1;
          }
          // a separator at the end of what arrived may go on in the next piece
          if (e != std::string::npos && e + len >= t.size() && wait_for_more()) return false;
        }
        if (e == std::string::npos && wait_for_more()) return false;
        if (e == std::string::npos) {
          // The last record may lack its separator: "a\nb" yields a and b.
          out = t.substr(input_pos_);
          input_pos_ = t.size();
        } else {
          out = t.substr(input_pos_, e - input_pos_);
          input_pos_ = e + len;
        }
      }
      // Only records read here bump NR and FNR; getline from a named file does not.
      globals_["NR"].v = Value::num(to_num(globals_["NR"].v) + 1);
      globals_["FNR"].v = Value::num(to_num(globals_["FNR"].v) + 1);
      if (stop_.tick(64)) throw StopRun{};
      return true;
    }
  }
  void advance_input() {
    ++cur_input_;
    input_pos_ = 0;
    input_started_ = false;
  }

  // ---- rules
  Flow main_rules() {
    for (size_t i = 0; i < prog_.rules.size(); ++i) {
      const AwkRule& r = prog_.rules[i];
      if (r.kind != AwkRule::Main) continue;
      bool match;
      // A range matches from a record that matches its start through the next record that matches
      // its end, both included. A record that matches both closes the range at once, so /a/,/b/ on
      // "ab" matches only that record.
      if (r.pattern2) {
        if (range_active_[i]) {
          match = true;
          if (to_bool(eval(r.pattern2))) range_active_[i] = false;
        } else if (to_bool(eval(r.pattern))) {
          match = true;
          range_active_[i] = !to_bool(eval(r.pattern2));
        } else {
          match = false;
        }
      } else {
        match = !r.pattern || to_bool(eval(r.pattern));
      }
      if (!match) continue;
      Flow f;
      // A rule without an action prints $0 followed by ORS.
      if (!r.action) {
        out(to_str(get_field(0)) + to_str(globals_["ORS"].v));
        f = Flow::Normal;
      } else {
        f = exec(r.action);
      }
      // next ends the rules for this record, so later rules are skipped.
      if (f == Flow::Next) return Flow::Normal;
      if (f == Flow::Nextfile) {
        // nextfile moves to the next input at once, leaving the rest of this one unread.
        advance_input();
        return Flow::Normal;
      }
      if (f == Flow::Exit) return Flow::Exit;
    }
    return Flow::Normal;
  }

  // A string of `bytes` is about to be built (next to the copies it is made from). Building a
  // long one takes a while: the run's stop is asked at once.
  void need(std::uint64_t bytes) {
    // Strings up to 1 MiB are never checked.
    if (bytes <= (1u << 20)) return;
    // The hook is asked for twice the size, covering the new string and the copies it is made
    // from, so a 10 MiB result asks for 20 MiB. Without the hook the size is capped at kMaxString.
    if (opts_.may_hold ? !opts_.may_hold(2 * bytes) : bytes > kMaxString) throw RuntimeError{"string too long"};
    if (stop_.poll()) throw StopRun{};
  }

  void out(const std::string& s) {
    res_.out += s;
    stored(s.size());
    // The check runs after appending, so the piece that crosses max_output is already in res_.out
    // when the error is raised.
    if (res_.out.size() > opts_.max_output) throw RuntimeError{"output too large"};
  }

  // What the program holds (variables, array elements, fields, output, files written) must fit
  // in the run's memory. Stores add to an estimate; each time it has grown by an eighth of what
  // was last counted (at least 1 MiB) the holdings are counted exactly and offered to may_hold.
  static constexpr std::uint64_t kEntryBytes = 64;  // what one element costs besides its text
  void stored(std::uint64_t bytes) {
    stored_ += bytes;
    if (stored_ >= next_count_) count_holdings(0);
  }
  // Counts now, with `more` bytes about to be taken.
  void count_holdings(std::uint64_t more) {
    if (!opts_.may_hold) return;
    // The exact count covers the record, fields, output, written files, and every global and local
    // variable with its array elements. Each name and element costs kEntryBytes besides its text.
    std::uint64_t total = more + record_.size() + res_.out.size();
    for (const auto& f : fields_) total += f.size() + sizeof(std::string);
    for (const auto& f : res_.files) total += f.content.size();
    auto vars = [&total](const std::unordered_map<std::string, Var>& table) {
      for (const auto& [name, var] : table) {
        total += name.size() + var.v.s.size() + kEntryBytes;
        if (var.arr)
          for (const auto& [key, v] : *var.arr) total += key.size() + v.s.size() + kEntryBytes;
      }
    };
    vars(globals_);
    for (const auto& frame : frames_) vars(frame);
    if (!opts_.may_hold(total)) throw RuntimeError{"memory exhausted"};
    stored_ = 0;
    // The next count comes once another eighth of this total has been stored, at least 1 MiB: with
    // 16 MiB held, after 2 MiB more.
    next_count_ = std::max<std::uint64_t>(total / 8, 1u << 20);
  }

  // ---- statements
  Flow exec(const NodeP& n) {
    // A missing action or branch does nothing.
    if (!n) return Flow::Normal;
    switch (n->k) {
      case NK::Block:
        for (const auto& s : n->a) {
          Flow f = exec(s);
          if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
      case NK::ExprStmt: eval(n->a[0]); return Flow::Normal;
      case NK::Print:
      case NK::Printf: return print(n);
      case NK::If:
        if (to_bool(eval(n->a[0]))) return exec(n->a[1]);
        if (n->a.size() > 2) return exec(n->a[2]);
        return Flow::Normal;
      case NK::While:
        while (to_bool(eval(n->a[0]))) {
          // Each pass ticks the stop check, which lets the run's stop end a loop that never ends
          // by itself.
          tick();
          Flow f = exec(n->a[1]);
          if (f == Flow::Break) break;
          if (f == Flow::Continue) continue;
          if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
      case NK::Do:
        do {
          tick();
          Flow f = exec(n->a[0]);
          if (f == Flow::Break) break;
          // In a do loop, continue goes on to the condition, as in C++.
          if (f == Flow::Continue) continue;
          if (f != Flow::Normal) return f;
        } while (to_bool(eval(n->a[1])));
        return Flow::Normal;
      case NK::For:
        // a[0] is the init, a[1] the condition (absent means forever), a[2] the step and a[3] the
        // body; continue still runs the step.
        if (n->a[0]) exec(n->a[0]);
        while (!n->a[1] || to_bool(eval(n->a[1]))) {
          tick();
          Flow f = exec(n->a[3]);
          if (f == Flow::Break) break;
          if (f != Flow::Normal && f != Flow::Continue) return f;
          if (n->a[2]) exec(n->a[2]);
        }
        return Flow::Normal;
      case NK::ForIn: {
        // The keys are copied and sorted first, so the body may add or delete elements. Numeric
        // keys come first in numeric order, then the rest bytewise, so 10, 9, b and a iterate as
        // 9, 10, a, b.
        auto& arr = array(n->a[0]->s);
        std::vector<std::string> keys;
        keys.reserve(arr.size());
        for (auto& [k, v] : arr) keys.push_back(k);
        std::sort(keys.begin(), keys.end(), [](const std::string& x, const std::string& y) {
          bool wx = false, wy = false;
          double a = to_number(x, &wx), b = to_number(y, &wy);
          if (wx && wy && !x.empty() && !y.empty() && a != b) return a < b;
          if (wx != wy && !x.empty() && !y.empty()) return wx;
          return x < y;
        });
        for (const auto& k : keys) {
          tick();
          // A key deleted by the body before its turn is skipped.
          if (!arr.count(k)) continue;
          assign_name(n->s, strnum(k));
          Flow f = exec(n->a[1]);
          if (f == Flow::Break) break;
          if (f == Flow::Continue) continue;
          if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
      }
      case NK::Next: return Flow::Next;
      case NK::Nextfile: return Flow::Nextfile;
      case NK::Break: return Flow::Break;
      case NK::Continue: return Flow::Continue;
      case NK::Exit:
        // The exit code is the expression's number cut to int; a bare exit keeps any earlier code.
        if (!n->a.empty()) exit_code_ = static_cast<int>(to_num(eval(n->a[0])));
        exit_requested_ = true;
        return Flow::Exit;
      case NK::Return:
        // A bare return gives the unset value.
        return_value_ = n->a.empty() ? Value{} : eval(n->a[0]);
        return Flow::Return;
      case NK::Delete: {
        auto& arr = array(n->s);
        // delete with no subscript empties the whole array.
        if (n->a.empty()) arr.clear();
        else arr.erase(subscript(n->a));
        return Flow::Normal;
      }
      // Expression nodes stand as statements, and their value is dropped.
      default:
        eval(n);
        return Flow::Normal;
    }
  }

  void tick() {
    if (stop_.tick()) throw StopRun{};
  }

  Flow print(const NodeP& n) {
    // op End means no redirection; otherwise a[0] is the destination and the values begin at a[1].
    size_t first = n->op == Tok::End ? 0 : 1;
    std::string text;
    if (n->k == NK::Print) {
      std::string ofs = to_str(globals_["OFS"].v);
      // print with no values prints $0.
      if (n->a.size() == first) {
        text = to_str(get_field(0));
      } else {
        for (size_t i = first; i < n->a.size(); ++i) {
          if (i > first) text += ofs;
          // Numbers print by OFMT; strings and strnums print as they are.
          text += to_output_str(eval(n->a[i]));
        }
      }
      text += to_str(globals_["ORS"].v);
    } else {
      std::vector<Value> args;
      for (size_t i = first + 1; i < n->a.size(); ++i) args.push_back(eval(n->a[i]));
      // For printf the first value is the format and the rest are its arguments.
      text = sprintf(to_str(eval(n->a[first])), args);
    }
    if (n->op == Tok::End) {
      out(text);
      return Flow::Normal;
    }
    // The destination is evaluated after the text.
    std::string dest = to_str(eval(n->a[0]));
    if (n->op == Tok::Pipe) throw RuntimeError{"output to a command is not supported"};
    // These names go to the result's output, counted against max_output; /dev/stderr goes to its
    // error text.
    if (dest == "/dev/stdout" || dest == "-") {
      out(text);
    } else if (dest == "/dev/stderr") {
      res_.err += text;
    } else {
      auto it = file_index_.find(dest);
      // The first print to a name creates its file entry and records whether it was opened with >>
      // or >; later prints add to it.
      if (it == file_index_.end()) {
        file_index_[dest] = res_.files.size();
        res_.files.push_back({dest, text, n->op == Tok::Append});
      } else if (closed_outputs_.erase(dest) && n->op != Tok::Append) {
        // reopened with > after close(): truncated again
        res_.files[it->second].content = text;
        res_.files[it->second].append = false;
      } else {
        res_.files[it->second].content += text;
      }
      closed_outputs_.erase(dest);
      // Written files count towards memory but not towards max_output.
      stored(text.size());
    }
    return Flow::Normal;
  }

  std::string sprintf(const std::string& fmt, const std::vector<Value>& args) {
    std::string outs;
    size_t ai = 0;
    // Missing arguments read as unset: 0 for numbers, empty for strings.
    auto next_arg = [&]() -> Value { return ai < args.size() ? args[ai++] : Value{}; };
    for (size_t i = 0; i < fmt.size(); ++i) {
      char c = fmt[i];
      if (c != '%') {
        outs += c;
        continue;
      }
      // %% prints one percent sign and takes no argument.
      if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
        outs += '%';
        ++i;
        continue;
      }
      std::string spec = "%";
      size_t j = i + 1;
      // The ' flag groups thousands by the locale's rule; C.UTF-8 has none, so it changes nothing.
      while (j < fmt.size() && std::string_view("-+ #0'").find(fmt[j]) != std::string_view::npos) {
        if (fmt[j] != '\'') spec += fmt[j];
        ++j;
      }
      // Widths and precisions are C ints; what they ask for must fit in the run's memory.
      constexpr long long kMaxWidth = INT_MAX;
      auto number_part = [&]() {
        long long v = 0;
        bool any = false;
        // A * width or precision comes from the next argument. A negative width becomes the - flag
        // and a negative precision becomes 0, so printf "%*d", -5, 3 uses %-5lld.
        if (j < fmt.size() && fmt[j] == '*') {
          double d = to_num(next_arg());
          if (d < 0 && spec.back() != '.') {
            spec += '-';
            d = -d;
          }
          // Cut to INT_MAX so that the spec stays within what printf takes as an int.
          v = d > kMaxWidth ? kMaxWidth : static_cast<long long>(d < 0 ? 0 : d);
          any = true;
          ++j;
        } else {
          while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) {
            v = std::min(kMaxWidth, v * 10 + (fmt[j++] - '0'));
            any = true;
          }
        }
        if (any) {
          // Large widths and precisions are checked by need before anything is formatted, so
          // %3000000d meets the memory check and the stop first.
          need(static_cast<std::uint64_t>(v));
          spec += std::to_string(v);
        }
      };
      number_part();
      if (j < fmt.size() && fmt[j] == '.') {
        spec += fmt[j++];
        number_part();
      }
      while (j < fmt.size() && std::strchr("hlLqjzt", fmt[j])) ++j;  // length modifiers ignored
      // A spec cut off by the end of the format is copied as it stands: "abc%5" prints "abc%5".
      if (j >= fmt.size()) {
        outs += fmt.substr(i);
        break;
      }
      char conv = fmt[j];
      auto format = [&](auto value) {
        // snprintf runs twice, once with no buffer to learn the length and then into a string of
        // that size. A result of 0 (as for %s of an empty string) or an error gives an empty
        // piece.
        int need = std::snprintf(nullptr, 0, spec.c_str(), value);
        if (need <= 0) return std::string();
        std::string text(static_cast<size_t>(need) + 1, '\0');
        std::snprintf(text.data(), text.size(), spec.c_str(), value);
        text.resize(static_cast<size_t>(need));
        return text;
      };
      std::string piece;
      switch (conv) {
        case 'd': case 'i': {
          double d = to_num(next_arg());
          // Integers are cut toward zero and printed as long long; length modifiers in the format
          // were skipped above, so %ld prints the same as %d.
          spec += "lld";
          piece = format(static_cast<long long>(d));
          break;
        }
        case 'o': case 'x': case 'X': case 'u': {
          double d = to_num(next_arg());
          spec += "ll";
          spec += conv;
          // Unsigned conversions go through long long, so -1 prints as ffffffffffffffff with %x.
          piece = format(static_cast<unsigned long long>(static_cast<long long>(d)));
          break;
        }
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': {
          spec += conv;
          piece = format(to_num(next_arg()));
          break;
        }
        case 'c': {
          Value v = next_arg();
          std::string ch;
          // A number gives the byte with that code; a string gives its first byte.
          if (v.type == Value::Num) ch = std::string(1, static_cast<char>(static_cast<int>(v.n)));
          else ch = to_str(v).substr(0, 1);
          spec += 's';
          piece = format(ch.c_str());
          break;
        }
        case 's': {
          // %s of a number formats it by OFMT.
          std::string str = to_output_str(next_arg());
          spec += 's';
          piece = format(str.c_str());
          break;
        }
        default:
          // An unknown conversion is copied with its flags and width: "%5k" prints "%5k".
          piece = fmt.substr(i, j - i + 1);
          break;
      }
      outs += piece;
      i = j;
    }
    return outs;
  }

  // ---- expressions
  std::string subscript(const std::vector<NodeP>& subs) {
    // Several subscripts join with SUBSEP, so a[1,2] is keyed "1" SUBSEP "2".
    if (subs.size() == 1) return to_str(eval(subs[0]));
    std::string sep = to_str(globals_["SUBSEP"].v);
    std::string k;
    for (size_t i = 0; i < subs.size(); ++i) {
      if (i) k += sep;
      k += to_str(eval(subs[i]));
    }
    return k;
  }

  const Pattern& regex_for(const std::string& text) {
    // Each distinct text is compiled once; references into an unordered_map stay valid as it
    // grows, which the returned reference relies on.
    auto it = dynamic_re_.find(text);
    if (it != dynamic_re_.end()) return it->second;
    std::string err;
    auto p = Pattern::compile(text, RegexSyntax::Awk, false, err);
    if (!p) throw RuntimeError{"regular expression " + text + ": " + err};
    return dynamic_re_.emplace(text, std::move(*p)).first->second;
  }
  const Pattern& pattern_of(const NodeP& n) {
    // A regex literal was compiled with the program; any other expression is matched by its string
    // value as a dynamic regex.
    if (n->k == NK::Regex) return *n->re;
    return regex_for(to_str(eval(n)));
  }

  Value assign_name(const std::string& name, Value v) {
    if (name == "NF") {
      // Setting NF cuts or pads the fields and rebuilds $0, so NF = 2 on "a b c" makes it "a b";
      // negative values count as 0.
      split_fields();
      const double count = std::max(0.0, to_num(v));
      // The padding estimate is capped at 1e15 entries so the byte product stays within 64 bits.
      if (count > static_cast<double>(fields_.size()))
        count_holdings(static_cast<std::uint64_t>(std::min(count, 1e15) - static_cast<double>(fields_.size())) *
                       sizeof(std::string));
      fields_.resize(static_cast<size_t>(count));
      rebuild_record();
      return Value::num(static_cast<double>(fields_.size()));
    }
    Var* var = lookup(name);
    // A name that already holds an array cannot take a scalar.
    if (var->arr) throw RuntimeError{"can't assign to " + name + "; it's an array name."};
    stored(v.s.size());
    var->v = v;
    return v;
  }

  Value assign_to(const NodeP& target, Value v) {
    switch (target->k) {
      case NK::Var: return assign_name(target->s, std::move(v));
      case NK::Field: {
        // The field number is cut toward zero, so $(1.9) is $1.
        long long i = static_cast<long long>(to_num(eval(target->a[0])));
        set_field(i, to_str(v));
        return v;
      }
      case NK::Index: {
        std::string k = subscript(target->a);
        // Each new or replaced element is counted with its key and kEntryBytes.
        stored(k.size() + v.s.size() + kEntryBytes);
        array(target->s)[k] = v;
        return v;
      }
      default: throw RuntimeError{"assignment to a non-variable"};
    }
  }

  Value eval_var(const std::string& name) {
    if (name == "NF") {
      split_fields();
      return Value::num(static_cast<double>(fields_.size()));
    }
    Var* var = lookup(name);
    if (var->arr) throw RuntimeError{"attempt to use array " + name + " in a scalar context"};
    return var->v;
  }

  Value eval(const NodeP& n) {
    switch (n->k) {
      case NK::Num: return Value::num(n->n);
      case NK::Str: return Value::str(n->s);
      case NK::Regex: {
        Match m;
        // A bare regex tests $0, so /x/ alone means $0 ~ /x/.
        return Value::num(find(*n->re, to_str(get_field(0)), 0, m) ? 1 : 0);
      }
      // Only the last expression of a group is evaluated, and it gives the value.
      case NK::Group: return n->a.empty() ? Value{} : eval(n->a.back());
      case NK::Var: return eval_var(n->s);
      case NK::Field: return get_field(static_cast<long long>(to_num(eval(n->a[0]))));
      case NK::Index: {
        std::string k = subscript(n->a);
        // Reading an element creates it, so after x = a["k"] the test ("k" in a) is true.
        return array(n->s)[k];
      }
      case NK::Assign: {
        if (n->op == Tok::Assign) return assign_to(n->a[0], eval(n->a[1]));
        // For compound assignment the right side is evaluated before the left.
        double r = to_num(eval(n->a[1]));
        double l = to_num(eval(n->a[0]));
        return assign_to(n->a[0], Value::num(arith(n->op, l, r)));
      }
      case NK::Cond: return to_bool(eval(n->a[0])) ? eval(n->a[1]) : eval(n->a[2]);
      // Both use C++ short-circuiting: the right side runs only when it can change the result.
      case NK::And: return Value::num(to_bool(eval(n->a[0])) && to_bool(eval(n->a[1])) ? 1 : 0);
      case NK::Or: return Value::num(to_bool(eval(n->a[0])) || to_bool(eval(n->a[1])) ? 1 : 0);
      case NK::Not: return Value::num(to_bool(eval(n->a[0])) ? 0 : 1);
      case NK::Neg: return Value::num(-to_num(eval(n->a[0])));
      case NK::UPlus: return Value::num(to_num(eval(n->a[0])));
      case NK::Binary: {
        double l = to_num(eval(n->a[0]));
        double r = to_num(eval(n->a[1]));
        return Value::num(arith(n->op, l, r));
      }
      case NK::Concat: {
        std::string l = to_str(eval(n->a[0]));
        std::string r = to_str(eval(n->a[1]));
        // Both parts are already built when need is asked, so what it guards is the joined copy.
        need(l.size() + r.size());
        l += r;
        return Value::str(std::move(l));
      }
      case NK::Compare: {
        Value l = eval(n->a[0]);
        Value r = eval(n->a[1]);
        int c;
        // The comparison is numeric only when both sides look numeric. Fields "10" and "9" compare
        // as numbers, so "10" > "9", while the literals "10" < "9" compare as text and are true.
        if (looks_numeric(l) && looks_numeric(r)) {
          double a = to_num(l), b = to_num(r);
          c = a < b ? -1 : a > b ? 1 : 0;
        } else {
          int x = to_str(l).compare(to_str(r));
          c = x < 0 ? -1 : x > 0 ? 1 : 0;
        }
        bool res = false;
        switch (n->op) {
          case Tok::Lt: res = c < 0; break;
          case Tok::Le: res = c <= 0; break;
          case Tok::Gt: res = c > 0; break;
          case Tok::Ge: res = c >= 0; break;
          case Tok::Eq: res = c == 0; break;
          case Tok::Ne: res = c != 0; break;
          default: break;
        }
        return Value::num(res ? 1 : 0);
      }
      case NK::MatchOp: {
        std::string s = to_str(eval(n->a[0]));
        Match m;
        bool hit = find(pattern_of(n->a[1]), s, 0, m);
        // negate marks !~.
        return Value::num(hit != n->negate ? 1 : 0);
      }
      case NK::In: {
        auto& arr = array(n->s);
        // Unlike reading a[k], `in` does not create the element.
        return Value::num(arr.count(subscript(n->a)) ? 1 : 0);
      }
      case NK::PreInc:
      case NK::PreDec: {
        double v = to_num(eval(n->a[0])) + (n->k == NK::PreInc ? 1 : -1);
        return assign_to(n->a[0], Value::num(v));
      }
      case NK::PostInc:
      case NK::PostDec: {
        double v = to_num(eval(n->a[0]));
        assign_to(n->a[0], Value::num(v + (n->k == NK::PostInc ? 1 : -1)));
        return Value::num(v);
      }
      case NK::Call: return call(n);
      case NK::Builtin: return builtin(n);
      case NK::Getline: return getline(n);
      default: throw RuntimeError{"bad expression"};
    }
  }

  static double arith(Tok op, double l, double r) {
    switch (op) {
      case Tok::Plus: case Tok::AddAssign: return l + r;
      case Tok::Minus: case Tok::SubAssign: return l - r;
      case Tok::Star: case Tok::MulAssign: return l * r;
      case Tok::Slash: case Tok::DivAssign:
        // Division by zero is a runtime error, not inf or nan.
        if (r == 0) throw RuntimeError{"division by zero"};
        return l / r;
      case Tok::Percent: case Tok::ModAssign:
        if (r == 0) throw RuntimeError{"division by zero in %"};
        // fmod keeps the left side's sign, so -7 % 3 is -1.
        return std::fmod(l, r);
      case Tok::Caret: case Tok::PowAssign: return std::pow(l, r);
      default: return 0;
    }
  }

  Value getline(const NodeP& n) {
    if (n->s == "file") {
      // getline [var] < name: reads the next line of a file the caller supplied; $0 or var is
      // set, NR and FNR are not.
      std::string name = to_str(eval(n->a[0]));
      auto it = opts_.files.find(name);
      std::string_view t;
      // A file this program has written reads from a copy taken at its first read, or first after
      // close. Prints made later are not seen until close drops the copy.
      if (auto w = file_index_.find(name); w != file_index_.end()) {
        // a file this program wrote reads as written so far (after what it held, for >>)
        auto [snap, fresh] = written_reads_.try_emplace(name);
        if (fresh) {
          const auto& f = res_.files[w->second];
          // For a file opened with >> that the caller also supplied, the copy starts with the
          // supplied text.
          if (f.append && it != opts_.files.end()) snap->second = std::string(it->second.view());
          snap->second += f.content;
        }
        t = snap->second;
      } else if (it == opts_.files.end()) {
        // A file neither supplied nor written gives -1.
        return Value::num(-1);
      } else {
        t = it->second.view();
      }
      // Each name keeps its own read position until close.
      size_t& pos = file_pos_[name];
      if (pos >= t.size()) return Value::num(0);
      size_t e = t.find('\n', pos);
      // A last line without a newline is still a record.
      std::string rec(t.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
      pos = e == std::string::npos ? t.size() : e + 1;
      if (n->a.size() > 1) assign_to(n->a[1], strnum(rec));
      else set_record(rec);
      return Value::num(1);
    }
    std::string rec;
    // Plain getline takes the next main record, so it counts in NR and FNR and moves the main
    // input on.
    if (!next_record(rec, false)) return Value::num(0);
    if (n->a.empty()) set_record(rec);
    else assign_to(n->a[0], strnum(rec));
    return Value::num(1);
  }

  Value call(const NodeP& n) {
    auto it = prog_.functions.find(n->s);
    if (it == prog_.functions.end()) throw RuntimeError{"calling undefined function " + n->s};
    const AwkFunction& f = it->second;
    // Fewer arguments than parameters are allowed; the unfilled parameters are unset locals.
    if (n->a.size() > f.params.size())
      throw RuntimeError{"function " + f.name + " called with more arguments than declared"};
    // A call made while more than 200 frames are active ends the run with an error.
    if (frames_.size() > 200) throw RuntimeError{"function call nesting too deep"};
    std::unordered_map<std::string, Var> frame;
    for (size_t i = 0; i < f.params.size(); ++i) {
      Var v;
      if (i < n->a.size()) {
        const NodeP& arg = n->a[i];
        // Arrays are passed by reference; a bare name that is (or becomes) an array shares it.
        if (arg->k == NK::Var) {
          Var* src = lookup(arg->s);
          // An array argument is shared, not copied, so changes made in the function show in the
          // caller.
          if (src->arr) {
            v.arr = src->arr;
            frame[f.params[i]] = v;
            continue;
          }
          // An unset variable passed where the function uses the parameter as an array becomes an
          // array in the caller, so the function can fill it.
          if (src->v.type == Value::StrNum && src->v.s.empty() && is_array_param(f, i)) {
            src->arr = std::make_shared<std::unordered_map<std::string, Value>>();
            v.arr = src->arr;
            frame[f.params[i]] = v;
            continue;
          }
        }
        // Any other argument is passed by value.
        v.v = eval(arg);
      }
      frame[f.params[i]] = v;
    }
    frames_.push_back(std::move(frame));
    // Reset so that a body ending without return yields the unset value.
    return_value_ = Value{};
    Flow fl = exec(f.body);
    frames_.pop_back();
    // The frame is already popped; exit inside a function unwinds as ExitFromFunction to the
    // running phase, which treats it as exit.
    if (fl == Flow::Exit) throw ExitFromFunction{};
    Value r = return_value_;
    return_value_ = Value{};
    return r;
  }

 public:
  struct ExitFromFunction {};

 private:
  // Whether parameter i is used as an array inside the function (subscripted or passed to split).
  bool is_array_param(const AwkFunction& f, size_t i) {
    const std::string& name = f.params[i];
    // Walks only this function's body, so passing the parameter on to another function does not
    // count as array use.
    std::function<bool(const NodeP&)> uses = [&](const NodeP& n) -> bool {
      if (!n) return false;
      if ((n->k == NK::Index || n->k == NK::In || n->k == NK::Delete) && n->s == name) return true;
      if (n->k == NK::ForIn && n->a[0]->s == name) return true;
      if (n->k == NK::Builtin && n->s == "split" && n->a.size() > 1 && n->a[1]->k == NK::Var &&
          n->a[1]->s == name)
        return true;
      for (const auto& c : n->a)
        if (uses(c)) return true;
      return false;
    };
    return uses(f.body);
  }

  Value builtin(const NodeP& n) {
    const std::string& name = n->s;
    auto arg = [&](size_t i) { return eval(n->a[i]); };
    auto nargs = n->a.size();
    // This argument-count check shadows the member need(bytes) inside builtin.
    auto need = [&](size_t lo, size_t hi) {
      if (nargs < lo || nargs > hi) throw RuntimeError{"function " + name + " called with wrong number of arguments"};
    };
    if (name == "length") {
      // Lengths count UTF-8 characters, not bytes: length("héllo") is 5.
      if (nargs == 0) return Value::num(static_cast<double>(utf8_len(to_str(get_field(0)))));
      if (n->a[0]->k == NK::Var) {
        Var* v = lookup(n->a[0]->s);
        // length of an array name gives its element count.
        if (v->arr) return Value::num(static_cast<double>(v->arr->size()));
      }
      return Value::num(static_cast<double>(utf8_len(to_str(arg(0)))));
    }
    if (name == "substr") {
      // As gawk: start and length are cut to whole numbers toward zero, and a start before the
      // first character counts from the first with the length unchanged (substr(s, 0, 2) is
      // the first two). Positions count characters, as length does.
      need(2, 3);
      std::string s = to_str(arg(0));
      double start = std::trunc(to_num(arg(1)));
      double count = nargs == 3 ? std::trunc(to_num(arg(2))) : HUGE_VAL;
      if (std::isnan(start) || start < 1) start = 1;
      const double chars = static_cast<double>(utf8_len(s));
      if (std::isnan(count) || count <= 0 || start > chars) return Value::str("");
      // Trace of substr("héllo", 2, 3): the string has 5 characters, start 2 is byte 1, and the
      // end at character 4 is byte 5, giving "éll".
      const size_t from = char_offset(s, static_cast<size_t>(start) - 1);
      if (count >= chars - start + 1) return Value::str(s.substr(from));
      const size_t to = char_offset(s, static_cast<size_t>(start - 1 + count));
      return Value::str(s.substr(from, to - from));
    }
    if (name == "index") {
      need(2, 2);
      std::string s = to_str(arg(0)), t = to_str(arg(1));
      // The answer is a character position: index("héllo", "o") is 5, not its 1-based byte
      // position 6.
      size_t at = s.find(t);
      return Value::num(at == std::string::npos ? 0 : static_cast<double>(utf8_len(std::string_view(s).substr(0, at)) + 1));
    }
    if (name == "split") {
      need(2, 3);
      std::string s = to_str(arg(0));
      // The target must be a plain name; it is cleared and refilled with elements 1 to n as
      // strnums.
      if (n->a[1]->k != NK::Var) throw RuntimeError{"split: second argument is not an array"};
      std::vector<std::string> parts;
      if (nargs == 3) {
        Value fs = n->a[2]->k == NK::Regex ? Value::str(n->a[2]->s) : arg(2);
        split_into(s, fs, parts);
      } else {
        split_into(s, globals_["FS"].v, parts);
      }
      auto& arr = array(n->a[1]->s);
      arr.clear();
      for (size_t i = 0; i < parts.size(); ++i) {
        stored(parts[i].size() + kEntryBytes);
        arr[std::to_string(i + 1)] = strnum(parts[i]);
      }
      return Value::num(static_cast<double>(parts.size()));
    }
    if (name == "sub" || name == "gsub") {
      need(2, 3);
      const Pattern& re = pattern_of(n->a[0]);
      std::string repl = to_str(arg(1));
      Value target = nargs == 3 ? eval(n->a[2]) : get_field(0);
      std::string s = to_str(target);
      std::string result;
      size_t pos = 0, copied = 0;
      int count = 0;
      Match m;
      // An empty match right where the previous match ended is not taken.
      size_t prev_end = std::string::npos;
      while (pos <= s.size() && find(re, s, pos, m)) {
        if (m.begin == m.end && m.begin == prev_end) {
          if (m.begin >= s.size()) break;
          pos = m.begin + 1;
          continue;
        }
        prev_end = m.end;
        result.append(s, copied, m.begin - copied);
        for (size_t k = 0; k < repl.size(); ++k) {
          // In the replacement, a backslash before & or before another backslash makes that
          // character literal; a bare & inserts the matched text.
          if (repl[k] == '\\' && k + 1 < repl.size() && (repl[k + 1] == '&' || repl[k + 1] == '\\')) {
            result += repl[++k];
          } else if (repl[k] == '&') {
            result.append(s, m.begin, m.end - m.begin);
          } else {
            result += repl[k];
          }
        }
        ++count;
        // After an empty match the character at it is copied through, and the search moves one
        // byte on.
        if (m.end == m.begin) {
          if (m.begin < s.size()) result += s[m.begin];
          copied = m.begin + 1;
          pos = m.begin + 1;
        } else {
          copied = pos = m.end;
        }
        if (name == "sub") break;
      }
      // The target is assigned only when something was replaced, so a gsub that matches nothing
      // leaves a field or $0 untouched.
      if (count > 0) {
        if (copied < s.size()) result.append(s, copied, std::string::npos);
        if (nargs == 3) assign_to(n->a[2], Value::str(result));
        else set_field(0, result);
      }
      return Value::num(count);
    }
    if (name == "match") {
      need(2, 2);
      std::string s = to_str(arg(0));
      Match m;
      bool hit = find(pattern_of(n->a[1]), s, 0, m);
      // In characters, as substr counts them.
      const std::string_view text(s);
      // RSTART and RLENGTH count characters; no match sets 0 and -1.
      const double at = hit ? static_cast<double>(utf8_len(text.substr(0, m.begin)) + 1) : 0;
      globals_["RSTART"].v = Value::num(at);
      globals_["RLENGTH"].v = Value::num(hit ? static_cast<double>(utf8_len(text.substr(m.begin, m.end - m.begin))) : -1);
      return Value::num(at);
    }
    if (name == "sprintf") {
      if (nargs == 0) throw RuntimeError{"sprintf: no format"};
      std::vector<Value> args;
      for (size_t i = 1; i < nargs; ++i) args.push_back(arg(i));
      return Value::str(sprintf(to_str(arg(0)), args));
    }
    if (name == "tolower" || name == "toupper") {
      need(1, 1);
      std::string s = to_str(arg(0));
      for (auto& c : s)
        c = static_cast<char>(name == "tolower" ? std::tolower(static_cast<unsigned char>(c))
                                                : std::toupper(static_cast<unsigned char>(c)));
      return Value::str(s);
    }
    if (name == "int") {
      need(1, 1);
      // int cuts toward zero, so int(-3.7) is -3.
      return Value::num(std::trunc(to_num(arg(0))));
    }
    if (name == "sqrt" || name == "exp" || name == "log" || name == "sin" || name == "cos") {
      need(1, 1);
      double x = to_num(arg(0));
      double r = name == "sqrt" ? std::sqrt(x) : name == "exp" ? std::exp(x) : name == "log" ? std::log(x)
               : name == "sin" ? std::sin(x) : std::cos(x);
      return Value::num(r);
    }
    if (name == "atan2") {
      need(2, 2);
      return Value::num(std::atan2(to_num(arg(0)), to_num(arg(1))));
    }
    // Uniform in [0, 1).
    if (name == "rand") return Value::num(std::uniform_real_distribution<double>(0, 1)(rng_));
    if (name == "srand") {
      double prev = seed_;
      // srand returns the previous seed; with no argument the seed is the current time in seconds,
      // truncated to unsigned when applied.
      seed_ = nargs ? to_num(arg(0)) : static_cast<double>(std::time(nullptr));
      rng_.seed(static_cast<unsigned>(seed_));
      return Value::num(prev);
    }
    if (name == "close") {
      // close rewinds getline on that name and drops the copy of a written file. It also marks a
      // written file so that the next > print truncates it.
      if (nargs > 0) {
        std::string name = to_str(arg(0));
        file_pos_.erase(name);
        written_reads_.erase(name);
        if (file_index_.count(name)) closed_outputs_.insert(name);
      }
      return Value::num(0);
    }
    // fflush has nothing to flush, since output is already in the result.
    if (name == "fflush") return Value::num(0);
    if (name == "system") throw RuntimeError{"system() is not supported"};
    throw RuntimeError{"unknown function " + name};
  }

  static size_t utf8_len(std::string_view s) {
    size_t n = 0;
    // Counts every byte that is not a UTF-8 continuation byte.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  }
  // The byte offset of character `n` (from 0) of `s`, characters counted as utf8_len counts
  // them; s.size() past the last.
  static size_t char_offset(std::string_view s, size_t n) {
    for (size_t i = 0; i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
      if (n == 0) return i;
      --n;
    }
    return s.size();
  }

  // Borrowed: the program and options must outlive the Runner, which is why AwkStreamRun::State
  // keeps its own copy of the options.
  const AwkProgram::Impl& prog_;
  const AwkOptions& opts_;
  std::vector<AwkInput> inputs_;
  AwkRunResult& res_;
  std::unordered_map<std::string, Var> globals_;
  std::vector<std::unordered_map<std::string, Var>> frames_;
  std::unordered_map<std::string, Pattern> dynamic_re_;
  // Maps an output name to its index in res_.files.
  std::unordered_map<std::string, size_t> file_index_;
  std::unordered_map<std::string, size_t> file_pos_;  // getline < name read positions
  std::unordered_map<std::string, std::string> written_reads_;  // getline < a file written here
  std::unordered_set<std::string> closed_outputs_;  // written files closed since their last print
  std::vector<bool> range_active_;
  std::string record_;
  std::vector<std::string> fields_;
  bool fields_split_ = false;
  Value record_fs_ = Value::str(" ");
  bool record_dirty_ = false;
  size_t cur_input_ = 0;
  size_t input_pos_ = 0;
  bool input_started_ = false;
  bool used_stdin_ = true;  // an empty input list means nothing to read
  bool skip_main_ = false;    // no main rules, or `exit` ran: what is left is END
  size_t streamed_ = SIZE_MAX;  // the input that arrives in pieces, if any
  bool stream_final_ = true;    // its last piece is here
  bool need_more_ = false;      // the rules stopped where it ran out
  Value return_value_;
  int exit_code_ = 0;
  bool exit_requested_ = false;
  StopCheck stop_;
  std::uint64_t stored_ = 0;                // bytes stored since the last count
  std::uint64_t next_count_ = 1u << 20;     // ... at which the holdings are counted again
  std::mt19937 rng_;
  double seed_ = 0;
};

}  // namespace

// Any rule other than BEGIN means input is read.
bool AwkProgram::reads_input() const {
  return std::any_of(impl_->rules.begin(), impl_->rules.end(), [](const AwkRule& r) { return r.kind != AwkRule::Begin; });
}

// Only literal names are found: getline from a computed name is not listed, and a name used twice
// is listed twice.
std::vector<std::string> AwkProgram::getline_files() const {
  std::vector<std::string> names;
  std::vector<const AwkNode*> todo;
  auto push = [&](const NodeP& n) {
    if (n) todo.push_back(n.get());
  };
  for (const auto& r : impl_->rules) {
    push(r.pattern);
    push(r.pattern2);
    push(r.action);
  }
  for (const auto& [name, f] : impl_->functions) push(f.body);
  while (!todo.empty()) {
    const AwkNode* n = todo.back();
    todo.pop_back();
    if (n->k == NK::Getline && n->s == "file" && !n->a.empty() && n->a[0]->k == NK::Str)
      names.push_back(n->a[0]->s);
    for (const auto& k : n->a) push(k);
  }
  return names;
}

// Walks every rule and function body, since one plain getline anywhere keeps the main input from
// being fed in pieces.
bool AwkProgram::streams_input() const {
  std::vector<const AwkNode*> todo;
  auto push = [&](const NodeP& n) {
    if (n) todo.push_back(n.get());
  };
  for (const auto& r : impl_->rules) {
    push(r.pattern);
    push(r.pattern2);
    push(r.action);
  }
  for (const auto& [name, f] : impl_->functions) push(f.body);
  while (!todo.empty()) {
    const AwkNode* n = todo.back();
    todo.pop_back();
    if (n->k == NK::Getline && n->s != "file") return false;  // a plain getline reads the main input
    for (const auto& k : n->a) push(k);
  }
  return true;
}

struct AwkStreamRun::State {
  // opts and res are declared before runner, so they are built first and the references the Runner
  // keeps point at them.
  AwkOptions opts;
  AwkRunResult res;
  Runner runner;
  bool started = false;
  bool done = false;
  State(const AwkProgram::Impl& prog, AwkOptions o, std::vector<AwkInput> inputs)
      : opts(std::move(o)), runner(prog, opts, std::move(inputs), res) {}
};

AwkStreamRun::AwkStreamRun(const AwkProgram& program, std::vector<AwkInput> inputs, size_t streamed, AwkOptions opts)
    : state_(std::make_unique<State>(*program.impl_, std::move(opts), std::move(inputs))) {
  // Marks which input arrives in pieces; all others are read whole from the start.
  state_->runner.stream_input(streamed);
}

AwkStreamRun::~AwkStreamRun() = default;

bool AwkStreamRun::step(std::string_view window, bool final, size_t& consumed) {
  State& s = *state_;
  // consumed stays 0 on every path except More.
  consumed = 0;
  if (s.done) return false;
  // Each step installs the caller's window first, the first step included, before BEGIN runs.
  s.runner.refill(window, final);
  if (!s.started) {
    s.started = true;
    // BEGIN runs once, on the first step; an error there ends the run.
    if (!s.runner.start()) {
      s.done = true;
      return false;
    }
  }
  switch (s.runner.feed()) {
    case Runner::Fed::More:
      // true asks for another step, whose window is to begin after the first consumed bytes of
      // this one, as refill expects.
      consumed = s.runner.stream_used();
      return true;
    case Runner::Fed::Ended:
      s.done = true;
      return false;
    case Runner::Fed::Done:
      break;
  }
  // When feed is Done the END rules run within this same step, and later steps return false at
  // once.
  s.runner.finish();
  s.done = true;
  return false;
}

AwkRunResult& AwkStreamRun::result() { return state_->res; }

AwkRunResult AwkProgram::run(std::vector<AwkInput> inputs, const AwkOptions& opts) const {
  AwkRunResult res;
  // A one-shot run: nothing is streamed, so all inputs are read whole.
  Runner r(*impl_, opts, std::move(inputs), res);
  r.run();
  return res;
}

}  // namespace kivo::shell::textproc

