// mktemp: makes a file (or with -d a directory) with a new unique name built from a template
// whose trailing X's are replaced by random letters and digits, and prints the name.
#include "shell/commands/common.hpp"
#include "shell/commands/standard_list.hpp"

namespace kivo::shell::commands {

using textproc::OptSpec;

namespace {

constexpr int kAttempts = 100;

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
  // -q silences only the failure to create the file; a bad template is always reported.
  const bool quiet = args->has('q');
  auto fail = [&](const std::string& message) {
    complain(ctx, message);
    return 1;
  };
  auto fail_to_create = [&](const std::string& message) {
    if (!quiet) complain(ctx, message);
    return 1;
  };
  std::string templ = ops.empty() ? "tmp.XXXXXXXXXX" : ops[0];
  // Without --suffix, the text after the template's last X is the suffix.
  std::optional<std::string> suffix_opt = args->last(kSuffix);
  std::string suffix;
  if (suffix_opt) {
    suffix = *suffix_opt;
  } else if (auto last_x = templ.rfind('X'); last_x != std::string::npos) {
    suffix = templ.substr(last_x + 1);
    templ.resize(last_x + 1);
  }
  if (suffix.find('/') != std::string::npos)
    co_return fail("invalid suffix " + curly(suffix) + ", contains directory separator");
  // The directory: with -t, $TMPDIR first, then -p DIR; with -p/--tmpdir, DIR first, then
  // $TMPDIR; /tmp when neither is set (an empty value counts as unset). Without a template,
  // the name goes there as with -t.
  std::optional<std::string> dir = args->last('p');
  if (dir && dir->empty()) dir.reset();
  const bool dash_t = args->has('t');
  const bool in_tmpdir = ops.empty() || dash_t || args->has(kTmpdir) || args->has('p');
  if (in_tmpdir) {
    auto env = ctx.getenv ? ctx.getenv("TMPDIR") : std::nullopt;
    if (env && env->empty()) env.reset();
    std::string base = dash_t ? env.value_or(dir.value_or("/tmp")) : dir.value_or(env.value_or("/tmp"));
    if (dash_t && templ.find('/') != std::string::npos)
      co_return fail("invalid template, " + curly(templ + suffix) + ", contains directory separator");
    if (!templ.empty() && templ[0] == '/')
      co_return fail("invalid template, " + curly(templ + suffix) + "; with --tmpdir, it may not be absolute");
    templ = join_path(base, templ);
  }
  size_t xs = 0;
  while (xs < templ.size() && templ[templ.size() - 1 - xs] == 'X') ++xs;
  if (xs < 3) co_return fail("too few X's in template " + curly(templ + suffix));
  const std::string stem = templ.substr(0, templ.size() - xs);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (ctx.should_stop()) co_return 1;
    std::string name = stem + random_letters(xs) + suffix;
    std::string path = ctx.resolve(name);
    if ((co_await ctx.fs.stat(path)).has_value()) continue;
    if (!args->has('u')) {
      Result<void> made = co_await check_parent_dir(ctx, path);
      if (made && args->has('d')) {
        made = co_await ctx.fs.mkdir(path, false);
        if (made) platform::discard(co_await ctx.fs.chmod(path, 0700), "it is made; a filesystem without modes keeps its own");
      } else if (made) {
        made = co_await ctx.fs.write_file(path, "");
        if (made) platform::discard(co_await ctx.fs.chmod(path, 0600), "it is made; a filesystem without modes keeps its own");
      }
      if (!made) {
        co_return fail_to_create(std::string("failed to create ") + (args->has('d') ? "directory" : "file") +
                       " via template " + curly(templ + suffix) + ": " + io_error_text(made.error()));
      }
    }
    ctx.print(name + "\n");
    co_return 0;
  }
  co_return fail_to_create("failed to create file via template " + curly(templ + suffix) + ": File exists");
}

}  // namespace kivo::shell::commands
