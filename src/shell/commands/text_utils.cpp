// head, tail, wc, grep, sort, uniq, comm, cut, paste, tr, nl, rev, seq: text filters over
// standard input or files read through the interpreter's filesystem.
#include <algorithm>
#include <climits>
#include <cstring>
#include <fnmatch.h>

#include "shell/commands/common.hpp"
#include "shell/commands/standard_list.hpp"
#include "shell/textproc/columns_core.hpp"
#include "shell/textproc/grep_core.hpp"
#include "shell/textproc/head_tail_core.hpp"
#include "shell/textproc/sort_core.hpp"
#include "shell/textproc/tr_core.hpp"
#include "shell/textproc/wc_core.hpp"

namespace kivo::shell::commands {

using textproc::OptSpec;

namespace {

// Rewrites a leading "-5" of head/tail into "-n 5".
std::vector<std::string> expand_numeric_shorthand(const std::vector<std::string>& args) {
  // Index 0, the command name, is always copied unchanged, and only later arguments are rewritten.
  // For example, {"head","-5","f"} becomes {"head","-n","5","f"}, while {"head","-n","-5"} is left
  // alone because its "-5" follows -n.
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An argument that directly follows -n, -c, --lines or --bytes is that option's value, so a
    // negative count such as "-n -5" keeps its sign.
    bool is_value = i > 0 && (args[i - 1] == "-n" || args[i - 1] == "-c" ||
                              args[i - 1] == "--lines" || args[i - 1] == "--bytes");
    // The size check keeps a bare "-" (standard input) as an operand. The digit check requires
    // everything after the dash to be a digit, so "-n5" or "-5x" pass through to the option parser
    // untouched.
    if (i > 0 && !is_value && a.size() > 1 && a[0] == '-' &&
        a.find_first_not_of("0123456789", 1) == std::string::npos) {
      out.push_back("-n");
      out.push_back(a.substr(1));
      continue;
    }
    out.push_back(a);
  }
  return out;
}

// Reads every operand (none: standard input) and concatenates them; failures are reported
// (`error_prefix` before a file that cannot be opened, `read_prefix` before standard input that
// cannot be read). A single input is handed on as it is, without a copy.
asio::awaitable<bool> read_all(CommandContext& ctx, const std::vector<std::string>& operands,
                               SharedBytes& text, std::string_view error_prefix = "", std::string_view read_prefix = "") {
  // A file that fails is reported and skipped, so the rest are still read. The result is false if
  // any operand failed, yet `text` still holds whatever could be read.
  bool ok = true;
  if (operands.empty()) {
    // Standard input that could not be read fails the call before anything is wrapped, since there
    // is no other operand to fall back on.
    if (auto failed = ctx.input.read_error()) {
      complain(ctx, std::string(read_prefix) + "-: " + io_error_strerror(*failed));
      co_return false;
    }
    text = SharedBytes(nullptr, ctx.input);
    co_return true;
  }
  std::vector<SharedBytes> parts;
  for (const auto& op : operands) {
    auto c = co_await read_operand(ctx, op);
    if (!c) {
      complain(ctx, std::string(error_prefix) + quote_name(op) + ": " + io_error_text(c.error()));
      ok = false;
      continue;
    }
    parts.push_back(std::move(*c));
  }
  // This also covers several operands of which only one could be read. That single part is moved
  // out, and `ok` still reports the failures.
  if (parts.size() == 1) {
    text = std::move(parts[0]);
    co_return ok;
  }
  // Parts are joined with a newline added only where the text so far lacks one. For example, "a"
  // and "b\n" join to "a\nb\n", while "a\n" and "b" join to "a\nb".
  std::string joined;
  for (const auto& p : parts) {
    // An empty part adds nothing and causes no extra newline.
    if (p.empty()) continue;
    if (!joined.empty() && joined.back() != '\n') joined += '\n';
    joined += p.view();
  }
  text = SharedBytes(std::move(joined));
  co_return ok;
}

}  // namespace

// ---------------------------------------------------------------------------------- head, tail

