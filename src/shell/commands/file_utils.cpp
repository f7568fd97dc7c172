// cat, ls, mkdir, rm, rmdir, cp, mv, touch, ln, readlink, realpath, chmod, stat, tee, basename,
// dirname: the file and directory commands, over the interpreter's filesystem.
#include <algorithm>
#include <chrono>
#include <ctime>

#include "shell/commands/common.hpp"
#include "shell/commands/standard_list.hpp"
#include "shell/scope_exit.hpp"
#include "shell/textproc/date_format.hpp"

namespace kivo::shell::commands {

using textproc::OptSpec;

namespace {

// The current system time cast to the nanosecond SystemTime used throughout, so it compares
// directly with file times and serves as touch's default time.
SystemTime now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Puts `s` between single quotes exactly as it stands; nothing inside it is escaped.
std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// A file time for the interpreter's one time formatter (shown in UTC).
textproc::Timestamp stamp(SystemTime t) {
  // Splits the nanosecond count into whole seconds and a nanosecond part in [0, 1e9). C++ division
  // truncates toward zero, so a time before the epoch needs a borrow. Example: -1500000000 ns
  // gives a remainder of -500000000, so the result is {-2, 500000000}, which is still -1.5 s.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const std::int64_t nanos = ns % 1000000000;
  return nanos < 0 ? textproc::Timestamp{ns / 1000000000 - 1, nanos + 1000000000}
                   : textproc::Timestamp{ns / 1000000000, nanos};
}

std::string ls_time(SystemTime t) {
  // Recent means modified within the past 182 days and less than an hour into the future. A recent
  // time shows hour and minute; any other shows the year in that column instead.
  auto age = now() - t;
  bool recent = age < std::chrono::hours(24 * 182) && age > -std::chrono::hours(1);
  return textproc::format_date(recent ? "%b %e %H:%M" : "%b %e  %Y", stamp(t));
}

// Usage in 1 KiB units, as ls -l "total" and stat's block counts use it. A directory counts as one
// 4096-byte block (4). Non-regular, non-directory files count 0. A regular file is rounded up to
// whole 4096-byte blocks. Example: 5000 bytes gives (5000+4095)/4096 = 2 blocks, which is 8; 0
// bytes gives 0.
std::uint64_t blocks_1k(const Metadata& md) {
  if (md.is_dir()) return 4;
  if (!md.is_file()) return 0;
  return (md.size + 4095) / 4096 * 4;
}

}  // namespace

// ---------------------------------------------------------------------------------------- cat

namespace {

// cat -v: control bytes as ^X, DEL as ^?, bytes from 128 up as M- and the low byte's form;
// line feeds always, and tabs unless -T, stay as they are.
void append_visible(std::string& out, std::string_view line, bool show_nonprinting, bool show_tabs) {
  // Each byte is handled alone. `line` never holds the '\n', because shown() splits lines before
  // calling here.
  for (char ch : line) {
    auto c = static_cast<unsigned char>(ch);
    // Tabs are handled before the -v branch, so -T works alone, and -v without -T leaves tabs
    // untouched.
    if (c == '\t') {
      out += show_tabs ? "^I" : "\t";
      continue;
    }
    if (!show_nonprinting) {
      out += ch;
      continue;
    }
    // A high byte is shown as "M-" plus the form of its low seven bits. Example: 0x8A becomes 10,
    // so it is printed as "M-^J".
    if (c >= 128) {
      out += "M-";
      c -= 128;
    }
    // Control bytes map to the letter 64 above them. Example: 1 becomes "^A", and 27 becomes "^[".
    if (c < 32) {
      out += '^';
      out += static_cast<char>(c + 64);
    } else if (c == 127) {
      out += "^?";
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

// Option letters combine: -A means -vET, -e means -vE, -t means -vT. -u is accepted and changes
// nothing in the output.
asio::awaitable<int> cat(CommandContext& ctx) {
  static const OptSpec specs[] = {{'n', 'n', "number"}, {'b', 'b', "number-nonblank"},
                                  {'s', 's', "squeeze-blank"}, {'E', 'E', "show-ends"},
                                  {'A', 'A', "show-all"}, {'v', 'v', "show-nonprinting"},
                                  {'T', 'T', "show-tabs"}, {'e', 'e', ""}, {'t', 't', ""},
                                  {'u', 'u', ""}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  // -b wins over -n when both are given (see the numbering test in shown).
  bool number = args->has('n'), nonblank = args->has('b'), squeeze = args->has('s'),
       ends = args->has('E') || args->has('A') || args->has('e'),
       tabs = args->has('T') || args->has('A') || args->has('t'),
       nonprinting = args->has('v') || args->has('A') || args->has('e') || args->has('t');
  auto ops = operands_or_stdin(args->operands);
  int status = 0;
  // Line numbers, the previous-blank flag and the line-start flag live outside shown(), so
  // numbering and squeezing carry on across operands instead of restarting per file.
  long long line_no = 0;
  bool prev_blank = false;
  bool at_line_start = true;  // a file without a final newline continues into the next
  // A file that is also the output is not read when it holds anything: copying a file onto its
  // own end would double it (GNU cat refuses too, and goes on with the next operand).
  const std::string real_output = co_await real_output_file(ctx);
  // With no option that changes output, content is passed through untouched, without splitting
  // into lines.
  const bool plain = !number && !nonblank && !squeeze && !ends && !tabs && !nonprinting;
  // The lines of `text` as the options show them (state carries on from one text to the next).
  auto shown = [&](std::string_view text) {
    // Called once per file, or once per arriving chunk of a pipe. It mutates the shared state
    // captured by reference, so chunks must be fed in order.
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      bool has_nl = nl != std::string_view::npos;
      std::string_view line = text.substr(pos, has_nl ? nl - pos : std::string_view::npos);
      pos = has_nl ? nl + 1 : text.size();
      // Only an empty line ended by '\n' counts as blank. A final piece without a newline is never
      // empty, because the loop stops when pos reaches the end.
      bool blank = line.empty() && has_nl;
      // -s drops every blank line that follows another blank one, even when the first was the last
      // line of a previous operand.
      if (squeeze && blank && prev_blank) continue;
      prev_blank = blank;
      // A line continues the previous one when the earlier text ended without '\n'. Its tail gets
      // no number. Example: file a holds "x" with no newline and file b holds "y\n"; the output is
      // one numbered line "xy".
      bool continues = !at_line_start;
      at_line_start = has_nl;
      if (!continues && ((number && !nonblank) || (nonblank && !line.empty()))) {
        std::string n = std::to_string(++line_no);
        if (n.size() < 6) out.append(6 - n.size(), ' ');
        out += n;
        out += '\t';
      }
      if (tabs || nonprinting) append_visible(out, line, nonprinting, tabs);
      else out.append(line);
      if (has_nl) {
        // -E marks only lines that really end in '\n'. A final unterminated line gets no '$'.
        if (ends) out += '$';
        out += '\n';
      }
    }
    return out;
  };
  for (const auto& op : ops) {
    // Checked once per operand. A stop request ends the command with status 1 before the next file
    // is read.
    if (ctx.should_stop()) co_return 1;
    // Only a stdin that is still streaming takes this path. Other stdin reads go through
    // read_or_report below with the files.
    if ((op == "-" || op == "/dev/stdin") && ctx.input.streaming()) {
      // a pipe still arriving: copied as it comes (by whole lines when they are numbered or shown)
      if (plain) {
        // Plain copy: whatever is buffered is taken, consumed, written and flushed, and then the
        // loop waits for more input. If emit refuses the output, the command ends with the status
        // gathered so far.
        bool more = true;
        while (more) {
          const std::string_view window = ctx.input.peek();
          ctx.input.consume(window.size());
          if (!emit(ctx, window)) co_return status;
          co_await ctx.flush();
          more = co_await ctx.input.more();
        }
      } else {
        bool refused = false;
        // The callback records a refusal so that, after read_lines_as_they_come returns, the
        // command stops instead of going on to the next operand.
        const std::function<bool(std::string_view)> each = [&](std::string_view text) {
          refused = !emit(ctx, shown(text));
          return !refused;
        };
        co_await read_lines_as_they_come(ctx, each);
        if (refused) co_return status;
      }
      continue;
    }
    // `status` is passed in so the read can mark the failure. An operand that yields nothing is
    // skipped.
    auto content = co_await read_or_report(ctx, op, status);
    if (!content) continue;
    // The same-file check runs only when output goes to a real file and the input has bytes, since
    // empty input cannot grow the output.
    if (!real_output.empty() && !content->empty()) {
      const bool from_stdin = op == "-" || op == "/dev/stdin";
      // For stdin the source is whatever file backs the input. An empty path means no file backs
      // it, and the check is skipped.
      const std::string source = from_stdin ? std::string(ctx.input.file_path()) : ctx.resolve(op);
      if (!source.empty() && co_await leads_to(ctx, source, real_output)) {
        complain(ctx, quote_name(op) + ": input file is output file");
        status = 1;
        continue;
      }
    }
    // Each operand is flushed after it is written, so output reaches the next stage per file
    // rather than only at the end.
    if (plain) {
      if (!emit(ctx, *content)) co_return status;
      co_await ctx.flush();
      continue;
    }
    if (!emit(ctx, shown(*content))) co_return status;
    co_await ctx.flush();
  }
  co_return status;
}

// ----------------------------------------------------------------------------------------- ls

namespace {

// Flags from ls's options; -a and -A both show hidden names, but only -a adds "." and "..".
struct LsOptions {
  bool long_format = false, all = false, almost_all = false, recursive = false, dir_itself = false,
       reverse = false, by_time = false, by_size = false, classify = false;
  bool slash_dirs = false;         // -p
  bool human = false;              // -h
  bool directories_first = false;  // --group-directories-first
};

// A size as -h shows it: bytes up to 1023, then one decimal below ten units and whole units
// above, always rounded up (GNU ls's "1.1K", "10K", "1.5M").
std::string human_size(std::uint64_t n) {
  // Below 1024 the exact byte count is shown. Otherwise, for each unit in turn, the size in tenths
  // is rounded up. Under 10 units it is shown with one decimal. Otherwise it is shown as whole
  // units rounded up, moving to the next unit once that reaches 1024. "E" is the last unit and is
  // used whatever the size.
  static const char kUnits[] = "KMGTPE";
  if (n < 1024) return std::to_string(n);
  std::uint64_t unit = 1024;
  for (int u = 0; u < 6; ++u, unit *= 1024) {
    // Example: 1025 bytes gives 10 + (1*10+1023)/1024 = 11 tenths, shown as "1.1K". 1536 bytes
    // gives 15 tenths, shown as "1.5K".
    const std::uint64_t tenths = n / unit * 10 + ((n % unit) * 10 + unit - 1) / unit;
    if (tenths < 100)
      return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + kUnits[u];
    // Example: 1048575 bytes rounds up to 1024 K, which is not below 1024. At the next unit it is
    // 10 tenths, shown as "1.0M".
    const std::uint64_t whole = n / unit + (n % unit != 0);
    if (whole < 1024 || u == 5) return std::to_string(whole) + kUnits[u];
  }
  return std::to_string(n);
}

struct LsItem {
  // The operand as typed for top-level items, the bare entry name inside a listed directory.
  std::string name;     // as shown
  std::string path;     // absolute
  Metadata md;
  // Filled by fill_link only for symbolic links under -l; empty otherwise or when the link cannot
  // be read.
  std::string link_target;
  bool links_to_dir = false;  // a symbolic link to a directory (looked at for --group-directories-first)
};

// The size -S sorts by: a directory counts as the 4096 bytes of a disk's directory block.
std::uint64_t sort_size(const Metadata& md) { return md.is_dir() ? std::max<std::uint64_t>(md.size, 4096) : md.size; }

// -S wins over -t. Equal keys fall back to name order, compared byte by byte. The sort is stable,
// so fully equal items keep their read order.
void sort_items(std::vector<LsItem>& items, const LsOptions& o) {
  std::stable_sort(items.begin(), items.end(), [&](const LsItem& a, const LsItem& b) {
    if (o.by_size && sort_size(a.md) != sort_size(b.md)) return sort_size(a.md) > sort_size(b.md);
    if (!o.by_size && o.by_time && a.md.modified != b.md.modified) return a.md.modified > b.md.modified;
    return a.name < b.name;
  });
  // Reversing after the sort reverses the tie order by name too.
  if (o.reverse) std::reverse(items.begin(), items.end());
  // Partitioning runs after the reverse, so directories (and links to them, when looked at) still
  // come first under -r. The stable partition keeps each group in its sorted order.
  if (o.directories_first)
    std::stable_partition(items.begin(), items.end(), [](const LsItem& it) { return it.md.is_dir() || it.links_to_dir; });
}

std::string classify_suffix(const LsItem& it, const LsOptions& o) {
  // Directories get "/" with -F or -p. The other marks, "@" for links and "*" for regular files
  // with any execute bit, need -F.
  if (it.md.is_dir()) return o.classify || o.slash_dirs ? "/" : "";
  if (!o.classify) return "";
  if (it.md.is_symlink()) return "@";
  if (it.md.is_file() && (it.md.mode & 0111)) return "*";
  return "";
}

std::string format_items(const std::vector<LsItem>& items, const LsOptions& o, bool total) {
  std::string out;
  // The short form is one name per line; there are no columns.
  if (!o.long_format) {
    for (const auto& it : items) {
      out += it.name;
      out += classify_suffix(it, o);
      out += '\n';
    }
    return out;
  }
  // Sizes are right-aligned to the widest size text in this group. Link counts are only "1" or "2"
  // here, so a width of 1 holds them.
  size_t size_w = 1, link_w = 1;
  std::uint64_t blocks = 0;
  auto size_text = [&o](std::uint64_t n) { return o.human ? human_size(n) : std::to_string(n); };
  for (const auto& it : items) {
    size_w = std::max(size_w, size_text(it.md.size).size());
    blocks += blocks_1k(it.md);
  }
  // Only directory listings print a total: the sum of blocks_1k. Example: two 5000-byte files make
  // "total 16". With -h the sum is turned back into bytes for human_size.
  if (total) out += "total " + (o.human ? human_size(blocks * 1024) : std::to_string(blocks)) + "\n";
  for (const auto& it : items) {
    std::string links = it.md.is_dir() ? "2" : "1";
    std::string size = size_text(it.md.size);
    out += permission_string(it.md);
    out += ' ';
    out.append(link_w - std::min(link_w, links.size()), ' ');
    out += links;
    // Owner and group are always printed as the fixed name "user".
    out += " user user ";
    out.append(size_w - size.size(), ' ');
    out += size;
    out += ' ';
    out += ls_time(it.md.modified);
    out += ' ';
    out += it.name;
    // A long-format link shows its target in place of any -F suffix.
    if (it.md.is_symlink()) {
      out += " -> ";
      out += it.link_target;
    } else {
      out += classify_suffix(it, o);
    }
    out += '\n';
  }
  return out;
}

asio::awaitable<bool> fill_link(CommandContext& ctx, LsItem& it, const LsOptions& o) {
  // The target is read only when it will be printed (long format). A failed read leaves it empty.
  // The coroutine always yields true.
  if (it.md.is_symlink() && o.long_format) {
    auto t = co_await ctx.fs.read_link(it.path);
    if (t) it.link_target = *t;
  }
  co_return true;
}

asio::awaitable<int> ls_directory(CommandContext& ctx, const std::string& shown,
                                  const std::string& path, const LsOptions& o, bool header,
                                  bool& first_section) {
  // An unreadable directory is reported and gives status 2; other sections still print.
  auto entries = co_await ctx.fs.read_dir(path);
  if (!entries) {
    complain(ctx, "cannot open directory " + quoted(shown) + ": " + io_error_text(entries.error()));
    co_return 2;
  }
  std::vector<LsItem> items;
  // "." and ".." are stat'ed directly. If either stat fails, that entry is simply left out.
  if (o.all) {
    auto self = co_await ctx.fs.stat(path);
    auto parent = co_await ctx.fs.stat(dir_name(path));
    if (self) items.push_back({".", path, *self, {}});
    if (parent) items.push_back({"..", dir_name(path), *parent, {}});
  }
  for (auto& e : *entries) {
    // Names beginning with '.' are hidden unless -a or -A is given.
    if (!o.all && !o.almost_all && !e.name.empty() && e.name[0] == '.') continue;
    LsItem it{e.name, join_path(path, e.name), e.metadata, {}};
    co_await fill_link(ctx, it, o);
    // Only under --group-directories-first is a link's target looked at, so that links to
    // directories sort with the directories.
    if (o.directories_first && it.md.is_symlink()) {
      auto target = co_await stat_follow(ctx, it.path);
      it.links_to_dir = target && target->is_dir();
    }
    items.push_back(std::move(it));
  }
  sort_items(items, o);
  std::string out;
  // first_section is shared by reference with ls() and with every recursive call, so exactly one
  // blank line separates consecutive sections and none comes before the first.
  if (!first_section) out += '\n';
  first_section = false;
  if (header) out += shown + ":\n";
  out += format_items(items, o, true);
  // If output is refused, the listing stops without recursing further.
  if (!emit(ctx, out)) co_return 0;
  int status = 0;
  // Subdirectories are visited after this section is written, in sorted order, giving a
  // depth-first listing. Entry metadata does not follow links, so -R never descends through a
  // link.
  if (o.recursive) {
    for (const auto& it : items) {
      if (ctx.should_stop()) co_return 1;
      // Skipping "." and ".." keeps -aR from recursing into itself or its parent forever.
      if (!it.md.is_dir() || it.name == "." || it.name == "..") continue;
      // Section names are built from the shown path. Example: listing "a" with subdirectory "b"
      // gives the header "a/b:".
      int s = co_await ls_directory(ctx, join_path(shown, it.name), it.path, o, true, first_section);
      status = std::max(status, s);
    }
  }
  co_return status;
}

}  // namespace

asio::awaitable<int> ls(CommandContext& ctx) {
  // Ids from 256 up cannot clash with any single-character option.
  enum { kColor = 256, kDirsFirst };
  static const OptSpec specs[] = {
      {'l', 'l', ""}, {'a', 'a', "all"}, {'A', 'A', "almost-all"}, {'1', '1', ""},
      {'R', 'R', "recursive"}, {'d', 'd', "directory"}, {'r', 'r', "reverse"}, {'t', 't', ""},
      {'S', 'S', ""}, {'F', 'F', "classify"}, {'p', 'p', ""}, {'h', 'h', "human-readable"},
      {kColor, 0, "color", true}, {kDirsFirst, 0, "group-directories-first"}};
  // --color takes an optional value: made explicit before parsing
  std::vector<std::string> saved = ctx.args;
  // A bare --color, or its abbreviations down to --co, is rewritten to carry the value "always".
  // Scanning stops at "--", so an operand spelled like the option is left alone.
  for (size_t k = 1; k < ctx.args.size() && ctx.args[k] != "--"; ++k)
    if (ctx.args[k] == "--color" || ctx.args[k] == "--colo" || ctx.args[k] == "--col" || ctx.args[k] == "--co")
      ctx.args[k] = "--color=always";
  auto args = parse_or_complain(ctx, specs);
  // The original arguments are put back, so the rewrite is seen only by the parser.
  ctx.args = std::move(saved);
  if (!args) co_return 2;
  // Output here is never a terminal: colours are never shown, whatever --color asks.
  for (const auto& when : args->all(kColor)) {
    // Every --color value given is checked. An unknown one fails the command with status 1; a
    // valid one has no further effect.
    static const char* kWhens[] = {"always", "yes", "force", "never", "no", "none", "auto", "tty", "if-tty"};
    if (std::find(std::begin(kWhens), std::end(kWhens), when) == std::end(kWhens)) {
      complain(ctx, "invalid argument " + curly(when) + " for " + curly("--color"));
      const std::string q = "\xE2\x80\x98", e = "\xE2\x80\x99";
      ctx.eprint("Valid arguments are:\n  - " + q + "always" + e + ", " + q + "yes" + e + ", " + q + "force" + e +
                 "\n  - " + q + "never" + e + ", " + q + "no" + e + ", " + q + "none" + e + "\n  - " + q + "auto" + e +
                 ", " + q + "tty" + e + ", " + q + "if-tty" + e + "\nTry 'ls --help' for more information.\n");
      co_return 1;
    }
  }
  LsOptions o;
  o.slash_dirs = args->has('p');
  o.human = args->has('h');
  o.directories_first = args->has(kDirsFirst);
  o.long_format = args->has('l');
  o.all = args->has('a');
  o.almost_all = args->has('A');
  o.recursive = args->has('R');
  o.dir_itself = args->has('d');
  o.reverse = args->has('r');
  o.by_time = args->has('t');
  o.by_size = args->has('S');
  o.classify = args->has('F');
  auto ops = args->operands;
  // No operands means the working directory.
  if (ops.empty()) ops.push_back(".");
  int status = 0;
  std::vector<LsItem> files;
  std::vector<LsItem> dirs;
  for (const auto& op : ops) {
    std::string path = ctx.resolve(op);
    // Operands are stat'ed without following links. A missing operand gives status 2, and the rest
    // are still listed.
    auto md = co_await ctx.fs.stat(path);
    if (!md) {
      complain(ctx, "cannot access " + quoted(op) + ": " + io_error_text(md.error()));
      status = 2;
      continue;
    }
    LsItem it{op, path, *md, {}};
    bool as_dir = md->is_dir();
    // A link named on the command line is listed as its directory, unless -l or -d asks to show
    // the link itself.
    if (md->is_symlink() && !o.long_format && !o.dir_itself) {
      auto target = co_await stat_follow(ctx, path);
      if (target && target->is_dir()) as_dir = true;
    }
    if (as_dir && !o.dir_itself) {
      dirs.push_back(std::move(it));
    } else {
      co_await fill_link(ctx, it, o);
      files.push_back(std::move(it));
    }
  }
  // Non-directory operands are printed first as one group without a total, then each directory as
  // its own section.
  sort_items(files, o);
  sort_items(dirs, o);
  bool first_section = true;
  if (!files.empty()) {
    if (!emit(ctx, format_items(files, o, false))) co_return status;
    first_section = false;
  }
  // Sections are headed when more than one operand was given (failed ones count too) or with -R.
  // Example: "ls a" has no header, "ls a b" prints "a:" and "b:".
  bool header = ops.size() > 1 || o.recursive;
  for (const auto& d : dirs) {
    if (ctx.should_stop()) co_return 1;
    int s = co_await ls_directory(ctx, d.name, d.path, o, header, first_section);
    status = std::max(status, s);
  }
  co_return status;
}

// ---------------------------------------------------------------------------- mkdir, rmdir

namespace {

// The leading parts of `op` ("a", "a/b" of "a/b/c") that do not exist yet, outermost first,
// as `mkdir -p` will make them. A part below a missing one is missing too, so the first missing
// part is found by halving: a few lookups, not one per level of a deep path.
asio::awaitable<std::vector<std::string>> missing_ancestors(CommandContext& ctx, const std::string& op) {
  std::vector<std::string> prefixes;
  // A prefix ends at each '/' that follows a non-slash and has more path after it. Example:
  // "a//b/c/" gives "a" and "a//b". The last component is not included; the caller makes and
  // reports it.
  for (std::size_t i = 1; i < op.size(); ++i)
    if (op[i] == '/' && op[i - 1] != '/' && op.find_first_not_of('/', i) != std::string::npos)
      prefixes.push_back(op.substr(0, i));
  // Existence is monotonic along the prefixes, so binary search finds the first missing one.
  // Example: with [a, a/b, a/b/c] and only "a" present, mid 1 is missing (high=1), then mid 0
  // exists (low=1), so the result is [a/b, a/b/c].
  std::size_t low = 0, high = prefixes.size();  // the first missing part lies in [low, high]
  while (low < high && !ctx.should_stop()) {
    const std::size_t mid = low + (high - low) / 2;
    if (co_await ctx.fs.exists(ctx.resolve(prefixes[mid]))) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  // A stop request leaves the range open. An empty list is returned, and the caller's next stop
  // check ends the run.
  if (low < high) co_return std::vector<std::string>{};  // stopped: the run ends
  co_return std::vector<std::string>(prefixes.begin() + static_cast<std::ptrdiff_t>(low), prefixes.end());
}

}  // namespace

asio::awaitable<int> mkdir(CommandContext& ctx) {
  static const OptSpec specs[] = {{'p', 'p', "parents"}, {'m', 'm', "mode", true},
                                  {'v', 'v', "verbose"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  if (args->operands.empty()) {
    usage_error(ctx, "missing operand", "mkdir");
    co_return 1;
  }
  std::optional<std::uint32_t> mode;
  // The last -m wins. It must be all octal digits and at most 07777. An empty value or any
  // trailing character is rejected before any directory is made.
  if (auto m = args->last('m')) {
    char* end = nullptr;
    unsigned long v = std::strtoul(m->c_str(), &end, 8);
    if (m->empty() || *end != '\0' || v > 07777) {
      complain(ctx, "invalid mode " + quoted(*m));
      co_return 1;
    }
    mode = static_cast<std::uint32_t>(v);
  }
  bool parents = args->has('p');
  int status = 0;
  for (const auto& op : args->operands) {
    std::string path = ctx.resolve(op);
    auto existing = co_await ctx.fs.stat(path);
    Result<void> r;
    if (existing) {
      // With -p, an existing directory, or a link to one, is accepted silently. It gets no -v line
      // and no -m change.
      if (parents && existing->is_dir()) continue;
      if (parents && existing->is_symlink()) {
        auto t = co_await stat_follow(ctx, path);
        if (t && t->is_dir()) continue;
      }
      r = Unexpected(Error::io_error(IoErrorKind::AlreadyExists, "File exists"));
    } else {
      // -pv names every directory it makes: find the missing ancestors first
      std::vector<std::string> made;
      // The ancestors must be found before mkdir runs, because afterwards all of them exist. This
      // costs extra lookups only under -pv.
      if (parents && args->has('v')) made = co_await missing_ancestors(ctx, op);
      r = co_await ctx.fs.mkdir(path, parents);
      // Ancestors are announced only once the whole chain was made.
      if (r)
        for (const auto& m : made) ctx.print("mkdir: created directory " + quoted(m) + "\n");
    }
    if (!r) {
      complain(ctx, "cannot create directory " + curly(op) + ": " +
                        io_error_text(r.error()));
      status = 1;
      continue;
    }
    // -m is applied only to the named directory, after it exists. Parents made by -p do not get
    // it.
    if (mode) {
      auto set = co_await ctx.fs.chmod(path, *mode);
      if (!set) {
        complain(ctx, "cannot set permissions of " + curly(op) + ": " + io_error_text(set.error()));
        status = 1;
        continue;
      }
    }
    if (args->has('v')) ctx.print("mkdir: created directory " + quoted(op) + "\n");
  }
  co_return status;
}

asio::awaitable<int> rmdir(CommandContext& ctx) {
  static const OptSpec specs[] = {{'p', 'p', "parents"}, {'v', 'v', "verbose"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  if (args->operands.empty()) {
    usage_error(ctx, "missing operand", "rmdir");
    co_return 1;
  }
  int status = 0;
  for (const auto& op : args->operands) {
    // With -p the chain runs from the operand up to its outermost parent, innermost first, because
    // a parent empties only after its child is gone. Example: "a/b/c" gives a/b/c, a/b, a. It
    // stops at "." or "/", which are never removed.
    std::vector<std::string> chain{op};
    if (args->has('p')) {
      std::string d = op;
      while (true) {
        d = dir_name(d);
        if (d == "." || d == "/") break;
        chain.push_back(d);
      }
    }
    for (const auto& name : chain) {
      std::string path = ctx.resolve(name);
      auto md = co_await ctx.fs.stat(path);
      Result<void> r;
      // GNU rmdir -p names a parent it could not remove "directory" (the operand itself not)
      const bool parent = &name != &chain.front();
      // A name that is a link to a directory, stat'ed without following, is reported as "Not a
      // directory".
      if (!md) {
        r = Unexpected(md.error());
      } else if (!md->is_dir()) {
        r = Unexpected(Error::io_error(IoErrorKind::NotADirectory, "Not a directory"));
      } else if (auto own = co_await ctx.fs.stat(without_trailing_slash(path));
                 names_directory_only(path) && own && own->is_symlink()) {
        // "link/" reaches the link's directory; GNU rmdir removes neither
        r = Unexpected(Error::io_error(IoErrorKind::Other, "Symbolic link not followed"));
      } else {
        // Emptiness is checked with read_dir before removing, so the removal itself never has to
        // deal with contents.
        auto entries = co_await ctx.fs.read_dir(path);
        if (!entries) r = Unexpected(entries.error());
        else if (!entries->empty())
          r = Unexpected(Error::io_error(IoErrorKind::DirectoryNotEmpty, "Directory not empty"));
        else
          r = co_await ctx.fs.remove(path, true);
      }
      if (!r) {
        complain(ctx, std::string(parent ? "failed to remove directory " : "failed to remove ") + quoted(name) + ": " +
                          io_error_text(r.error()));
        status = 1;
        // The first failure ends this operand's chain, so parents above a directory that stayed
        // are left alone. Later operands are still tried.
        break;
      }
    }
  }
  co_return status;
}

// ----------------------------------------------------------------------------------------- rm

asio::awaitable<int> rm(CommandContext& ctx) {
  // -i is accepted and has no effect on what is removed.
  static const OptSpec specs[] = {{'r', 'r', "recursive"}, {'R', 'R', ""}, {'f', 'f', "force"},
                                  {'d', 'd', "dir"}, {'v', 'v', "verbose"}, {'i', 'i', ""}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  bool recursive = args->has('r') || args->has('R');
  bool force = args->has('f');
  if (args->operands.empty()) {
    // With -f and nothing to remove, rm succeeds quietly.
    if (force) co_return 0;
    usage_error(ctx, "missing operand", "rm");
    co_return 1;
  }
  int status = 0;
  for (const auto& op : args->operands) {
    std::string path = ctx.resolve(op);
    std::string base = base_name(op);
    // The check is on the last component of the operand as typed, so "a/.." is refused too.
    if (base == "." || base == "..") {
      complain(ctx, "refusing to remove '.' or '..' directory: skipping " + quoted(op));
      status = 1;
      continue;
    }
    // Only a recursive removal of the root is refused; a plain rm of "/" goes on to the directory
    // check below.
    if (path == "/" && recursive) {
      complain(ctx, "it is dangerous to operate recursively on '/'");
      complain(ctx, "use --no-preserve-root to override this failsafe");
      status = 1;
      continue;
    }
    auto md = co_await ctx.fs.stat(path);
    if (!md) {
      // as GNU rm -f: a name that cannot exist ("file/", a path through a file) is missing too
      const auto kind = md.error().io.kind;
      // With -f, only "missing" kinds of failure are silent. Errors of any other kind, such as
      // permission, are still reported.
      if (force && (kind == IoErrorKind::NotFound || kind == IoErrorKind::NotADirectory)) continue;
      complain(ctx, "cannot remove " + quoted(op) + ": " + io_error_text(md.error()));
      status = 1;
      continue;
    }
    // Without -r, a directory is removed only under -d and only when read_dir shows it empty.
    if (md->is_dir() && !recursive) {
      bool empty_ok = false;
      if (args->has('d')) {
        auto entries = co_await ctx.fs.read_dir(path);
        if (entries && entries->empty()) empty_ok = true;
        else {
          complain(ctx, "cannot remove " + quoted(op) + ": Directory not empty");
          status = 1;
          continue;
        }
      }
      if (!empty_ok) {
        complain(ctx, "cannot remove " + quoted(op) + ": Is a directory");
        status = 1;
        continue;
      }
    }
    // A trailing-slash name that reaches a directory through a link is handled specially; the link
    // itself is never removed.
    if (md->is_dir() && names_directory_only(path)) {
      if (auto own = co_await ctx.fs.stat(without_trailing_slash(path)); own && own->is_symlink()) {
        // "link/" names the linked directory: GNU rm -r empties it, then cannot remove the link
        // through that name
        if (auto entries = co_await ctx.fs.read_dir(path)) {
          // Each entry is removed through the link, with the directory flag for subdirectories.
          // Errors are reported with the operand prefix, e.g. "link/" plus "x" gives "link/x".
          // Under -f they are silent.
          for (const auto& e : *entries) {
            auto removed = co_await ctx.fs.remove(join_path(path, e.name), e.metadata.is_dir());
            if (!removed && !force) {
              complain(ctx, "cannot remove " + quoted(op + e.name) + ": " + io_error_text(removed.error()));
              status = 1;
            }
          }
        }
        if (!force) {
          complain(ctx, "cannot remove " + quoted(op) + ": Not a directory");
          status = 1;
        }
        continue;
      }
    }
    // Reached for a directory only under -r or an empty one under -d, so the directory flag
    // matches what the checks allowed.
    auto r = co_await ctx.fs.remove(path, md->is_dir());
    if (!r) {
      complain(ctx, "cannot remove " + quoted(op) + ": " + io_error_text(r.error()));
      status = 1;
      continue;
    }
    if (args->has('v')) ctx.print("removed " + quoted(op) + "\n");
  }
  co_return status;
}

// ------------------------------------------------------------------------------------ cp, mv

namespace {

// True when `path` lies strictly below `dir`, on a component boundary: "/a/b" is inside "/a",
// while "/ab" and "/a" itself are not. Every path counts as inside "/". Equal paths are checked
// separately by the callers.
bool is_inside(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Whether `a` and `b` (absolute) name one file: one name, or one place once their links are
// followed (a link and its file, two links to one file). `b` is looked at first, so that a name
// that is not there (a new copy's) answers after one walk.
asio::awaitable<bool> same_file(CommandContext& ctx, const std::string& a, const std::string& b) {
  // Identical text answers at once, without any filesystem walk.
  if (a == b) co_return true;
  auto real_b = co_await canonicalize(ctx, b, /*must_exist=*/true);
  if (!real_b) co_return false;
  const bool same = co_await leads_to(ctx, a, *real_b);
  co_return same;
}

// What cp -L keeps while it copies a tree: links in it are followed, and a link to a directory
// being copied (an ancestor, or the directory itself) is refused as GNU cp refuses it.
struct FollowedLinks {
  // A stack with one entry per copy_tree call under -L: pushed on entry and popped when that call
  // returns.
  std::vector<std::string> copying;  // the directories being copied, their links followed
  // Refusals are skipped rather than ending the copy, so the caller reads this flag afterwards to
  // set the exit status.
  bool failed = false;               // a link was refused (cp's status is then 1)
};

// Copies `from` (a directory; `shown` as the user named it) to `to`, recreating links and
// directories and copying files. With `follow`, links are followed instead (cp -L): one that
// leads nowhere or to a directory being copied is reported and skipped. `real` is `from` with its
// links followed, when the caller found it already.
asio::awaitable<Result<void>> copy_tree(CommandContext& ctx, const std::string& from, const std::string& to,
                                        const std::string& shown, FollowedLinks* follow, std::string real = {}) {
  // The caller may pass `real` already resolved. Otherwise it is resolved here. If resolution
  // fails, `from` itself goes on the stack.
  if (follow) {
    if (real.empty()) {
      auto found = co_await canonicalize(ctx, from, /*must_exist=*/true);
      real = found ? std::move(*found) : from;
    }
    follow->copying.push_back(std::move(real));
  }
  // The pop runs on every co_return, errors and cancellation included, so the stack always matches
  // the recursion depth.
  ScopeExit unwind([follow] {
    if (follow) follow->copying.pop_back();
  });
  // An existing directory at `to` is fine: cp may have just made it, or is merging into one
  // already there.
  auto made = co_await ctx.fs.mkdir(to, false);
  if (!made && made.error().io.kind != IoErrorKind::AlreadyExists) co_return Unexpected(made.error());
  auto src_md = co_await ctx.fs.stat(from);
  // The source directory's mode is copied best effort. A failure here does not fail the copy.
  if (src_md) platform::discard(co_await ctx.fs.chmod(to, src_md->mode), "without -p cp does not insist on the mode");
  auto entries = co_await ctx.fs.read_dir(from);
  if (!entries) co_return Unexpected(entries.error());
  for (const auto& e : *entries) {
    if (ctx.should_stop()) co_return Unexpected(Error::cancelled());
    std::string s = join_path(from, e.name), d = join_path(to, e.name);
    std::string shown_s = join_path(shown, e.name);
    Result<void> r;
    Metadata meta = e.metadata;
    std::string real_s;  // a followed link's directory, its links followed
    // Under -L a link is replaced by what it leads to. A dangling link is reported and skipped,
    // and the rest of the tree is still copied.
    if (follow && meta.is_symlink()) {
      auto led = co_await stat_follow(ctx, s);
      if (!led) {
        complain(ctx, "cannot stat " + quoted(shown_s) + ": " + io_error_text(led.error()));
        follow->failed = true;
        continue;
      }
      if (led->is_dir()) {
        auto real = co_await canonicalize(ctx, s, /*must_exist=*/true);
        // A link whose resolved directory is already on the stack would recurse forever. Example:
        // copying /t containing loop -> /t finds /t on the stack and refuses "loop".
        if (real && std::find(follow->copying.begin(), follow->copying.end(), *real) != follow->copying.end()) {
          complain(ctx, "cannot copy cyclic symbolic link " + quoted(shown_s));
          follow->failed = true;
          continue;
        }
        if (real) real_s = std::move(*real);
      }
      meta = *led;
    }
    if (meta.is_dir()) {
      r = co_await copy_tree(ctx, s, d, shown_s, follow, std::move(real_s));
    } else if (meta.is_symlink()) {
      auto target = co_await ctx.fs.read_link(s);
      if (!target) co_return Unexpected(target.error());
      auto existing = co_await ctx.fs.stat(d);
      if (existing) platform::discard(co_await ctx.fs.remove(d, false), "a link left there fails the symlink below");
      r = co_await ctx.fs.symlink(*target, d);
    } else {
      r = co_await ctx.fs.copy(s, d);
      if (r) platform::discard(co_await ctx.fs.chmod(d, meta.mode), "without -p cp does not insist on the mode");
    }
    // A real copy failure ends the whole tree at once, unlike the -L refusals above.
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

struct Transfer {
  // All operands but the last. plan_transfer guarantees at least one.
  std::vector<std::string> sources;
  std::string target;
  bool target_is_dir = false;

  // Where `src` goes, as the user would write it (messages show this form).
  std::string destination(const std::string& src) const {
    // Example: source "x/a.txt" with directory target "d" goes to "d/a.txt". With a file target,
    // every source goes to the target itself.
    return target_is_dir ? join_path(target, base_name(src)) : target;
  }
};

// The complaint when a directory would replace a non-directory or the other way round.
std::optional<std::string> kind_clash(const std::string& src, const std::string& shown_to,
                                      bool src_is_dir, bool dst_is_dir) {
  // The first message names both sides; the second names only the destination.
  if (src_is_dir && !dst_is_dir)
    return "cannot overwrite non-directory " + quoted(shown_to) + " with directory " + quoted(src);
  if (!src_is_dir && dst_is_dir)
    return "cannot overwrite directory " + quoted(shown_to) + " with non-directory";
  return std::nullopt;
}

// Copies the link at `from` as a link to `to` (cp -P, and cp -r of a link named as a source):
// what is at `to`, unless a directory, makes way. The complaint when it cannot, else nothing.
asio::awaitable<std::optional<std::string>> copy_link(CommandContext& ctx, const std::string& src,
                                                      const std::string& from, const std::string& shown_to,
                                                      const std::string& to, bool no_clobber) {
  // The checks run in order: -n skips anything already there, then same file, then a real
  // directory blocks the copy. Only after that is the link read and the old entry removed.
  auto there = co_await ctx.fs.stat(to);
  if (there && no_clobber) co_return std::nullopt;
  const bool same = co_await same_file(ctx, from, to);
  if (same) co_return quoted(src) + " and " + quoted(shown_to) + " are the same file";
  if (there && !there->is_symlink() && there->is_dir()) co_return *kind_clash(src, shown_to, false, true);
  auto target = co_await ctx.fs.read_link(from);
  if (!target) co_return "cannot read symbolic link " + quoted(src) + ": " + io_error_text(target.error());
  // The destination's parent must exist as a directory before anything there is removed.
  Result<void> r = co_await check_parent_dir(ctx, to);
  if (r && there) r = co_await ctx.fs.remove(to, false);
  if (r) r = co_await ctx.fs.symlink(*target, to);
  if (!r) co_return "cannot create symbolic link " + quoted(shown_to) + ": " + io_error_text(r.error());
  co_return std::nullopt;
}

// Works out sources and destination of cp/mv; prints the error and returns nullopt on misuse.
asio::awaitable<std::optional<Transfer>> plan_transfer(CommandContext& ctx,
                                                       const std::vector<std::string>& ops,
                                                       bool no_target_dir) {
  // Both messages are usage errors, printed with the usage hint.
  if (ops.empty()) {
    usage_error(ctx, "missing file operand");
    co_return std::nullopt;
  }
  if (ops.size() == 1) {
    usage_error(ctx, "missing destination file operand after " + quoted(ops[0]));
    co_return std::nullopt;
  }
  Transfer t;
  t.sources.assign(ops.begin(), ops.end() - 1);
  t.target = ops.back();
  // The target counts as a directory when it is one after following links, unless -T forbids that.
  auto md = co_await stat_follow(ctx, ctx.resolve(t.target));
  t.target_is_dir = !no_target_dir && md && md->is_dir();
  // Several sources need a directory target. The message is "Not a directory" when the target
  // exists, or else the lookup error, e.g. for a missing one.
  if (t.sources.size() > 1 && !t.target_is_dir) {
    complain(ctx, "target " + quoted(t.target) + ": " + (md ? "Not a directory" : io_error_text(md.error())));
    co_return std::nullopt;
  }
  co_return t;
}

}  // namespace

asio::awaitable<int> cp(CommandContext& ctx) {
  static const OptSpec specs[] = {
      {'r', 'r', "recursive"}, {'R', 'R', ""}, {'a', 'a', "archive"}, {'f', 'f', "force"},
      {'n', 'n', "no-clobber"}, {'p', 'p', ""}, {'v', 'v', "verbose"}, {'T', 'T', "no-target-directory"},
      {'P', 'P', "no-dereference"}, {'L', 'L', "dereference"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  // -a implies recursion here, and also keeps permissions (see the -p check below).
  bool recursive = args->has('r') || args->has('R') || args->has('a');
  // A link named as a source is followed unless the copy is recursive (-r, -R, -a) or -P says
  // not to; -L always follows. Not followed, the link itself is copied, as GNU cp does.
  const bool follow_named_links = args->has('L') || (!args->has('P') && !recursive);
  auto plan = co_await plan_transfer(ctx, args->operands, args->has('T'));
  if (!plan) co_return 1;
  int status = 0;
  for (const auto& src : plan->sources) {
    if (ctx.should_stop()) co_return 1;
    std::string from = ctx.resolve(src);
    std::string shown_to = plan->destination(src);
    std::string to = ctx.resolve(shown_to);
    // A name ending in "/" asks for the directory, so even an unfollowed link is followed then.
    if (!follow_named_links && !names_directory_only(from)) {
      if (auto own = co_await ctx.fs.stat(from); own && own->is_symlink()) {
        if (auto failed = co_await copy_link(ctx, src, from, shown_to, to, args->has('n'))) {
          complain(ctx, *failed);
          status = 1;
        } else if (args->has('v')) {
          ctx.print(quoted(src) + " -> " + quoted(shown_to) + "\n");
        }
        continue;
      }
    }
    // From here on the source is looked at through its links.
    auto md = co_await stat_follow(ctx, from);
    if (!md) {
      complain(ctx, "cannot stat " + quoted(src) + ": " + io_error_text(md.error()));
      status = 1;
      continue;
    }
    // Equal resolved text is the cheap same-file case. same_file below catches links and other
    // spellings.
    if (from == to) {
      complain(ctx, quoted(src) + " and " + quoted(shown_to) + " are the same file");
      status = 1;
      continue;
    }
    if (auto probe = co_await stat_follow(ctx, to); !probe && probe.error().io.kind != IoErrorKind::NotFound) {
      // "f/" with f a file, a path through a file: the destination cannot even be looked at
      complain(ctx, "cannot stat " + quoted(shown_to) + ": " + io_error_text(probe.error()));
      status = 1;
      continue;
    }
    // With -n anything already at the destination, even a dangling link, is skipped without a
    // message or a status change.
    if (args->has('n') && (co_await ctx.fs.stat(to)).has_value()) continue;
    // Directories are checked for sameness by the equality above and the into-itself test below
    // instead.
    if (!md->is_dir()) {
      const bool same = co_await same_file(ctx, from, to);
      if (same) {
        complain(ctx, quoted(src) + " and " + quoted(shown_to) + " are the same file");
        status = 1;
        continue;
      }
    }
    Result<void> r;
    if (md->is_dir()) {
      if (!recursive) {
        complain(ctx, "-r not specified; omitting directory " + quoted(src));
        status = 1;
        continue;
      }
      // Example: "cp -r a a/b" puts the copy inside the tree being read, so it is refused before
      // anything is made.
      if (is_inside(to, from)) {
        complain(ctx, "cannot copy a directory, " + quoted(src) + ", into itself, " +
                          quoted(shown_to));
        status = 1;
        continue;
      }
      auto dst_md = co_await ctx.fs.stat(to);
      if (auto clash = dst_md ? kind_clash(src, shown_to, true, dst_md->is_dir()) : std::nullopt) {
        complain(ctx, *clash);
        status = 1;
        continue;
      }
      // The destination directory is made here when missing. copy_tree also accepts one that
      // already exists.
      if (!dst_md) {
        auto made = co_await ctx.fs.mkdir(to, false);
        if (!made) {
          complain(ctx, "cannot create directory " + quoted(shown_to) + ": " + io_error_text(made.error()));
          status = 1;
          continue;
        }
      }
      FollowedLinks followed;
      // FollowedLinks is used only under -L. Without it, followed.failed stays false.
      r = co_await copy_tree(ctx, from, to, src, args->has('L') ? &followed : nullptr);
      if (followed.failed) status = 1;
    } else if (to == "/dev/full") {
      complain(ctx, "error writing " + quoted(shown_to) + ": No space left on device");
      status = 1;
      continue;
    } else {
      // A destination that is a link leading nowhere is not written through, which would create
      // its target.
      auto dst_md = co_await stat_follow(ctx, to);
      if (!dst_md) {
        if (auto own = co_await ctx.fs.stat(to); own && own->is_symlink()) {
          complain(ctx, "not writing through dangling symlink " + quoted(shown_to));
          status = 1;
          continue;
        }
      }
      if (auto clash = dst_md ? kind_clash(src, shown_to, false, dst_md->is_dir()) : std::nullopt) {
        complain(ctx, *clash);
        status = 1;
        continue;
      }
      // a new regular file cannot take a name ending in "/", which asks for a directory (once the
      // directory that would hold it is found: a missing one is named as such)
      if (!dst_md && names_directory_only(to)) {
        // The parent is checked first, so a missing parent is reported as missing rather than as
        // "Not a directory".
        r = co_await check_parent_dir(ctx, without_trailing_slash(to));
        if (r) r = Unexpected(Error::io_error(IoErrorKind::NotADirectory, "Not a directory"));
      } else if (!dst_md) {
        r = co_await check_parent_dir(ctx, to);  // an existing destination has its directory
      }
      if (r) r = co_await ctx.fs.copy(from, to);
      // Under -p or -a a failure to keep the mode sets status 1, but the copy itself stands and -v
      // still reports it.
      if (r && (args->has('p') || args->has('a'))) {
        auto kept = co_await ctx.fs.chmod(to, md->mode);
        if (!kept) {
          complain(ctx, "preserving permissions for " + quoted(shown_to) + ": " + io_error_text(kept.error()));
          status = 1;
        }
      } else if (r && !dst_md) {
        platform::discard(co_await ctx.fs.chmod(to, md->mode), "a new copy takes the mode where the filesystem keeps one");
      }
    }
    if (!r) {
      complain(ctx, "cannot create regular file " + quoted(shown_to) + ": " +
                        io_error_text(r.error()));
      status = 1;
      continue;
    }
    if (args->has('v')) ctx.print(quoted(src) + " -> " + quoted(shown_to) + "\n");
  }
  co_return status;
}

asio::awaitable<int> mv(CommandContext& ctx) {
  // -f and -i are accepted; nothing below looks at them.
  static const OptSpec specs[] = {{'f', 'f', "force"}, {'n', 'n', "no-clobber"},
                                  {'v', 'v', "verbose"}, {'T', 'T', "no-target-directory"},
                                  {'i', 'i', ""}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  auto plan = co_await plan_transfer(ctx, args->operands, args->has('T'));
  if (!plan) co_return 1;
  int status = 0;
  for (const auto& src : plan->sources) {
    std::string from = ctx.resolve(src);
    std::string shown_to = plan->destination(src);
    std::string to = ctx.resolve(shown_to);
    // The source is stat'ed without following links, so a link is moved as itself.
    auto md = co_await ctx.fs.stat(from);
    if (!md) {
      complain(ctx, "cannot stat " + quoted(src) + ": " + io_error_text(md.error()));
      status = 1;
      continue;
    }
    if (from == to) {
      complain(ctx, quoted(src) + " and " + quoted(shown_to) + " are the same file");
      status = 1;
      continue;
    }
    // Example: "mv a a/b" is refused before rename is tried.
    if (md->is_dir() && is_inside(to, from)) {
      complain(ctx, "cannot move " + quoted(src) + " to a subdirectory of itself, " +
                        quoted(shown_to));
      status = 1;
      continue;
    }
    // Any lookup failure other than "not found" stops this source, e.g. a path through a regular
    // file.
    auto dst = co_await ctx.fs.stat(to);
    if (!dst && dst.error().io.kind != IoErrorKind::NotFound) {
      complain(ctx, "cannot stat " + quoted(shown_to) + ": " + io_error_text(dst.error()));
      status = 1;
      continue;
    }
    // With -n an existing destination is skipped silently.
    if (dst && args->has('n')) continue;
    if (auto clash = dst ? kind_clash(src, shown_to, md->is_dir(), dst->is_dir()) : std::nullopt) {
      complain(ctx, *clash);
      status = 1;
      continue;
    }
    auto r = co_await ctx.fs.rename(from, to);
    if (!r) {
      complain(ctx, "cannot move " + quoted(src) + " to " + quoted(shown_to) + ": " +
                        io_error_text(r.error()));
      status = 1;
      continue;
    }
    if (args->has('v')) ctx.print("renamed " + quoted(src) + " -> " + quoted(shown_to) + "\n");
  }
  co_return status;
}

// ---------------------------------------------------------------------------------- touch, ln

// touch -t [[CC]YY]MMDDhhmm[.ss], in UTC.
std::optional<SystemTime> parse_touch_stamp(std::string_view s, SystemTime current) {
  // The text before the first '.' is the date digits; after it come the seconds.
  std::string_view digits = s.substr(0, s.find('.'));
  std::string_view secs = digits.size() < s.size() ? s.substr(digits.size() + 1) : std::string_view();
  auto all_digits = [](std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // A '.' requires exactly two seconds digits. An empty digit part passes this test but fails the
  // length test below.
  if (!all_digits(digits) || !all_digits(secs) || (digits.size() < s.size() && secs.size() != 2)) return std::nullopt;
  if (digits.size() != 8 && digits.size() != 10 && digits.size() != 12) return std::nullopt;
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(digits.substr(at, n))); };
  // The current time, broken down in UTC, supplies the year when the stamp has none (8 digits).
  std::time_t t0 = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(current));
  std::tm tm{};
  gmtime_r(&t0, &tm);
  size_t at = 0;
  if (digits.size() == 12) {
    tm.tm_year = num(0, 4) - 1900;
    at = 4;
  } else if (digits.size() == 10) {
    int yy = num(0, 2);
    // Two-digit years 69-99 mean 19xx, and 00-68 mean 20xx. Example: "2403151230" is 2024-03-15
    // 12:30.
    tm.tm_year = (yy < 69 ? 2000 + yy : 1900 + yy) - 1900;
    at = 2;
  }
  int mo = num(at, 2), d = num(at + 2, 2), h = num(at + 4, 2), mi = num(at + 6, 2);
  int se = secs.empty() ? 0 : std::stoi(std::string(secs));
  // Day 31 is accepted for any month, and second 60 is accepted. timegm normalises them, so "0231"
  // becomes early March and :60 becomes the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // The stamp has whole seconds; the nanosecond part is always zero.
  return SystemTime(std::chrono::seconds(timegm(&tm)));
}

asio::awaitable<int> touch(CommandContext& ctx) {
  static const OptSpec specs[] = {{'c', 'c', "no-create"}, {'a', 'a', ""}, {'m', 'm', ""},
                                  {'d', 'd', "date", true}, {'r', 'r', "reference", true},
                                  {'t', 't', "", true}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  // With no time option every operand gets the current time.
  SystemTime when = now();
  if (auto d = args->last('d')) {
    // -d is read relative to now, passed as seconds and nanoseconds.
    auto ns = when.time_since_epoch().count();
    auto parsed = textproc::parse_date(*d, {ns / 1000000000, ns % 1000000000});
    if (!parsed) {
      complain(ctx, "invalid date format " + curly(*d));
      co_return 1;
    }
    when = SystemTime(std::chrono::seconds(parsed->seconds) + std::chrono::nanoseconds(parsed->nanos));
  }
  // The options are applied in a fixed order, -d then -t then -r, so a later one overrides an
  // earlier one. -t takes its default year from the -d time.
  if (auto t = args->last('t')) {
    auto parsed = parse_touch_stamp(*t, when);
    if (!parsed) {
      complain(ctx, "invalid date format " + curly(*t));
      co_return 1;
    }
    when = *parsed;
  }
  if (auto r = args->last('r')) {
    auto md = co_await stat_follow(ctx, ctx.resolve(*r));
    if (!md) {
      complain(ctx, "failed to get attributes of " + quoted(*r) + ": " + io_error_text(md.error()));
      co_return 1;
    }
    // -r copies only the reference file's modification time, with links followed.
    when = md->modified;
  }
  const bool stamped = args->has('d') || args->has('t') || args->has('r');
  // Operands are checked only after the time options, so a bad date is reported first.
  if (args->operands.empty()) {
    usage_error(ctx, "missing file operand", "touch");
    co_return 1;
  }
  int status = 0;
  for (const auto& op : args->operands) {
    std::string path = ctx.resolve(op);
    Result<void> r;
    if (names_directory_only(path)) {
      // no file is made under a name ending in "/": only a directory's times are set
      r = co_await ctx.fs.set_times(path, when);
      // Under -c a missing directory name is not an error.
      if (!r && !(args->has('c') && r.error().io.kind == IoErrorKind::NotFound)) {
        complain(ctx, "setting times of " + quoted(op) + ": " + io_error_text(r.error()));
        status = 1;
      }
      continue;
    }
    // An existing file only has its times set, to now when no time option was given.
    if (co_await ctx.fs.exists(path)) {
      r = co_await ctx.fs.set_times(path, when);
    } else if (!args->has('c')) {
      // The parent is looked at with links followed. It must exist and be a directory before an
      // empty file is written.
      auto parent = co_await stat_follow(ctx, dir_name(path));
      if (!parent) r = Unexpected(parent.error());
      else if (!parent->is_dir()) r = Unexpected(Error::io_error(IoErrorKind::NotADirectory, "Not a directory"));
      else {
        r = co_await ctx.fs.write_file(path, "");
        // A new file is given a time only when one was asked for. Otherwise it keeps the time it
        // was created with.
        if (r && stamped) r = co_await ctx.fs.set_times(path, when);
      }
    }
    if (!r) {
      complain(ctx, "cannot touch " + quoted(op) + ": " + io_error_text(r.error()));
      status = 1;
    }
  }
  co_return status;
}

asio::awaitable<int> ln(CommandContext& ctx) {
  static const OptSpec specs[] = {{'s', 's', "symbolic"}, {'f', 'f', "force"},
                                  {'n', 'n', "no-dereference"}, {'v', 'v', "verbose"},
                                  {'T', 'T', "no-target-directory"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  const auto& ops = args->operands;
  if (ops.empty()) {
    usage_error(ctx, "missing file operand", "ln");
    co_return 1;
  }
  // Only symbolic links are made; without -s the command fails before any operand is looked at.
  if (!args->has('s')) {
    complain(ctx, "hard links are not supported; use ln -s");
    co_return 1;
  }
  // With one operand the link goes into the working directory under the target's last component.
  // Example: "ln -s /x/y" makes "./y".
  std::vector<std::string> targets(ops.begin(), ops.size() == 1 ? ops.end() : ops.end() - 1);
  std::string dest = ops.size() == 1 ? "." : ops.back();
  bool dest_is_dir = false;
  // Without -T, a directory destination, or a link to one unless -n, receives links named after
  // each target.
  if (!args->has('T')) {
    std::string dpath = ctx.resolve(dest);
    auto lmd = co_await ctx.fs.stat(dpath);
    if (lmd && lmd->is_dir()) dest_is_dir = true;
    else if (lmd && lmd->is_symlink() && !args->has('n')) {
      auto fmd = co_await stat_follow(ctx, dpath);
      dest_is_dir = fmd && fmd->is_dir();
    }
  }
  if (targets.size() > 1 && !dest_is_dir) {
    complain(ctx, "target " + quoted(dest) + ": Not a directory");
    co_return 1;
  }
  int status = 0;
  for (const auto& target : targets) {
    if (target.empty()) {  // a link to nothing: the system refuses it
      complain(ctx, "failed to create symbolic link " + quoted(dest) + " -> '': No such file or directory");
      status = 1;
      continue;
    }
    std::string shown = dest_is_dir ? join_path(dest, base_name(target)) : dest;
    std::string link = ctx.resolve(shown);
    // -f removes an existing non-directory first. If that fails, the symlink call below reports
    // it. A directory is never replaced.
    if (args->has('f')) {
      auto md = co_await ctx.fs.stat(link);
      if (!md && md.error().io.kind == IoErrorKind::NotADirectory) {
        // "file/": nothing there can be replaced
        complain(ctx, "failed to access " + quoted(shown) + ": Not a directory");
        status = 1;
        continue;
      }
      if (md && !md->is_dir()) platform::discard(co_await ctx.fs.remove(link, false), "what is left there fails the symlink below");
    }
    auto r = co_await ctx.fs.symlink(target, link);
    if (!r) {
      complain(ctx, "failed to create symbolic link " + quoted(shown) + ": " +
                        io_error_text(r.error()));
      status = 1;
      continue;
    }
    if (args->has('v')) ctx.print(quoted(shown) + " -> " + quoted(target) + "\n");
  }
  co_return status;
}

// ---------------------------------------------------------------------- readlink, realpath

namespace {

// The operand made absolute against the working directory, left for canonicalize() to resolve.
// The empty operand stays empty: it names no file.
std::string unresolved_absolute(const CommandContext& ctx, const std::string& op) {
  // The empty operand is left for canonicalize, which fails to find it.
  if (op.empty()) return op;
  // The text is only joined, not normalised. Example: "../x" in /a becomes "/a/../x", and
  // canonicalize resolves ".." after following links.
  return op[0] == '/' ? op : ctx.cwd + "/" + op;
}

}  // namespace

asio::awaitable<int> readlink(CommandContext& ctx) {
  static const OptSpec specs[] = {{'f', 'f', "canonicalize"}, {'e', 'e', "canonicalize-existing"},
                                  {'m', 'm', "canonicalize-missing"}, {'n', 'n', "no-newline"},
                                  {'q', 'q', "quiet"}, {'s', 's', "silent"}, {'v', 'v', "verbose"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  if (args->operands.empty()) {
    usage_error(ctx, "missing operand", "readlink");
    co_return 1;
  }
  int status = 0;
  std::string out;
  for (const auto& op : args->operands) {
    std::string path = ctx.resolve(op);
    Result<std::string> r = std::string();
    // -e makes every part required (must_exist). -m is passed as the third argument. Plain -f uses
    // neither.
    if (args->has('f') || args->has('e') || args->has('m')) {
      r = co_await canonicalize(ctx, unresolved_absolute(ctx, op), args->has('e'), args->has('m'));
    } else {
      // Plain readlink prints a link's target text and fails for anything that is not a link.
      r = co_await ctx.fs.read_link(path);
    }
    if (!r) {
      // Failures are silent unless -v. -q and -s are accepted.
      if (args->has('v')) complain_io(ctx, op, r.error());
      status = 1;
      continue;
    }
    // Everything is printed in one piece at the end. -n drops every newline, so several operands
    // run together.
    out += *r;
    if (!args->has('n')) out += '\n';
  }
  ctx.print(out);
  co_return status;
}

namespace {

// Empty pieces are dropped, so repeated or trailing slashes do not matter. Example: "/a//b/" gives
// "a" and "b". The results view into `p`.
std::vector<std::string_view> path_components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Compares whole components. Example: "/a/b" is at or below "/a", and "/a" is at or below itself,
// but "/ab" is not.
bool is_at_or_below(std::string_view path, std::string_view dir) {
  auto p = path_components(path), d = path_components(dir);
  return p.size() >= d.size() && std::equal(d.begin(), d.end(), p.begin());
}

// `path` as seen from directory `from` (both absolute and canonical): "..", then the rest.
std::string relative_path(std::string_view path, std::string_view from) {
  // Example: /a/b/c seen from /a/d/e shares one component, so it climbs twice: "../../b/c".
  // Identical paths give ".".
  auto p = path_components(path), f = path_components(from);
  size_t common = 0;
  while (common < p.size() && common < f.size() && p[common] == f[common]) ++common;
  std::string out;
  for (size_t k = common; k < f.size(); ++k) out += out.empty() ? ".." : "/..";
  for (size_t k = common; k < p.size(); ++k) {
    if (!out.empty()) out += '/';
    out += p[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

asio::awaitable<int> realpath(CommandContext& ctx) {
  enum { kRelativeTo = 256, kRelativeBase };
  static const OptSpec specs[] = {{'e', 'e', "canonicalize-existing"},
                                  {'m', 'm', "canonicalize-missing"}, {'s', 's', "no-symlinks"},
                                  {'q', 'q', "quiet"}, {kRelativeTo, 0, "relative-to", true},
                                  {kRelativeBase, 0, "relative-base", true}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  if (args->operands.empty()) {
    usage_error(ctx, "missing operand", "realpath");
    co_return 1;
  }
  auto resolve = [&](const std::string& op) -> asio::awaitable<Result<std::string>> {
    // The empty operand names no file, whatever the options say.
    if (op.empty()) co_return Unexpected(Error::io_error(IoErrorKind::NotFound, "No such file or directory"));
    // -s resolves no links: the path is only made absolute and any trailing slash dropped. A
    // "dir/" name must still exist unless -m; without -e only errors other than "not found" count.
    if (args->has('s')) {
      std::string path = ctx.resolve(op);
      if (names_directory_only(path) && !args->has('m'))
        if (auto m = co_await ctx.fs.stat(path); !m && (args->has('e') || m.error().io.kind != IoErrorKind::NotFound))
          co_return Unexpected(m.error());
      co_return without_trailing_slash(path);
    }
    co_return co_await canonicalize(ctx, unresolved_absolute(ctx, op), args->has('e'), args->has('m'));
  };
  // The directories of --relative-to and --relative-base are resolved as the operands are.
  std::optional<std::string> relative_to, relative_base;
  // Both directories go through the same resolver as the operands, so -s, -e and -m apply to them
  // too. A failure ends the command with status 1.
  for (int id : {kRelativeTo, kRelativeBase}) {
    auto dir = args->last(id);
    if (!dir) continue;
    auto r = co_await resolve(*dir);
    if (!r) {
      complain_io(ctx, *dir, r.error());
      co_return 1;
    }
    (id == kRelativeTo ? relative_to : relative_base) = *r;
  }
  // --relative-base alone also acts as the directory paths are made relative to.
  if (relative_base && !relative_to) relative_to = relative_base;
  // A --relative-to outside --relative-base makes every path absolute.
  if (relative_base && !is_at_or_below(*relative_to, *relative_base)) relative_to.reset();
  int status = 0;
  for (const auto& op : args->operands) {
    auto r = co_await resolve(op);
    if (!r) {
      if (!args->has('q')) complain_io(ctx, op, r.error());
      status = 1;
      continue;
    }
    std::string shown = *r;
    // With a base, only paths inside it become relative. Example: base /a turns /a/b/c into "b/c"
    // and leaves /x/y absolute.
    if (relative_to && (!relative_base || is_at_or_below(shown, *relative_base)))
      shown = relative_path(shown, *relative_to);
    ctx.print(shown + "\n");
  }
  co_return status;
}

// -------------------------------------------------------------------------------------- chmod

namespace {

// Applies a chmod mode text (octal, or symbolic clauses like u+x,go-w,a=r) to `mode`.
std::optional<std::uint32_t> apply_mode(std::string_view text, std::uint32_t mode, bool is_dir) {
  // Octal text of up to four digits replaces the whole mode, so "755" gives 0755 whatever the file
  // had.
  if (!text.empty() && text.find_first_not_of("01234567") == std::string_view::npos) {
    if (text.size() > 4) return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(std::string(text), nullptr, 8));
  }
  size_t i = 0;
  // The text is read as comma-separated clauses. The empty text fails, because a clause needs an
  // operator.
  while (i <= text.size()) {
    std::uint32_t who = 0;
    while (i < text.size() && std::string_view("ugoa").find(text[i]) != std::string_view::npos) {
      switch (text[i]) {
        // Each class also carries its special bit: u has set-user-ID, g set-group-ID, o the sticky
        // bit. This is how "s" and "t" reach only the intended classes.
        case 'u': who |= 04700; break;
        case 'g': who |= 02070; break;
        case 'o': who |= 01007; break;
        case 'a': who |= 07777; break;
      }
      ++i;
    }
    bool implicit = who == 0;
    if (implicit) who = 07777;
    // A clause needs at least one of + - =, e.g. "u" alone is invalid.
    if (i >= text.size() || std::string_view("+-=").find(text[i]) == std::string_view::npos)
      return std::nullopt;
    // Several operators may follow one who-part, e.g. "u+r-w".
    while (i < text.size() && std::string_view("+-=").find(text[i]) != std::string_view::npos) {
      char op = text[i++];
      std::uint32_t bits = 0;
      while (i < text.size() && std::string_view("rwxXstugo").find(text[i]) != std::string_view::npos) {
        switch (text[i]) {
          case 'r': bits |= 0444; break;
          case 'w': bits |= 0222; break;
          case 'x': bits |= 0111; break;
          // X adds execute only for a directory or when some execute bit is already set, in the
          // mode as earlier clauses left it.
          case 'X': if (is_dir || (mode & 0111)) bits |= 0111; break;
          case 's': bits |= 06000; break;
          case 't': bits |= 01000; break;
          // u, g and o copy another class's bits into all three positions, then the who-mask picks
          // the targets. Example: 0750 with "o=g" gives g=5, so 0555 masked to 05, giving 0755.
          case 'u': bits |= ((mode >> 6) & 7) * 0111; break;
          case 'g': bits |= ((mode >> 3) & 7) * 0111; break;
          case 'o': bits |= (mode & 7) * 0111; break;
        }
        ++i;
      }
      std::uint32_t mask = who;
      // Without a who, group and other write are masked off. Example: "+w" on 0444 gives 0644, and
      // "+x" on 0644 gives 0755.
      if (implicit) mask &= ~022u;  // the usual umask for "+w" without a who
      bits &= mask;
      if (op == '+') mode |= bits;
      else if (op == '-') mode &= ~bits;
      else mode = (mode & ~(who & 07777)) | bits;
    }
    if (i >= text.size()) break;
    if (text[i] != ',') return std::nullopt;
    ++i;
  }
  return mode;
}

asio::awaitable<int> chmod_one(CommandContext& ctx, const std::string& shown, const std::string& path,
                               std::string_view mode_text, bool recursive) {
  // The operand is looked at through its links, so a named link changes its target.
  auto md = co_await stat_follow(ctx, path);
  if (!md) {
    complain(ctx, "cannot access " + quoted(shown) + ": " + io_error_text(md.error()));
    co_return 1;
  }
  // The mode is worked out per file, because X and the u/g/o copies depend on each file's current
  // mode.
  auto mode = apply_mode(mode_text, md->mode, md->is_dir());
  if (!mode) {
    complain(ctx, "invalid mode: " + curly(mode_text));
    co_return 1;
  }
  auto r = co_await ctx.fs.chmod(path, *mode);
  if (!r) {
    complain(ctx, "changing permissions of " + quoted(shown) + ": " + io_error_text(r.error()));
    co_return 1;
  }
  int status = 0;
  // Recursion skips link entries, so it never leaves the tree. An unreadable directory is skipped
  // without a message.
  if (recursive && md->is_dir()) {
    auto entries = co_await ctx.fs.read_dir(path);
    if (entries) {
      for (const auto& e : *entries) {
        if (e.metadata.is_symlink()) continue;
        int s = co_await chmod_one(ctx, join_path(shown, e.name), join_path(path, e.name),
                                   mode_text, true);
        status = std::max(status, s);
      }
    }
  }
  co_return status;
}

}  // namespace

asio::awaitable<int> chmod(CommandContext& ctx) {
  // Only -R has an effect below.
  static const OptSpec specs[] = {{'R', 'R', "recursive"}, {'v', 'v', "verbose"},
                                  {'f', 'f', "silent"}};
  // Symbolic modes such as -x look like options: take them as the mode when they parse as one.
  std::vector<std::string> args(ctx.args.begin() + (ctx.args.empty() ? 0 : 1), ctx.args.end());
  std::optional<std::string> mode_text;
  bool recursive = false;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // After "--" the first word becomes the mode if none was taken yet; all the rest are files.
      for (++i; i < args.size(); ++i) (mode_text ? files.push_back(args[i]) : void(mode_text = args[i]));
      break;
    }
    // A dash word that parses as a mode is the mode. Example: "-w" is a mode, while "-R" is not
    // ('R' is no permission letter), so it falls to option parsing.
    if (!mode_text && a.size() > 1 && a[0] == '-' && apply_mode(a, 0, false)) {
      mode_text = a;
      continue;
    }
    // Each remaining dash word is parsed alone against the option table. An unknown one is a usage
    // error.
    if (a.size() > 1 && a[0] == '-') {
      std::string error;
      std::vector<std::string> one{a};
      auto parsed = textproc::parse_args(one, specs, error);
      if (!parsed) {
        usage_error(ctx, error, "chmod");
        co_return 1;
      }
      if (parsed->has('R')) recursive = true;
      continue;
    }
    // The first plain word is the mode; every later one is a file.
    if (!mode_text) mode_text = a;
    else files.push_back(a);
  }
  if (!mode_text) {
    usage_error(ctx, "missing operand", "chmod");
    co_return 1;
  }
  if (files.empty()) {
    usage_error(ctx, "missing operand after " + curly(*mode_text), "chmod");
    co_return 1;
  }
  // The mode is checked against zero before any file is touched. An invalid mode stops the command
  // before any change.
  if (!apply_mode(*mode_text, 0, false)) {
    usage_error(ctx, "invalid mode: " + curly(*mode_text), "chmod");
    co_return 1;
  }
  int status = 0;
  for (const auto& f : files) {
    int s = co_await chmod_one(ctx, f, ctx.resolve(f), *mode_text, recursive);
    status = std::max(status, s);
  }
  co_return status;
}

// --------------------------------------------------------------------------------------- stat

namespace {

std::string file_type_text(const Metadata& md) {
  switch (md.type) {
    // An empty regular file has its own wording.
    case FileType::Regular: return md.size == 0 ? "regular empty file" : "regular file";
    case FileType::Directory: return "directory";
    case FileType::Symlink: return "symbolic link";
    case FileType::Fifo: return "fifo";
    case FileType::CharDevice: return "character special file";
  }
  return "unknown";
}

// Full UTC date with nanoseconds and the numeric offset.
std::string full_time(SystemTime t) { return textproc::format_date("%Y-%m-%d %H:%M:%S.%N %z", stamp(t)); }

long long epoch_seconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Backslash escapes are read only for --printf (-c prints them as they are).
std::string stat_format(std::string_view fmt, const std::string& name, const Metadata& md,
                        const std::string& link_target, bool escapes) {
  std::string out;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // Only \n and \t are translated; any other escaped character is printed itself, so "\\\\"
    // gives one backslash. A lone trailing backslash is printed as is.
    if (escapes && c == '\\' && i + 1 < fmt.size()) {
      char n = fmt[++i];
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
      continue;
    }
    // A '%' at the very end is printed as is.
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    char d = fmt[++i];
    char oct[16];
    switch (d) {
      case 'n': out += name; break;
      case 'N':
        out += quoted(name);
        if (md.is_symlink()) out += " -> " + quoted(link_target);
        break;
      case 's': out += std::to_string(md.size); break;
      // %a prints the permission bits in octal without a leading zero. Example: 0644 prints "644".
      case 'a': std::snprintf(oct, sizeof oct, "%o", md.mode & 07777); out += oct; break;
      case 'A': out += permission_string(md); break;
      case 'F': out += file_type_text(md); break;
      case 'h': out += md.is_dir() ? "2" : "1"; break;
      // The owner is always reported as "user" with id 1000, and the inode as 0.
      case 'U': case 'G': out += "user"; break;
      case 'u': case 'g': out += "1000"; break;
      // %b counts 512-byte units. Example: a 5000-byte file has 8 KiB, so it prints 16.
      case 'b': out += std::to_string(blocks_1k(md) * 2); break;
      case 'B': out += "512"; break;
      case 'i': out += "0"; break;
      // All time letters report the modification time.
      case 'y': case 'x': case 'z': case 'w': out += full_time(md.modified); break;
      case 'Y': case 'X': case 'Z': case 'W': out += std::to_string(epoch_seconds(md.modified)); break;
      case '%': out += '%'; break;
      // An unknown letter is printed with its '%', e.g. "%q" stays "%q".
      default: out += '%'; out += d; break;
    }
  }
  return out;
}

}  // namespace

asio::awaitable<int> stat(CommandContext& ctx) {
  static const OptSpec specs[] = {{'c', 'c', "format", true}, {'L', 'L', "dereference"},
                                  {256, 0, "printf", true}, {'t', 't', "terse"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  if (args->operands.empty()) {
    usage_error(ctx, "missing operand", "stat");
    co_return 1;
  }
  int status = 0;
  for (const auto& op : args->operands) {
    std::string path = ctx.resolve(op);
    // (GCC 12 mishandles co_await inside a conditional expression: keep them apart.)
    Result<Metadata> md = Metadata{};
    // -L follows links. By default a link is described as itself.
    if (args->has('L')) md = co_await stat_follow(ctx, path);
    else md = co_await ctx.fs.stat(path);
    if (!md) {
      complain(ctx, "cannot statx " + quoted(op) + ": " + io_error_text(md.error()));
      status = 1;
      continue;
    }
    std::string target;
    // A link's target is read only when the described file is itself a link.
    if (md->is_symlink()) {
      auto t = co_await ctx.fs.read_link(path);
      if (t) target = *t;
    }
    std::string out;
    // The format options are chosen in a fixed order: -c wins over --printf, which wins over -t.
    // -c adds a newline; --printf adds none and reads escapes.
    if (auto f = args->last('c')) {
      out = stat_format(*f, op, *md, target, false) + "\n";
    } else if (auto f = args->last(256)) {
      out = stat_format(*f, op, *md, target, true);
    } else if (args->has('t')) {
      // The terse line goes through the same formatter, with fixed zero fields and a 4096-byte I/O
      // block.
      out = stat_format("%n %s %b %f %u %g 0 %i %h 0 0 %X %Y %Z %W 4096", op, *md, target, false) + "\n";
    } else {
      std::string name_line = md->is_symlink() ? quoted(op) + " -> " + quoted(target) : op;
      char mode_oct[16];
      // Here the mode is padded to four octal digits. Example: 0644 prints "0644".
      std::snprintf(mode_oct, sizeof mode_oct, "%04o", md->mode & 07777);
      out = "  File: " + name_line + "\n" +
            "  Size: " + std::to_string(md->size) + "\tBlocks: " +
            std::to_string(blocks_1k(*md) * 2) + "\tIO Block: 4096   " + file_type_text(*md) + "\n" +
            "Access: (" + mode_oct + "/" + permission_string(*md) + ")  Uid: ( 1000/    user)   Gid: ( 1000/    user)\n" +
            "Modify: " + full_time(md->modified) + "\n" +
            "Change: " + full_time(md->changed) + "\n";
    }
    ctx.print(out);
  }
  co_return status;
}

// ---------------------------------------------------------------------------------------- tee

asio::awaitable<int> tee(CommandContext& ctx) {
  static const OptSpec specs[] = {{'a', 'a', "append"}, {'i', 'i', "ignore-interrupts"},
                                  {'p', 'p', ""}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  int status = 0;
  // All of the input is taken first, then written to each operand (appended with -a), then passed
  // on once.
  std::string content(ctx.input);
  for (const auto& op : args->operands) {
    auto r = co_await write_operand(ctx, op, content, args->has('a'));
    if (!r) {
      complain_io(ctx, op, r.error());
      status = 1;
    }
  }
  emit(ctx, content);
  co_return status;
}

// --------------------------------------------------------------------------- basename, dirname

asio::awaitable<int> basename(CommandContext& ctx) {
  static const OptSpec specs[] = {{'a', 'a', "multiple"}, {'s', 's', "suffix", true},
                                  {'z', 'z', "zero"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  const auto& ops = args->operands;
  if (ops.empty()) {
    usage_error(ctx, "missing operand", "basename");
    co_return 1;
  }
  std::optional<std::string> suffix = args->last('s');
  // -s implies -a: every operand is a name.
  bool multiple = args->has('a') || suffix.has_value();
  // Without -a at most two operands are allowed, and the second is the suffix.
  if (!multiple && ops.size() > 2) {
    usage_error(ctx, "extra operand " + curly(ops[2]), "basename");
    co_return 1;
  }
  std::vector<std::string> names;
  if (multiple) names = ops;
  else {
    names.push_back(ops[0]);
    if (ops.size() == 2) suffix = ops[1];
  }
  std::string out;
  char end = args->has('z') ? '\0' : '\n';
  for (const auto& n : names) {
    std::string b = base_name(n);
    // The suffix is removed only when the name is longer than it. Example: "/a/b.txt .txt" gives
    // "b", while ".txt .txt" stays ".txt".
    if (suffix && !suffix->empty() && b.size() > suffix->size() &&
        b.compare(b.size() - suffix->size(), suffix->size(), *suffix) == 0)
      b.resize(b.size() - suffix->size());
    out += b;
    out += end;
  }
  ctx.print(out);
  co_return 0;
}

asio::awaitable<int> dirname(CommandContext& ctx) {
  static const OptSpec specs[] = {{'z', 'z', "zero"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  if (args->operands.empty()) {
    usage_error(ctx, "missing operand", "dirname");
    co_return 1;
  }
  std::string out;
  for (const auto& n : args->operands) {
    out += dir_name(n);
    // -z ends each name with a NUL instead of a newline.
    out += args->has('z') ? '\0' : '\n';
  }
  ctx.print(out);
  co_return 0;
}

}  // namespace kivo::shell::commands
