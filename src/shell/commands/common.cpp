/*
 * Shared helpers for shell commands: error text and messages prefixed with the command name,
 * option parsing with usage hints, operand reading and writing through the context's file system,
 * symbolic-link resolution, shell-style name quoting, path splitting and output emission. Reads
 * treat "-" and "/dev/stdin" as the command's input, which read_operand first reads to its end.
 * Writes go through where_written and check_parent_dir before the file system's write or append.
 * canonicalize and stat_follow each stop after 40 links. Output leaves through emit in pieces of
 * at most kPiece bytes.
 */
#include "shell/commands/common.hpp"

#include <algorithm>
#include <random>

#include "shell/textproc/utf8.hpp"

namespace kivo::shell::commands {

// The listed kinds always get the fixed text for their kind; any other kind prefers the system
// error code's message, then the io text, then the error's message, and only then the kind's
// generic text.
std::string io_error_text(const Error& e) {
  switch (e.io.kind) {
    case IoErrorKind::NotFound:
    case IoErrorKind::AlreadyExists:
    case IoErrorKind::NotADirectory:
    case IoErrorKind::IsADirectory:
    case IoErrorKind::PermissionDenied:
    case IoErrorKind::DirectoryNotEmpty:
    case IoErrorKind::ResourceBusy:
    case IoErrorKind::ReadOnlyFilesystem:
      return io_error_strerror(e.io.kind);
    default:
      break;
  }
  // the system error the filesystem names is told in the system's words, as the GNU tools tell
  // ELOOP, ENOSPC or ENAMETOOLONG
  if (e.io.code) return e.io.code.message();
  if (!e.io.text.empty()) return e.io.text;
  if (!e.message.empty()) return e.message;
  return io_error_strerror(e.io.kind);
}

// An empty argument list gives "?", so complain never indexes an empty vector.
std::string_view command_name(const CommandContext& ctx) {
  return ctx.args.empty() ? std::string_view("?") : std::string_view(ctx.args[0]);
}

// Produces "name: message\n" on standard error; for example, awk's failure becomes "awk: fatal:
// ...".
void complain(CommandContext& ctx, std::string_view message) {
  std::string line(command_name(ctx));
  line += ": ";
  line += message;
  line += '\n';
  ctx.eprint(line);
}

// The path is shell-quoted first; callers with an already formatted name use the unquoted variant.
void complain_io(CommandContext& ctx, std::string_view path, const Error& e) {
  complain_io_unquoted(ctx, quote_name(path), e);
}

void complain_io_unquoted(CommandContext& ctx, std::string_view path, const Error& e) {
  std::string msg(path);
  msg += ": ";
  msg += io_error_text(e);
  complain(ctx, msg);
}

namespace {

void help_hint(CommandContext& ctx, std::string_view name) {
  std::string hint = "Try '";
  hint += name;
  hint += " --help' for more information.\n";
  ctx.eprint(hint);
}

}  // namespace

void usage_error(CommandContext& ctx, std::string_view message) {
  usage_error(ctx, message, command_name(ctx));
}

// hint_name lets the "--help" hint name something other than args[0].
void usage_error(CommandContext& ctx, std::string_view message, std::string_view hint_name) {
  complain(ctx, message);
  help_hint(ctx, hint_name);
}

// On failure the caller gets the empty optional back after the error, the optional usage line and
// the help hint have been printed, so it only needs to return its status.
std::optional<textproc::ParsedArgs> parse_or_complain(CommandContext& ctx,
                                                   std::span<const textproc::OptSpec> specs,
                                                   textproc::ParseMode mode,
                                                   std::string_view usage_line) {
  std::string error;
  std::span<const std::string> rest;
  // The command's own name is not parsed; with no arguments at all, rest stays an empty span.
  if (!ctx.args.empty()) rest = std::span<const std::string>(ctx.args).subspan(1);
  auto parsed = textproc::parse_args(rest, specs, error, mode);
  if (!parsed) {
    complain(ctx, error);
    if (!usage_line.empty()) ctx.eprint(std::string(usage_line) + "\n");
    help_hint(ctx, command_name(ctx));
  }
  return parsed;
}

asio::awaitable<Result<SharedBytes>> read_operand(CommandContext& ctx, std::string_view operand) {
  if (operand == "-" || operand == "/dev/stdin") {
    // A read error already recorded on the input, such as a directory given as standard input, is
    // returned as an Error instead of any bytes.
    if (auto failed = ctx.input.read_error()) co_return Unexpected(Error::io_error(*failed, io_error_strerror(*failed)));
    co_await ctx.input.whole();  // a pipe still arriving is read to its end first
    co_return SharedBytes(nullptr, ctx.input);
  }
  std::string path = ctx.resolve(operand);
  auto content = co_await ctx.fs.read_file(path);
  // The virtual filesystem has no devices: /dev/null reads as empty unless it exists.
  if (!content && path == "/dev/null" && content.error().io.kind == IoErrorKind::NotFound)
    co_return SharedBytes();
  co_return content;
}

// The parent is stat'ed through links, so a link to a directory passes; a missing parent returns
// that stat error and a non-directory returns NotADirectory.
asio::awaitable<Result<void>> check_parent_dir(CommandContext& ctx, const std::string& path) {
  auto parent = co_await stat_follow(ctx, dir_name(path));
  if (!parent) co_return Unexpected(parent.error());
  if (!parent->is_dir())
    co_return Unexpected(Error::io_error(IoErrorKind::NotADirectory, "Not a directory: " + dir_name(path)));
  co_return Result<void>{};
}

// Only a symbolic link is resolved, and with must_exist false, so a write through a dangling link
// lands on the link's target path.
asio::awaitable<std::string> where_written(CommandContext& ctx, std::string path) {
  auto own = co_await ctx.fs.stat(path);
  if (!own || !own->is_symlink()) co_return path;
  // the file the link leads to, there or not yet (a loop, or a missing directory on the way,
  // leaves the link: the write then fails as it would through it)
  auto target = co_await canonicalize(ctx, path, /*must_exist=*/false);
  co_return target ? std::move(*target) : path;
}

asio::awaitable<Result<void>> write_operand(CommandContext& ctx, std::string_view operand,
                                            std::string content, bool append) {
  if (operand == "/dev/stdout" || operand == "-") {
    // emit's result is not checked here: these names always report success.
    emit(ctx, content);
    co_return Result<void>{};
  }
  if (operand == "/dev/stderr") {
    ctx.eprint(content);
    co_return Result<void>{};
  }
  std::string path = ctx.resolve(operand);
  if (path == "/dev/null") co_return Result<void>{};
  // /dev/full fails every write with the no-space text; /dev/null accepts and discards it.
  if (path == "/dev/full") co_return Unexpected(Error::io_error(IoErrorKind::Other, "No space left on device"));
  // The link is resolved before the parent check, so the directory checked is the real target's.
  path = co_await where_written(ctx, std::move(path));
  if (auto parent = co_await check_parent_dir(ctx, path); !parent) co_return parent;
  if (append) co_return co_await ctx.fs.append_file(path, std::move(content));
  co_return co_await ctx.fs.write_file(path, std::move(content));
}

std::vector<std::string> operands_or_stdin(std::vector<std::string> operands) {
  // An empty list becomes {"-"}, so the command reads standard input.
  if (operands.empty()) operands.push_back("-");
  return operands;
}

// status is set to 1 only on failure and never reset, so one variable can collect failures over
// many operands.
asio::awaitable<std::optional<SharedBytes>> read_or_report(CommandContext& ctx,
                                                           const std::string& operand, int& status) {
  auto content = co_await read_operand(ctx, operand);
  if (!content) {
    complain_io(ctx, operand, content.error());
    status = 1;
    co_return std::nullopt;
  }
  co_return std::move(*content);
}

asio::awaitable<Result<Metadata>> stat_follow(CommandContext& ctx, std::string path) {
  // Each relative target is resolved against the link's own directory; after 40 links in a row
  // (a→b, b→a loops that long) the result is a too-many-links error.
  for (int hops = 0; hops < 40; ++hops) {
    auto st = co_await ctx.fs.stat(path);
    if (!st || !st->is_symlink()) co_return st;
    auto target = co_await ctx.fs.read_link(path);
    if (!target) co_return Unexpected(target.error());
    std::string parent = dir_name(path);
    path = resolve_path(parent, *target);
  }
  co_return Unexpected(Error::io_error(IoErrorKind::InvalidInput, "Too many levels of symbolic links"));
}

// Gives the canonical path of the file output is redirected to, or an empty string when output is
// not a file or cannot be resolved.
asio::awaitable<std::string> real_output_file(CommandContext& ctx) {
  const std::string_view out = ctx.out.file_path();
  if (out.empty()) co_return std::string();
  auto real = co_await canonicalize(ctx, std::string(out), /*must_exist=*/false);
  co_return real ? std::move(*real) : std::string();
}

asio::awaitable<bool> leads_to(CommandContext& ctx, const std::string& path, const std::string& real) {
  if (path == real) co_return true;
  // A missing path fails canonicalize here, so it matches only when its string equals real.
  auto followed = co_await canonicalize(ctx, path, /*must_exist=*/true);
  co_return followed && *followed == real;
}

asio::awaitable<Result<std::string>> canonicalize(CommandContext& ctx, std::string path,
                                                  bool must_exist, bool all_missing_ok) {
  if (path.empty()) co_return Unexpected(Error::io_error(IoErrorKind::NotFound, "No such file or directory"));
  // A trailing slash asks for a directory; "/" alone does not.
  const bool dir_only = path.size() > 1 && path.back() == '/';
  // Walk the components, replacing symbolic links by their targets.
  std::vector<std::string> todo;
  {
    const std::string& p = path;
    size_t i = 0;
    while (i < p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      // Empty pieces from "//" or a leading "/" are dropped; the walk always starts at "/".
      if (j > i) todo.push_back(p.substr(i, j - i));
      i = j + 1;
    }
  }
  std::reverse(todo.begin(), todo.end());
  std::string cur = "/";
  int hops = 0;
  while (!todo.empty()) {
    std::string name = todo.back();
    todo.pop_back();
    if (name == "." || name.empty()) continue;
    if (name == "..") {
      // cur already has its links resolved, so ".." climbs from a link's target, and "/.." stays
      // "/".
      cur = dir_name(cur);
      continue;
    }
    std::string next = join_path(cur, name);
    auto st = co_await ctx.fs.stat(next);
    if (!st) {
      bool last = todo.empty();
      // A missing component is accepted only without must_exist and when it is the last one or
      // all_missing_ok is set: "/x/missing/new" fails while "/x/new" resolves.
      if (st.error().io.kind == IoErrorKind::NotFound && !must_exist && (last || all_missing_ok)) {
        cur = next;
        continue;
      }
      co_return Unexpected(st.error());
    }
    if (st->is_symlink()) {
      // hops counts every link followed in the whole walk, not per component.
      if (++hops > 40)
        co_return Unexpected(Error::io_error(IoErrorKind::InvalidInput, "Too many levels of symbolic links"));
      auto target = co_await ctx.fs.read_link(next);
      if (!target) co_return Unexpected(target.error());
      std::vector<std::string> parts;
      std::string_view t = *target;
      // An absolute target restarts the walk at "/"; a relative one continues from the link's
      // directory.
      if (!t.empty() && t[0] == '/') cur = "/";
      size_t i = 0;
      while (i <= t.size()) {
        size_t j = t.find('/', i);
        if (j == std::string_view::npos) j = t.size();
        if (j > i) parts.emplace_back(t.substr(i, j - i));
        i = j + 1;
      }
      // Pushed in reverse so the target's first component is taken next, ahead of what followed
      // the link.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
      continue;
    }
    // Only the final component may be a non-directory.
    if (!todo.empty() && !st->is_dir())
      co_return Unexpected(Error::io_error(IoErrorKind::NotADirectory, "Not a directory: " + next));
    cur = next;
  }
  // "name/" asks for a directory: an existing non-directory there does not resolve
  if (dir_only && !all_missing_ok)
    if (auto st = co_await ctx.fs.stat(cur); st && !st->is_dir())
      co_return Unexpected(Error::io_error(IoErrorKind::NotADirectory, "Not a directory: " + cur));
  co_return cur;
}

std::string random_letters(std::size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng(std::random_device{}());
  // sizeof kAlphabet counts the terminating NUL (63), so indices 0..61 cover exactly the 62
  // characters.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += kAlphabet[pick(rng)];
  return out;
}

// Trailing slashes are ignored: "a/b/" gives "b", "/" gives "/", "name" gives "name".
std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "a" gives ".", "/a" gives "/", "a//b" gives "a" and "/a/b/" gives "/a".
std::string dir_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

namespace {

// Bytes that make a name need quotes anywhere in it, and those that do only at its start.
bool needs_quotes_anywhere(unsigned char c) {
  return c < 0x20 || c == 0x7F || std::string_view(" !\"$&'()*:;<=>?[\\^`|").find(static_cast<char>(c)) !=
                                      std::string_view::npos;
}

// Each byte gets its own $'...' segment: 7 to 13 as a letter (10 is \n), others as three octal
// digits, 0xFF as $'\377'.
void append_escaped(std::string& out, unsigned char c) {
  static constexpr std::string_view kLetters = "abtnvfr";  // \a (7) ... \r (13)
  out += "$'\\";
  if (c >= 7 && c <= 13) {
    out += kLetters[c - 7];
  } else {
    out += static_cast<char>('0' + (c >> 6));
    out += static_cast<char>('0' + ((c >> 3) & 7));
    out += static_cast<char>('0' + (c & 7));
  }
  out += '\'';
}

}  // namespace

// A leading '#' or '~', a special character, a control byte or invalid UTF-8 forces quoting; valid
// multibyte UTF-8 alone stays bare.
std::string quote_name(std::string_view name) {
  if (name.empty()) return "''";
  bool quote = name[0] == '#' || name[0] == '~';
  bool raw_bytes = false;  // control bytes or invalid UTF-8
  for (std::size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) {
      auto d = textproc::utf8::decode(name, i);
      if (d.len == 0) {
        raw_bytes = quote = true;
        ++i;
      } else {
        i += d.len;
      }
      continue;
    }
    if (needs_quotes_anywhere(c)) quote = true;
    if (c < 0x20 || c == 0x7F) raw_bytes = true;
    ++i;
  }
  if (!quote) return std::string(name);
  const bool has_single = name.find('\'') != std::string_view::npos;
  // A single quote without raw bytes or any of "$`\! uses double quotes: it's becomes "it's".
  if (has_single && !raw_bytes && name.find_first_of("\"$`\\!") == std::string_view::npos)
    return "\"" + std::string(name) + "\"";
  std::string out = "'";
  bool open = true;
  // Otherwise single quotes are closed around raw bytes and reopened after: "a\nb" becomes
  // 'a'$'\n''b', and ' inside becomes '\''.
  for (std::size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    bool escape = c < 0x20 || c == 0x7F;
    std::size_t len = 1;
    if (c >= 0x80) {
      auto d = textproc::utf8::decode(name, i);
      if (d.len == 0) escape = true;
      else len = d.len;
    }
    if (escape) {
      if (open) out += '\'';
      open = false;
      append_escaped(out, c);
    } else {
      if (!open) out += '\'';
      open = true;
      if (c == '\'') out += "'\\''";
      else out.append(name.substr(i, len));
    }
    i += len;
  }
  if (open) out += '\'';
  return out;
}

