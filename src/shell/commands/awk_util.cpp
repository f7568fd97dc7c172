// awk: reads its program and inputs through the filesystem, runs textproc::AwkProgram, then
// writes the files the program printed to.
#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "shell/commands/common.hpp"
#include "shell/commands/standard_list.hpp"
#include "shell/parse/escapes.hpp"
#include "shell/textproc/awk.hpp"

namespace kivo::shell::commands {

namespace {

// -F and -v values take the escapes of an awk string ("\t").
std::string unescape_awk(std::string_view s) {
  std::string out;
  (void)decode_escapes(s, kAwkStringEscapes, out);  // never false: no \c stop in this dialect
  return out;
}

bool is_assignment(std::string_view a) {
  size_t eq = a.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(a[0])) && a[0] != '_') return false;
  for (size_t i = 1; i < eq; ++i)
    if (!std::isalnum(static_cast<unsigned char>(a[i])) && a[i] != '_') return false;
  return true;
}

// The name and the value of an assignment (is_assignment holds), the value's escapes processed.
std::pair<std::string, std::string> split_assignment(std::string_view a) {
  size_t eq = a.find('=');
  return {std::string(a.substr(0, eq)), unescape_awk(a.substr(eq + 1))};
}

}  // namespace

asio::awaitable<int> awk(CommandContext& ctx) {
  static const textproc::OptSpec specs[] = {{'F', 'F', "field-separator", true},
                                         {'v', 'v', "assign", true},
                                         {'f', 'f', "file", true}};
  textproc::ParseMode mode;
  mode.stop_at_first_operand = true;
  auto args = parse_or_complain(ctx, specs, mode);
  if (!args) co_return 2;
  std::string source;
  bool have_source = false;
  for (const auto& o : args->opts) {
    if (o.id != 'f') continue;
    auto c = co_await read_operand(ctx, o.value);
    if (!c) {
      complain(ctx, "fatal: can't open source file '" + o.value + "' for reading: " + io_error_text(c.error()));
      co_return 2;
    }
    source += c->view();
    source += '\n';
    have_source = true;
  }
  auto operands = args->operands;
  if (!have_source) {
    if (operands.empty()) {
      ctx.eprint("usage: awk [-F fs][-v var=value][prog | -f progfile][file ...]\n");
      co_return 2;
    }
    source = operands.front();
    operands.erase(operands.begin());
  }
  std::string error;
  auto program = textproc::AwkProgram::compile(source, error);
  if (!program) {
    complain(ctx, error);
    co_return 2;
  }
  textproc::AwkOptions opts;
  if (auto fs = args->last('F')) opts.field_separator = *fs == "t" ? "\t" : unescape_awk(*fs);
  for (const auto& v : args->all('v')) {
    if (!is_assignment(v)) {
      complain(ctx, "fatal: '" + v + "' is not a legal variable assignment");
      co_return 2;
    }
    opts.assignments.push_back(split_assignment(v));
  }
  if (ctx.environment) opts.environ = ctx.environment();
  opts.argv.push_back("awk");
  for (const auto& op : operands) opts.argv.push_back(op);
  opts.should_stop = [&ctx] { return ctx.should_stop && ctx.should_stop(); };
  opts.may_hold = ctx.may_hold;

  // A pipe still arriving is read as it comes (one record after another, so that `exit` ends
  // its writer), unless the program reads it with a plain getline or names it as a file.
  const auto getline_files = program->getline_files();
  const bool stream_stdin =
      ctx.input.streaming() && program->streams_input() &&
      std::none_of(getline_files.begin(), getline_files.end(), [](const std::string& f) { return f == "-" || f == "/dev/stdin"; });
  std::optional<std::size_t> streamed;
  std::vector<textproc::AwkInput> inputs;
  bool any_file = false;
  for (const auto& op : operands) {
    if (is_assignment(op)) {
      auto [name, value] = split_assignment(op);
      inputs.push_back({name + "=" + value, SharedBytes(), true});
      continue;
    }
    if (op.empty()) continue;  // awk skips empty operands (and reads standard input if no other)
    any_file = true;
    if (op == "-" && stream_stdin && !streamed) {
      streamed = inputs.size();
      inputs.push_back({"", SharedBytes(), false});
      continue;
    }
    auto c = co_await read_operand(ctx, op);
    if (!c) {
      complain(ctx, "fatal: cannot open file '" + op + "' for reading: " + io_error_text(c.error()));
      co_return 2;
    }
    inputs.push_back({op == "-" ? "" : op, std::move(*c), false});
  }
  if (!any_file) {
    // A directory on standard input is skipped with gawk's warning when the program reads records.
    if (ctx.input.read_error() == IoErrorKind::IsADirectory) {
      if (program->reads_input()) complain(ctx, "warning: command line argument `-' is a directory: skipped");
    } else if (stream_stdin) {
      streamed = inputs.size();
      inputs.push_back({"", SharedBytes(), false});
    } else {
      co_await ctx.input.whole();
      inputs.push_back({"", SharedBytes(nullptr, ctx.input), false});
    }
  }
  // What `getline < name` may read: the operands, and the files the program names.
  for (const auto& in : inputs)
    if (!in.is_assignment && !in.name.empty()) opts.files[in.name] = in.text;
  for (const auto& name : getline_files) {
    if (opts.files.count(name)) continue;
    auto c = co_await read_operand(ctx, name);
    if (c) opts.files[name] = std::move(*c);
  }

  textproc::AwkRunResult res;
  if (streamed) {
    // each piece as it comes: the output so far goes out before the next is waited for
    textproc::AwkStreamRun run(*program, std::move(inputs), *streamed, opts);
    for (;;) {
      std::size_t used = 0;
      const bool wants_more = run.step(ctx.input.peek(), !ctx.input.streaming(), used);
      const bool taken = emit(ctx, run.result().out);
      run.result().out.clear();
      if (!wants_more || !taken) {
        ctx.input.consume(ctx.input.peek().size());  // a pipe keeps nothing of what was read
        break;
      }
      ctx.input.consume(used);
      co_await ctx.flush();
      co_await ctx.input.more();
    }
    res = std::move(run.result());
  } else {
    res = program->run(std::move(inputs), opts);
  }
  emit(ctx, res.out);
  if (!res.err.empty()) ctx.eprint(res.err);
  for (const auto& f : res.files) {
    auto r = co_await write_operand(ctx, f.path, f.content, f.append);
    if (!r) {
      complain(ctx, "can't redirect to '" + f.path + "': " + io_error_text(r.error()));
      co_return 2;
    }
  }
  if (res.stopped) co_return 1;
  co_return res.status;
}

}  // namespace kivo::shell::commands
