// cmp, du, truncate, split, shuf, join: whole-file commands over the interpreter's filesystem.
//
// Disk usage has no disk underneath: du counts what an ext4 disk would use, a 4 KiB block per
// started 4 KiB of a file, one block per directory, none for a symbolic link (the apparent
// sizes of -b are the byte counts, 4096 for a directory, the target's length for a link).
#include <algorithm>
#include <random>
#include <set>

#include "shell/commands/common.hpp"
#include "shell/commands/standard_list.hpp"
#include "shell/expand/glob.hpp"

namespace kivo::shell::commands {

using textproc::OptSpec;

namespace {

// A size with an optional multiplier suffix as GNU tools read them: K M G T P E (powers of
// 1024), with B (KB, MB, ...: powers of 1000) or iB; a bare "b" is 512. nullopt when invalid.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  // At least one leading digit is required, so "", "K" and "-1" are invalid.
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == 0) return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t k = 0; k < i; ++k) {
    // Rejects any value whose next step of n * 10 + digit could pass UINT64_MAX.
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(text[k] - '0');
  }
  std::string_view unit = text.substr(i);
  if (unit.empty()) return n;
  // Only a lowercase bare "b" means 512; a bare "B" is not in kUnits and is invalid.
  if (unit == "b") return n * 512;
  static constexpr std::string_view kUnits = "KMGTPE";
  // The unit letter is case-insensitive: "2k" and "2K" are both 2048.
  std::size_t power = kUnits.find(static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0]))));
  if (power == std::string_view::npos) return std::nullopt;
  std::string_view rest = unit.substr(1);
  std::uint64_t base = 1024;
  // After the letter, "B" means powers of 1000, and "iB" or nothing means powers of 1024: "2KB" is
  // 2000, while "2K" and "2KiB" are 2048.
  if (rest == "B") base = 1000;
  else if (!rest.empty() && rest != "iB") return std::nullopt;
  std::uint64_t m = 1;
  // m becomes base raised to power + 1: K (index 0) gives 1024, M gives 1024^2, E (index 5) gives
  // 1024^6.
  for (std::size_t p = 0; p <= power; ++p) {
    if (m > UINT64_MAX / base) return std::nullopt;
    m *= base;
  }
  // An overflowing product is invalid. The n != 0 test avoids dividing by zero, and zero with any
  // unit is zero.
  if (n != 0 && m > UINT64_MAX / n) return std::nullopt;
  return n * m;
}

// The lines of a text, each with its newline when it has one.
std::vector<std::string_view> lines_with_ends(std::string_view text, char end = '\n') {
  // The terminator stays on each line, and a last line without one is kept as it is. Empty text
  // gives no lines. "a\n\nb" gives "a\n", "\n" and "b".
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t e = text.find(end, pos);
    std::size_t stop = e == std::string_view::npos ? text.size() : e + 1;
    out.push_back(text.substr(pos, stop - pos));
    pos = stop;
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------------------------------------- cmp

asio::awaitable<int> cmp(CommandContext& ctx) {
  // Id 256 is --quiet, which has no letter and acts like -s.
  static const OptSpec specs[] = {{'l', 'l', "verbose"},        {'s', 's', "silent"}, {256, 0, "quiet"},
                                  {'b', 'b', "print-bytes"},    {'n', 'n', "bytes", true},
                                  {'i', 'i', "ignore-initial", true}};
  std::string error;
  // Parses directly so that a usage error goes through trouble, which prints the message with
  // cmp's hint and gives status 2.
  std::span<const std::string> rest(ctx.args.data() + 1, ctx.args.size() - 1);
  auto args = textproc::parse_args(rest, specs, error);
  auto trouble = [&](const std::string& message) {
    complain(ctx, message);
    complain(ctx, "Try 'cmp --help' for more information.");
    return 2;
  };
  if (!args) co_return trouble(error);
  const auto& ops = args->operands;
  // One operand is the minimum: the second defaults to standard input, and the third and fourth
  // are skip counts.
  if (ops.empty()) co_return trouble("missing operand after 'cmp'");
  if (ops.size() > 4) co_return trouble("extra operand '" + ops[4] + "'");
  const bool silent = args->has('s') || args->has(256), verbose = args->has('l'), bytes = args->has('b');
  std::uint64_t skip[2] = {0, 0};
  // --ignore-initial takes SKIP1:SKIP2, or one SKIP for both inputs: "10:2K" skips 10 bytes of the
  // first and 2048 of the second.
  if (auto i = args->last('i')) {
    auto colon = i->find(':');
    auto a = parse_size(i->substr(0, colon));
    auto b = colon == std::string::npos ? a : parse_size(i->substr(colon + 1));
    if (!a || !b) co_return trouble("invalid --ignore-initial value '" + *i + "'");
    skip[0] = *a;
    skip[1] = *b;
  }
  // A third or fourth operand overrides -i for the first or second input.
  for (int k = 0; k < 2; ++k)
    if (ops.size() > static_cast<std::size_t>(2 + k)) {
      auto s = parse_size(ops[2 + k]);
      if (!s) co_return trouble("invalid --ignore-initial value '" + ops[2 + k] + "'");
      skip[k] = *s;
    }
  std::optional<std::uint64_t> limit;
  if (auto n = args->last('n')) {
    limit = parse_size(*n);
    if (!limit) co_return trouble("invalid --bytes value '" + *n + "'");
  }
  const std::string names[2] = {ops[0], ops.size() > 1 ? ops[1] : std::string("-")};
  SharedBytes data[2];
  for (int k = 0; k < 2; ++k) {
    auto c = co_await read_operand(ctx, names[k]);
    if (!c) {
      // -s hides the message, but the status is still 2.
      if (!silent) complain_io_unquoted(ctx, names[k], c.error());
      co_return 2;
    }
    data[k] = std::move(*c);
  }
  std::string_view a = data[0].view(), b = data[1].view();
  // A skip longer than the input leaves an empty view instead of running past its end.
  a.remove_prefix(std::min<std::uint64_t>(skip[0], a.size()));
  b.remove_prefix(std::min<std::uint64_t>(skip[1], b.size()));
  // Only the length both inputs share is compared, capped by -n.
  std::uint64_t n = std::min(a.size(), b.size());
  if (limit) n = std::min<std::uint64_t>(n, *limit);
  // Shows a byte the way cat -v does: the high bit adds "M-", control bytes become ^ plus a
  // letter, and 127 becomes "^?". For example 0x81 gives "M-^A" and 0x0a gives "^J".
  auto shown_byte = [](unsigned char c) {
    std::string s;
    if (c >= 128) {
      s += "M-";
      c -= 128;
    }
    if (c < 32) s += "^" + std::string(1, static_cast<char>(c + 64));
    else if (c == 127) s += "^?";
    else s += static_cast<char>(c);
    return s;
  };
  // Octal right-aligned to three columns: 10 gives " 12".
  auto octal = [](unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%3o", c);
    return std::string(buf);
  };
  std::uint64_t line = 1;
  bool differ = false;
  std::string out;
  // -l numbers its lines with room for the largest offset it could print
  const std::size_t offset_width = std::to_string(n).size();
  for (std::uint64_t i = 0; i < n; ++i) {
    // The deadline is checked once every 65536 bytes. An expired run exits 2 without printing the
    // collected output.
    if ((i & 0xffff) == 0 && ctx.run_deadline().expired()) co_return 2;
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) {
      differ = true;
      // -s needs only the status, so the first difference ends the scan.
      if (silent) break;
      if (!verbose) {
        // The byte and line numbers are 1-based; line counts the newlines seen before this byte.
        out = names[0] + " " + names[1] + " differ: byte " + std::to_string(i + 1) + ", line " + std::to_string(line);
        if (bytes) {
          std::string xs = shown_byte(x), ys = shown_byte(y);
          out += " is " + octal(x) + " " + xs + " " + octal(y) + " " + ys;
        }
        out += "\n";
        break;
      }
      std::string off = std::to_string(i + 1);
      // An -l row is the padded offset, then the octal value of each byte. With -b, each octal
      // value is followed by its shown form, and the first shown form is padded to four columns.
      std::string row = std::string(offset_width - std::min(offset_width, off.size()), ' ') + off + " " + octal(x);
      if (bytes) {
        std::string xs = shown_byte(x);
        row += " " + xs + std::string(xs.size() < 4 ? 4 - xs.size() : 0, ' ') + " " + octal(y) + " " + shown_byte(y);
      } else {
        row += " " + octal(y);
      }
      out += row + "\n";
    }
    // Line numbers come from the first input's bytes; up to the first difference these equal the
    // second input's.
    if (x == '\n') ++line;
  }
  emit(ctx, out);
  // Without -l the first difference decides the result, and a shorter input is not reported then.
  if (differ && (silent || !verbose)) co_return 1;
  // One input ended before the other (within the limit): EOF on the shorter one.
  const bool a_short = a.size() < b.size(), b_short = b.size() < a.size();
  // One input being shorter counts as a difference only when the -n limit was not reached first;
  // reaching the limit means every byte asked for matched.
  if ((a_short || b_short) && (!limit || n < *limit)) {
    if (!silent) {
      const std::string& name = a_short ? names[0] : names[1];
      if (n == 0) complain(ctx, "EOF on " + name + " which is empty");
      else if (verbose) complain(ctx, "EOF on " + name + " after byte " + std::to_string(n));
      else if (a[n - 1] == '\n')  // after a whole line, or inside the line the file ends in
        complain(ctx, "EOF on " + name + " after byte " + std::to_string(n) + ", line " + std::to_string(line - 1));
      else
        complain(ctx, "EOF on " + name + " after byte " + std::to_string(n) + ", in line " + std::to_string(line));
    }
    co_return 1;
  }
  co_return differ ? 1 : 0;
}