std::string quote_name_always(std::string_view name) {
  std::string q = quote_name(name);
  // Output that already starts with a quote, including escaped forms, is kept; a bare name gets
  // single quotes.
  if (!q.empty() && (q[0] == '\'' || q[0] == '"')) return q;
  return "'" + q + "'";
}

std::string permission_string(const Metadata& md) {
  std::string s;
  // Any type other than directory, link, FIFO or character device shows as '-'.
  s += md.is_dir() ? 'd' : md.is_symlink() ? 'l' : md.type == FileType::Fifo ? 'p' : md.type == FileType::CharDevice ? 'c' : '-';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (md.mode & (0400u >> i)) ? rwx[i] : '-';
  // The special bits replace the execute letter, lower-case when execute is also set: mode 04755
  // gives "-rwsr-xr-x", 04644 gives "-rwSr--r--".
  if (md.mode & 04000) s[3] = (md.mode & 0100) ? 's' : 'S';
  if (md.mode & 02000) s[6] = (md.mode & 010) ? 's' : 'S';
  if (md.mode & 01000) s[9] = (md.mode & 01) ? 't' : 'T';
  return s;
}

std::string curly(std::string_view s) { return "\xE2\x80\x98" + std::string(s) + "\xE2\x80\x99"; }

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir still yields an absolute path: ("", "a") gives "/a", ("/", "a") gives "/a".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

