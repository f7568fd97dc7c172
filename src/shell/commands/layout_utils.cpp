// fold, expand, unexpand, fmt, column: line layout over the files (or standard input), with
// the algorithms in textproc/layout_core.
#include "shell/commands/common.hpp"
#include "shell/commands/standard_list.hpp"
#include "shell/textproc/layout_core.hpp"

namespace kivo::shell::commands {

using textproc::OptSpec;

namespace {

// The obsolete "-N" form of a width or tab option ("fold -5", "expand -4", "fmt -60") as
// "-<letter> N", so the parser sees an ordinary option.
void rewrite_number_option(CommandContext& ctx, const std::string& letter) {
  // Starts after the command name and stops at "--". An argument of "-" alone is left untouched
  // because it needs at least one digit.
  for (std::size_t i = 1; i < ctx.args.size(); ++i) {
    const std::string& a = ctx.args[i];
    if (a == "--") break;
    // With letter "-w", the argument "-60" becomes "-w60".
    if (a.size() > 1 && a[0] == '-' && std::all_of(a.begin() + 1, a.end(), [](char c) { return c >= '0' && c <= '9'; }))
      ctx.args[i] = letter + a.substr(1);
  }
}

// Parses a positive column count; prints GNU's complaint and returns nullopt otherwise.
std::optional<std::size_t> column_count(CommandContext& ctx, const std::string& text, std::string_view what) {
  auto n = textproc::parse_integer(text);
  // Text that is not a number, and any negative value, get the plain complaint. Zero is parsed
  // correctly but is out of range, as in "fold -w 0".
  if (!n || *n < 0) {
    complain(ctx, std::string(what) + ": " + curly(text));
    return std::nullopt;
  }
  if (*n == 0) {
    complain(ctx, std::string(what) + ": " + curly(text) + ": Numerical result out of range");
    return std::nullopt;
  }
  return static_cast<std::size_t>(*n);
}

// Runs `transform` over each operand's text in turn (standard input when none), reporting the
// ones that cannot be read; `open_failure` is the command's wording for them (empty: NAME: TEXT).
asio::awaitable<int> filter_each(CommandContext& ctx, const std::vector<std::string>& operands,
                                 const std::function<std::string(std::string_view)>& transform,
                                 std::string_view open_failure = {}) {
  // Each operand is read whole and then transformed. An unreadable operand makes the status 1 but
  // does not stop the ones after it.
  int status = 0;
  for (const auto& op : operands_or_stdin(operands)) {
    // A stop requested between operands ends the command with status 1.
    if (ctx.should_stop()) co_return 1;
    auto c = co_await read_operand(ctx, op);
    if (!c) {
      // fmt passes "cannot open", which gives messages such as: cannot open 'x' for reading: ...
      if (open_failure.empty()) complain_io(ctx, op, c.error());
      else complain(ctx, std::string(open_failure) + " " + quote_name_always(op) + " for reading: " + io_error_text(c.error()));
      status = 1;
      continue;
    }
    // When output is refused, the remaining operands are not read, and the status so far is
    // returned.
    if (!emit(ctx, transform(*c))) co_return status;
  }
  co_return status;
}

}  // namespace

asio::awaitable<int> fold(CommandContext& ctx) {
  static const OptSpec specs[] = {{'w', 'w', "width", true}, {'b', 'b', "bytes"}, {'s', 's', "spaces"}};
  // This rewrite has to happen before parsing, or "-5" would be taken as an unknown option.
  rewrite_number_option(ctx, "-w");
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  textproc::FoldOptions o;
  o.bytes = args->has('b');
  o.spaces = args->has('s');
  // If -w is given more than once, the last value wins.
  if (auto w = args->last('w')) {
    auto n = column_count(ctx, *w, "invalid number of columns");
    if (!n) co_return 1;
    o.width = *n;
  }
  // fold_text checks the run's stop request through this object while it works.
  textproc::StopCheck stop(ctx.should_stop);
  co_return co_await filter_each(ctx, args->operands, [&](std::string_view t) { return textproc::fold_text(t, o, stop); });
}

asio::awaitable<int> expand(CommandContext& ctx) {
  static const OptSpec specs[] = {{'t', 't', "tabs", true}, {'i', 'i', "initial"}};
  rewrite_number_option(ctx, "-t");
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  std::string error;
  // Every -t value is passed at once. On failure, `error` holds the message to print.
  auto tabs = textproc::parse_tab_stops(args->all('t'), error);
  if (!tabs) {
    complain(ctx, error);
    co_return 1;
  }
  // wide tab stops make the text many times longer than its input
  textproc::StopCheck stop(ctx.should_stop, [&ctx](std::uint64_t bytes) { return ctx.can_hold_output(bytes); });
  const bool initial = args->has('i');
  co_return co_await filter_each(ctx, args->operands,
                                 [&](std::string_view t) { return textproc::expand_text(t, *tabs, initial, stop); });
}

asio::awaitable<int> unexpand(CommandContext& ctx) {
  enum { kFirstOnly = 256 };
  static const OptSpec specs[] = {{'t', 't', "tabs", true}, {'a', 'a', "all"}, {kFirstOnly, 0, "first-only"}};
  rewrite_number_option(ctx, "-t");
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  std::string error;
  auto tabs = textproc::parse_tab_stops(args->all('t'), error);
  if (!tabs) {
    complain(ctx, error);
    co_return 1;
  }
  // -t implies -a; --first-only wins over both
  const bool all = (args->has('a') || args->has('t')) && !args->has(kFirstOnly);
  textproc::StopCheck stop(ctx.should_stop);
  co_return co_await filter_each(ctx, args->operands,
                                 [&](std::string_view t) { return textproc::unexpand_text(t, *tabs, all, stop); });
}

asio::awaitable<int> fmt(CommandContext& ctx) {
  static const OptSpec specs[] = {{'w', 'w', "width", true},       {'g', 'g', "goal", true},
                                  {'s', 's', "split-only"},        {'u', 'u', "uniform-spacing"},
                                  {'c', 'c', "crown-margin"},      {'t', 't', "tagged-paragraph"},
                                  {'p', 'p', "prefix", true}};
  rewrite_number_option(ctx, "-w");
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  textproc::FmtOptions o;
  o.split_only = args->has('s');
  o.uniform = args->has('u');
  o.crown = args->has('c');
  o.tagged = args->has('t');
  o.prefix = args->last('p').value_or("");
  auto width = args->last('w');
  auto goal = args->last('g');
  // Both values are checked to lie in 0..2500 here, before the code below dereferences
  // parse_integer without checking it again.
  for (auto [value, what] : {std::pair{width, "invalid width"}, std::pair{goal, "invalid goal"}}) {
    if (!value) continue;
    auto n = textproc::parse_integer(*value);
    if (!n || *n < 0 || *n > 2500) {
      complain(ctx, std::string(what) + ": " + curly(*value));
      co_return 1;
    }
  }
  // -w alone sets the goal to 93% of it; -g alone sets the width to the goal plus 10
  if (width) o.width = static_cast<std::size_t>(*textproc::parse_integer(*width));
  if (goal) {
    o.goal = static_cast<std::size_t>(*textproc::parse_integer(*goal));
    // For example, -g 60 on its own makes the width 70.
    if (!width) o.width = o.goal + 10;
    // For example, -w 50 with -g 60 is refused.
    if (o.goal > o.width) {
      complain(ctx, "goal width " + std::to_string(o.goal) + " is greater than maximum width " + std::to_string(o.width));
      co_return 1;
    }
  }
  textproc::StopCheck stop(ctx.should_stop);
  co_return co_await filter_each(ctx, args->operands, [&](std::string_view t) { return textproc::fmt_text(t, o, stop); },
                                 "cannot open");
}

asio::awaitable<int> column(CommandContext& ctx) {
  static const OptSpec specs[] = {{'t', 't', "table"},          {'s', 's', "separator", true},
                                  {'o', 'o', "output-separator", true}, {'x', 'x', "fillrows"},
                                  {'c', 'c', "output-width", true},     {'N', 'N', "table-columns", true},
                                  {'R', 'R', "table-right", true}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  textproc::ColumnOptions o;
  o.table = args->has('t');
  if (auto s = args->last('s')) o.separators = *s;
  if (auto out = args->last('o')) o.output_separator = *out;
  o.across = args->has('x');
  // -c takes precedence over COLUMNS. A bad COLUMNS value is silently ignored, while a bad -c
  // value is an error.
  std::optional<std::string> width = args->last('c');
  if (!width && ctx.getenv) width = ctx.getenv("COLUMNS");
  if (width) {
    auto n = textproc::parse_integer(*width);
    if (!n || *n <= 0) {
      if (args->has('c')) {
        complain(ctx, "invalid columns argument: '" + *width + "'");
        co_return 1;
      }
    } else {
      o.width = static_cast<std::size_t>(*n);
    }
  }
  // Splits on commas and keeps empty items: "a,,b" gives "a", "", "b", and "a," gives "a", "".
  auto list = [](const std::string& text) {
    std::vector<std::string> items;
    std::size_t i = 0;
    while (i <= text.size()) {
      std::size_t e = text.find(',', i);
      if (e == std::string::npos) e = text.size();
      items.push_back(text.substr(i, e - i));
      i = e + 1;
    }
    return items;
  };
  if (auto names = args->last('N')) o.headers = list(*names);
  // Headers are set before this point, so names given to -R match the -N list wherever the options
  // appear. A name that matches no header is dropped, and so is a number that is not positive.
  if (auto right = args->last('R')) {
    for (const auto& item : list(*right)) {
      auto n = textproc::parse_integer(item);
      // For example, -N a,b,c -R c,1 gives right columns 3 and 1.
      if (n && *n > 0) o.right.push_back(static_cast<std::size_t>(*n));
      else
        for (std::size_t k = 0; k < o.headers.size(); ++k)
          if (o.headers[k] == item) o.right.push_back(k + 1);
    }
  }
  // column lays out all its input together
  std::string all;
  int status = 0;
  for (const auto& op : operands_or_stdin(args->operands)) {
    auto c = co_await read_operand(ctx, op);
    if (!c) {
      complain_io_unquoted(ctx, op, c.error());
      status = 1;
      continue;
    }
    all += c->view();
    // Ends each input's last line before the next input starts: files "x" and "y" give "x\ny\n".
    // An empty file adds nothing.
    if (!all.empty() && all.back() != '\n') all += '\n';
  }
  textproc::StopCheck stop(ctx.should_stop);
  emit(ctx, textproc::column_text(all, o, stop));
  co_return status;
}

}  // namespace kivo::shell::commands
