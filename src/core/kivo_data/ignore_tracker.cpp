#include "core/kivo_data/ignore_tracker.hpp"

#include <mutex>
#include <optional>
#include <vector>
#include <utility>

#include "core/kivo_data/ignore_rules.hpp"

namespace kivo::core {

using platform::Gitignore;
using platform::IgnoreMatch;

std::string ignore_dir_root(std::string_view dir_path) {
  std::string root(kIgnoreMountRoot);
  if (!dir_path.empty()) {
    root += dir_path;
    root += '/';
  }
  return root;
}

std::shared_ptr<const Gitignore> build_dir_ignore(std::string_view dir_path, std::string_view rules_text) {
  if (rules_text.empty()) return nullptr;
  platform::GitignoreBuilder builder(ignore_dir_root(dir_path));
  for (std::string_view line : platform::split_rule_lines(rules_text)) {
    platform::discard(builder.add_line(line), "a rejected line is simply left out, as git leaves it");
  }
  auto built = builder.build();
  if (!built) return nullptr;
  return std::make_shared<const Gitignore>(std::move(*built));
}

IgnoreTracker::IgnoreTracker(std::shared_ptr<const Gitignore> global) : global_(std::move(global)) {}

bool IgnoreTracker::is_probed(std::string_view dir_path) const {
  std::shared_lock lock(probed_mu_);
  return probed_.find(dir_path) != probed_.end();
}

void IgnoreTracker::mark_probed(std::string_view dir_path) {
  std::unique_lock lock(probed_mu_);
  probed_.emplace(dir_path);
}

bool IgnoreTracker::store_dir_matcher(std::string_view dir_path, std::shared_ptr<const Gitignore> matcher) {
  if (!matcher) return false;
  {
    std::unique_lock lock(per_dir_mu_);
    if (!per_dir_.try_emplace(std::string(dir_path), std::move(matcher)).second) return false;
    matcher_lengths_.insert(dir_path.size());
  }
  // After the matcher is in: a query that reads the new generation also sees the matcher, and
  // one that decided without it either stored its decision before this clear or stores nothing.
  std::unique_lock lock(decided_mu_);
  ++generation_;
  decided_.clear();
  return true;
}

void IgnoreTracker::load_dir(std::string_view dir_path, std::string_view rules_text) {
  store_dir_matcher(dir_path, build_dir_ignore(dir_path, rules_text));
  mark_probed(dir_path);
}

std::shared_ptr<const Gitignore> IgnoreTracker::dir_matcher(std::string_view dir_path) const {
  std::shared_lock lock(per_dir_mu_);
  auto it = per_dir_.find(dir_path);
  return it == per_dir_.end() ? nullptr : it->second;
}

bool IgnoreTracker::is_ignored(std::string_view path, bool is_dir) const {
  const std::uint8_t known = is_dir ? 0b0100 : 0b0001;
  const std::uint8_t ignored = is_dir ? 0b1000 : 0b0010;
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(decided_mu_);
    if (auto it = decided_.find(path); it != decided_.end() && (it->second & known) != 0) {
      return (it->second & ignored) != 0;
    }
    generation = generation_;
  }
  const bool answer = decide(path, is_dir);
  std::unique_lock lock(decided_mu_);
  if (generation_ != generation) return answer;  // a matcher came meanwhile: not kept
  if (decided_.size() >= kMaxDecisions) decided_.clear();
  auto [it, inserted] = decided_.try_emplace(std::string(path), std::uint8_t{0});
  it->second |= known;
  if (answer) it->second |= ignored;
  return answer;
}

std::size_t IgnoreTracker::decisions_kept() const {
  std::shared_lock lock(decided_mu_);
  return decided_.size();
}

std::uint64_t IgnoreTracker::generation() const {
  std::shared_lock lock(decided_mu_);
  return generation_;
}

std::vector<std::shared_ptr<const Gitignore>> IgnoreTracker::ancestor_matchers(std::string_view path) const {
  // The matchers of the ancestors, deepest first: a/b/c.txt asks a/b, then a, then the root.
  // The path itself is not among them, so a directory's own rule files never decide about the
  // directory. Only ancestors of a length some matcher has are looked up.
  std::vector<std::shared_ptr<const Gitignore>> chain;
  std::shared_lock lock(per_dir_mu_);
  if (per_dir_.empty()) return chain;
  std::string_view ancestor = path;
  bool done = false;
  while (!done) {
    std::size_t slash = ancestor.rfind('/');
    if (slash == std::string_view::npos) {
      ancestor = {};
      done = true;
    } else {
      ancestor = ancestor.substr(0, slash);
    }
    if (!matcher_lengths_.contains(ancestor.size())) continue;
    if (auto it = per_dir_.find(ancestor); it != per_dir_.end()) chain.push_back(it->second);
  }
  return chain;
}

