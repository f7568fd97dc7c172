// sed, base64, sha256sum, md5sum, env, date, sleep, yes.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <cmath>
#include <optional>

#include "shell/builtins/timezone.hpp"
#include "shell/commands/common.hpp"
#include "shell/commands/standard_list.hpp"
#include "shell/textproc/date_format.hpp"
#include "shell/textproc/digest.hpp"
#include "shell/textproc/sed_core.hpp"

namespace kivo::shell::commands {

using textproc::OptSpec;

namespace {

// Puts sed -i's edit of a symbolic link in the link's place, as GNU sed does (it writes a new file
// and renames it over the name it was given): the link becomes a regular file with the mode of
// the file it led to, which keeps its content; with a backup suffix the link itself is the backup.
// The edit is written beside the link first, so a failure leaves the link as it was.
asio::awaitable<Result<void>> replace_link(CommandContext& ctx, const std::string& path, std::string content,
                                           const std::optional<std::string>& backup) {
  auto target = co_await stat_follow(ctx, path);
  if (!target) co_return Unexpected(target.error());
  std::string temp;
  do {
    temp = join_path(dir_name(path), "sed" + random_letters(6));
  } while (co_await ctx.fs.exists(temp));
  auto done = co_await ctx.fs.write_file(temp, std::move(content));
  if (done) done = co_await ctx.fs.chmod(temp, target->mode);
  bool backed_up = false;
  if (done && backup) {
    done = co_await ctx.fs.rename(path, *backup);
    backed_up = done.has_value();
  }
  if (done) done = co_await ctx.fs.rename(temp, path);
  if (!done) {
    if (backed_up)
      platform::discard(co_await ctx.fs.rename(*backup, path), "the link back under its name, as far as it goes");
    platform::discard(co_await ctx.fs.remove(temp, false), "a failed edit's file goes, as far as it can");
  }
  co_return done;
}

textproc::Timestamp now_stamp() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return {ns / 1000000000, ns % 1000000000};
}

}  // namespace

// ---------------------------------------------------------------------------------------- sed