namespace {
// One mebibyte: the largest piece written at once and the size above which adopting or reserving
// is tried.
constexpr size_t kPiece = 1 << 20;
}  // namespace

asio::awaitable<void> read_lines_as_they_come(CommandContext& ctx, const std::function<bool(std::string_view)>& each) {
  for (;;) {
    const std::string_view window = ctx.input.peek();
    const std::size_t last_nl = window.rfind('\n');
    if (last_nl != std::string_view::npos) {
      // Only complete lines are handed over; an unfinished line waits in the window for more
      // input.
      if (!each(window.substr(0, last_nl + 1))) {
        // Stopping consumes everything peeked, so nothing read is left for the next reader.
        ctx.input.consume(window.size());
        co_return;
      }
      ctx.input.consume(last_nl + 1);
      co_await ctx.flush();
    }
    const bool more = co_await ctx.input.more();
    if (more) continue;
    const std::string_view rest = ctx.input.peek();
    ctx.input.consume(rest.size());
    // At end of input an unterminated last line is passed once, and its return value is ignored.
    if (!rest.empty()) each(rest);
    co_return;
  }
}

bool emit(CommandContext& ctx, const SharedBytes& bytes) {
  // Above one piece, the buffer may be adopted without copying; if the output refuses, it is
  // copied as text.
  if (bytes.size() > kPiece && ctx.out.adopt(bytes)) return true;
  return emit(ctx, bytes.view());
}

bool emit(CommandContext& ctx, std::string_view text) {
  // Held output must have room for the whole text before it is reserved; a refusal returns false
  // with nothing written.
  if (text.size() > kPiece && ctx.out.holds_output()) {
    // the text is copied where the output is held: both must fit
    if (!ctx.can_hold_output(text.size())) return false;
    ctx.out.expect(text.size());
  }
  while (!text.empty()) {
    size_t n = std::min(kPiece, text.size());
    // A refused write stops with false, possibly after earlier pieces were written.
    if (!ctx.out.write(text.substr(0, n))) return false;
    text.remove_prefix(n);
  }
  return true;
}

}  // namespace kivo::shell::commands