// -------------------------------------------------------------------------------------------- du

namespace {

// Options and state shared by every operand of one du call. seen spans all operands, so a path
// reached twice is counted once; out collects every line until the end.
struct DuRun {
  bool all = false, apparent = false, human = false, total = false, summarize = false;
  // Bytes per printed unit; each size is rounded up to whole units.
  std::uint64_t block = 1024;            // -k, -m, -B
  std::optional<std::uint64_t> max_depth;
  std::vector<GlobPattern> excludes;
  std::set<std::string> seen;            // paths counted already (du counts a file once)
  std::string out;
  int status = 0;
};

// The bytes du counts for one entry. A directory is 4096 in both modes. An apparent size is the
// byte count. On disk only regular files use space, in whole 4096-byte blocks: 1 byte gives 4096
// and 4097 gives 8192.
std::uint64_t disk_bytes(const Metadata& md, bool apparent) {
  if (md.is_dir()) return 4096;
  if (apparent) return md.size;
  if (!md.is_file()) return 0;
  return (md.size + 4095) / 4096 * 4096;
}

// Sizes as du -h shows them: one decimal below 10, rounded up, K M G T.
std::string human_size(std::uint64_t bytes) {
  // Below 1024 the size is printed as a plain byte count with no unit.
  if (bytes < 1024) return std::to_string(bytes);
  static const char* kUnits = "KMGTPE";
  double v = static_cast<double>(bytes);
  int u = -1;
  // Divides by 1024 until the value is below 1024; u indexes "KMGTPE", so 1536 bytes gives 1.5
  // with u = 0 (K).
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  if (v < 10) {
    // Rounds up to one decimal: 1.51 becomes 1.6. Rounding can reach 10 (9.95 becomes 10.0), which
    // is printed whole as "10K".
    double r = std::ceil(v * 10) / 10;
    if (r >= 10) return std::to_string(static_cast<long long>(r)) + kUnits[u];
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%c", r, kUnits[u]);
    return buf;
  }
  // From 10 upward the value is rounded up to a whole number. A result of 1024 moves to the next
  // unit, so 1023.5K is shown as "1.0M".
  auto whole = static_cast<long long>(std::ceil(v));
  if (whole >= 1024 && u < 5) return "1.0" + std::string(1, kUnits[u + 1]);
  return std::to_string(whole) + kUnits[u];
}

std::string du_size(const DuRun& run, std::uint64_t bytes) {
  if (run.human) return human_size(bytes);
  // Ceiling division: with blocks of 1024, 4096 bytes print as 4 and 1 byte as 1.
  return std::to_string((bytes + run.block - 1) / run.block);
}

// Each pattern is tried on the entry's name and on its shown path, so "*.log" excludes
// "dir/sub/x.log" by its name.
bool excluded(CommandContext& ctx, const DuRun& run, const std::string& shown) {
  for (const auto& p : run.excludes)
    if (p.matches(base_name(shown), ctx.run_deadline()) || p.matches(shown, ctx.run_deadline())) return true;
  return false;
}

// Adds up `path` (shown as `shown`) and what is below it; prints the lines its depth allows.
asio::awaitable<std::uint64_t> du_walk(CommandContext& ctx, DuRun& run, const std::string& path,
                                       const std::string& shown, const Metadata& md, std::uint64_t depth) {
  // A path seen before adds nothing and prints nothing.
  if (!run.seen.insert(path).second) co_return 0;
  std::uint64_t size = disk_bytes(md, run.apparent);
  // The operand is depth 0. Entries deeper than -d are not printed, but their sizes still add up
  // into their parents.
  const bool within = !run.max_depth || depth <= *run.max_depth;
  if (md.is_dir()) {
    auto entries = co_await ctx.fs.read_dir(path);
    if (!entries) {
      // An unreadable directory is reported and sets the status to 1; its own 4096 bytes are still
      // counted and printed.
      complain(ctx, "cannot read directory " + quote_name_always(shown) + ": " + io_error_text(entries.error()));
      run.status = 1;
    } else {
      for (const auto& e : *entries) {
        // A stop returns the partial size; the caller's loop then stops too.
        if (ctx.should_stop()) co_return size;
        std::string child_shown = join_path(shown, e.name);
        // Excluded entries are neither printed nor counted.
        if (excluded(ctx, run, child_shown)) continue;
        size += co_await du_walk(ctx, run, join_path(path, e.name), child_shown, e.metadata, depth + 1);
      }
    }
    // A directory's line comes after those of its contents, so the deepest lines are printed
    // first.
    if (within) run.out += du_size(run, size) + "\t" + shown + "\n";
  } else if ((run.all || depth == 0) && within) {
    run.out += du_size(run, size) + "\t" + shown + "\n";
  }
  co_return size;
}

}  // namespace