bool IgnoreTracker::decide(std::string_view path, bool is_dir) const {
  std::string full(kIgnoreMountRoot);
  full += path;
  for (const auto& matcher : ancestor_matchers(path)) {
    switch (match_with_parents(*matcher, full, is_dir)) {
      case IgnoreMatch::Ignore:
        return true;
      case IgnoreMatch::Whitelist:
        return false;
      case IgnoreMatch::None:
        break;
    }
  }
  if (global_) return match_with_parents(*global_, full, is_dir) == IgnoreMatch::Ignore;
  return false;
}

namespace {

// The first matcher (deepest first, the global one last) with an answer decides; none at all
// means "not ignored".
bool first_answer_ignores(const IgnoreTracker::DirVerdict& verdict) {
  for (const auto& [matcher, answer] : verdict.answers) {
    if (answer != IgnoreMatch::None) return answer == IgnoreMatch::Ignore;
  }
  return false;
}

}  // namespace

IgnoreTracker::DirVerdict IgnoreTracker::dir_verdict(std::string_view path) const {
  DirVerdict verdict;
  verdict.generation = generation();
  std::string full(kIgnoreMountRoot);
  full += path;
  std::vector<std::shared_ptr<const Gitignore>> chain = ancestor_matchers(path);
  verdict.answers.reserve(chain.size() + 1);
  for (const auto& matcher : chain) verdict.answers.emplace_back(matcher.get(), match_with_parents(*matcher, full, true));
  if (global_) verdict.answers.emplace_back(global_.get(), match_with_parents(*global_, full, true));
  verdict.ignored = first_answer_ignores(verdict);
  return verdict;
}

std::optional<IgnoreTracker::DirVerdict> IgnoreTracker::child_verdict(const DirVerdict& parent,
                                                                      std::string_view path) const {
  if (parent.generation != generation()) return std::nullopt;
  const std::size_t slash = path.rfind('/');
  const std::string_view parent_path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  std::shared_ptr<const Gitignore> parents_own;
  {
    std::shared_lock lock(per_dir_mu_);
    if (matcher_lengths_.contains(parent_path.size())) {
      if (auto it = per_dir_.find(parent_path); it != per_dir_.end()) parents_own = it->second;
    }
  }
  // Built in a buffer of this thread's: a path deep enough to matter is too long for the
  // allocator's fast path, and one is decided per level.
  thread_local std::string full;
  full.assign(kIgnoreMountRoot);
  full += path;
  DirVerdict verdict;
  verdict.generation = parent.generation;
  verdict.answers.reserve(parent.answers.size() + 1);
  // The parent's own rules know nothing of the parent itself: only the child's match counts.
  // (Owned by the tracker from here on, as every stored matcher is.)
  if (parents_own) verdict.answers.emplace_back(parents_own.get(), parents_own->matched(full, true));
  // Any other matcher answers as match_with_parents would: the child's own match, or without
  // one what it answered for the parent.
  for (const auto& [matcher, parent_answer] : parent.answers) {
    const IgnoreMatch own = matcher->matched(full, true);
    verdict.answers.emplace_back(matcher, own != IgnoreMatch::None ? own : parent_answer);
  }
  verdict.ignored = first_answer_ignores(verdict);
  return verdict;
}

IgnoreMatch IgnoreTracker::match_with_parents(const Gitignore& matcher, std::string_view full,
                                              bool is_dir) const {
  const std::string& root = matcher.root();
  // The walk below reads parents within the root from the full path alone.
  if (root.empty() || root.back() != '/') return matcher.matched_path_or_any_parents(full, is_dir);
  auto recall = [&](std::string_view dir) -> std::optional<IgnoreMatch> {
    std::lock_guard lock(answers_mu_);
    auto by_matcher = dir_answers_.find(&matcher);
    if (by_matcher == dir_answers_.end()) return std::nullopt;
    auto it = by_matcher->second.find(dir);
    if (it == by_matcher->second.end()) return std::nullopt;
    return it->second;
  };
  auto remember = [&](std::string_view dir, IgnoreMatch answer) {
    std::lock_guard lock(answers_mu_);
    if (dir_answer_count_ >= kMaxDecisions) {
      dir_answers_.clear();
      dir_answer_count_ = 0;
    }
    if (dir_answers_[&matcher].try_emplace(std::string(dir), answer).second) ++dir_answer_count_;
  };

  IgnoreMatch answer = matcher.matched(full, is_dir);
  if (answer == IgnoreMatch::None) {
    // The parents below the root whose answers are not known yet, deepest first; then each
    // one's answer is its own match, or (without one) its parent's answer.
    std::vector<std::string_view> unknown;
    std::string_view at = full;
    for (;;) {
      const std::size_t slash = at.rfind('/');
      if (slash == std::string_view::npos || slash < root.size()) break;
      at = at.substr(0, slash);
      if (std::optional<IgnoreMatch> known = recall(at)) {
        answer = *known;
        break;
      }
      unknown.push_back(at);
    }
    for (auto it = unknown.rbegin(); it != unknown.rend(); ++it) {
      if (IgnoreMatch own = matcher.matched(*it, true); own != IgnoreMatch::None) answer = own;
      remember(*it, answer);
    }
  }
  if (is_dir) remember(full, answer);
  return answer;
}

}  // namespace kivo::core
