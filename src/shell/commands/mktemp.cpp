// mktemp: makes a file (or with -d a directory) with a new unique name built from a template
// whose trailing X's are replaced by random letters and digits, and prints the name.
#include <random>

#include "shell/commands/common.hpp"
#include "shell/commands/standard_list.hpp"

namespace kivo::shell::commands {

using textproc::OptSpec;

namespace {

constexpr int kAttempts = 100;

std::string random_letters(size_t n, std::mt19937_64& rng) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string out;
  for (size_t k = 0; k < n; ++k) out += kAlphabet[pick(rng)];
  return out;
}

}  // namespace

asio::awaitable<int> mktemp(CommandContext& ctx) {
  enum { kSuffix = 256, kTmpdir };
  static const OptSpec specs[] = {
      {'d', 'd', "directory"}, {'u', 'u', "dry-run"}, {'q', 'q', "quiet"},
      {'p', 'p', "", true},    {kTmpdir, 0, "tmpdir"}, {'t', 't', ""},
      {kSuffix, 0, "suffix", true}};
  // --tmpdir takes its directory only when attached: "--tmpdir=DIR" is "-p DIR".
  std::vector<std::string> saved = ctx.args;
  std::vector<std::string> rewritten;
  for (const auto& a : ctx.args) {
    if (a.rfind("--tmpdir=", 0) == 0) {
      rewritten.push_back("-p");
      rewritten.push_back(a.substr(9));
    } else {
      rewritten.push_back(a);
    }
  }
  ctx.args = std::move(rewritten);
  auto args = parse_or_complain(ctx, specs);
  ctx.args = std::move(saved);
  if (!args) co_return 1;
  const auto& ops = args->operands;
  if (ops.size() > 1) {
    usage_error(ctx, "too many templates");
    co_return 1;
  }
  const bool quiet = args->has('q');
  auto fail = [&](const std::string& message) {
    if (!quiet) complain(ctx, message);
    return 1;
  };
  std::string templ = ops.empty() ? "tmp.XXXXXXXXXX" : ops[0];
  std::string suffix = args->last(kSuffix).value_or("");
  // Without a template the name goes to the temporary directory, as with -t.
  std::optional<std::string> dir = args->last('p');
  const bool in_tmpdir = ops.empty() || args->has('t') || args->has(kTmpdir) || dir.has_value();
  if (in_tmpdir) {
    if (!dir || dir->empty()) {
      auto env = ctx.getenv ? ctx.getenv("TMPDIR") : std::nullopt;
      dir = env && !env->empty() ? *env : std::string("/tmp");
    }
    if (templ.find('/') != std::string::npos && (args->has('t') || ops.empty() || templ[0] == '/'))
      co_return fail("invalid template, " + curly(templ) + ", contains directory separator");
    templ = join_path(*dir, templ);
  }
  size_t xs = 0;
  while (xs < templ.size() && templ[templ.size() - 1 - xs] == 'X') ++xs;
  if (xs < 3) co_return fail("too few X's in template " + curly(templ + suffix));
  const std::string stem = templ.substr(0, templ.size() - xs);
  std::mt19937_64 rng(std::random_device{}());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (ctx.should_stop()) co_return 1;
    std::string name = stem + random_letters(xs, rng) + suffix;
    std::string path = ctx.resolve(name);
    if ((co_await ctx.fs.stat(path)).has_value()) continue;
    if (!args->has('u')) {
      Result<void> made = co_await check_parent_dir(ctx, path);
      if (made && args->has('d')) {
        made = co_await ctx.fs.mkdir(path, false);
        if (made) (void)co_await ctx.fs.chmod(path, 0700);
      } else if (made) {
        made = co_await ctx.fs.write_file(path, "");
        if (made) (void)co_await ctx.fs.chmod(path, 0600);
      }
      if (!made) {
        co_return fail(std::string("failed to create ") + (args->has('d') ? "directory" : "file") +
                       " via template " + curly(templ + suffix) + ": " + io_error_text(made.error()));
      }
    }
    ctx.print(name + "\n");
    co_return 0;
  }
  co_return fail("failed to create file via template " + curly(templ + suffix) + ": File exists");
}

}  // namespace kivo::shell::commands
