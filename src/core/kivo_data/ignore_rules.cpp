/*
 * Locates, reads and compiles the global ignore rules. global_ignore_path walks
 * config_file_candidates through the environment's exists check. load_global_ignore reads the
 * rules file beside the first match and falls back to DEFAULT_KIVOIGNORE when there is no file,
 * the read fails, or the text is not UTF-8. compile_global_ignore passes that text, then the guard
 * line, through add_ignore_rules into a builder rooted at kIgnoreMountRoot. Lines the builder
 * refuses are dropped with a warning, and a failed build yields no matcher rather than an error.
 */
#include "core/kivo_data/ignore_rules.hpp"

#include <sys/stat.h>

#include <utility>

#include "platform/os/files.hpp"
#include "platform/text/utf8.hpp"
#include "platform/tracing.hpp"

namespace kivo::core {

// Kept byte for byte: users regenerate their own file from it. The two dashes are EM DASH.
const std::string_view DEFAULT_KIVOIGNORE = R"KIVO(# Kivo ignore rules. Files matching these patterns are kept in local
# ephemeral storage: no blob upload, no tree mutation, no ref update.
# Edit this file to customize. Regenerate defaults with:
#   kivo dump-default-kivoignore > ~/.config/kivo/.kivoignore

# .kivoignore files are configuration, never themselves ignored.
!.kivoignore

# Vim swap, backup, undo
*.swp
*.swo
*.swn
*~
.*.sw[a-p]

# Emacs auto-save, lock, backup
\#*#
.\#*
*.elc
.emacs.desktop
.emacs.desktop.lock

# JetBrains — per-user workspace files only (project .idea/ is often committed)
*.iws
.idea/workspace.xml
.idea/tasks.xml
.idea/shelf/
.idea/httpRequests/

# VS Code — crash reports and ephemeral state
*.vsix
.vscode/.ropeproject/
.vscode-server/

# Sublime Text workspace files (project files are often committed)
*.sublime-workspace

# Zed editor
.zed/settings.local.json

# macOS metadata
.DS_Store
.AppleDouble
.LSOverride
._*
.Spotlight-V100
.Trashes
.fseventsd

# Windows metadata
Thumbs.db
ehthumbs.db
Desktop.ini
$RECYCLE.BIN/

# Linux
.Trash-*

# Direnv, nix-direnv
.direnv/

# Version control internals (nested repos)
.hg/

# Core dumps
core
core.[0-9]*
)KIVO";

namespace {

namespace tracing = platform::tracing;
// The same text as kDataTarget, so events from this file share the data layer's target.
constexpr std::string_view kEventTarget = "kivo_core::kivo_data";

// Any stat failure, including a permission error, counts as "does not exist"; stat follows
// symbolic links.
bool path_exists(const std::filesystem::path& path) {
  // A path holding a NUL byte cannot name a file; stat() would see a shorter path.
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(native.c_str(), &st) == 0;
}

}  // namespace

// Only the three callbacks are filled in; system_config keeps its "/etc/kivo/config.toml" default.
IgnoreEnvironment IgnoreEnvironment::system() {
  IgnoreEnvironment env;
  env.home_dir = [] { return platform::home_dir(); };
  env.exists = path_exists;
  env.read_file = [](const std::filesystem::path& p) { return platform::read_whole_file(p); };
  return env;
}

// An absent or empty home directory adds no candidate, so no relative ".config/kivo/config.toml"
// is ever probed. The system file is always last, so the result holds one or two paths.
std::vector<std::filesystem::path> config_file_candidates(const IgnoreEnvironment& env) {
  std::vector<std::filesystem::path> out;
  if (env.home_dir) {
    if (auto home = env.home_dir(); home && !home->empty()) out.push_back(*home / ".config" / "kivo" / "config.toml");
  }
  out.push_back(env.system_config);
  return out;
}

// An environment without exists falls back to path_exists. The first existing candidate wins: with
// no home file but an existing /etc/kivo/config.toml, the result is /etc/kivo/.kivoignore.
std::optional<std::filesystem::path> global_ignore_path(const IgnoreEnvironment& env) {
  auto exists = env.exists ? env.exists : path_exists;
  for (const auto& candidate : config_file_candidates(env)) {
    if (exists(candidate)) return candidate.parent_path() / ".kivoignore";
  }
  return std::nullopt;
}

std::vector<RejectedRule> add_ignore_rules(platform::GitignoreBuilder& builder, std::string_view text,
                                           std::string_view source) {
  std::vector<RejectedRule> rejected;
  for (std::string_view line : platform::split_rule_lines(text)) {
    auto added = builder.add_line(line);
    if (added) continue;
    KIVO_EVENT(tracing::Level::Warn, kEventTarget, "skipping malformed .kivoignore rule", {"source", source},
               {"line", line}, {"err", added.error().to_string()});
    // The error is moved out only after the warning above has read its text.
    rejected.push_back(RejectedRule{std::string(line), std::move(added).error()});
  }
  return rejected;
}

// The guard is added after the user's text, so it sits last and keeps .kivoignore files
// whitelisted. The lists of rejected lines are discarded here; only their warnings remain.
std::shared_ptr<const platform::Gitignore> compile_global_ignore(std::string_view text) {
  platform::GitignoreBuilder builder{std::string(kIgnoreMountRoot)};
  add_ignore_rules(builder, text, "kivoignore");
  add_ignore_rules(builder, kKivoignoreGuard, "kivoignore-guard");
  auto built = builder.build();
  // A null matcher means no global rules; IgnoreTracker::decide checks for it.
  if (!built) {
    KIVO_EVENT(tracing::Level::Warn, kEventTarget, "failed to compile global kivoignore; no rules active",
               {"err", built.error().to_string()});
    return nullptr;
  }
  return std::make_shared<const platform::Gitignore>(std::move(*built));
}

GlobalIgnore load_global_ignore(const IgnoreEnvironment& env) {
  std::optional<std::string> from_file;
  if (auto path = global_ignore_path(env)) {
    auto read = env.read_file ? env.read_file(*path) : platform::read_whole_file(*path);
    // A read error or invalid UTF-8 leaves from_file empty, so the default applies and from_disk
    // stays false. An empty but valid file is used as it is, which compiles to the guard rule
    // alone.
    if (read && platform::validate_utf8(*read)) from_file = std::move(*read);
  }
  GlobalIgnore out;
  out.from_disk = from_file.has_value();
  out.matcher = compile_global_ignore(from_file ? std::string_view(*from_file) : DEFAULT_KIVOIGNORE);
  // The guard's whitelist line is compiled too, so it is part of this count.
  if (out.matcher) out.rule_count = out.matcher->num_ignores() + out.matcher->num_whitelists();
  KIVO_EVENT(tracing::Level::Info, kEventTarget, "compiled global kivoignore matcher", {"rule_count", out.rule_count},
             {"from_disk", out.from_disk});
  return out;
}

}  // namespace kivo::core