asio::awaitable<int> sed(CommandContext& ctx) {
  static const OptSpec specs[] = {
      {'n', 'n', "quiet"}, {'n', 0, "silent"}, {'e', 'e', "expression", true},
      {'f', 'f', "file", true}, {'E', 'E', "regexp-extended"}, {'r', 'r', ""},
      {'i', 'i', "in-place"}, {'s', 's', "separate"}, {'u', 'u', "unbuffered"},
      {'z', 'z', "null-data"}, {256, 0, "posix"}};
  // -i takes an optional attached suffix (-i.bak): split it off before parsing.
  std::optional<std::string> in_place_suffix;
  std::vector<std::string> saved = ctx.args;
  for (size_t k = 1; k < ctx.args.size(); ++k) {
    std::string& a = ctx.args[k];
    if (a == "--") break;
    if (a.rfind("-i", 0) == 0 && a.size() > 2 && a[2] != '-') {
      in_place_suffix = a.substr(2);
      a = "-i";
    } else if (a.rfind("--in-place=", 0) == 0) {
      in_place_suffix = a.substr(11);
      a = "-i";
    }
  }
  auto args = parse_or_complain(ctx, specs);
  ctx.args = saved;
  if (!args) co_return 1;
  bool extended = args->has('E') || args->has('r');
  std::string script;
  // Where each -e expression or -f file starts in the script, to name the one an error is in.
  struct Piece {
    std::size_t begin;
    std::string file;  // empty for an expression
  };
  std::vector<Piece> pieces;
  auto add_piece = [&](std::string_view text, std::string file) {
    if (!pieces.empty()) script += '\n';
    pieces.push_back({script.size(), std::move(file)});
    script += text;
  };
  for (const auto& o : args->opts) {
    if (o.id == 'e') {
      add_piece(o.value, "");
    } else if (o.id == 'f') {
      auto c = co_await read_operand(ctx, o.value);
      if (!c) {
        complain(ctx, "couldn't open file " + o.value + ": " + io_error_text(c.error()));
        co_return 1;
      }
      add_piece(c->view(), o.value);
    }
  }
  auto operands = args->operands;
  if (pieces.empty()) {
    if (operands.empty()) {
      ctx.eprint("Usage: sed [OPTION]... {script-only-if-no-other-script} [input-file]...\n");
      co_return 1;
    }
    add_piece(operands.front(), "");
    operands.erase(operands.begin());
  }
  std::string error;
  std::size_t error_at = 0;
  auto program = textproc::SedScript::compile(script, extended, error, error_at);
  if (!program && error_at == std::string::npos) {
    complain(ctx, "-e expression #1, char " + std::to_string(script.size()) + ": " + error);
    co_return 1;
  }
  if (!program) {
    // GNU's place of the character: "-e expression #N, char C" (counted within that
    // expression) or "file F line L"
    std::size_t k = 0, expressions = 0;
    for (std::size_t n = 0; n < pieces.size(); ++n) {
      if (pieces[n].file.empty()) ++expressions;
      if (n + 1 == pieces.size() || pieces[n + 1].begin >= error_at) {
        k = n;
        break;
      }
    }
    const Piece& piece = pieces[k];
    const std::size_t into = error_at - std::min(error_at, piece.begin);
    if (piece.file.empty()) {
      complain(ctx, "-e expression #" + std::to_string(expressions) + ", char " + std::to_string(into) + ": " + error);
    } else {
      const auto lines = std::count(script.begin() + static_cast<std::ptrdiff_t>(piece.begin),
                                    script.begin() + static_cast<std::ptrdiff_t>(piece.begin + into), '\n');
      complain(ctx, "file " + piece.file + " line " + std::to_string(lines + 1) + ": " + error);
    }
    co_return 1;
  }
  bool quiet = args->has('n');
  bool in_place = args->has('i');
  const char delim = args->has('z') ? '\0' : '\n';
  textproc::StopCheck stop(ctx.should_stop);
  // A matcher that gave up is reported; the run's own stop (timeout) needs no message.
  auto report_stop = [&ctx, &stop] {
    if (!stop.failure().empty()) complain(ctx, stop.failure());
  };
  if (in_place) {
    if (operands.empty()) {
      complain(ctx, "no input files");
      co_return 1;
    }
    int status = 0;
    for (const auto& op : operands) {
      std::string path = ctx.resolve(op);
      auto c = co_await ctx.fs.read_file(path);
      if (!c && c.error().io.kind == IoErrorKind::IsADirectory) {
        // GNU sed edits regular files only, and stops at the first other one
        complain(ctx, "couldn't edit " + op + ": not a regular file");
        co_return 4;
      }
      if (!c) {
        complain(ctx, "can't read " + op + ": " + io_error_text(c.error()));
        status = 2;
        continue;
      }
      auto r = program->run(*c, quiet, stop, delim);
      if (r.stopped) {
        report_stop();
        co_return 1;
      }
      std::optional<std::string> backup;
      if (in_place_suffix && !in_place_suffix->empty()) {
        backup = in_place_suffix->find('*') != std::string::npos
                                 ? [&] {
                                     std::string b = *in_place_suffix;
                                     b.replace(b.find('*'), 1, base_name(op));
                                     return ctx.resolve(join_path(dir_name(op), b));
                                   }()
                                 : path + *in_place_suffix;
      }
      if (auto named = co_await ctx.fs.stat(path); named && named->is_symlink()) {
        if (backup) {
          // (its directory must exist: the filesystem would make it)
          if (auto saved = co_await check_parent_dir(ctx, *backup); !saved) {
            complain(ctx, "cannot rename " + op + ": " + io_error_text(saved.error()));
            co_return 4;
          }
        }
        if (auto w = co_await replace_link(ctx, path, std::move(r.out), backup); !w) {
          complain(ctx, "couldn't edit " + op + ": " + io_error_text(w.error()));
          status = 4;
        }
        if (r.quit) co_return r.exit_code;
        continue;
      }
      if (backup) {
        // GNU sed renames the file to its backup before putting the edit in place: a backup it
        // cannot make stops it with status 4, the file untouched.
        // (its directory must exist: the filesystem would make it)
        auto saved = co_await check_parent_dir(ctx, *backup);
        if (saved) saved = co_await ctx.fs.write_file(*backup, c->str());
        if (!saved) {
          complain(ctx, "cannot rename " + op + ": " + io_error_text(saved.error()));
          co_return 4;
        }
      }
      auto w = co_await ctx.fs.write_file(path, r.out);
      if (!w) {
        complain(ctx, "couldn't edit " + op + ": " + io_error_text(w.error()));
        status = 4;
      }
      if (r.quit) co_return r.exit_code;
    }
    co_return status;
  }
  // The inputs form one stream; a single input is read in place.
  std::vector<SharedBytes> parts;
  int status = 0;
  if (operands.empty()) {
    if (auto failed = ctx.input.read_error()) {
      complain(ctx, std::string("read error on stdin: ") + io_error_strerror(*failed));
      co_return 4;
    }
    parts.push_back(SharedBytes(nullptr, ctx.input));
  }
  for (const auto& op : operands) {
    auto c = co_await read_operand(ctx, op);
    if (!c) {
      complain(ctx, "can't read " + op + ": " + io_error_text(c.error()));
      status = 2;
      continue;
    }
    parts.push_back(std::move(*c));
  }
  // Runs the program over one stream: the status to end with when it was stopped or quit.
  auto run_stream = [&](std::string_view input) -> std::optional<int> {
    auto r = program->run(input, quiet, stop, delim);
    emit(ctx, r.out);
    if (r.too_large) complain(ctx, "pattern space too large");
    if (r.stopped) {
      report_stop();
      return 1;
    }
    if (r.quit) {
      // q before the end of standard input: what follows was not needed
      if (operands.empty()) ctx.input.stopped_early();
      return r.exit_code;
    }
    return std::nullopt;
  };
  if (args->has('s') && parts.size() > 1) {
    // -s: each input is its own stream (line numbers and $ per file), as with -i
    for (const auto& part : parts) {
      if (std::optional<int> ended = run_stream(part.view())) co_return *ended;
    }
    co_return status;
  }
  SharedBytes text;
  if (parts.size() == 1) {
    text = std::move(parts[0]);
  } else {
    std::string joined;
    for (const auto& p : parts) {
      if (!joined.empty() && joined.back() != delim) joined += delim;
      joined += p.view();
    }
    text = SharedBytes(std::move(joined));
  }
  if (std::optional<int> ended = run_stream(text.view())) co_return *ended;
  co_return status;
}

