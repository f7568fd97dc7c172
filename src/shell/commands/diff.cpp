// diff: compares two files, or two directories (the files of the same name in both; with -r
// also their common subdirectories, recursively), in GNU diff's formats and wording.
#include <climits>
#include <algorithm>
#include <chrono>
#include <map>

#include "shell/commands/common.hpp"
#include "shell/commands/standard_list.hpp"
#include "shell/textproc/date_format.hpp"
#include "shell/textproc/diff_core.hpp"

namespace kivo::shell::commands {

using textproc::OptSpec;

namespace {

// Ids for the long options that have no letter start at 256, above every char value, so they
// cannot clash with the letters that the other options use as ids.
enum { kLabel = 256, kLeftColumn, kSuppressCommon };

// State shared by every file and directory comparison of one diff call. The status only rises: a
// later identical pair never lowers an earlier 1, and trouble sets 2 outright.
struct DiffRun {
  textproc::DiffOptions opts;
  bool brief = false, report_same = false, new_file = false, recursive = false;
  std::vector<std::string> labels;
  std::string switches;  // the options as typed, for the "diff -r a/f b/f" lines
  int status = 0;        // 0 same, 1 different, 2 trouble
  // std::max keeps an earlier 2 at 2 when a later pair merely differs.
  void differ() { status = std::max(status, 1); }
  void trouble() { status = 2; }
};

// The time stamp of a unified header. It uses the file's modification time, or the current time
// when there is no metadata (standard input, or a stat that failed). The nanosecond count is split
// into seconds and nanoseconds: 1500000000 ns gives {1, 500000000}.
std::string stamp_of(const Metadata* md) {
  textproc::Timestamp t{};
  if (md) {
    auto ns = md->modified.time_since_epoch().count();
    t = {ns / 1000000000, ns % 1000000000};
  } else {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    t = {ns / 1000000000, ns % 1000000000};
  }
  return textproc::format_date("%Y-%m-%d %H:%M:%S.%N %z", t);
}

// One side of a comparison of files: its bytes and the time stamp for unified headers.
struct Side {
  SharedBytes text;
  std::string stamp;
};

asio::awaitable<std::optional<Side>> read_side(CommandContext& ctx, DiffRun& run, const std::string& name,
                                               bool missing_is_empty) {
  // "-" uses ctx.input directly without the filesystem; a SharedBytes with no owner views it, and
  // its stamp is the current time.
  if (name == "-") co_return Side{SharedBytes(nullptr, ctx.input), stamp_of(nullptr)};
  // The resolved path is kept for the stat after the read, which gives the stamp.
  std::string path = ctx.resolve(name);
  auto c = co_await read_operand(ctx, name);
  if (!c) {
    // With -N a missing file reads as empty with the epoch as its stamp, so the pair is compared
    // as an empty file against the other.
    if (missing_is_empty && c.error().io.kind == IoErrorKind::NotFound)
      co_return Side{SharedBytes(), "1970-01-01 00:00:00.000000000 +0000"};
    // GNU diff prints the name unquoted, so an empty name shows as "diff: : No such file or
    // directory".
    complain_io_unquoted(ctx, name, c.error());
    run.trouble();
    co_return std::nullopt;
  }
  // A stat failure does not stop the comparison; the stamp falls back to the current time.
  auto md = co_await ctx.fs.stat(path);
  co_return Side{std::move(*c), stamp_of(md ? &*md : nullptr)};
}

// Compares two files; `header` prints "diff SWITCHES A B" first (inside directories).
asio::awaitable<void> diff_files(CommandContext& ctx, DiffRun& run, const std::string& a, const std::string& b,
                                 bool header) {
  // Both sides are read before either result is checked, so a failure on each side is reported.
  auto sa = co_await read_side(ctx, run, a, run.new_file);
  auto sb = co_await read_side(ctx, run, b, run.new_file);
  // Any failure was already reported by read_side and set the status to 2.
  if (!sa || !sb) co_return;
  textproc::DiffOptions o = run.opts;
  // The first --label replaces A's header and the second replaces B's. Without them a header is
  // the name, a tab and the stamp.
  o.label_a = run.labels.size() > 0 ? run.labels[0] : a + "\t" + sa->stamp;
  o.label_b = run.labels.size() > 1 ? run.labels[1] : b + "\t" + sb->stamp;
  // side by side shows equal files too: whether they differ is asked of the plain form
  textproc::DiffOptions plain = o;
  plain.side_by_side = false;
  // Sameness is judged by whether the plain diff output is empty, whatever style was asked for.
  std::string out = textproc::diff_text(sa->text, sb->text, plain);
  if (out.empty()) {
    if (run.report_same) ctx.print("Files " + a + " and " + b + " are identical\n");
    else if (o.side_by_side && !o.suppress_common) emit(ctx, textproc::diff_text(sa->text, sb->text, o));
    co_return;
  }
  // The requested side-by-side form is computed only once the files are known to differ.
  if (o.side_by_side) out = textproc::diff_text(sa->text, sb->text, o);
  run.differ();
  // With -q the difference is recorded first, so the exit status is 1 although only one line is
  // printed.
  if (run.brief) {
    ctx.print("Files " + a + " and " + b + " differ\n");
    co_return;
  }
  if (header) {
    // GNU names the pair by its labels when --label gave them.
    std::string shown_a = run.labels.size() > 0 ? run.labels[0] : a;
    std::string shown_b = run.labels.size() > 1 ? run.labels[1] : b;
    // Each entry of switches begins with a space, so this yields for instance "diff -r -u a/f
    // b/f".
    out = "diff" + run.switches + " " + shown_a + " " + shown_b + "\n" + out;
  }
  emit(ctx, out);
}

// Names an entry's kind for the "File X is a ... while file Y is a ..." message. diff_dirs
// replaces a link with its target first, so "symbolic link" appears only when the target could not
// be stat-ed. A zero-size regular file is "regular empty file".
const char* kind_name(const Metadata& md) {
  if (md.is_dir()) return "directory";
  if (md.is_symlink()) return "symbolic link";
  if (md.type == FileType::Fifo) return "fifo";
  if (md.type == FileType::CharDevice) return "character special file";
  return md.size == 0 ? "regular empty file" : "regular file";
}

// Compares two directories entry by entry, in name order.
asio::awaitable<void> diff_dirs(CommandContext& ctx, DiffRun& run, const std::string& a, const std::string& b) {
  // The ordered map lists the union of both sides' names in sorted order. Each slot holds A's
  // metadata first and B's second; a slot is empty when the name is absent on that side.
  std::map<std::string, std::pair<std::optional<Metadata>, std::optional<Metadata>>> names;
  for (int side = 0; side < 2; ++side) {
    const std::string& dir = side == 0 ? a : b;
    auto entries = co_await ctx.fs.read_dir(ctx.resolve(dir));
    // With -N a directory on one side only is compared with an empty one.
    if (!entries && run.new_file && entries.error().io.kind == IoErrorKind::NotFound) continue;
    if (!entries) {
      complain_io_unquoted(ctx, dir, entries.error());
      run.trouble();
      co_return;
    }
    for (auto& e : *entries) {
      // operator[] creates the slot for a name that is seen only on the second side.
      auto& slot = names[e.name];
      (side == 0 ? slot.first : slot.second) = e.metadata;
    }
  }
  for (auto& [name, pair] : names) {
    // The stop check runs before each entry, so a long recursive walk can end early with the
    // status reached so far.
    if (ctx.should_stop()) co_return;
    std::string pa = join_path(a, name), pb = join_path(b, name);
    // Entries are compared by what their links lead to.
    if (pair.first && pair.first->is_symlink()) {
      // When a link's target cannot be stat-ed, the link's own metadata is kept, and a dangling
      // link is then handled as a non-directory.
      auto md = co_await stat_follow(ctx, ctx.resolve(pa));
      if (md) pair.first = *md;
    }
    if (pair.second && pair.second->is_symlink()) {
      auto md = co_await stat_follow(ctx, ctx.resolve(pb));
      if (md) pair.second = *md;
    }
    // Each name came from at least one listing, so at least one side is present here.
    if (!pair.first || !pair.second) {
      const auto& present = pair.first ? *pair.first : *pair.second;
      // -N compares a file present on one side with the missing one, which read_side treats as
      // empty.
      if (run.new_file && !present.is_dir()) {
        co_await diff_files(ctx, run, pa, pb, true);
        continue;
      }
      // With -N and -r, a directory present on one side is walked against the missing one;
      // read_dir's NotFound on that side is skipped.
      if (run.new_file && run.recursive) {
        co_await diff_dirs(ctx, run, pa, pb);
        continue;
      }
      // Otherwise the entry is named under the directory that holds it, as "Only in a: f", and the
      // pair counts as different.
      ctx.print("Only in " + (pair.first ? a : b) + ": " + name + "\n");
      run.differ();
      continue;
    }
    const bool dir_a = pair.first->is_dir(), dir_b = pair.second->is_dir();
    if (dir_a && dir_b) {
      // Without -r, a pair of common subdirectories is only noted. It does not change the status.
      if (run.recursive) co_await diff_dirs(ctx, run, pa, pb);
      else ctx.print("Common subdirectories: " + pa + " and " + pb + "\n");
      continue;
    }
    // A directory and a non-directory cannot be compared line by line, so the pair is reported and
    // counted as different.
    if (dir_a != dir_b) {
      ctx.print("File " + pa + " is a " + kind_name(*pair.first) + " while file " + pb + " is a " +
                kind_name(*pair.second) + "\n");
      run.differ();
      continue;
    }
    // Both sides are non-directories: they are compared with the "diff SWITCHES A B" line above
    // any output.
    co_await diff_files(ctx, run, pa, pb, true);
  }
}

}  // namespace

// diff's entry point. It returns 0 when the inputs are the same, 1 when they differ, and 2 on
// trouble, usage errors included.
asio::awaitable<int> diff(CommandContext& ctx) {
  static const OptSpec specs[] = {
      {'u', 'u', ""}, {'U', 'U', "unified", true}, {'q', 'q', "brief"}, {'i', 'i', "ignore-case"},
      {'w', 'w', "ignore-all-space"}, {'b', 'b', "ignore-space-change"},
      {'B', 'B', "ignore-blank-lines"}, {'s', 's', "report-identical-files"},
      {'N', 'N', "new-file"}, {'a', 'a', "text"}, {'r', 'r', "recursive"},
      {kLabel, 0, "label", true}, {'y', 'y', "side-by-side"}, {'W', 'W', "width", true},
      {'t', 't', "expand-tabs"}, {kLeftColumn, 0, "left-column"},
      {kSuppressCommon, 0, "suppress-common-lines"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 2;
  const auto& ops = args->operands;
  // Exactly two operands are required; the messages and the hint follow GNU's wording, and a wrong
  // count exits 2.
  if (ops.size() != 2) {
    if (ops.size() < 2)
      complain(ctx, ops.empty() ? "missing operand" : "missing operand after '" + ops[0] + "'");
    else
      complain(ctx, "extra operand '" + ops[2] + "'");
    complain(ctx, "Try 'diff --help' for more information.");
    co_return 2;
  }
  DiffRun run;
  // -U N also selects unified output; -u alone leaves the context length at the DiffOptions
  // default.
  run.opts.unified = args->has('u') || args->has('U');
  run.opts.side_by_side = args->has('y');
  if (run.opts.unified && run.opts.side_by_side) {
    complain(ctx, "conflicting output style options");
    complain(ctx, "Try 'diff --help' for more information.");
    co_return 2;
  }
  if (auto w = args->last('W')) {
    auto n = textproc::parse_integer(*w);
    // The width must be a number from 1 to INT_MAX, so the cast below cannot overflow.
    if (!n || *n < 1 || *n > INT_MAX) {
      complain(ctx, "invalid width '" + *w + "'");
      complain(ctx, "Try 'diff --help' for more information.");
      co_return 2;
    }
    run.opts.width = static_cast<int>(*n);
  }
  run.opts.expand_tabs = args->has('t');
  run.opts.left_column = args->has(kLeftColumn);
  run.opts.suppress_common = args->has(kSuppressCommon);
  // -U N sets the context length; a negative value or a non-number is a usage error.
  if (auto u = args->last('U')) {
    auto n = textproc::parse_integer(*u);
    if (!n || *n < 0) {
      usage_error(ctx, "invalid context length " + curly(*u));
      co_return 2;
    }
    run.opts.context = static_cast<int>(*n);
  }
  run.opts.ignore_case = args->has('i');
  run.opts.ignore_all_space = args->has('w');
  run.opts.ignore_space_change = args->has('b');
  run.opts.ignore_blank_lines = args->has('B');
  run.brief = args->has('q');
  run.report_same = args->has('s');
  run.new_file = args->has('N');
  run.recursive = args->has('r');
  // Every --label is kept in order; only the first two are used.
  run.labels = args->all(kLabel);
  // GNU diff repeats its options in the line above each pair of files it compares.
  std::vector<std::string> typed(ctx.args.begin() + 1, ctx.args.end());
  for (const auto& op : {ops[1], ops[0]}) {
    auto it = std::find(typed.rbegin(), typed.rend(), op);
    // std::next(it).base() turns the reverse iterator into a forward one at the same element.
    if (it != typed.rend()) typed.erase(std::next(it).base());
  }
  for (const auto& t : typed) run.switches += " " + t;

  std::string names[2] = {ops[0], ops[1]};
  std::optional<Metadata> md[2];
  bool missing = false;
  for (int k = 0; k < 2; ++k) {
    // Standard input is never stat-ed; its md stays empty, so it never counts as a directory.
    if (names[k] == "-") continue;
    // Links are followed, so a link to a directory is treated as a directory.
    auto m = co_await stat_follow(ctx, ctx.resolve(names[k]));
    if (m) {
      md[k] = *m;
    } else if (!run.new_file || m.error().io.kind != IoErrorKind::NotFound) {
      complain_io_unquoted(ctx, names[k], m.error());
      missing = true;
    }
  }
  if (missing) co_return 2;
  // An operand missing under -N has no metadata and is compared as an empty file.
  const bool dir0 = md[0] && md[0]->is_dir(), dir1 = md[1] && md[1]->is_dir();
  if (dir0 && dir1) {
    co_await diff_dirs(ctx, run, names[0], names[1]);
    co_return run.status;
  }
  // A directory operand beside a file compares against the file of the same name inside it.
  if (dir0 && names[1] != "-") names[0] = join_path(names[0], base_name(names[1]));
  if (dir1 && names[0] != "-") names[1] = join_path(names[1], base_name(names[0]));
  // The top-level pair is printed without a "diff ..." header line.
  co_await diff_files(ctx, run, names[0], names[1], false);
  co_return run.status;
}

}  // namespace kivo::shell::commands