namespace {

// head of standard input that is still arriving: the first lines or bytes, as they come. False
// when the output was refused.
asio::awaitable<bool> head_stream(CommandContext& ctx, const textproc::HeadTailCount& count) {
  // `left` counts the lines or bytes still to print. A count of zero skips the loop, so nothing is
  // read or consumed.
  auto left = static_cast<std::uint64_t>(count.n);
  while (left > 0) {
    // peek shows what has arrived so far without taking it. The window is consumed further down,
    // after the part to print has been measured.
    const std::string_view window = ctx.input.peek();
    // By default the whole window is printed, which is the case while the count is not yet
    // reached.
    std::size_t take = window.size();
    if (count.bytes) {
      // In byte mode, at most `left` bytes of this window are taken.
      take = static_cast<std::size_t>(std::min<std::uint64_t>(left, window.size()));
      left -= take;
    } else {
      // In line mode, newlines are counted from the start of the window, and each one lowers
      // `left`. For example, with n=2 and window "a\nb\nc", `at` becomes 2 and then 4, `left`
      // reaches 0, and "a\nb\n" is printed.
      std::size_t at = 0;
      while (left > 0) {
        const void* nl = std::memchr(window.data() + at, '\n', window.size() - at);
        if (!nl) break;
        at = static_cast<std::size_t>(static_cast<const char*>(nl) - window.data()) + 1;
        --left;
      }
      // If the count was not reached, the window holds fewer newlines than wanted, so all of it is
      // printed and the loop waits for more.
      if (left == 0) take = at;
    }
    ctx.input.consume(window.size());  // a pipe keeps nothing of what was read
    // A refused write ends the stream at once, and the false result tells head_tail to stop going
    // through its operands.
    if (!emit(ctx, window.substr(0, take))) co_return false;
    if (left == 0) break;
    // Output is flushed before waiting, so the lines printed so far appear while the writer is
    // still producing.
    co_await ctx.flush();
    // more() waits for the next piece of input and gives false at its end. A short input therefore
    // ends the loop with the count not reached.
    const bool more = co_await ctx.input.more();
    if (!more) break;
  }
  co_return true;
}

// Serves both head and tail. `is_head` decides how a signed count is read and whether standard
// input may be streamed or partly left unread.
asio::awaitable<int> head_tail(CommandContext& ctx, bool is_head) {
  static const OptSpec specs[] = {{'n', 'n', "lines", true}, {'c', 'c', "bytes", true},
                                  {'q', 'q', "quiet"},       {'v', 'v', "verbose"},
                                  {'f', 'f', "follow"},      {'s', 's', "silent"}};
  // `c` is an alias of `ctx`. Its argument list is swapped for the rewritten one only while
  // parsing, and the saved list is put back before any return.
  CommandContext& c = ctx;
  std::vector<std::string> saved = c.args;
  c.args = expand_numeric_shorthand(saved);
  // tail's old form "+N[c|l]" before at most one file: from line (byte) N on
  if (!is_head && c.args.size() >= 2 && c.args.size() <= 3 && c.args[1].size() > 1 && c.args[1][0] == '+') {
    std::string n = c.args[1].substr(1);
    char unit = 'n';
    if (!n.empty() && (n.back() == 'c' || n.back() == 'l')) {
      // A trailing 'l' means lines, the same as no suffix.
      unit = n.back() == 'c' ? 'c' : 'n';
      n.pop_back();
    }
    // The rewrite happens only when digits remain after the sign and suffix are stripped.
    // Otherwise the word stays an operand, so "+x" is treated as a file name.
    if (!n.empty() && std::all_of(n.begin(), n.end(), [](char d) { return d >= '0' && d <= '9'; })) {
      c.args[1] = std::string("-") + unit;
      c.args.insert(c.args.begin() + 2, "+" + n);
    }
  }
  auto args = parse_or_complain(c, specs);
  c.args = saved;
  if (!args) co_return 1;
  textproc::HeadTailCount count;
  // Each -n or -c overwrites the count, so the last one on the line decides both the number and
  // whether bytes or lines are counted.
  for (const auto& o : args->opts) {
    if (o.id != 'n' && o.id != 'c') continue;
    count.bytes = o.id == 'c';
    std::string v = o.value;
    // The mode is reset for each option, so a sign given on an earlier -n does not carry over to a
    // later one.
    count.from_other_end = false;
    if (!v.empty() && ((is_head && v[0] == '-') || (!is_head && v[0] == '+'))) {
      count.from_other_end = true;
      v = v.substr(1);
    } else if (!is_head && !v.empty() && v[0] == '-') {
      v = v.substr(1);
    }
    auto n = textproc::parse_integer(v);
    // What is left after the sign is removed must parse as a non-negative integer. The message
    // quotes the value exactly as given.
    if (!n || *n < 0) {
      complain(ctx, std::string("invalid number of ") + (count.bytes ? "bytes" : "lines") + ": " +
                        curly(o.value));
      co_return 1;
    }
    count.n = *n;
  }
  auto ops = operands_or_stdin(args->operands);
  // -v always prints headers. With more than one input, headers are printed unless -q or -s is
  // given.
  bool headers = args->has('v') || (ops.size() > 1 && !args->has('q') && !args->has('s'));
  int status = 0;
  bool first = true;
  for (const auto& op : ops) {
    // Only head can print from a pipe as it arrives, and only when counting from the start. Every
    // other case below reads the input whole first.
    if (is_head && op == "-" && ctx.input.streaming() && !count.from_other_end) {
      // a pipe still arriving: head takes what it prints as it comes and stops there, which
      // ends its writer
      std::string header;
      // Each header after the first is preceded by a blank line, the same rule the file branch
      // applies.
      if (headers) header = std::string(first ? "" : "\n") + "==> standard input <==\n";
      first = false;
      // A refused write stops the loop, so later operands are not read.
      if (!emit(ctx, header)) break;
      if (!co_await head_stream(ctx, count)) break;
      continue;
    }
    auto content = co_await read_operand(ctx, op);
    // A failed read of standard input gets its own wording, distinct from a file that cannot be
    // opened.
    if (!content && op == "-") {
      complain(ctx, "error reading 'standard input': " + io_error_text(content.error()));
      status = 1;
      continue;
    }
    if (!content) {
      complain(ctx, "cannot open '" + op + "' for reading: " + io_error_text(content.error()));
      status = 1;
      continue;
    }
    std::string out;
    if (headers) {
      if (!first) out += '\n';
      out += "==> " + (op == "-" ? std::string("standard input") : op) + " <==\n";
    }
    first = false;
    // The head_text or tail_text core works on the whole content; `out` then gets the header
    // followed by that part.
    std::string part(is_head ? textproc::head_text(*content, count) : textproc::tail_text(*content, count));
    // from a file on standard input, head leaves what it did not print for the next command
    if (is_head && op == "-" && std::string_view(*content).substr(0, part.size()) == part) ctx.input.used_only(part.size());
    // it printed all it was given, or counts from the end: it wanted more than a cut stream holds
    if (op == "-" && (!is_head || count.from_other_end || part.size() == content->size())) ctx.input.needed_more();
    out += part;
    // Once the sink refuses output, the remaining operands are skipped. The status reflects only
    // read failures.
    if (!emit(ctx, out)) break;
  }
  co_return status;
}

}  // namespace

// Shares head_tail with tail, with `is_head` set.
asio::awaitable<int> head(CommandContext& ctx) { co_return co_await head_tail(ctx, true); }
// Shares head_tail with head, with `is_head` cleared.
asio::awaitable<int> tail(CommandContext& ctx) { co_return co_await head_tail(ctx, false); }

// ----------------------------------------------------------------------------------------- wc

