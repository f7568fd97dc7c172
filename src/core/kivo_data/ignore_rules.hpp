// The global ignore rules: where their file lives, the built-in default text, and how a rules
// text is compiled into the matcher shared by every repository of a data layer.
//
// Paths handed to the matchers are repository paths under the fixed mount root "/kivo": the
// repository path src/main.rs is matched as /kivo/src/main.rs. The global matcher is rooted at
// "/kivo/"; per-directory matchers (see ignore_tracker.hpp) at "/kivo/<dir>/".
//
// The global file is the ".kivoignore" beside the first existing of
// ~/.config/kivo/config.toml and /etc/kivo/config.toml (the configuration file itself is never
// read). Without such a file, or when it cannot be read as UTF-8, DEFAULT_KIVOIGNORE applies.
// A guard rule "!.kivoignore" always comes last, so rule files are never ignored by the global
// rules.
//
// Events go to the tracing facade under the target "kivo_core::kivo_data".
//
// Owned by the data layer, which calls load_global_ignore once when it is built. Everything
// here is a free function over immutable values and safe from any thread; the file look-ups
// block, so call them at construction time or on the blocking pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/expected.hpp"
#include "platform/gitignore/gitignore.hpp"

namespace kivo::core {

// The mount root every matched path starts with, and the root of the global matcher.
inline constexpr std::string_view kIgnoreMountRoot = "/kivo/";

// The built-in rules (1148 bytes, 67 lines, 37 rules of which one whitelists).
extern const std::string_view DEFAULT_KIVOIGNORE;

// Appended after the global text so that ".kivoignore" files are always whitelisted.
inline constexpr std::string_view kKivoignoreGuard = "!.kivoignore\n";

// What the global rule look-up reads from the outside world; tests replace parts of it.
struct IgnoreEnvironment {
  // The user's home directory (HOME, else the password database), or none.
  std::function<std::optional<std::filesystem::path>()> home_dir;
  // The system-wide configuration file.
  std::filesystem::path system_config = "/etc/kivo/config.toml";
  // Whether a path exists (status query following symbolic links, any kind of object).
  std::function<bool(const std::filesystem::path&)> exists;
  // The whole content of a file.
  std::function<platform::Expected<std::string, std::error_code>(const std::filesystem::path&)> read_file;

  // The real platform: home directory, file system.
  static IgnoreEnvironment system();
};

// The configuration files that may mark the global rules' directory, in order: the home
// directory's .config/kivo/config.toml when there is a home directory, then the system file.
std::vector<std::filesystem::path> config_file_candidates(const IgnoreEnvironment& env = IgnoreEnvironment::system());

// The ".kivoignore" beside the first candidate that exists, or none when no candidate exists.
// Whether that rules file exists is not looked at.
std::optional<std::filesystem::path> global_ignore_path(const IgnoreEnvironment& env = IgnoreEnvironment::system());

// A rule line the builder refused.
struct RejectedRule {
  std::string line;
  platform::GitignoreError error;
};

// Adds every line of `text` to `builder` (lines split as by platform::split_rule_lines). Each
// rejected line is skipped with the warning "skipping malformed .kivoignore rule" naming
// `source` (fields source, line, err); the rejected lines are also returned.
std::vector<RejectedRule> add_ignore_rules(platform::GitignoreBuilder& builder, std::string_view text,
                                           std::string_view source);

// Compiles the global text plus the guard rule, rooted at "/kivo/". None when the matcher
// cannot be built (warning "failed to compile global kivoignore; no rules active").
std::shared_ptr<const platform::Gitignore> compile_global_ignore(std::string_view text);

// The global rules as the data layer loads them at construction.
struct GlobalIgnore {
  std::shared_ptr<const platform::Gitignore> matcher;  // none when compilation failed
  bool from_disk = false;                              // the rules file's text was used
  std::size_t rule_count = 0;                          // ignore + whitelist rules; 0 without a matcher
};

// Locates and reads the global rules file (any failure, including a text that is not UTF-8,
// falls back to DEFAULT_KIVOIGNORE), compiles it, and records the information event
// "compiled global kivoignore matcher" with rule_count and from_disk.
GlobalIgnore load_global_ignore(const IgnoreEnvironment& env = IgnoreEnvironment::system());

}  // namespace kivo::core
