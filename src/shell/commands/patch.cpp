// patch: applies unified diffs to the interpreter's files, with GNU patch's options that
// scripts use (-pN, -i FILE, -R, -N, -t, -f, --dry-run, -o, -d, -b, -r, -s, -E, -F) and its
// messages. There is no terminal to ask: where GNU patch would ask, it takes the default answer
// as it does when its questions cannot be answered.
#include "shell/commands/common.hpp"
#include "shell/commands/standard_list.hpp"
#include "shell/textproc/patch_core.hpp"

namespace kivo::shell::commands {

using textproc::OptSpec;

namespace {

// `name` with its first `strip` components (and the slashes after them) removed; nullopt when it
// has fewer.
std::optional<std::string> strip_components(const std::string& name, long long strip) {
  std::string_view rest = name;
  for (long long k = 0; k < strip; ++k) {
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash + 1);
    while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  }
  return std::string(rest);
}

struct PatchRun {
  bool dry_run = false, reverse = false, forward = false, batch = false, force = false, silent = false,
       backup = false, remove_empty = false;
  std::optional<long long> strip;
  int max_fuzz = 2;
  std::optional<std::string> output, reject_file;
  std::string out;  // standard output
};

// GNU patch stops when a file it must write cannot be: what it printed so far, then
// "**** Can't WHAT file NAME : REASON", status 2.
int stop_on_failed_save(CommandContext& ctx, PatchRun& run, std::string_view what, const std::string& name,
                        const Error& e) {
  emit(ctx, run.out);
  complain(ctx, "**** Can't " + std::string(what) + " file " + name + " : " + io_error_text(e));
  return 2;
}

}  // namespace

