// IgnoreTracker: the compiled ignore rules of one repository.
//
// Holds one matcher per repository directory whose ".gitignore"/".kivoignore" produced rules
// (rooted at "/kivo/<dir>/", "/kivo/" for the repository root), the set of directories whose
// rule files were already loaded, and a shared reference to the data layer's global matcher.
// `is_ignored` asks the matchers of the path's ancestor directories, deepest first, then the
// global matcher; the first that decides wins, and no decision at all means "not ignored".
//
// Directory paths and repository paths are relative: components joined by single "/", no
// leading or trailing "/", the repository root is "".
//
// Decisions are kept by path once made, so asking again about a path does no matching: the
// answer depends only on the matchers stored, and storing one (the only change a tracker
// undergoes) forgets every decision kept. A new tracker (after a revision switch) starts with
// none. At most kMaxDecisions are kept; reaching it forgets them all.
//
// Owned in shared ownership by the data layer's tracker map (one per repository); a query may
// keep using a tracker that has since been dropped from the map. Thread-safe: any number of
// queries may run while other threads load directories. Each lock is held only for one map
// look-up or insert, never while matching or across a suspension. Calls only the gitignore
// matcher.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/gitignore/gitignore.hpp"

namespace kivo::core {

// The matcher anchor of a repository directory: "/kivo/" or "/kivo/<dir>/".
std::string ignore_dir_root(std::string_view dir_path);

// A directory's matcher built from its rule text (every line a rule; rejected lines skipped
// silently), or none when the text holds nothing or the build fails.
std::shared_ptr<const platform::Gitignore> build_dir_ignore(std::string_view dir_path, std::string_view rules_text);

class IgnoreTracker {
 public:
  explicit IgnoreTracker(std::shared_ptr<const platform::Gitignore> global);

  IgnoreTracker(const IgnoreTracker&) = delete;
  IgnoreTracker& operator=(const IgnoreTracker&) = delete;

  // Whether the directory's rule files were already loaded.
  bool is_probed(std::string_view dir_path) const;
  // Records the directory as loaded (no change when it already is).
  void mark_probed(std::string_view dir_path);
  // Builds the directory's matcher from `rules_text` (see build_dir_ignore), stores it unless
  // the directory already has one (the first stored stays), and marks the directory probed.
  void load_dir(std::string_view dir_path, std::string_view rules_text);
  // Stores a compiled matcher for the directory unless it already has one. Returns whether it
  // was stored.
  bool store_dir_matcher(std::string_view dir_path, std::shared_ptr<const platform::Gitignore> matcher);

  // Whether the repository path (a directory when `is_dir`) is ignored. Never suspends.
  bool is_ignored(std::string_view path, bool is_dir) const;

  // What the matchers answer for one directory, enough to decide about its children from their
  // names alone: a recursive mkdir going down new names would otherwise look up and remember
  // every ancestor path at every level (work growing with the square of the depth).
  struct DirVerdict {
    std::uint64_t generation = 0;  // the tracker's, when made: any matcher stored since voids it
    bool ignored = false;          // the directory's own decision
    // Per matcher with a say about the directory's entries (those of its ancestors, deepest
    // first, then the global one), its answer for the directory as `match_with_parents` has it.
    // The matchers are owned by the tracker, which never drops one.
    std::vector<std::pair<const platform::Gitignore*, platform::IgnoreMatch>> answers;
  };
  // Decides about the directory `path` (as is_ignored(path, true) does) and says what the
  // decisions of its children need.
  DirVerdict dir_verdict(std::string_view path) const;
  // The verdict of the directory `path`, a child of the directory `parent` was made for, from
  // `parent` and the child's own name: no ancestor is looked up or remembered. None when a
  // matcher was stored since `parent` was made (ask dir_verdict then).
  std::optional<DirVerdict> child_verdict(const DirVerdict& parent, std::string_view path) const;

  static constexpr std::size_t kMaxDecisions = std::size_t{1} << 16;
  // How many decisions are kept now.
  std::size_t decisions_kept() const;

  const std::shared_ptr<const platform::Gitignore>& global() const { return global_; }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using MatcherMap = std::unordered_map<std::string, std::shared_ptr<const platform::Gitignore>, StringHash,
                                        std::equal_to<>>;
  using DirSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

  std::shared_ptr<const platform::Gitignore> dir_matcher(std::string_view dir_path) const;
  // The matchers of `path`'s ancestors, deepest first (the path's own is not among them).
  std::vector<std::shared_ptr<const platform::Gitignore>> ancestor_matchers(std::string_view path) const;
  std::uint64_t generation() const;
  bool decide(std::string_view path, bool is_dir) const;
  // What `matcher.matched_path_or_any_parents(full, is_dir)` answers, built from the answer for
  // the parent directory, which is remembered (as is the path's own answer when it is a
  // directory): each name of a deep path then costs one match, not one per name above it.
  platform::IgnoreMatch match_with_parents(const platform::Gitignore& matcher, std::string_view full,
                                           bool is_dir) const;

  // Per path: bit 0 a file's decision is known, bit 1 it is ignored; bits 2 and 3 the same for
  // a directory.
  using DecisionMap = std::unordered_map<std::string, std::uint8_t, StringHash, std::equal_to<>>;

  mutable std::shared_mutex per_dir_mu_;
  MatcherMap per_dir_;
  // The lengths of the directory paths in per_dir_ (under per_dir_mu_): only an ancestor of one
  // of these lengths is looked up.
  std::unordered_set<std::size_t> matcher_lengths_;
  mutable std::shared_mutex probed_mu_;
  DirSet probed_;
  const std::shared_ptr<const platform::Gitignore> global_;
  mutable std::shared_mutex decided_mu_;
  mutable DecisionMap decided_;
  // Moves (under decided_mu_) after each matcher stored: a decision made before it is not kept.
  mutable std::uint64_t generation_ = 0;
  // Per matcher, the answers of match_with_parents for directories (full paths). A matcher's
  // answers depend on its rules alone, so storing another matcher leaves them true. At most
  // kMaxDecisions in all; reaching it forgets them all.
  using AnswerMap = std::unordered_map<std::string, platform::IgnoreMatch, StringHash, std::equal_to<>>;
  mutable std::mutex answers_mu_;
  mutable std::unordered_map<const platform::Gitignore*, AnswerMap> dir_answers_;
  mutable std::size_t dir_answer_count_ = 0;
};

}  // namespace kivo::core