// du's entry point; the status is 1 after any usage error or any operand or directory that could
// not be read.
asio::awaitable<int> du(CommandContext& ctx) {
  enum { kApparent = 256, kExclude, kMaxDepth };
  static const OptSpec specs[] = {{'a', 'a', "all"},      {'s', 's', "summarize"}, {'h', 'h', "human-readable"},
                                  {'c', 'c', "total"},    {'k', 'k', ""},          {'m', 'm', ""},
                                  {'b', 'b', "bytes"},    {'d', 'd', "max-depth", true},
                                  {'B', 'B', "block-size", true}, {kApparent, 0, "apparent-size"},
                                  {kExclude, 0, "exclude", true}, {'L', 'L', "dereference"},
                                  {'x', 'x', "one-file-system"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  DuRun run;
  run.all = args->has('a');
  run.summarize = args->has('s');
  run.human = args->has('h');
  run.total = args->has('c');
  // -b and --apparent-size both select byte counts in place of disk blocks.
  run.apparent = args->has('b') || args->has(kApparent);
  // the last unit option wins
  for (const auto& o : args->opts) {
    if (o.id == 'k') run.block = 1024, run.human = false;
    else if (o.id == 'm') run.block = 1 << 20, run.human = false;
    else if (o.id == 'b') run.block = 1, run.human = false;
    else if (o.id == 'h') run.human = true;
    else if (o.id == 'B') {
      auto b = parse_size(o.value);
      // "-B 0" is refused, which also keeps du_size's divisor above zero.
      if (!b || *b == 0) {
        complain(ctx, "invalid -B argument " + curly(o.value));
        co_return 1;
      }
      run.block = *b;
      run.human = false;
    }
  }
  if (auto d = args->last('d')) {
    auto n = textproc::parse_integer(*d);
    if (!n || *n < 0) {
      complain(ctx, "invalid maximum depth " + curly(*d));
      co_return 1;
    }
    run.max_depth = static_cast<std::uint64_t>(*n);
  }
  // -s is depth 0, so any other -d conflicts with it.
  if (run.summarize) {
    if (run.max_depth && *run.max_depth != 0) {
      complain(ctx, "cannot both summarize and show all entries");
      co_return 1;
    }
    run.max_depth = 0;
  }
  for (const auto& p : args->all(kExclude)) run.excludes.emplace_back(p);
  auto ops = args->operands;
  // With no operands the current directory is measured.
  if (ops.empty()) ops.push_back(".");
  std::uint64_t total = 0;
  for (const auto& op : ops) {
    if (ctx.should_stop()) co_return 1;
    // An empty operand is reported, and the remaining operands are still measured.
    if (op.empty()) {
      complain(ctx, "invalid zero-length file name");
      run.status = 1;
      continue;
    }
    std::string path = ctx.resolve(op);
    // (one co_await per statement: GCC mishandles them inside a conditional expression)
    Result<Metadata> md = Metadata{};
    // -L follows a link operand to its target. Otherwise the link itself is measured, which uses
    // no blocks.
    if (args->has('L')) md = co_await stat_follow(ctx, path);
    else md = co_await ctx.fs.stat(path);
    if (!md) {
      complain(ctx, "cannot access " + quote_name_always(op) + ": " + io_error_text(md.error()));
      run.status = 1;
      continue;
    }
    // The -c total sums each operand's size; a path counted already adds 0.
    total += co_await du_walk(ctx, run, path, op, *md, 0);
  }
  if (run.total) run.out += du_size(run, total) + "\ttotal\n";
  // The whole report is written once, after all operands.
  emit(ctx, run.out);
  co_return run.status;
}

// -------------------------------------------------------------------------------------- truncate

asio::awaitable<int> truncate(CommandContext& ctx) {
  static const OptSpec specs[] = {{'s', 's', "size", true}, {'r', 'r', "reference", true},
                                  {'c', 'c', "no-create"},  {'o', 'o', "io-blocks"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  auto size_text = args->last('s');
  auto reference = args->last('r');
  // Either --size or --reference is required.
  if (!size_text && !reference) {
    usage_error(ctx, "you must specify either " + curly("--size") + " or " + curly("--reference"));
    co_return 1;
  }
  if (args->operands.empty()) {
    usage_error(ctx, "missing file operand");
    co_return 1;
  }
  // SIZE: [+-<>/%]N[unit]
  char op = 0;
  std::uint64_t amount = 0;
  if (size_text) {
    std::string_view s = *size_text;
    // An optional leading operator applies to the size: + grows, - shrinks, < caps, > sets a
    // minimum, / rounds down to a multiple, % rounds up to one.
    if (!s.empty() && std::string_view("+-<>/%").find(s[0]) != std::string_view::npos) {
      op = s[0];
      s.remove_prefix(1);
    }
    auto n = parse_size(s);
    if (!n) {
      complain(ctx, "Invalid number: " + curly(*size_text));
      co_return 1;
    }
    // Refused here because / and % divide by the amount below.
    if ((op == '/' || op == '%') && *n == 0) {
      complain(ctx, "division by zero");
      co_return 1;
    }
    amount = *n;
  }
  std::optional<std::uint64_t> ref_size;
  if (reference) {
    auto md = co_await stat_follow(ctx, ctx.resolve(*reference));
    if (!md) {
      complain(ctx, "cannot stat " + quote_name_always(*reference) + ": " + io_error_text(md.error()));
      co_return 1;
    }
    ref_size = md->size;
    // A --reference with an absolute --size is refused. With a relative size the reference's size
    // is the base, and with no --size the reference's size is the target.
    if (size_text && op == 0) {
      complain(ctx, "you must specify a relative " + curly("--size") + " with " + curly("--reference"));
      co_return 1;
    }
  }
  // A 1 GiB cap, since the new content is built in memory.
  constexpr std::uint64_t kMaxSize = 1ull << 30;  // the content is held in memory
  int status = 0;
  for (const auto& file : args->operands) {
    if (ctx.should_stop()) co_return 1;
    std::string path = ctx.resolve(file);
    // stat follows links, so a link to a directory is refused as a directory.
    auto md = co_await stat_follow(ctx, path);
    std::string content;
    if (md) {
      if (md->is_dir()) {
        complain(ctx, "cannot open " + quote_name_always(file) + " for writing: Is a directory");
        status = 1;
        continue;
      }
      auto c = co_await ctx.fs.read_file(path);
      if (!c) {
        complain(ctx, "cannot open " + quote_name_always(file) + " for writing: " + io_error_text(c.error()));
        status = 1;
        continue;
      }
      content = c->str();
    } else if (args->has('c')) {
      continue;
    }
    // The base is the reference's size when one is given, else the file's current size, which is 0
    // for a new file.
    const std::uint64_t base = ref_size.value_or(content.size());
    std::uint64_t target = base;
    switch (op) {
      // For base 100 and amount 30: + gives 130, - gives 70, < gives 30, > gives 100, / gives 90,
      // % gives 120.
      case 0: target = size_text ? amount : base; break;
      case '+': target = base + amount; break;
      // Shrinking below zero stops at an empty file.
      case '-': target = amount > base ? 0 : base - amount; break;
      case '<': target = std::min(base, amount); break;
      case '>': target = std::max(base, amount); break;
      case '/': target = base / amount * amount; break;
      case '%': target = (base + amount - 1) / amount * amount; break;
    }
    if (target > kMaxSize) {
      complain(ctx, "failed to truncate " + quote_name_always(file) + " at " + std::to_string(target) + " bytes: File too large");
      status = 1;
      continue;
    }
    // the new content is built in memory before it is written
    if (target > content.size() && !ctx.can_hold(target)) co_return 1;
    // Growing pads the content with NUL bytes; shrinking cuts it.
    content.resize(static_cast<std::size_t>(target), '\0');
    // The whole new content replaces the file.
    auto r = co_await write_operand(ctx, file, std::move(content), false);
    if (!r) {
      complain(ctx, "cannot open " + quote_name_always(file) + " for writing: " + io_error_text(r.error()));
      status = 1;
    }
  }
  co_return status;
}

// ----------------------------------------------------------------------------------------- split

namespace {

// The suffix of output file `index`: fixed `length` letters or digits, or (when the length was
// not given) two that widen as GNU's do: aa..yz, then zaaa..yzzz, zzaaaa..., each "z" a step.
std::optional<std::string> split_suffix(std::uint64_t index, std::size_t length, bool fixed, bool digits) {
  // Suffixes use the letters a to z, or the digits 0 to 9 with -d.
  const std::uint64_t radix = digits ? 10 : 26;
  const char first = digits ? '0' : 'a';
  std::string prefix;
  std::size_t len = length;
  if (!fixed) {
    // names that do not start with the last symbol come first, then that symbol and a longer name
    while (true) {
      // count is the number of names of this length that do not start with the last symbol: (radix
      // - 1) * radix^(len - 1). For letters of length 2 that is 650 names, aa to yz; index 650
      // then becomes prefix "z" with "aaa", that is "zaaa".
      std::uint64_t count = radix - 1;
      for (std::size_t k = 1; k < len; ++k) count *= radix;
      if (index < count) break;
      index -= count;
      prefix += static_cast<char>(first + radix - 1);
      ++len;
    }
  } else {
    std::uint64_t count = 1;
    for (std::size_t k = 0; k < len; ++k) {
      if (count > UINT64_MAX / radix) return std::string(len, first);
      count *= radix;
    }
    // With a fixed length the names run out after radix^length files: -a 1 with letters allows 26,
    // a to z.
    if (index >= count) return std::nullopt;
  }
  std::string s(len, first);
  // Writes the index in base radix from the right, padded with the first symbol: index 27 with two
  // letters gives "bb".
  for (std::size_t k = len; k-- > 0;) {
    s[k] = static_cast<char>(first + index % radix);
    index /= radix;
  }
  return prefix + s;
}

}  // namespace

asio::awaitable<int> split(CommandContext& ctx) {
  enum { kSuffix = 256, kNumericFrom };
  static const OptSpec specs[] = {{'l', 'l', "lines", true},        {'b', 'b', "bytes", true},
                                  {'C', 'C', "line-bytes", true},   {'n', 'n', "number", true},
                                  {'a', 'a', "suffix-length", true}, {'d', 'd', "numeric-suffixes"},
                                  {'x', 'x', "hex-suffixes"},       {'e', 'e', "elide-empty-files"},
                                  {kSuffix, 0, "additional-suffix", true}, {'t', 't', "separator", true},
                                  {256 + 10, 0, "verbose"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  const auto& ops = args->operands;
  if (ops.size() > 2) {
    usage_error(ctx, "extra operand " + curly(ops[2]));
    co_return 1;
  }
  // Input defaults to standard input and the name prefix to "x".
  const std::string input = ops.empty() ? "-" : ops[0];
  const std::string prefix = ops.size() > 1 ? ops[1] : "x";
  const std::string extra = args->last(kSuffix).value_or("");
  // A '/' in the extra suffix is refused, so every output stays beside the prefix's location.
  if (extra.find('/') != std::string::npos) {
    complain(ctx, "invalid suffix " + curly(extra) + ", contains directory separator");
    co_return 1;
  }
  const bool digits = args->has('d');
  std::size_t suffix_length = 2;
  bool fixed = false;
  if (auto a = args->last('a')) {
    auto n = textproc::parse_integer(*a);
    if (!n || *n < 0) {
      complain(ctx, "invalid suffix length: " + curly(*a));
      co_return 1;
    }
    // -a 0 is treated as 1. Giving -a at all switches to fixed-length suffixes.
    suffix_length = static_cast<std::size_t>(std::max(1LL, *n));
    fixed = true;
  }
  // -t uses its first character as the separator; an empty -t means newline.
  const char sep = args->last('t').value_or("\n").empty() ? '\n' : args->last('t').value_or("\n")[0];
  enum class Mode { Lines, Bytes, LineBytes, Chunks, LineChunks } mode = Mode::Lines;
  std::uint64_t amount = 1000;
  // Counts accept units ("-b 1K" is 1024 bytes); zero is refused with GNU's range message.
  auto positive = [&](const std::string& v, std::string_view what) -> std::optional<std::uint64_t> {
    auto n = parse_size(v);
    if (!n) {
      complain(ctx, "invalid number of " + std::string(what) + ": " + curly(v));
      return std::nullopt;
    }
    if (*n == 0) {
      complain(ctx, "invalid number of " + std::string(what) + ": " + curly(v) + ": Numerical result out of range");
      return std::nullopt;
    }
    return n;
  };
  // opts keeps the typed order, so the last of -l, -b, -C and -n sets both the mode and the
  // amount; other options are skipped.
  for (const auto& o : args->opts) {
    std::optional<std::uint64_t> n;
    if (o.id == 'l') mode = Mode::Lines, n = positive(o.value, "lines");
    else if (o.id == 'b') mode = Mode::Bytes, n = positive(o.value, "bytes");
    else if (o.id == 'C') mode = Mode::LineBytes, n = positive(o.value, "bytes");
    else if (o.id == 'n') {
      std::string v = o.value;
      mode = Mode::Chunks;
      // "-n l/4" means four chunks that end on line boundaries.
      if (v.rfind("l/", 0) == 0) {
        mode = Mode::LineChunks;
        v = v.substr(2);
      }
      n = positive(v, "chunks");
    } else {
      continue;
    }
    if (!n) co_return 1;
    amount = *n;
  }
  // The whole input is read into memory; the pieces are views into it and stay valid while content
  // is held.
  auto content = co_await read_operand(ctx, input);
  if (!content) {
    complain(ctx, "cannot open " + quote_name_always(input) + " for reading: " + io_error_text(content.error()));
    co_return 1;
  }
  std::string_view text = content->view();
  // The pieces, then the files.
  std::vector<std::string_view> pieces;
  switch (mode) {
    case Mode::Lines: {
      auto lines = lines_with_ends(text, sep);
      // Groups amount lines per piece. The lines lie next to each other in text, so a piece runs
      // from its first line's start to its last line's end.
      for (std::size_t i = 0; i < lines.size(); i += amount) {
        std::size_t end = std::min<std::size_t>(lines.size(), i + amount);
        const char* from = lines[i].data();
        pieces.emplace_back(from, static_cast<std::size_t>(lines[end - 1].data() + lines[end - 1].size() - from));
      }
      break;
    }
    case Mode::Bytes:
      // Fixed-size byte pieces; the last one may be shorter.
      for (std::size_t i = 0; i < text.size(); i += amount) pieces.push_back(text.substr(i, amount));
      break;
    case Mode::LineBytes: {
      // whole lines up to the size; a longer line is cut at it
      std::size_t i = 0;
      while (i < text.size()) {
        std::size_t end = std::min<std::size_t>(text.size(), i + amount);
        // Searches back for the last separator inside the window. If the line is longer than the
        // window, no separator is found there and the cut falls at the size. The final piece is
        // taken as it is.
        std::size_t last_nl = end < text.size() ? text.rfind(sep, end - 1) : std::string_view::npos;
        if (end < text.size() && last_nl != std::string_view::npos && last_nl >= i) end = last_nl + 1;
        pieces.push_back(text.substr(i, end - i));
        i = end;
      }
      break;
    }
    case Mode::Chunks:
    case Mode::LineChunks: {
      const std::uint64_t k = amount;
      std::size_t start = 0;
      for (std::uint64_t c = 0; c < k; ++c) {
        // Chunk c ends at size * (c + 1) / k, and the last chunk takes the rest: 10 bytes in 3
        // chunks end at 3, 6 and 10.
        std::size_t end = c + 1 == k ? text.size() : static_cast<std::size_t>(text.size() * (c + 1) / k);
        if (mode == Mode::LineChunks && end < text.size() && end > start) {
          // A line chunk is extended to the end of the line that holds its last byte, or to the
          // end of the text when no separator follows.
          std::size_t nl = text.find(sep, end - 1);
          end = nl == std::string_view::npos ? text.size() : nl + 1;
        }
        // After an earlier chunk ran past this boundary, the chunk is held at its start and comes
        // out empty, so pieces never overlap.
        end = std::max(end, start);
        pieces.push_back(text.substr(start, end - start));
        start = end;
      }
      break;
    }
  }
  // -e drops empty pieces before the names are given out, so the suffixes stay consecutive.
  if (args->has('e')) std::erase_if(pieces, [](std::string_view p) { return p.empty(); });
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (ctx.should_stop()) co_return 1;
    // The suffix comes from the piece's position: the first piece gets "aa" by default.
    auto suffix = split_suffix(i, suffix_length, fixed, digits);
    if (!suffix) {
      complain(ctx, "output file suffixes exhausted");
      co_return 1;
    }
    std::string name = prefix + *suffix + extra;
    // --verbose announces each file before it is written.
    if (args->has(256 + 10)) ctx.print("creating file " + curly(name) + "\n");
    // The first failed write ends split with status 1; files written before it remain.
    auto r = co_await write_operand(ctx, name, std::string(pieces[i]), false);
    if (!r) {
      complain_io(ctx, name, r.error());
      co_return 1;
    }
  }
  co_return 0;
}

// ------------------------------------------------------------------------------------------ shuf

asio::awaitable<int> shuf(CommandContext& ctx) {
  static const OptSpec specs[] = {{'n', 'n', "head-count", true}, {'e', 'e', "echo"},
                                  {'i', 'i', "input-range", true}, {'r', 'r', "repeat"},
                                  {'o', 'o', "output", true},      {'z', 'z', "zero-terminated"},
                                  {256, 0, "random-source", true}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  // -z makes NUL the item terminator for both input and output.
  const char end = args->has('z') ? '\0' : '\n';
  if (args->has('e') && args->has('i')) {
    usage_error(ctx, "cannot combine -e and -i options");
    co_return 1;
  }
  std::optional<std::uint64_t> count;
  if (auto n = args->last('n')) {
    auto v = textproc::parse_integer(*n);
    if (!v || *v < 0) {
      complain(ctx, "invalid line count: " + curly(*n));
      co_return 1;
    }
    count = static_cast<std::uint64_t>(*v);
  }
  std::vector<std::string> items;
  SharedBytes held;
  if (auto range = args->last('i')) {
    auto dash = range->find('-');
    // The range is LO-HI; text without a dash is invalid.
    auto lo = dash == std::string::npos ? std::nullopt : textproc::parse_integer(range->substr(0, dash));
    auto hi = dash == std::string::npos ? std::nullopt : textproc::parse_integer(range->substr(dash + 1));
    // LO must not be negative. HI + 1 == LO is an empty range, so "5-4" prints nothing.
    if (!lo || !hi || *lo < 0 || *hi + 1 < *lo) {
      complain(ctx, "invalid input range: " + curly(*range));
      co_return 1;
    }
    if (!args->operands.empty()) {
      usage_error(ctx, "extra operand " + curly(args->operands[0]));
      co_return 1;
    }
    const std::uint64_t span = static_cast<std::uint64_t>(*hi - *lo + 1);
    // Ranges wider than 2^24 numbers are refused unless -r and -n are both given; in that case
    // only the first 2^24 numbers are drawn from.
    if (span > (1u << 24) && !(args->has('r') && count)) {
      complain(ctx, "memory exhausted");
      co_return 1;
    }
    if (!args->has('r'))
      for (long long v = *lo; v <= *hi; ++v) items.push_back(std::to_string(v));
    else
      for (long long v = *lo; v <= *hi && items.size() < (1u << 24); ++v) items.push_back(std::to_string(v));
  } else if (args->has('e')) {
    // With -e the operands themselves are the items.
    items = args->operands;
  } else {
    if (args->operands.size() > 1) {
      usage_error(ctx, "extra operand " + curly(args->operands[1]));
      co_return 1;
    }
    const std::string input = args->operands.empty() ? "-" : args->operands[0];
    auto c = co_await read_operand(ctx, input);
    if (!c) {
      complain_io(ctx, input, c.error());
      co_return 1;
    }
    // Each item loses its terminator; a last item without one is kept.
    for (auto l : lines_with_ends(c->view(), end)) {
      if (!l.empty() && l.back() == end) l.remove_suffix(1);
      items.emplace_back(l);
    }
  }
  // A 64-bit Mersenne Twister seeded from std::random_device.
  std::mt19937_64 rng(std::random_device{}());
  std::string out;
  if (args->has('r')) {
    if (!items.empty()) {
      // With -r every output is an independent uniform pick, so an item can repeat.
      std::uniform_int_distribution<std::size_t> pick(0, items.size() - 1);
      // without -n, -r repeats for ever: the run's limits end it
      const std::uint64_t n = count.value_or(UINT64_MAX);
      for (std::uint64_t k = 0; k < n; ++k) {
        // The stop check runs once every 1024 picks.
        if ((k & 1023) == 0 && ctx.should_stop()) break;
        out += items[pick(rng)];
        out += end;
        // Output is flushed each time it reaches 1 MiB, to bound memory; when the sink refuses,
        // shuf ends with status 0.
        if (out.size() >= (1u << 20)) {
          if (!emit(ctx, out)) co_return 0;
          out.clear();
        }
      }
    }
  } else {
    // An -n larger than the item count prints every item once.
    const std::size_t n = std::min<std::uint64_t>(count.value_or(items.size()), items.size());
    // a partial Fisher-Yates shuffle: the first n places
    for (std::size_t k = 0; k < n; ++k) {
      // Position k takes a uniform pick from the items not yet placed, so each item is printed at
      // most once.
      std::uniform_int_distribution<std::size_t> pick(k, items.size() - 1);
      std::swap(items[k], items[pick(rng)]);
      out += items[k];
      out += end;
    }
  }
  // -o writes the collected output to that file instead of standard output.
  if (auto file = args->last('o')) {
    auto r = co_await write_operand(ctx, *file, std::move(out), false);
    if (!r) {
      complain_io(ctx, *file, r.error());
      co_return 1;
    }
    co_return 0;
  }
  emit(ctx, out);
  co_return 0;
}

// ------------------------------------------------------------------------------------------ join

namespace {

struct JoinSpec {
  std::optional<char> tab;     // -t; none: fields are separated by runs of blanks
  // The join field of each file, 1-based.
  std::size_t field[2] = {1, 1};
  bool ignore_case = false;
  // -a N or -v N prints the unpaired lines of file N.
  bool print_unpaired[2] = {false, false};
  bool only_unpaired = false;  // -v
  // -e text replaces fields that -o asks for but a line lacks.
  std::optional<std::string> empty;
  bool auto_format = false;
  std::vector<std::pair<int, std::size_t>> format;  // -o: (0 join field | 1 | 2, field)
  bool header = false;
  // Default reports disorder only when some lines stayed unpaired; Strict stops at the first
  // disorder; None never checks.
  enum class Check { Default, Strict, None } check = Check::Default;
};

// With -t every separator splits, so empty fields are kept: "a::b" with ':' gives "a", "" and "b",
// and an empty line gives one empty field. Without -t, fields are runs of non-blanks, so leading
// and trailing blanks are ignored and a blank line has no fields.
std::vector<std::string_view> join_fields(std::string_view line, const JoinSpec& s) {
  std::vector<std::string_view> f;
  if (s.tab) {
    std::size_t i = 0;
    while (true) {
      std::size_t e = line.find(*s.tab, i);
      if (e == std::string_view::npos) {
        f.push_back(line.substr(i));
        break;
      }
      f.push_back(line.substr(i, e - i));
      i = e + 1;
    }
    return f;
  }
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::size_t e = i;
    while (e < line.size() && line[e] != ' ' && line[e] != '\t') ++e;
    f.push_back(line.substr(i, e - i));
    i = e;
  }
  return f;
}

// Returns -1, 0 or 1. With ignore_case, bytes are compared after tolower, and a prefix sorts
// before the longer key.
int compare_keys(std::string_view a, std::string_view b, bool ignore_case) {
  if (!ignore_case) return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    int x = std::tolower(static_cast<unsigned char>(a[i])), y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// A file's lines without their newlines, as views into bytes kept in held; pos is the first line
// not yet handled.
struct JoinFile {
  std::string name;
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  bool disorder_reported = false;
};

}  // namespace

asio::awaitable<int> join(CommandContext& ctx) {
  enum { kCheck = 256, kNoCheck, kHeader };
  static const OptSpec specs[] = {{'1', '1', "", true},   {'2', '2', "", true}, {'j', 'j', "", true},
                                  {'t', 't', "", true},   {'a', 'a', "", true}, {'v', 'v', "", true},
                                  {'e', 'e', "", true},   {'o', 'o', "", true}, {'i', 'i', "ignore-case"},
                                  {kCheck, 0, "check-order"}, {kNoCheck, 0, "nocheck-order"},
                                  {kHeader, 0, "header"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  JoinSpec s;
  auto field_number = [&](const std::string& v) -> std::optional<std::size_t> {
    auto n = textproc::parse_integer(v);
    if (!n || *n < 1) {
      complain(ctx, "invalid field number: " + curly(v));
      return std::nullopt;
    }
    return static_cast<std::size_t>(*n);
  };
  for (const auto& o : args->opts) {
    switch (o.id) {
      case '1':
      case '2':
      case 'j': {
        auto n = field_number(o.value);
        if (!n) co_return 1;
        // -1 sets file 1's join field, -2 file 2's, and -j both.
        if (o.id != '2') s.field[0] = *n;
        if (o.id != '1') s.field[1] = *n;
        break;
      }
      case 't':
        if (o.value.size() > 1 && o.value != "\\0") {
          complain(ctx, "multi-character tab " + curly(o.value));
          co_return 1;
        }
        // An empty -t makes the newline the separator, so each whole line is one field. The two
        // characters "\0" mean a NUL separator.
        s.tab = o.value.empty() ? '\n' : o.value == "\\0" ? '\0' : o.value[0];
        break;
      case 'a':
      case 'v':
        // -a and -v take only 1 or 2; -v also hides the paired lines.
        if (o.value != "1" && o.value != "2") {
          complain(ctx, "invalid field number: " + curly(o.value));
          co_return 1;
        }
        s.print_unpaired[o.value[0] - '1'] = true;
        if (o.id == 'v') s.only_unpaired = true;
        break;
      case 'e': s.empty = o.value; break;
      case 'o': {
        if (o.value == "auto") {
          s.auto_format = true;
          break;
        }
        std::string v = o.value;
        // -o lists may be separated by commas or blanks: "1.2,2.1 0".
        std::replace(v.begin(), v.end(), ',', ' ');
        for (auto item : join_fields(v, JoinSpec{})) {
          if (item == "0") {
            s.format.emplace_back(0, 0);
            continue;
          }
          auto dot = item.find('.');
          auto f = dot == std::string_view::npos ? std::nullopt : textproc::parse_integer(item.substr(dot + 1));
          // Each item must be "1.N" or "2.N" with N at least 1; "0" alone names the join field.
          if (dot != 1 || (item[0] != '1' && item[0] != '2') || !f || *f < 1) {
            complain(ctx, "invalid field specifier: " + curly(std::string(item)));
            co_return 1;
          }
          s.format.emplace_back(item[0] - '0', static_cast<std::size_t>(*f));
        }
        break;
      }
      case 'i': s.ignore_case = true; break;
      case kCheck: s.check = JoinSpec::Check::Strict; break;
      case kNoCheck: s.check = JoinSpec::Check::None; break;
      case kHeader: s.header = true; break;
    }
  }
  const auto& ops = args->operands;
  if (ops.size() < 2) {
    usage_error(ctx, ops.empty() ? "missing operand" : "missing operand after " + curly(ops[0]));
    co_return 1;
  }
  if (ops.size() > 2) {
    usage_error(ctx, "extra operand " + curly(ops[2]));
    co_return 1;
  }
  // Both operands cannot be standard input, since each file is read whole.
  if (ops[0] == "-" && ops[1] == "-") {
    complain(ctx, "both files cannot be standard input: No such file or directory");  // GNU's exact text
    co_return 1;
  }
  // held keeps the bytes alive while the line views in f are used.
  SharedBytes held[2];
  JoinFile f[2];
  for (int k = 0; k < 2; ++k) {
    auto c = co_await read_operand(ctx, ops[k]);
    if (!c) {
      complain_io(ctx, ops[k], c.error());
      co_return 1;
    }
    held[k] = std::move(*c);
    f[k].name = ops[k];
    for (auto l : lines_with_ends(held[k].view())) {
      if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
      f[k].lines.push_back(l);
    }
  }
  // Output fields are joined with the -t character, or with one space when -t is absent or is the
  // newline.
  const std::string sep = s.tab && *s.tab != '\n' ? std::string(1, *s.tab) : std::string(" ");
  const std::string empty = s.empty.value_or("");
  std::size_t auto_width[2] = {0, 0};
  // -o auto takes each file's field count from its first line.
  if (s.auto_format)
    for (int k = 0; k < 2; ++k)
      if (!f[k].lines.empty()) auto_width[k] = join_fields(f[k].lines[0], s).size();
  std::string out;
  // A line without the join field has the empty key.
  auto key_of = [&](int k, std::string_view line) {
    auto fields = join_fields(line, s);
    return s.field[k] <= fields.size() ? fields[s.field[k] - 1] : std::string_view();
  };
  // Prints one line from file 1's fields (a) and file 2's (b). A null side marks an unpaired line,
  // and the key comes from the side present, a first.
  auto print = [&](const std::vector<std::string_view>* a, const std::vector<std::string_view>* b) {
    const auto* side = a ? a : b;
    const int keyside = a ? 0 : 1;
    std::string_view key = s.field[keyside] <= side->size() ? (*side)[s.field[keyside] - 1] : std::string_view();
    std::string line;
    bool first_field = true;
    auto add = [&](std::string_view v) {
      if (!first_field) line += sep;
      first_field = false;
      line += v;
    };
    if (!s.format.empty() || s.auto_format) {
      std::vector<std::pair<int, std::size_t>> fmt = s.format;
      if (s.auto_format) {
        // For -o auto the format is the join field, then each other field of file 1, then of file
        // 2, up to the first-line counts; missing ones print the -e text.
        fmt.emplace_back(0, 0);
        for (int k = 0; k < 2; ++k)
          for (std::size_t i = 1; i <= auto_width[k]; ++i)
            if (i != s.field[k]) fmt.emplace_back(k + 1, i);
      }
      bool first = true;
      for (auto [file, field] : fmt) {
        std::string_view v;
        bool have = false;
        if (file == 0) {
          v = key;
          have = true;
        } else {
          const auto* fields = file == 1 ? a : b;
          if (fields && field <= fields->size()) {
            v = (*fields)[field - 1];
            have = true;
          }
        }
        if (!first) line += sep;
        first = false;
        // A field the line lacks prints the -e text, empty by default.
        line += have ? std::string(v) : empty;
      }
    } else {
      // The default format is the key, then file 1's other fields, then file 2's.
      add(key);
      for (int k = 0; k < 2; ++k) {
        const auto* fields = k == 0 ? a : b;
        if (!fields) continue;
        for (std::size_t i = 0; i < fields->size(); ++i)
          if (i + 1 != s.field[k]) add((*fields)[i]);
      }
    }
    out += line;
    out += '\n';
  };
  bool unpaired_seen = false, disorder = false;
  std::string disorder_report[2];
  // Returns the range [start, e) of lines that share the current key and moves pos past it. Only
  // the line right after the group is checked for order, and each file's disorder is recorded
  // once.
  auto advance_group = [&](int k) {
    // the run of lines with the same key as the current one
    std::size_t start = f[k].pos, e = start + 1;
    auto key = key_of(k, f[k].lines[start]);
    while (e < f[k].lines.size() && compare_keys(key_of(k, f[k].lines[e]), key, s.ignore_case) == 0) ++e;
    // the line after the group must not sort before it
    if (e < f[k].lines.size() && compare_keys(key_of(k, f[k].lines[e]), key, s.ignore_case) < 0 &&
        !f[k].disorder_reported && s.check != JoinSpec::Check::None) {
      f[k].disorder_reported = true;
      disorder = true;
      // The line number is 1-based: "b.txt:5: is not sorted: ...".
      disorder_report[k] = f[k].name + ":" + std::to_string(e + 1) + ": is not sorted: " + std::string(f[k].lines[e]);
    }
    f[k].pos = e;
    return std::pair{start, e};
  };
  // --header pairs the two first lines unconditionally, prints them, then starts both files at
  // their second line.
  if (s.header) {
    if (!f[0].lines.empty() || !f[1].lines.empty()) {
      std::vector<std::string_view> h0, h1;
      if (!f[0].lines.empty()) h0 = join_fields(f[0].lines[0], s);
      if (!f[1].lines.empty()) h1 = join_fields(f[1].lines[0], s);
      print(f[0].lines.empty() ? nullptr : &h0, f[1].lines.empty() ? nullptr : &h1);
    }
    f[0].pos = std::min<std::size_t>(1, f[0].lines.size());
    f[1].pos = std::min<std::size_t>(1, f[1].lines.size());
  }
  std::size_t steps = 0;
  // Marks an unpaired line even when it is not printed, because default disorder reporting depends
  // on it.
  auto unpaired = [&](int k, std::size_t from, std::size_t to) {
    unpaired_seen = true;
    if (!s.print_unpaired[k]) return;
    for (std::size_t i = from; i < to; ++i) {
      auto fields = join_fields(f[k].lines[i], s);
      print(k == 0 ? &fields : nullptr, k == 1 ? &fields : nullptr);
    }
  };
  // Merges the two sorted files: the smaller key's group is unpaired, and equal keys print every
  // pairing of the two groups.
  while (f[0].pos < f[0].lines.size() && f[1].pos < f[1].lines.size()) {
    // The stop check runs once every 1024 steps.
    if ((++steps & 1023) == 0 && ctx.should_stop()) co_return 1;
    const bool strict = s.check == JoinSpec::Check::Strict;
    int c = compare_keys(key_of(0, f[0].lines[f[0].pos]), key_of(1, f[1].lines[f[1].pos]), s.ignore_case);
    if (c < 0) {
      auto [a, b] = advance_group(0);
      // In strict mode the group in which disorder was found is not printed.
      if (strict && disorder) break;
      unpaired(0, a, b);
    } else if (c > 0) {
      auto [a, b] = advance_group(1);
      if (strict && disorder) break;
      unpaired(1, a, b);
    } else {
      auto [a0, b0] = advance_group(0);
      auto [a1, b1] = advance_group(1);
      if (strict && disorder) break;
      // -v prints only unpaired lines, so pairs are skipped.
      if (!s.only_unpaired) {
        for (std::size_t i = a0; i < b0; ++i) {
          auto x = join_fields(f[0].lines[i], s);
          for (std::size_t j = a1; j < b1; ++j) {
            auto y = join_fields(f[1].lines[j], s);
            print(&x, &y);
          }
        }
      }
    }
  }
  // Whatever is left in either file after the merge is unpaired.
  for (int k = 0; k < 2; ++k)
    while (f[k].pos < f[k].lines.size() && !(s.check == JoinSpec::Check::Strict && disorder)) {
      auto [a, b] = advance_group(k);
      if (s.check == JoinSpec::Check::Strict && disorder) break;
      unpaired(k, a, b);
    }
  emit(ctx, out);
  // By default disorder matters only when some lines could not be paired.
  if (disorder && (s.check == JoinSpec::Check::Strict || unpaired_seen)) {
    for (const auto& r : disorder_report)
      if (!r.empty()) complain(ctx, r);
    // After the per-file reports, the summary line appears only in default mode; the status is 1
    // in both modes.
    if (s.check != JoinSpec::Check::Strict) complain(ctx, "input is not in sorted order");
    co_return 1;
  }
  co_return 0;
}

}  // namespace kivo::shell::commands