asio::awaitable<int> patch(CommandContext& ctx) {
  static const OptSpec specs[] = {{'p', 'p', "strip", true},     {'i', 'i', "input", true},
                                  {'R', 'R', "reverse"},         {'N', 'N', "forward"},
                                  {'t', 't', "batch"},           {'f', 'f', "force"},
                                  {256, 0, "dry-run"},           {'o', 'o', "output", true},
                                  {'d', 'd', "directory", true}, {'b', 'b', "backup"},
                                  {'r', 'r', "reject-file", true}, {'s', 's', "silent"},
                                  {257, 0, "quiet"},             {'E', 'E', "remove-empty-files"},
                                  {'F', 'F', "fuzz", true},      {'u', 'u', "unified"},
                                  {'l', 'l', "ignore-whitespace"}, {258, 0, "no-backup-if-mismatch"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 2;
  PatchRun run;
  run.dry_run = args->has(256);
  run.reverse = args->has('R');
  run.forward = args->has('N');
  run.batch = args->has('t');
  run.force = args->has('f');
  run.silent = args->has('s') || args->has(257);
  run.backup = args->has('b');
  run.remove_empty = args->has('E');
  run.output = args->last('o');
  run.reject_file = args->last('r');
  if (auto p = args->last('p')) {
    auto n = textproc::parse_integer(*p);
    if (!n || *n < 0) {
      complain(ctx, "**** strip count " + *p + " is not a number");
      co_return 2;
    }
    run.strip = *n;
  }
  if (auto f = args->last('F')) {
    auto n = textproc::parse_integer(*f);
    if (!n || *n < 0) {
      complain(ctx, "**** fuzz factor " + *f + " is not a number");
      co_return 2;
    }
    run.max_fuzz = static_cast<int>(std::min(*n, 1000LL));
  }
  const auto& ops = args->operands;
  if (ops.size() > 2) {
    complain(ctx, "**** extra operand " + quote_name(ops[2]));
    co_return 2;
  }
  std::string base_dir = ctx.cwd;
  if (auto d = args->last('d')) {
    base_dir = ctx.resolve(*d);
    auto md = co_await stat_follow(ctx, base_dir);
    if (!md || !md->is_dir()) {
      complain(ctx, "**** Can't change to directory " + quote_name(*d) + " : " + (md ? "Not a directory" : io_error_text(md.error())));
      co_return 2;
    }
  }
  // the patch itself: -i FILE, the second operand, or standard input
  std::string patch_source = args->last('i').value_or(ops.size() > 1 ? ops[1] : "-");
  auto patch_text = co_await read_operand(ctx, patch_source);
  if (!patch_text) {
    complain(ctx, "**** Can't open patch file " + patch_source + " : " + io_error_text(patch_text.error()));
    co_return 2;
  }
  std::string error;
  auto files = textproc::parse_unified_diff(patch_text->view(), error);
  if (!files) {
    complain(ctx, "**** " + error);
    co_return 2;
  }
  if (files->empty()) {
    complain(ctx, "**** Only garbage was found in the patch input.");
    co_return 2;
  }
  auto at_base = [&](const std::string& name) { return resolve_path(base_dir, name); };
  auto exists = [&](const std::string& name) -> asio::awaitable<bool> {
    co_return (co_await ctx.fs.stat(at_base(name))).has_value();
  };
  int status = 0;
  textproc::StopCheck stop(ctx.should_stop);
  for (const auto& fp : *files) {
    if (ctx.should_stop()) co_return 2;
    // Which file: the names stripped as -p says (all directories when -p is absent, unless the
    // whole relative path exists); the one that exists, the new one for a file being created.
    const bool creates = run.reverse ? fp.deletes : fp.creates;
    const bool deletes = run.reverse ? fp.creates : fp.deletes;
    std::vector<std::string> candidates;
    for (const auto* raw : {&fp.old_name, &fp.new_name}) {
      if (*raw == "/dev/null") continue;
      std::optional<std::string> name;
      if (run.strip) {
        name = strip_components(*raw, *run.strip);
      } else {
        name = *raw;
        if (raw->find('/') != std::string::npos &&
            (raw->front() == '/' || !(co_await exists(dir_name(*raw))))) name = base_name(*raw);
      }
      if (name && !name->empty()) candidates.push_back(*name);
    }
    // The file named on the command line takes every file's hunks, whatever names the diff gives.
    std::optional<std::string> target;
    if (!ops.empty()) target = ops[0];
    for (const auto& c : candidates)
      if (!target && co_await exists(c)) target = c;
    if (!target && creates && !candidates.empty()) target = candidates.back();
    const std::size_t hunk_count = fp.hunks.size();
    const std::string hunks_word = hunk_count == 1 ? " hunk" : " hunks";
    if (!target) {
      run.out += "can't find file to patch at input line " + std::to_string(fp.header_line + 2) + "\n";
      run.out += "Perhaps you " + std::string(run.strip ? "used the wrong -p or --strip option?" :
                                                          "should have used the -p or --strip option?") + "\n";
      run.out += "The text leading up to this was:\n--------------------------\n";
      std::size_t pos = 0;
      while (pos < fp.preamble.size()) {
        std::size_t nl = fp.preamble.find('\n', pos);
        run.out += "|" + fp.preamble.substr(pos, nl - pos) + "\n";
        pos = nl + 1;
      }
      run.out += "--------------------------\n";
      if (!run.batch && !run.force) run.out += "File to patch: \nSkip this patch? [y] \n";
      run.out += "Skipping patch.\n" + std::to_string(hunk_count) + " out of " + std::to_string(hunk_count) +
                 hunks_word + " ignored\n";
      status = std::max(status, 1);
      continue;
    }
    const std::string path = at_base(*target);
    std::string original;
    bool present = false;
    if (auto md = co_await stat_follow(ctx, path); md) {
      if (md->is_dir()) {
        complain(ctx, "**** " + quote_name(*target) + " is not a regular file -- refusing to patch");
        status = std::max(status, 1);
        continue;
      }
      auto c = co_await ctx.fs.read_file(path);
      if (!c) {
        complain(ctx, "**** Can't open file " + *target + " : " + io_error_text(c.error()));
        status = 2;
        continue;
      }
      original = c->str();
      present = true;
    }
    if (!run.silent) run.out += std::string(run.dry_run ? "checking file " : "patching file ") + *target + "\n";
    bool reverse = run.reverse;
    // A file to create that is there already, or hunks that fit only the other way round: the
    // patch looks applied. Without a terminal the answer is the default: skip (-t: reverse it).
    const bool already_created = creates && present && !original.empty();
    const bool reversed = !already_created && !fp.hunks.empty() &&
                          textproc::looks_reversed(original, fp.hunks.front(), reverse);
    if (already_created || reversed) {
      std::string what = already_created ? "The next patch would create the file " + *target +
                                               ",\nwhich already exists!"
                                         : std::string("Reversed (or previously applied) patch detected!");
      if (run.forward) {
        run.out += what + "  Skipping patch.\n";
      } else if (run.batch && reversed) {
        run.out += what + "  Assuming -R.\n";
        reverse = !reverse;
      } else if (run.force) {
        run.out += what + "  Applying it anyway.\n";
      } else {
        run.out += what + "  Assume -R? [n] \nApply anyway? [n] \nSkipping patch.\n";
      }
      const bool skip = run.forward || (!run.force && !(run.batch && reversed));
      if (skip) {
        std::string rej = run.reject_file.value_or(*target + ".rej");
        run.out += std::to_string(hunk_count) + " out of " + std::to_string(hunk_count) + hunks_word + " ignored";
        if (!already_created) {
          run.out += " -- saving rejects to file " + rej;
          if (!run.dry_run) {
            std::string text = "--- " + *target + fp.old_stamp + "\n+++ " + *target + fp.new_stamp + "\n";
            for (const auto& h : fp.hunks) text += h.text;
            auto saved = co_await write_operand(ctx, resolve_path(base_dir, rej), std::move(text), false);
            if (!saved) {
              run.out += "\n";
              co_return stop_on_failed_save(ctx, run, "create", rej, saved.error());
            }
          }
        }
        run.out += "\n";
        status = std::max(status, 1);
        continue;
      }
    }
    auto result = textproc::apply_hunks(original, fp.hunks, reverse, run.max_fuzz, stop);
    std::string rejects;
    std::size_t failed = 0;
    for (std::size_t k = 0; k < result.hunks.size(); ++k) {
      const auto& h = result.hunks[k];
      const std::string n = "Hunk #" + std::to_string(k + 1);
      if (!h.applied) {
        ++failed;
        const auto& hunk = fp.hunks[k];
        run.out += n + " FAILED at " + std::to_string(reverse ? hunk.new_start : hunk.old_start) + ".\n";
        rejects += hunk.text;
        continue;
      }
      if (run.silent || (h.offset == 0 && h.fuzz == 0)) continue;
      std::string line = n + " succeeded at " + std::to_string(h.at);
      if (h.fuzz) line += " with fuzz " + std::to_string(h.fuzz);
      if (h.offset) {
        long long off = h.offset < 0 ? -h.offset : h.offset;
        line += " (offset " + std::to_string(h.offset) + " line" + (off == 1 ? "" : "s") + ")";
      }
      run.out += line + ".\n";
    }
    // A named file that is not there (and is not being created) has nothing to copy the patched
    // lines into: GNU patch gives up there, after the hunks' verdicts.
    if (!ops.empty() && !present && !creates) {
      emit(ctx, run.out);
      complain(ctx, "**** Can't reopen file " + *target + " : No such file or directory");
      co_return 2;
    }
    // The rejected hunks are saved after the patched file, as GNU patch moves them into place
    // last: a reject file that cannot be written ends patch with status 2.
    std::optional<std::pair<std::string, std::string>> reject_save;  // name, text
    if (failed) {
      std::string rej = run.reject_file.value_or((run.output ? *run.output : *target) + ".rej");
      run.out += std::to_string(failed) + " out of " + std::to_string(hunk_count) + hunks_word +
                 " FAILED -- saving rejects to file " + rej + "\n";
      if (!run.dry_run) {
        std::string text = "--- " + *target + fp.old_stamp + "\n+++ " + *target + fp.new_stamp + "\n" + rejects;
        reject_save.emplace(std::move(rej), std::move(text));
      }
      status = std::max(status, 1);
    }
    if (run.dry_run) continue;
    if (run.backup && present) {
      auto r = co_await ctx.fs.write_file(path + ".orig", original);
      if (!r) complain_io(ctx, *target + ".orig", r.error());
    }
    const std::string destination = run.output ? ctx.resolve(*run.output) : path;
    if (!run.output && result.text.empty() && (deletes || run.remove_empty)) {
      if (present) {
        auto removed = co_await ctx.fs.remove(path, false);
        if (!removed) co_return stop_on_failed_save(ctx, run, "remove", *target, removed.error());
      }
    } else {
      // a new file's directories are made as GNU patch makes them
      auto r = co_await ctx.fs.write_file(destination, std::move(result.text));
      if (!r) {
        complain(ctx, "**** Can't create file " + (run.output ? *run.output : *target) + " : " + io_error_text(r.error()));
        status = 2;
      }
    }
    if (reject_save) {
      auto saved = co_await write_operand(ctx, resolve_path(base_dir, reject_save->first), std::move(reject_save->second), false);
      if (!saved) co_return stop_on_failed_save(ctx, run, "create", reject_save->first, saved.error());
    }
  }
  emit(ctx, run.out);
  co_return status;
}

}  // namespace kivo::shell::commands
