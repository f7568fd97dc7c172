// A set of gitignore rules rooted at a directory, and the builder that collects them.
//
// `GitignoreBuilder` is made with the root path the rules belong to (for example "/kivo/" or
// "/kivo/src/"), takes rule lines one by one (see pattern.hpp for the syntax; a rejected
// line leaves nothing behind) or whole files, and builds an immutable `Gitignore`.
//
// A `Gitignore` answers for a path, absolute under its root or already relative to it:
//   - `matched`: the decision of the rules for that path alone; the last rule that matches
//     decides (ignore, or whitelist for a "!" rule); no rule matching is `None`;
//   - `matched_path_or_any_parents`: the same for the path, then, while nothing decided, for
//     each parent directory up to the root, deepest first, each tested as a directory. So a
//     path below an ignored directory is ignored through that directory. A path that itself
//     matches a "!" rule is whitelisted even below an ignored directory (git would keep it
//     ignored: it never looks inside an excluded directory).
// and reports its rule counts (ignore rules, whitelist rules; blank and comment lines are no
// rules).
//
// The builder is a plain value (one thread at a time); a built `Gitignore` is immutable and
// may be queried from any number of threads. Calls nothing but the standard library and the
// file system (add_file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "platform/gitignore/pattern.hpp"

namespace kivo::platform {

enum class IgnoreMatch { None, Ignore, Whitelist };

// Splits a rules text into lines: each "\n" ends a line, a "\r" right before it is dropped, a
// final "\n" adds no empty line, and a last line without "\n" still counts. The views point
// into `text`.
std::vector<std::string_view> split_rule_lines(std::string_view text);

class Gitignore {
 public:
  // An empty rule set rooted nowhere: every query answers None.
  Gitignore() = default;

  const std::string& root() const { return root_; }
  std::size_t num_rules() const { return rules_.size(); }  // num_ignores() + num_whitelists()
  std::size_t num_ignores() const { return num_ignores_; }
  std::size_t num_whitelists() const { return num_whitelists_; }
  bool empty() const { return rules_.empty(); }

  IgnoreMatch matched(std::string_view path, bool is_dir) const;
  IgnoreMatch matched_path_or_any_parents(std::string_view path, bool is_dir) const;

 private:
  friend class GitignoreBuilder;
  // The path relative to the root, or false when the path lies outside the root.
  bool relative(std::string_view path, std::string_view& out) const;
  IgnoreMatch decide(std::string_view rel, bool is_dir) const;

  // What a rule needs of a path before it is run at all, per rule (same order): most rules of a
  // set fix the first or the last byte of what they match ("*.swp", ".DS_Store"), so a path is
  // tried against the few whose bytes it has, not against every rule.
  struct Screen {
    std::int16_t first = -1;  // the byte the matched text starts with, or -1 for any
    std::int16_t last = -1;   // the byte it ends with, or -1 for any
    bool last_component = false;  // the text is the path's last component (else the whole path)
    bool dir_only = false;
  };
  static Screen screen_of(const GitignorePattern& rule);

  std::string root_;
  std::vector<GitignorePattern> rules_;
  std::vector<Screen> screens_;
  std::size_t num_ignores_ = 0;
  std::size_t num_whitelists_ = 0;
};

class GitignoreBuilder {
 public:
  explicit GitignoreBuilder(std::string root);

  // Adds one rule line (without its line ending). Blank and comment lines are accepted and
  // add no rule; a rejected line adds nothing.
  Expected<void, GitignoreError> add_line(std::string_view line);

  // Adds every line of the file at `path`. Rejected lines are skipped and the first of them is
  // returned as the error once every other line is in; a file that cannot be read adds nothing
  // and fails with an Io error.
  Expected<void, GitignoreError> add_file(const std::filesystem::path& path);

  // The rules added so far. The builder may be used further afterwards.
  Expected<Gitignore, GitignoreError> build() const;

 private:
  std::string root_;
  std::vector<GitignorePattern> rules_;
};

}  // namespace kivo::platform