// ---------------------------------------------------------------------- base64, digests

asio::awaitable<int> base64(CommandContext& ctx) {
  static const OptSpec specs[] = {{'d', 'd', "decode"}, {'w', 'w', "wrap", true},
                                  {'i', 'i', "ignore-garbage"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  if (args->operands.size() > 1) {
    usage_error(ctx, "extra operand " + curly(args->operands[1]));
    co_return 1;
  }
  size_t wrap = 76;
  if (auto w = args->last('w')) {
    auto n = textproc::parse_integer(*w);
    if (!n || *n < 0) {
      complain(ctx, "invalid wrap size: " + curly(*w));
      co_return 1;
    }
    wrap = static_cast<size_t>(*n);
  }
  std::string op = args->operands.empty() ? "-" : args->operands[0];
  auto c = co_await read_operand(ctx, op);
  if (!c) {
    complain_io(ctx, op, c.error());
    co_return 1;
  }
  if (args->has('d')) {
    auto d = textproc::base64_decode(*c, args->has('i'));
    if (!d) {
      complain(ctx, "invalid input");
      co_return 1;
    }
    emit(ctx, *d);
    co_return 0;
  }
  emit(ctx, textproc::base64_encode(*c, wrap));
  co_return 0;
}

namespace {

asio::awaitable<int> digest_command(CommandContext& ctx, std::string (*hash)(std::string_view),
                                    size_t hex_len, std::string_view algo) {
  static const OptSpec specs[] = {{'c', 'c', "check"}, {'b', 'b', "binary"}, {'t', 't', "text"},
                                  {256, 0, "quiet"}, {257, 0, "status"}, {'w', 'w', "warn"},
                                  {258, 0, "tag"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  auto ops = operands_or_stdin(args->operands);
  int status = 0;
  if (!args->has('c')) {
    // -b marks names with '*' (the last of -b and -t counts); --tag prints "ALGO (NAME) = HASH"
    bool binary = false;
    for (const auto& o : args->opts)
      if (o.id == 'b' || o.id == 't') binary = o.id == 'b';
    std::string out;
    for (const auto& op : ops) {
      auto c = co_await read_or_report(ctx, op, status);
      if (!c) continue;
      if (args->has(258)) out += std::string(algo) + " (" + op + ") = " + hash(*c) + "\n";
      else out += hash(*c) + (binary ? " *" : "  ") + op + "\n";
    }
    ctx.print(out);
    co_return status;
  }
  bool quiet = args->has(256), silent = args->has(257);
  long long failed = 0, unreadable = 0, bad_lines = 0, checked = 0;
  for (const auto& op : ops) {
    auto list = co_await read_or_report(ctx, op, status);
    if (!list) continue;
    size_t pos = 0;
    std::string_view text = *list;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
      std::string expected, name;
      const std::string tag = std::string(algo) + " (";
      if (line.rfind(tag, 0) == 0 && line.size() > tag.size() + hex_len + 4 &&
          line.substr(line.size() - hex_len - 4, 4) == ") = ") {
        // --tag lines: ALGO (NAME) = HASH
        expected = std::string(line.substr(line.size() - hex_len));
        name = std::string(line.substr(tag.size(), line.size() - hex_len - 4 - tag.size()));
      } else if (line.size() < hex_len + 2 || line[hex_len] != ' ' ||
                 (line[hex_len + 1] != ' ' && line[hex_len + 1] != '*')) {
        ++bad_lines;
        continue;
      } else {
        expected = std::string(line.substr(0, hex_len));
        name = std::string(line.substr(hex_len + 2));
      }
      auto c = co_await read_operand(ctx, name);
      ++checked;
      if (!c) {
        complain_io(ctx, name, c.error());
        if (!silent) ctx.print(name + ": FAILED open or read\n");
        ++unreadable;
        continue;
      }
      bool ok = hash(*c) == expected;
      if (!ok) ++failed;
      if (!silent && !(ok && quiet)) ctx.print(name + (ok ? ": OK\n" : ": FAILED\n"));
    }
  }
  if (checked == 0 && bad_lines > 0) {
    complain(ctx, ops[0] + ": no properly formatted " + std::string(algo) + " checksum lines found");
    co_return 1;
  }
  if (!silent) {
    if (bad_lines)
      complain(ctx, "WARNING: " + std::to_string(bad_lines) + " line" + (bad_lines > 1 ? "s are" : " is") + " improperly formatted");
    if (unreadable)
      complain(ctx, "WARNING: " + std::to_string(unreadable) + " listed file" + (unreadable > 1 ? "s" : "") + " could not be read");
    if (failed)
      complain(ctx, "WARNING: " + std::to_string(failed) + " computed checksum" + (failed > 1 ? "s" : "") + " did NOT match");
  }
  co_return (failed || unreadable || status) ? 1 : 0;
}

}  // namespace

asio::awaitable<int> sha256sum(CommandContext& ctx) {
  co_return co_await digest_command(ctx, &textproc::sha256_hex, 64, "SHA256");
}

asio::awaitable<int> md5sum(CommandContext& ctx) {
  co_return co_await digest_command(ctx, &textproc::md5_hex, 32, "MD5");
}

asio::awaitable<int> sha1sum(CommandContext& ctx) {
  co_return co_await digest_command(ctx, &textproc::sha1_hex, 40, "SHA1");
}

asio::awaitable<int> sha512sum(CommandContext& ctx) {
  co_return co_await digest_command(ctx, &textproc::sha512_hex, 128, "SHA512");
}

// ---------------------------------------------------------------------------------------- env

asio::awaitable<int> env(CommandContext& ctx) {
  static const OptSpec specs[] = {{'i', 'i', "ignore-environment"}, {'u', 'u', "unset", true},
                                  {'0', '0', "null"}};
  textproc::ParseMode mode;
  mode.stop_at_first_operand = true;
  auto args = parse_or_complain(ctx, specs, mode);
  if (!args) co_return 125;
  std::vector<std::pair<std::string, std::string>> vars;
  if (!args->has('i') && ctx.environment) vars = ctx.environment();
  for (const auto& name : args->all('u'))
    std::erase_if(vars, [&](const auto& kv) { return kv.first == name; });
  size_t k = 0;
  for (; k < args->operands.size(); ++k) {
    const std::string& a = args->operands[k];
    size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0) break;
    std::string name = a.substr(0, eq);
    std::erase_if(vars, [&](const auto& kv) { return kv.first == name; });
    vars.emplace_back(name, a.substr(eq + 1));
  }
  if (k == args->operands.size()) {
    std::string out;
    char end = args->has('0') ? '\0' : '\n';
    for (const auto& [n, v] : vars) out += n + "=" + v + end;
    ctx.print(out);
    co_return 0;
  }
  {
    // The command runner takes no environment, but it runs each command in a copy of the
    // shell state: run `eval` on a script that unsets and assigns, then names the command
    // after `command` (env runs programs, never shell functions). Every word is single-quoted,
    // so nothing in it is expanded or parsed as syntax.
    auto quote = [](const std::string& w) {
      std::string q = "'";
      for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return q + "'";
    };
    auto is_name = [](const std::string& n) {
      if (n.empty() || (!std::isalpha(static_cast<unsigned char>(n[0])) && n[0] != '_')) return false;
      for (char c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
      return true;
    };
    std::string script;
    std::vector<std::string> unset_names = args->all('u');
    if (args->has('i') && ctx.environment)
      for (const auto& [n, v] : ctx.environment()) unset_names.push_back(n);
    for (const auto& n : unset_names)
      if (is_name(n)) script += "unset " + n + "; ";
    std::string prefix;
    for (size_t a = 0; a < k; ++a) {
      const std::string& op = args->operands[a];
      size_t eq = op.find('=');
      std::string name = op.substr(0, eq);
      if (!is_name(name)) {
        complain(ctx, "cannot set " + quote(name) + " for a command here");
        co_return 125;
      }
      prefix += name + "=" + quote(op.substr(eq + 1)) + " ";
    }
    script += prefix + "command";
    for (size_t a = k; a < args->operands.size(); ++a) script += " " + quote(args->operands[a]);
    std::vector<std::string> eval_argv{"eval", script};
    int status = co_await ctx.run(eval_argv, ctx.input, ctx.out, ctx.err);
    co_return status;
  }
}

// --------------------------------------------------------------------------------------- date

asio::awaitable<int> date(CommandContext& ctx) {
  static const OptSpec specs[] = {{'u', 'u', "utc"}, {'u', 0, "universal"}, {'d', 'd', "date", true},
                                  {'R', 'R', "rfc-email"}, {'I', 'I', "iso-8601"}, {'r', 'r', "reference", true}};
  // -I may carry an attached precision (-Iseconds); handle it before parsing.
  std::optional<std::string> iso;
  std::vector<std::string> saved = ctx.args;
  for (size_t k = 1; k < ctx.args.size(); ++k) {
    auto& a = ctx.args[k];
    if (a.rfind("-I", 0) == 0) {
      iso = a.substr(2);
      a = "-I";
    } else if (a.rfind("--iso-8601", 0) == 0) {
      iso = a.size() > 11 ? a.substr(11) : "";
      a = "-I";
    }
  }
  auto args = parse_or_complain(ctx, specs);
  ctx.args = saved;
  if (!args) co_return 1;
  // Times are shown and read in the zone of the exported TZ, as GNU date takes it from its
  // environment (UTC without one, and with -u).
  std::string tz;
  if (!args->has('u') && ctx.environment)
    for (const auto& [name, value] : ctx.environment())
      if (name == "TZ") tz = value;
  auto zone_at = [&tz](std::int64_t seconds) { return zone_offset_at(tz, seconds); };
  textproc::Timestamp t = now_stamp();
  if (auto d = args->last('d')) {
    auto parsed = textproc::parse_date(*d, t, zone_at);
    if (!parsed) {
      complain(ctx, "invalid date " + curly(*d));
      co_return 1;
    }
    t = *parsed;
  }
  if (auto r = args->last('r')) {
    auto md = co_await ctx.fs.stat(ctx.resolve(*r));
    if (!md) {
      complain_io(ctx, *r, md.error());
      co_return 1;
    }
    auto ns = md->modified.time_since_epoch().count();
    t = {ns / 1000000000, ns % 1000000000};
  }
  std::string format = "%a %b %e %H:%M:%S %Z %Y";
  if (args->has('R')) format = "%a, %d %b %Y %H:%M:%S %z";
  if (iso) {
    if (iso->empty() || *iso == "date") format = "%Y-%m-%d";
    else if (*iso == "hours") format = "%Y-%m-%dT%H%:z";
    else if (*iso == "minutes") format = "%Y-%m-%dT%H:%M%:z";
    else if (*iso == "seconds") format = "%Y-%m-%dT%H:%M:%S%:z";
    else if (*iso == "ns") format = "%Y-%m-%dT%H:%M:%S,%N%:z";
    else {
      usage_error(ctx, "invalid argument " + curly(*iso) + " for '--iso-8601'");
      co_return 1;
    }
  }
  for (const auto& op : args->operands) {
    if (op.empty() || op[0] != '+') {
      complain(ctx, "invalid date " + curly(op));
      co_return 1;
    }
  }
  if (args->operands.size() > 1) {
    usage_error(ctx, "extra operand " + curly(args->operands[1]));
    co_return 1;
  }
  if (!args->operands.empty()) format = args->operands[0].substr(1);
  ctx.print(textproc::format_date(format, t, zone_at(t.seconds), textproc::TimeConversions::Date) + "\n");
  co_return 0;
}

// -------------------------------------------------------------------------------- sleep, yes

asio::awaitable<int> sleep(CommandContext& ctx) {
  textproc::ParseMode mode;
  mode.negative_numbers_are_operands = true;
  auto args = parse_or_complain(ctx, {}, mode);
  if (!args) co_return 1;
  if (args->operands.empty()) {
    usage_error(ctx, "missing operand");
    co_return 1;
  }
  double total = 0;
  for (const auto& op : args->operands) {
    std::string num = op;
    double mult = 1;
    if (!num.empty() && std::string_view("smhd").find(num.back()) != std::string_view::npos) {
      char u = num.back();
      num.pop_back();
      mult = u == 's' ? 1 : u == 'm' ? 60 : u == 'h' ? 3600 : 86400;
    }
    char* end = nullptr;
    double v = num.empty() ? -1 : std::strtod(num.c_str(), &end);
    if (num.empty() || *end != '\0' || v < 0 || std::isnan(v)) {
      usage_error(ctx, "invalid time interval " + curly(op));
      co_return 1;
    }
    total += v * mult;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(std::min(total, 1e9)));
  // Wake up regularly so that a stopped run ends the sleep promptly.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ctx.should_stop && ctx.should_stop()) co_return 130;
    timer.expires_at(std::min(deadline, std::chrono::steady_clock::now() + kSlice));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return 0;
}

asio::awaitable<int> yes(CommandContext& ctx) {
  std::string line = "y";
  if (ctx.args.size() == 2) {
    line = std::move(ctx.args[1]);
  } else if (ctx.args.size() > 2) {
    line.clear();
    for (size_t k = 1; k < ctx.args.size(); ++k) {
      if (k > 1) line += ' ';
      line += ctx.args[k];
    }
  }
  // Short lines go out in chunks of about 8 KiB; a long one as it stands, then its newline
  // (never copied into a chunk of its own).
  std::string chunk;
  if (line.size() < 8192) {
    line += '\n';
    while (chunk.size() < 8192) chunk += line;
    line.clear();
  }
  // Until the sink refuses. Into a pipe, its reader takes each piece as it comes and ends yes
  // by ending (the next write then fails as SIGPIPE would); one that gathers the whole stream
  // before it starts gets it cut where yes says it never ends.
  std::uint64_t written = 0;
  for (;;) {
    if (ctx.should_stop && ctx.should_stop()) co_return 1;
    if (written >= kEndlessPipeBytes && ctx.out.cut_endless_stream()) co_return 0;
    if (chunk.empty() ? !ctx.out.write(line) || !ctx.out.write("\n") : !ctx.out.write(chunk)) co_return 0;
    written += chunk.empty() ? line.size() + 1 : chunk.size();
    co_await ctx.flush();
  }
}

}  // namespace kivo::shell::commands