asio::awaitable<int> wc(CommandContext& ctx) {
  static const OptSpec specs[] = {{'l', 'l', "lines"}, {'w', 'w', "words"}, {'c', 'c', "bytes"},
                                  {'m', 'm', "chars"}, {'L', 'L', "max-line-length"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  // WcColumns is built in the order lines, words, chars, bytes, max-line-length. The default row
  // below uses the same order.
  textproc::WcColumns cols{args->has('l'), args->has('w'), args->has('m'), args->has('c'), args->has('L')};
  // With no column flag given, lines, words and bytes are counted, as in plain wc.
  if (cols.count() == 0) cols = {true, true, false, true, false};
  std::vector<textproc::WcRow> rows;
  textproc::WcWidthBasis basis;
  int status = 0;
  auto ops = operands_or_stdin(args->operands);
  for (const auto& op : ops) {
    // An empty operand is rejected without touching the filesystem, and the other operands are
    // still counted.
    if (op.empty()) {
      complain(ctx, "invalid zero-length file name");
      status = 1;
      continue;
    }
    // Without operands the single row carries no name, so no "-" is printed after the counts.
    std::string name = args->operands.empty() ? std::string() : op;
    if (op == "-" && ctx.input.streaming()) {
      // a pipe still arriving: counted as it comes, by whole lines where words, characters or
      // line widths are counted (none of them spans a newline)
      textproc::WcCounts counts;
      if (cols.words || cols.chars || cols.max_line) {
        const std::function<bool(std::string_view)> each = [&](std::string_view text) {
          counts += textproc::wc_count(text, cols);
          return true;
        };
        co_await read_lines_as_they_come(ctx, each);
      } else {
        // Lines and bytes can be counted from any cut of the stream, so each arrived window is
        // counted and consumed without waiting for whole lines.
        for (bool more = true; more;) {
          const std::string_view window = ctx.input.peek();
          counts += textproc::wc_count(window, cols);
          ctx.input.consume(window.size());
          more = co_await ctx.input.more();
        }
      }
      // A row whose size cannot be known in advance marks the width basis as non-regular, which
      // affects how wide the number columns are formatted.
      basis.non_regular = true;
      rows.push_back({counts, name});
      continue;
    }
    auto content = co_await read_operand(ctx, op);
    if (!content) {
      // Standard input is named "standard input" in the message.
      complain_io(ctx, op == "-" ? "standard input" : op, content.error());
      status = 1;
      // GNU wc still prints a row of zeros for a directory
      if (content.error().kind == ErrorKind::Io && content.error().io.kind == IoErrorKind::IsADirectory) {
        rows.push_back({textproc::WcCounts{}, name});
        basis.non_regular = true;
      }
      continue;
    }
    // Standard input redirected from a file counts as that file; a pipe, a here-document and
    // the devices under /dev do not.
    bool regular = op == "-" ? ctx.input.seekable() : !ctx.resolve(op).starts_with("/dev/");
    // Reading standard input to its end is recorded with needed_more, since wc needs every byte.
    if (op == "-") ctx.input.needed_more();  // it counts to the end
    // Only regular inputs contribute their byte count to the width basis. A single device or pipe
    // input is enough to mark the basis non-regular.
    if (regular) basis.regular_bytes += content->size();
    else basis.non_regular = true;
    rows.push_back({textproc::wc_count(*content, cols), name});
  }
  // If every input failed and none was a directory, nothing is printed, not even a total.
  if (rows.empty()) co_return status;
  // The last argument asks for a total row, which is printed only when there was more than one
  // operand.
  ctx.print(textproc::wc_format(rows, cols, basis, ops.size() > 1));
  co_return status;
}

// --------------------------------------------------------------------------------------- grep

namespace {

// Holds the state shared by every input of one grep run. The walk in grep_path, grep_text and
// grep_stream update it, and grep turns it into the exit status afterwards.
struct GrepRun {
  // Points at the matcher built in grep, which lives until grep returns and is not owned here.
  const textproc::GrepMatcher* matcher;
  // Set by -s: messages about unreadable files and directories are suppressed, but the error is
  // still recorded.
  bool suppress_errors = false;
  // Set once any input had a selected line. It decides exit status 0 and lets -q skip the
  // remaining inputs.
  bool any_selected = false;
  // Any input that could not be searched makes the exit status 2, unless -q already found a match.
  bool error = false;
  // With -q, grep_path returns early once `any_selected` is true.
  bool quiet = false;
  bool group_printed = false;  // a context group was printed (the next one is preceded by "--")
  std::vector<std::string> include, exclude, exclude_dir;
  bool follow_links = false;           // -R: symbolic links met in the walk are followed
  std::vector<std::string> dir_chain;  // -R: resolved directories being walked (loop check)
  // The file standard output is redirected to, its links followed, when lines are printed: a
  // file that leads there is not read (GNU grep: "input file is also the output"). Empty: no check.
  std::string real_output;
};

bool glob_matches(const std::string& glob, const std::string& name) {
  // Flags 0 means '*' also matches '/' and a leading dot, so for example "*.c" matches "src/a.c".
  return fnmatch(glob.c_str(), name.c_str(), 0) == 0;
}

// A command-line name is matched by its whole text and by every suffix after a slash.
bool glob_matches_suffix(const std::string& glob, const std::string& name) {
  if (glob_matches(glob, name)) return true;
  // For example, glob "a.c" fails against "src/a.c" as a whole but matches the suffix after the
  // slash. An empty suffix after a trailing slash is not tried.
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
    if (slash + 1 < name.size() && glob_matches(glob, name.substr(slash + 1))) return true;
  return false;
}

// --include / --exclude for a file: a base name found while recursing, or a command-line name.
bool grep_wanted(const GrepRun& run, const std::string& name, bool command_line) {
  // Names found while recursing are matched by their base name only. Command-line names are
  // matched whole and by each suffix.
  auto match = [&](const std::string& g) {
    return command_line ? glob_matches_suffix(g, name) : glob_matches(g, base_name(name));
  };
  // Exclusion is checked first, so a name matching both --exclude and --include is skipped.
  for (const auto& g : run.exclude)
    if (match(g)) return false;
  // With no --include, every name that was not excluded is searched.
  if (run.include.empty()) return true;
  for (const auto& g : run.include)
    if (match(g)) return true;
  return false;
}

// --exclude-dir applies to directories. No include rule exists for them, so any directory not
// excluded is entered.
bool grep_dir_wanted(const GrepRun& run, const std::string& name, bool command_line) {
  for (const auto& g : run.exclude_dir)
    if (command_line ? glob_matches_suffix(g, name) : glob_matches(g, name)) return false;
  return true;
}

// Runs the matcher over one input and reports a matcher that gave up (grep goes on with the
// next input and exits with 2, as GNU grep does).
void grep_text(CommandContext& ctx, GrepRun& run, std::string_view text, const std::string& shown) {
  // StopCheck wraps the run's stop request so a long match can be cut short, and it also carries a
  // failure message from the matcher.
  textproc::StopCheck stop(ctx.should_stop);
  std::string out;
  // `group_printed` is passed through and kept in the run, so a "--" separator can fall between
  // context groups of different files.
  if (run.matcher->run(text, shown, out, stop, run.group_printed)) run.any_selected = true;
  emit(ctx, out);
  // A non-empty failure means the matcher gave up on this input. Whatever it produced was already
  // emitted above.
  if (!stop.failure().empty()) {
    complain(ctx, shown + ": " + stop.failure());
    run.error = true;
  }
}

// Standard input that is still arriving, searched as it comes: a grep that needs no more (-q,
// -l, -m) stops reading there, which ends its writer.
asio::awaitable<void> grep_stream(CommandContext& ctx, GrepRun& run) {
  textproc::StopCheck stop(ctx.should_stop);
  // `progress` carries the matcher's state from one piece to the next, including whether it needs
  // no more input.
  textproc::GrepMatcher::Progress progress;
  const std::string shown = "(standard input)";
  bool refused = false;
  // Called for each batch of whole lines that has arrived. Returning false stops reading, which is
  // how a refused write, a finished -q/-l/-m, or a stop request ends the stream.
  const std::function<bool(std::string_view)> each = [&](std::string_view text) {
    std::string out;
    if (run.matcher->run_piece(text, shown, out, stop, run.group_printed, progress, false)) run.any_selected = true;
    refused = !emit(ctx, out);
    return !refused && !progress.done && !stop.stopped();
  };
  co_await read_lines_as_they_come(ctx, each);
  std::string out;
  if (!refused && !stop.stopped()) {
    // A final call with no text and the end flag set tells the matcher the input is over. It is
    // skipped when output was refused or the run is stopping.
    if (run.matcher->run_piece({}, shown, out, stop, run.group_printed, progress, true)) run.any_selected = true;
    emit(ctx, out);
  }
  if (!stop.failure().empty()) {
    complain(ctx, shown + ": " + stop.failure());
    run.error = true;
  }
}

// An input that is the output file (see GrepRun::real_output) is reported and skipped.
void refuse_output_file(CommandContext& ctx, GrepRun& run, const std::string& shown) {
  // The error is recorded even under -s, so the exit status is 2.
  if (!run.suppress_errors) complain(ctx, shown + ": input file is also the output");
  run.error = true;
}

// `listed` is the entry's metadata from its directory's listing, when the path came from one: the
// filesystem then need not look the path up again. `real` is the path with its links followed,
// when the walk knows it (kept only while the output file is checked for).
asio::awaitable<void> grep_path(CommandContext& ctx, GrepRun& run, const std::string& shown,
                                const std::string& path, bool recursive, bool top,
                                const Metadata* listed = nullptr, std::string real = {}) {
  // A stop request, or a -q run that already matched, skips this path and, through the early
  // returns, all the paths after it.
  if (ctx.should_stop() || (run.quiet && run.any_selected)) co_return;
  const bool checks_output = !run.real_output.empty();
  // The resolved path is looked up only when the output-file check is active. If the lookup fails,
  // `real` stays empty and never equals the output file, so the input is read.
  if (checks_output && real.empty()) {
    auto r = co_await canonicalize(ctx, path, /*must_exist=*/true);
    if (r) real = std::move(*r);
  }
  if (recursive) {
    Result<Metadata> md = Metadata{};
    // Metadata from the listing avoids a second lookup. A top-level path is looked up following
    // links, so a command-line link to a directory is walked even under -r.
    if (listed) md = *listed;
    else if (top) md = co_await stat_follow(ctx, path);
    else md = co_await ctx.fs.stat(path);
    // A failed lookup or a non-directory falls through to the file handling below, which reports
    // any read error.
    if (md && md->is_dir()) {
      // A top-level directory is checked against --exclude-dir by the name as typed. For the
      // implicit "." the empty shown name is checked as ".".
      if (top && !grep_dir_wanted(run, shown.empty() ? "." : shown, true)) co_return;
      // Loop detection is needed only with -R, because without it links inside the walk are
      // skipped entirely.
      if (run.follow_links) {
        if (real.empty()) {
          auto r = co_await canonicalize(ctx, path, true);
          // If the path cannot be resolved, the path itself serves as the key in the chain.
          real = r ? *r : path;
        }
        // `dir_chain` holds only the directories on the current descent: each is pushed on entry
        // and popped on every way out. A directory reached twice by different links is searched
        // twice, and only a repeat of an ancestor counts as a loop.
        if (std::find(run.dir_chain.begin(), run.dir_chain.end(), real) != run.dir_chain.end()) {
          if (!run.suppress_errors) complain(ctx, shown + ": warning: recursive directory loop");
          co_return;
        }
        run.dir_chain.push_back(real);
      }
      auto entries = co_await ctx.fs.read_dir(path);
      if (!entries) {
        if (!run.suppress_errors) complain_io_unquoted(ctx, shown, entries.error());
        run.error = true;
        if (run.follow_links) run.dir_chain.pop_back();
        co_return;
      }
      for (const auto& e : *entries) {
        // Under the implicit "." the shown name is empty, so children are shown by bare name
        // without a "./" prefix.
        std::string child = shown.empty() ? e.name : join_path(shown, e.name);
        Metadata meta = e.metadata;
        // An entry that is no link is where its directory really is; a link followed is resolved.
        std::string child_real = checks_output && !real.empty() && !meta.is_symlink() ? join_path(real, e.name) : std::string();
        // Without -R, links found in the walk are skipped whether they point to files or
        // directories. With -R, the target's metadata replaces the link's, so a link to a
        // directory is entered.
        if (meta.is_symlink()) {
          if (!run.follow_links) continue;
          auto target = co_await stat_follow(ctx, join_path(path, e.name));
          if (!target) {
            if (!run.suppress_errors) complain_io_unquoted(ctx, child, target.error());
            run.error = true;
            continue;
          }
          meta = *target;
        }
        // Directories are filtered by --exclude-dir and files by --include/--exclude, each by the
        // entry's base name.
        if (meta.is_dir() ? !grep_dir_wanted(run, e.name, false) : !grep_wanted(run, e.name, false))
          continue;
        // The metadata just obtained is passed down so the child needs no new lookup. The child's
        // resolved path is moved along for the output-file check.
        co_await grep_path(ctx, run, child, join_path(path, e.name), true, false, &meta, std::move(child_real));
      }
      if (run.follow_links) run.dir_chain.pop_back();
      co_return;
    }
  }
  // A top-level file is filtered by its command-line name. This applies with or without -r.
  if (top && !grep_wanted(run, shown, true)) co_return;
  // An input that resolves to the file standard output is redirected to is refused before it is
  // read.
  if (checks_output && real == run.real_output) {
    refuse_output_file(ctx, run, shown);
    co_return;
  }
  auto content = co_await read_operand(ctx, path);
  if (!content) {
    if (!run.suppress_errors) complain_io_unquoted(ctx, shown, content.error());
    run.error = true;
    co_return;
  }
  grep_text(ctx, run, *content, shown);
}

}  // namespace

asio::awaitable<int> grep(CommandContext& ctx) {
  // Long-only options get ids from 256 up, so they cannot collide with a one-character short
  // option.
  enum { kInclude = 256, kExclude, kExcludeDir, kColor, kLabel, kLineBuffered, kGroupSep, kNoGroupSep };
  // "--silent" shares the id of -q. -y is another spelling of -i, and -I is accepted without a
  // long name.
  static const OptSpec specs[] = {
      {'E', 'E', "extended-regexp"}, {'F', 'F', "fixed-strings"}, {'G', 'G', "basic-regexp"},
      {'P', 'P', "perl-regexp"}, {kExcludeDir, 0, "exclude-dir", true},
      {'i', 'i', "ignore-case"}, {'y', 'y', ""}, {'v', 'v', "invert-match"},
      {'w', 'w', "word-regexp"}, {'x', 'x', "line-regexp"}, {'c', 'c', "count"},
      {'l', 'l', "files-with-matches"}, {'L', 'L', "files-without-match"},
      {'n', 'n', "line-number"}, {'o', 'o', "only-matching"}, {'q', 'q', "quiet"},
      {'q', 0, "silent"}, {'s', 's', "no-messages"}, {'h', 'h', "no-filename"},
      {'H', 'H', "with-filename"}, {'r', 'r', "recursive"}, {'R', 'R', "dereference-recursive"},
      {'e', 'e', "regexp", true}, {'f', 'f', "file", true}, {'m', 'm', "max-count", true},
      {'a', 'a', "text"}, {'I', 'I', ""}, {kInclude, 0, "include", true},
      {kExclude, 0, "exclude", true}, {kColor, 0, "color", true}, {kColor, 0, "colour", true},
      {'A', 'A', "after-context", true}, {'B', 'B', "before-context", true},
      {'C', 'C', "context", true}, {'Z', 'Z', "null"}, {kLineBuffered, 0, "line-buffered"},
      {kGroupSep, 0, "group-separator", true}, {kNoGroupSep, 0, "no-group-separator"}};
  // Called as egrep or fgrep, grep starts with that syntax. A later -E, -F, -G or -P still
  // overrides it, because options are applied in order below.
  std::string name(command_name(ctx));
  std::string usage = "Usage: " + name + " [OPTION]... PATTERNS [FILE]...";
  auto args = parse_or_complain(ctx, specs, {}, usage);
  if (!args) co_return 2;
  textproc::GrepOptions o;
  if (name == "egrep") o.syntax = textproc::RegexSyntax::Extended;
  if (name == "fgrep") o.syntax = textproc::RegexSyntax::Fixed;
  std::vector<std::string> patterns;
  bool have_pattern = false;
  // Options are applied in command-line order, so the last syntax flag wins, and
  // --no-group-separator cancels an earlier --group-separator and vice versa.
  for (const auto& opt : args->opts) {
    switch (opt.id) {
      case 'E': o.syntax = textproc::RegexSyntax::Extended; break;
      case 'F': o.syntax = textproc::RegexSyntax::Fixed; break;
      case 'G': o.syntax = textproc::RegexSyntax::Basic; break;
      case 'P': o.syntax = textproc::RegexSyntax::Perl; break;
      case 'i': case 'y': o.icase = true; break;
      case 'v': o.invert = true; break;
      case 'w': o.word = true; break;
      case 'x': o.line_regexp = true; break;
      case 'c': o.count = true; break;
      case 'l': o.files_with_matches = true; break;
      case 'Z': o.null_after_name = true; break;
      case kGroupSep: o.group_separator = opt.value; break;
      case kNoGroupSep: o.group_separator.reset(); break;
      case 'L': o.files_without_match = true; break;
      case 'n': o.line_number = true; break;
      case 'o': o.only_matching = true; break;
      case 'q': o.quiet = true; break;
      case 'e': patterns.push_back(opt.value); have_pattern = true; break;
      // The whole -f file becomes a single pattern string with one trailing newline removed. For
      // example, "foo\nbar\n" becomes "foo\nbar".
      case 'f': {
        auto c = co_await read_operand(ctx, opt.value);
        if (!c) {
          complain_io_unquoted(ctx, opt.value, c.error());
          co_return 2;
        }
        std::string text = c->str();
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // An empty file adds no pattern, but it still counts as a pattern being given, so the
        // first operand stays a file name.
        if (!c->empty()) patterns.push_back(text);
        have_pattern = true;
        break;
      }
      case 'm': {
        auto n = textproc::parse_integer(opt.value);
        if (!n) {
          complain(ctx, "invalid max count");
          co_return 2;
        }
        o.max_count = *n;
        break;
      }
      // -A sets only the after count, -B only the before count, and -C sets both.
      case 'A':
      case 'B':
      case 'C': {
        auto n = textproc::parse_integer(opt.value);
        if (!n || *n < 0) {
          complain(ctx, opt.value + ": invalid context length argument");
          co_return 2;
        }
        if (opt.id != 'B') o.after_context = *n;
        if (opt.id != 'A') o.before_context = *n;
        o.context_given = true;
        break;
      }
      default: break;
    }
  }
  auto operands = args->operands;
  // Without -e or -f, the first operand is taken as the pattern and the rest are files.
  if (!have_pattern) {
    if (operands.empty()) {
      ctx.eprint("Usage: " + name + " [OPTION]... PATTERNS [FILE]...\nTry '" + name +
                 " --help' for more information.\n");
      co_return 2;
    }
    patterns.push_back(operands.front());
    operands.erase(operands.begin());
  }
  bool recursive = args->has('r') || args->has('R');
  // -r or -R with no file operands searches the working directory.
  bool implicit_dot = recursive && operands.empty();
  // File names are shown when there are several operands or the search is recursive, unless -h is
  // given. -H, checked below, overrides both.
  o.with_filename = (operands.size() > 1 || recursive) && !args->has('h');
  if (recursive && operands.size() == 1 && !args->has('h') && operands[0] != "-") {
    // -r over a single file names no file, as without -r
    auto md = co_await stat_follow(ctx, ctx.resolve(operands[0]));
    if (md && !md->is_dir()) o.with_filename = false;
  }
  if (args->has('H')) o.with_filename = true;
  std::string error;
  auto matcher = textproc::GrepMatcher::build(patterns, o, error);
  if (!matcher) {
    complain(ctx, error);
    co_return 2;
  }
  // The run keeps a pointer to `matcher`, which lives until grep returns.
  GrepRun run{&*matcher};
  run.suppress_errors = args->has('s');
  run.quiet = o.quiet;
  run.include = args->all(kInclude);
  run.exclude = args->all(kExclude);
  run.exclude_dir = args->all(kExcludeDir);
  run.follow_links = args->has('R');
  // Only a grep that prints lines checks: -c, -l, -L, -q and -m 1 print little or nothing of them.
  if (!o.quiet && !o.count && !o.files_with_matches && !o.files_without_match && (!o.max_count || *o.max_count > 1))
    run.real_output = co_await real_output_file(ctx);
  bool stdin_is_output = false;
  // Standard input redirected from the output file itself is detected here and refused later, in
  // the place where it would be read.
  if (!run.real_output.empty() && !ctx.input.file_path().empty())
    stdin_is_output = co_await leads_to(ctx, std::string(ctx.input.file_path()), run.real_output);
  // Standard input that cannot be read (a directory) is reported as a file would be.
  auto grep_stdin = [&] {
    if (stdin_is_output) {
      refuse_output_file(ctx, run, "(standard input)");
      return;
    }
    if (auto failed = ctx.input.read_error()) {
      if (!run.suppress_errors) complain(ctx, std::string("(standard input): ") + io_error_strerror(*failed));
      run.error = true;
      return;
    }
    grep_text(ctx, run, ctx.input, "(standard input)");
  };
  // Standard input is searched piece by piece only when it is still arriving, is not the output
  // file, and the matcher can work that way. Otherwise it is awaited whole.
  const bool stdin_in_pieces = ctx.input.streaming() && !stdin_is_output && matcher->runs_in_pieces();
  if (operands.empty() && !implicit_dot) {
    if (stdin_in_pieces) co_await grep_stream(ctx, run);
    else {
      co_await ctx.input.whole();
      grep_stdin();
    }
  } else if (implicit_dot) {
    // The walk starts at the working directory with an empty shown name.
    co_await grep_path(ctx, run, "", ctx.cwd, true, true);
  } else {
    for (const auto& op : operands) {
      if (op == "-") {
        if (stdin_in_pieces) co_await grep_stream(ctx, run);
        else {
          co_await ctx.input.whole();
          grep_stdin();
        }
        continue;
      }
      std::string path = ctx.resolve(op);
      if (!recursive) {
        auto md = co_await stat_follow(ctx, path);
        // Without -r, a directory operand is reported and counted as an error even under -s, which
        // suppresses only the message.
        if (md && md->is_dir()) {
          if (!run.suppress_errors) complain(ctx, op + ": Is a directory");
          run.error = true;
          continue;
        }
      }
      co_await grep_path(ctx, run, op, path, recursive, true);
    }
  }
  // Under -q, a match gives 0 even when other inputs failed. Otherwise any error gives 2, ahead of
  // the match result.
  if (o.quiet && run.any_selected) co_return 0;
  if (run.error) co_return 2;
  co_return run.any_selected ? 0 : 1;
}

// --------------------------------------------------------------------------------------- sort

asio::awaitable<int> sort(CommandContext& ctx) {
  // -C is the quiet form of -c: the same check without the disorder message. -S and -T are
  // accepted, but nothing below reads their values.
  static const OptSpec specs[] = {
      {'n', 'n', "numeric-sort"}, {'g', 'g', "general-numeric-sort"}, {'r', 'r', "reverse"},
      {'u', 'u', "unique"}, {'f', 'f', "ignore-case"}, {'b', 'b', "ignore-leading-blanks"},
      {'s', 's', "stable"}, {'k', 'k', "key", true}, {'t', 't', "field-separator", true},
      {'o', 'o', "output", true}, {'c', 'c', "check"}, {'S', 'S', "buffer-size", true},
      {'T', 'T', "temporary-directory", true}, {'z', 'z', "zero-terminated"},
      {'h', 'h', "human-numeric-sort"}, {'V', 'V', "version-sort"}, {'C', 'C', ""}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 2;
  textproc::SortOptions o;
  // These flags go into the global key settings, which apply wherever a -k key does not set its
  // own.
  o.global.numeric = args->has('n');
  o.global.general = args->has('g');
  o.global.reverse = args->has('r');
  o.global.fold_case = args->has('f');
  o.global.skip_blanks = args->has('b');
  o.global.human = args->has('h');
  o.global.version = args->has('V');
  o.unique = args->has('u');
  o.stable = args->has('s');
  if (args->has('z')) o.terminator = '\0';
  if (auto t = args->last('t')) {
    // The two-character text "\0" selects a NUL separator. Anything else must be exactly one byte.
    std::string sep = *t == "\\0" ? std::string(1, '\0') : *t;
    if (sep.size() != 1) {
      complain(ctx, sep.empty() ? "empty tab" : "multi-character tab " + curly(sep));
      co_return 2;
    }
    o.separator = sep[0];
  }
  for (const auto& k : args->all('k')) {
    std::string error;
    auto key = textproc::parse_sort_key(k, error);
    if (!key) {
      // For a bad key, the message depends only on whether the key starts with '0'. For example,
      // "-k 0" reports field zero, and "-k x" reports an invalid number.
      if (!k.empty() && k[0] == '0')
        complain(ctx, "field number is zero: invalid field specification " + curly(k));
      else
        complain(ctx, "invalid number at field start: invalid count at start of " + curly(k));
      co_return 2;
    }
    o.keys.push_back(*key);
  }
  SharedBytes text;
  // If any operand cannot be read, sort stops with 2 and prints nothing, even though the rest was
  // joined.
  if (!co_await read_all(ctx, args->operands, text, "cannot read: ", "read failed: ")) co_return 2;
  if (args->has('c') || args->has('C')) {
    auto lines = textproc::split_lines(text);
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string pair = std::string(lines[i - 1]) + "\n" + std::string(lines[i]) + "\n";
      textproc::SortOptions check = o;
      if (textproc::sort_text(pair, check) != pair || (o.unique && textproc::sort_text(pair, check).size() < pair.size())) {
        // The message names the first operand, or "-" for standard input. `i + 1` is the 1-based
        // number of the second line of the pair.
        std::string src = args->operands.empty() ? "-" : args->operands[0];
        if (!args->has('C')) complain(ctx, src + ":" + std::to_string(i + 1) + ": disorder: " + std::string(lines[i]));
        co_return 1;
      }
    }
    co_return 0;
  }
  // Sorting large input checks this stop request, and an empty result means the run is ending.
  textproc::StopCheck stop(ctx.should_stop);
  auto sorted = textproc::sort_text(text, o, &stop);
  if (!sorted) co_return 2;  // the run is ending
  std::string out = std::move(*sorted);
  // With -o, output is written only after all input has been read, so the output file may also be
  // one of the inputs.
  if (auto file = args->last('o')) {
    auto r = co_await write_operand(ctx, *file, out, false);
    if (!r) {
      complain(ctx, "open failed: " + quote_name(*file) + ": " + io_error_text(r.error()));
      co_return 2;
    }
    co_return 0;
  }
  emit(ctx, out);
  co_return 0;
}

// --------------------------------------------------------------------------------- uniq, comm

asio::awaitable<int> uniq(CommandContext& ctx) {
  // -D exists only as a short spelling. The long --all-repeated is rewritten into it below,
  // because it takes an optional value.
  static const OptSpec specs[] = {{'c', 'c', "count"}, {'d', 'd', "repeated"}, {'u', 'u', "unique"},
                                  {'i', 'i', "ignore-case"}, {'f', 'f', "skip-fields", true},
                                  {'s', 's', "skip-chars", true}, {'w', 'w', "check-chars", true},
                                  {'D', 'D', ""}};
  // --all-repeated takes an optional METHOD: turned into -D before parsing
  char all_repeated = 0;
  // The original argument list is put back after parsing, so the rewrite does not leak to the
  // caller.
  std::vector<std::string> saved = ctx.args;
  for (size_t k = 1; k < ctx.args.size(); ++k) {
    std::string& a = ctx.args[k];
    // Arguments after "--" are operands and are not rewritten.
    if (a == "--") break;
    if (a == "--all-repeated" || a.rfind("--all-repeated=", 0) == 0) {
      // The first 15 characters are "--all-repeated=". A bare option, or one with nothing after
      // '=', means "none".
      std::string method = a.size() > 15 ? a.substr(15) : "none";
      if (method != "none" && method != "prepend" && method != "separate") {
        complain(ctx, "invalid argument " + curly(method) + " for " + curly("--all-repeated") +
                          "\nValid arguments are:\n  - " + curly("none") + "\n  - " + curly("prepend") +
                          "\n  - " + curly("separate"));
        ctx.eprint("Try 'uniq --help' for more information.\n");
        co_return 1;
      }
      // Only the method's first letter is kept. If --all-repeated appears more than once, the last
      // method wins.
      all_repeated = method[0] == 'n' ? 'n' : method[0] == 'p' ? 'p' : 's';
      a = "-D";
    }
  }
  auto args = parse_or_complain(ctx, specs);
  ctx.args = saved;
  if (!args) co_return 1;
  textproc::UniqOptions o;
  o.count = args->has('c');
  o.repeated = args->has('d');
  o.unique_only = args->has('u');
  o.ignore_case = args->has('i');
  // A plain -D with no long form means the method "none".
  if (args->has('D')) o.all_repeated = all_repeated ? all_repeated : 'n';
  for (int id : {'f', 's', 'w'}) {
    if (auto v = args->last(id)) {
      auto n = textproc::parse_integer(*v);
      if (!n || *n < 0) {
        complain(ctx, *v + (id == 'f' ? ": invalid number of fields to skip"
                            : id == 's' ? ": invalid number of bytes to skip"
                                        : ": invalid number of bytes to compare"));
        co_return 1;
      }
      (id == 'f' ? o.skip_fields : id == 's' ? o.skip_chars : o.check_chars) = static_cast<size_t>(*n);
    }
  }
  if (o.all_repeated && o.count) {
    usage_error(ctx, "printing all duplicated lines and repeat counts is meaningless");
    co_return 1;
  }
  const auto& ops = args->operands;
  // At most two operands are accepted: an input, and an output that replaces standard output.
  if (ops.size() > 2) {
    usage_error(ctx, "extra operand " + curly(ops[2]));
    co_return 1;
  }
  // Standard input is the default input and is wrapped without being read ahead.
  SharedBytes text(nullptr, ctx.input);
  if (!ops.empty()) {
    auto c = co_await read_operand(ctx, ops[0]);
    if (!c) {
      complain_io(ctx, ops[0], c.error());
      co_return 1;
    }
    text = std::move(*c);
  }
  std::string out = textproc::uniq_text(text, o);
  // A second operand of "-" means standard output.
  if (ops.size() == 2 && ops[1] != "-") {
    auto r = co_await write_operand(ctx, ops[1], out, false);
    if (!r) {
      complain_io(ctx, ops[1], r.error());
      co_return 1;
    }
    co_return 0;
  }
  emit(ctx, out);
  co_return 0;
}

asio::awaitable<int> comm(CommandContext& ctx) {
  // Long-only options get ids above the character range.
  enum { kCheckOrder = 256, kNoCheckOrder, kOutputDelimiter, kTotal };
  static const OptSpec specs[] = {{'1', '1', ""}, {'2', '2', ""}, {'3', '3', ""},
                                  {'z', 'z', "zero-terminated"}, {kCheckOrder, 0, "check-order"},
                                  {kNoCheckOrder, 0, "nocheck-order"},
                                  {kOutputDelimiter, 0, "output-delimiter", true}, {kTotal, 0, "total"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  const auto& ops = args->operands;
  // Both inputs are required. The message names the lone operand when only one was given.
  if (ops.size() < 2) {
    usage_error(ctx, ops.empty() ? "missing operand" : "missing operand after " + curly(ops[0]));
    co_return 1;
  }
  if (ops.size() > 2) {
    usage_error(ctx, "extra operand " + curly(ops[2]));
    co_return 1;
  }
  textproc::CommOptions o;
  // The last of --check-order and --nocheck-order decides.
  for (const auto& opt : args->opts) {
    if (opt.id == kCheckOrder) o.order = textproc::CommOptions::Order::Check;
    if (opt.id == kNoCheckOrder) o.order = textproc::CommOptions::Order::Off;
    if (opt.id == kOutputDelimiter) {
      // Each --output-delimiter is compared with the last one given, so repeating the same value
      // is accepted, but two different values are an error. For example, ", and ;" fails while ",
      // and ," passes.
      if (auto prev = args->last(kOutputDelimiter); prev && *prev != opt.value) {
        complain(ctx, "multiple output delimiters specified");
        co_return 1;
      }
      // GNU takes an empty delimiter as a NUL byte
      o.delimiter = opt.value.empty() ? std::string(1, '\0') : opt.value;
    }
  }
  // Both files are read whole before anything is compared. Either one may be "-".
  auto a = co_await read_operand(ctx, ops[0]);
  if (!a) {
    complain_io(ctx, ops[0], a.error());
    co_return 1;
  }
  auto b = co_await read_operand(ctx, ops[1]);
  if (!b) {
    complain_io(ctx, ops[1], b.error());
    co_return 1;
  }
  o.suppress[0] = args->has('1');
  o.suppress[1] = args->has('2');
  o.suppress[2] = args->has('3');
  o.total = args->has(kTotal);
  if (args->has('z')) o.terminator = '\0';
  auto r = textproc::comm_text(*a, *b, o);
  emit(ctx, r.out);
  // Each entry names file 1 or 2 as out of order. Any such entry makes the exit status 1, and the
  // output produced so far was already printed.
  for (int f : r.unsorted) complain(ctx, "file " + std::to_string(f) + " is not in sorted order");
  if (r.unsorted.empty()) co_return 0;
  if (!r.stopped) complain(ctx, "input is not in sorted order");
  co_return 1;
}

// -------------------------------------------------------------------------------- cut, paste

asio::awaitable<int> cut(CommandContext& ctx) {
  enum { kComplement = 256, kOutputDelimiter };
  static const OptSpec specs[] = {
      {'f', 'f', "fields", true}, {'c', 'c', "characters", true}, {'b', 'b', "bytes", true},
      {'d', 'd', "delimiter", true}, {'s', 's', "only-delimited"}, {'n', 'n', ""},
      {kComplement, 0, "complement"}, {kOutputDelimiter, 0, "output-delimiter", true},
      {'z', 'z', "zero-terminated"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  // Exactly one of -f, -c and -b must be given.
  int lists = args->has('f') + args->has('c') + args->has('b');
  if (lists == 0) {
    usage_error(ctx, "you must specify a list of bytes, characters, or fields");
    co_return 1;
  }
  if (lists > 1) {
    usage_error(ctx, "only one list may be specified");
    co_return 1;
  }
  textproc::CutOptions o;
  o.fields = args->has('f');
  // The last occurrence of the chosen list option is the one parsed.
  std::string list = *args->last(o.fields ? 'f' : args->has('c') ? 'c' : 'b');
  std::string error;
  auto ranges = textproc::parse_cut_list(list, error);
  if (!ranges) {
    // The core's "numbered from 1" error is reworded to name fields or positions, depending on the
    // mode.
    if (error.find("numbered from 1") != std::string::npos)
      error = std::string(o.fields ? "fields" : "byte/character positions") + " are numbered from 1";
    usage_error(ctx, error);
    co_return 1;
  }
  o.ranges = *ranges;
  if (args->has('z')) o.terminator = '\0';
  if (auto d = args->last('d')) {
    // -d is rejected unless fields are selected, and an empty -d means a NUL delimiter.
    if (!o.fields) {
      usage_error(ctx, "an input delimiter may be specified only when operating on fields");
      co_return 1;
    }
    if (d->size() > 1) {
      usage_error(ctx, "the delimiter must be a single character");
      co_return 1;
    }
    o.delimiter = d->empty() ? '\0' : (*d)[0];
  }
  o.only_delimited = args->has('s');
  o.complement = args->has(kComplement);
  o.output_delimiter = args->last(kOutputDelimiter);
  int status = 0;
  auto ops = operands_or_stdin(args->operands);
  for (const auto& op : ops) {
    // An unreadable input is reported and sets the status, and the remaining operands are still
    // processed.
    auto c = co_await read_or_report(ctx, op, status);
    if (!c) continue;
    // A refused write stops the loop.
    if (!emit(ctx, textproc::cut_text(*c, o))) break;
  }
  co_return status;
}

asio::awaitable<int> paste(CommandContext& ctx) {
  static const OptSpec specs[] = {{'d', 'd', "delimiters", true}, {'s', 's', "serial"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  // The default delimiter is a tab. A given -d replaces it entirely.
  std::string delims = "\t";
  if (auto d = args->last('d')) {
    delims.clear();
    // "\t", "\n" and "\0" become tab, newline and NUL, and any other escaped character stands for
    // itself, so "\\" gives a backslash. A lone backslash at the end stays as typed. For example,
    // ",\t" becomes a comma and a tab.
    for (size_t i = 0; i < d->size(); ++i) {
      char c = (*d)[i];
      if (c == '\\' && i + 1 < d->size()) {
        char n = (*d)[++i];
        if (n == 't') delims += '\t';
        else if (n == 'n') delims += '\n';
        else if (n == '0') delims += '\0';
        else delims += n;
      } else {
        delims += c;
      }
    }
  }
  auto ops = operands_or_stdin(args->operands);
  std::vector<SharedBytes> contents;
  // Every "-" reads on from the same standard input: with two of them, the first column takes
  // lines 1, 3, 5 ... and the second 2, 4, 6 ... (with -s the first one takes it all).
  const auto stdin_columns = static_cast<size_t>(std::count(ops.begin(), ops.end(), "-"));
  std::vector<std::string_view> stdin_lines;
  // Standard input is split into lines once and dealt out, rather than read again for each "-".
  if (stdin_columns > 1 && !args->has('s')) stdin_lines = textproc::split_lines(ctx.input);
  size_t stdin_seen = 0;
  for (const auto& op : ops) {
    if (op == "-" && stdin_columns > 1) {
      size_t column = stdin_seen++;
      if (args->has('s')) {
        // With -s, each "-" is its own serial line, so only the first one gets the input and the
        // others are empty.
        contents.push_back(column == 0 ? SharedBytes(nullptr, ctx.input) : SharedBytes());
        continue;
      }
      std::string mine;
      // Line k goes to column k mod `stdin_columns`. For example, with two columns and lines a, b,
      // c, column 0 gets "a\nc\n" and column 1 gets "b\n".
      for (size_t k = column; k < stdin_lines.size(); k += stdin_columns) {
        mine += stdin_lines[k];
        mine += '\n';
      }
      contents.push_back(SharedBytes(std::move(mine)));
      continue;
    }
    auto c = co_await read_operand(ctx, op);
    if (!c) {
      complain_io(ctx, op, c.error());
      co_return 1;
    }
    contents.push_back(std::move(*c));
  }
  // Each SharedBytes is turned into a view for the paste core. `contents` keeps the bytes alive
  // until the output is built.
  std::vector<std::string_view> views(contents.begin(), contents.end());
  std::string out = textproc::paste_texts(views, delims, args->has('s'));
  // "\0" in the list means no delimiter.
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  emit(ctx, out);
  co_return 0;
}

// ----------------------------------------------------------------------------------------- tr

asio::awaitable<int> tr(CommandContext& ctx) {
  static const OptSpec specs[] = {{'c', 'c', "complement"}, {'C', 'C', ""}, {'d', 'd', "delete"},
                                  {'s', 's', "squeeze-repeats"}, {'t', 't', "truncate-set1"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  textproc::TrOptions o;
  o.complement = args->has('c') || args->has('C');
  o.del = args->has('d');
  o.squeeze = args->has('s');
  const auto& ops = args->operands;
  // Deleting or squeezing alone needs one set, while translating, or deleting and squeezing
  // together, needs two. For example, -d needs 1, plain tr needs 2, and -ds needs 2.
  size_t need = (o.del && !o.squeeze) || (o.squeeze && !o.del) ? 1 : 2;
  if (o.del && o.squeeze) need = 2;
  if (ops.empty()) {
    usage_error(ctx, "missing operand");
    co_return 1;
  }
  if (ops.size() < need) {
    complain(ctx, "missing operand after " + curly(ops[0]));
    ctx.eprint(std::string(o.del && o.squeeze ? "Two strings must be given when both deleting and squeezing repeats.\n"
                                              : "Two strings must be given when translating.\n") +
               "Try 'tr --help' for more information.\n");
    co_return 1;
  }
  // More than two operands are too many, and so is -d alone with two. For example, "tr -d a b"
  // reports 'b' as extra.
  if (ops.size() > 2 || (o.del && !o.squeeze && ops.size() > 1)) {
    usage_error(ctx, "extra operand " + curly(ops[need]));
    co_return 1;
  }
  std::optional<std::string_view> set2;
  // With one operand, `set2` stays empty and tr_text gets no second set.
  if (ops.size() > 1) set2 = ops[1];
  std::string error;
  std::string set2_text = set2 ? std::string(*set2) : std::string();
  o.truncate = args->has('t');
  // Standard input that failed to read is reported before translating anything.
  if (auto failed = ctx.input.read_error()) {
    complain(ctx, std::string("read error: ") + io_error_strerror(*failed));
    co_return 1;
  }
  // tr_text works on all of standard input at once and returns nothing along with an error message
  // when a set is invalid.
  auto out = textproc::tr_text(ctx.input, ops[0], set2, o, error);
  if (!out) {
    complain(ctx, error);
    co_return 1;
  }
  emit(ctx, *out);
  co_return 0;
}

// ------------------------------------------------------------------------------ nl, rev, seq

asio::awaitable<int> nl(CommandContext& ctx) {
  static const OptSpec specs[] = {{'b', 'b', "body-numbering", true}, {'w', 'w', "number-width", true},
                                  {'s', 's', "number-separator", true}, {'v', 'v', "starting-line-number", true},
                                  {'i', 'i', "line-increment", true},
                                  {'n', 'n', "number-format", true}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  textproc::NlOptions o;
  // The numbering format must be one of ln, rn or rz. The body style must be a, t or n and is kept
  // as its first letter.
  if (auto n = args->last('n')) {
    if (*n != "ln" && *n != "rn" && *n != "rz") {
      usage_error(ctx, "invalid line numbering format: " + curly(*n));
      co_return 1;
    }
    o.format = *n;
  }
  if (auto b = args->last('b')) {
    if (*b != "a" && *b != "t" && *b != "n") {
      complain(ctx, "invalid body numbering style: " + curly(*b));
      co_return 1;
    }
    o.body_style = (*b)[0];
  }
  if (auto s = args->last('s')) o.separator = *s;
  for (int id : {'w', 'v', 'i'}) {
    if (auto v = args->last(id)) {
      auto n = textproc::parse_integer(*v);
      std::string what = id == 'w' ? "line number field width" : id == 'v' ? "starting line number" : "line number increment";
      // `digits` marks a value made only of digits, which tells a number too large to parse apart
      // from plain text.
      const bool digits = !v->empty() && v->find_first_not_of("0123456789") == std::string::npos;
      // A width above INT_MAX, or an all-digit value that did not parse, is reported as too large.
      // For example, "-w 99999999999999999999".
      if (id == 'w' && ((n && *n > INT_MAX) || (!n && digits))) {
        complain(ctx, "invalid " + what + ": " + curly(*v) + ": Value too large for defined data type");
        co_return 1;
      }
      // The width must be at least 1, while the start and increment may be any integer, including
      // negative ones.
      if (!n || (id == 'w' && *n < 1)) {
        complain(ctx, "invalid " + what + ": " + curly(*v));
        co_return 1;
      }
      if (id == 'w') o.width = static_cast<int>(*n);
      if (id == 'v') o.start = *n;
      if (id == 'i') o.increment = *n;
    }
  }
  SharedBytes text;
  const bool read_every = co_await read_all(ctx, args->operands, text);  // numbers what it could read
  // every line gets the number's field: a wide field over many lines is a large output
  std::uint64_t lines = 0;
  // Counts newlines, plus one for a final line without a newline.
  for (char c : std::string_view(text)) lines += c == '\n';
  if (!text.empty() && text.view().back() != '\n') ++lines;
  // The estimate is the input size plus, per line, the width, the separator and one more byte. For
  // example, 1000 lines with width 6 and a tab separator add 8000 bytes.
  if (!ctx.can_hold_output(text.size() + lines * (static_cast<std::uint64_t>(o.width) + o.separator.size() + 1)))
    co_return 1;
  emit(ctx, textproc::nl_text(text, o));
  // Whatever could be read is numbered, and any operand that failed makes the status 1.
  co_return read_every ? 0 : 1;
}

asio::awaitable<int> rev(CommandContext& ctx) {
  // rev takes no options, only operands.
  auto args = parse_or_complain(ctx, {});
  if (!args) co_return 1;
  auto ops = operands_or_stdin(args->operands);
  int status = 0;
  for (const auto& op : ops) {
    auto c = co_await read_operand(ctx, op);
    if (!c) {
      // An unreadable operand is reported and skipped, and the rest are still reversed.
      complain(ctx, "cannot open " + op + ": " + io_error_text(c.error()));
      status = 1;
      continue;
    }
    emit(ctx, textproc::rev_text(*c));
  }
  co_return status;
}

asio::awaitable<int> seq(CommandContext& ctx) {
  static const OptSpec specs[] = {{'s', 's', "separator", true}, {'w', 'w', "equal-width"},
                                  {'f', 'f', "format", true}};
  textproc::ParseMode mode;
  // This makes "seq -5 5" read -5 as the first number rather than as an option.
  mode.negative_numbers_are_operands = true;
  auto args = parse_or_complain(ctx, specs, mode);
  if (!args) co_return 1;
  textproc::SeqOptions o;
  if (auto s = args->last('s')) o.separator = std::move(*s);
  o.equal_width = args->has('w');
  o.format = args->last('f');
  // a number a wide -f field makes is built whole before it is written
  o.may_hold = [&ctx](std::uint64_t bytes) { return ctx.can_hold_output(bytes); };
  std::string error;
  // streamed: the output ends where the sink refuses more or the run must stop
  auto piece = [&ctx](std::string_view text) { return !ctx.should_stop() && ctx.print(text); };
  // seq_generate writes through `piece` as it goes. Only a usage problem falls through to the
  // reporting below, while other failures are reported plainly.
  switch (textproc::seq_generate(args->operands, o, error, piece)) {
    case textproc::SeqEnd::Done: co_return 0;
    case textproc::SeqEnd::Failed: complain(ctx, error); co_return 1;
    case textproc::SeqEnd::Usage: break;
  }
  // a bad format is reported without the hint
  if (error.rfind("format \xE2\x80\x98", 0) == 0) complain(ctx, error);
  else usage_error(ctx, error);
  co_return 1;
}

}  // namespace kivo::shell::commands
