#include "platform/gitignore/gitignore.hpp"

#include <optional>
#include <utility>

#include "platform/os/files.hpp"

namespace kivo::platform {

std::vector<std::string_view> split_rule_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool Gitignore::relative(std::string_view path, std::string_view& out) const {
  if (!root_.empty() && path.substr(0, root_.size()) == root_) {
    std::string_view rest = path.substr(root_.size());
    if (root_.back() != '/' && !rest.empty() && rest.front() != '/') return false;  // "/kivo" vs "/kivox"
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    out = rest;
    return true;
  }
  if (!path.empty() && path.front() == '/') {
    if (!root_.empty()) return false;
    path.remove_prefix(1);
  }
  out = path;
  return true;
}

IgnoreMatch Gitignore::decide(std::string_view rel, bool is_dir) const {
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->matches(rel, is_dir)) return it->negated() ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

IgnoreMatch Gitignore::matched(std::string_view path, bool is_dir) const {
  std::string_view rel;
  if (rules_.empty() || !relative(path, rel) || rel.empty()) return IgnoreMatch::None;
  return decide(rel, is_dir);
}

IgnoreMatch Gitignore::matched_path_or_any_parents(std::string_view path, bool is_dir) const {
  std::string_view rel;
  if (rules_.empty() || !relative(path, rel) || rel.empty()) return IgnoreMatch::None;
  IgnoreMatch m = decide(rel, is_dir);
  while (m == IgnoreMatch::None) {
    std::size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) break;
    rel = rel.substr(0, slash);
    m = decide(rel, true);
  }
  return m;
}

GitignoreBuilder::GitignoreBuilder(std::string root) : root_(std::move(root)) {}

Expected<void, GitignoreError> GitignoreBuilder::add_line(std::string_view line) {
  auto parsed = GitignorePattern::parse(line);
  if (!parsed) return Unexpected(std::move(parsed).error());
  if (parsed->has_value()) rules_.push_back(std::move(**parsed));
  return {};
}

Expected<void, GitignoreError> GitignoreBuilder::add_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return Unexpected(GitignoreError{GitignoreError::Kind::Io, path.string(), text.error().message()});
  std::optional<GitignoreError> first_rejected;
  for (std::string_view line : split_rule_lines(*text)) {
    auto added = add_line(line);
    if (!added && !first_rejected) first_rejected = std::move(added).error();
  }
  if (first_rejected) return Unexpected(std::move(*first_rejected));
  return {};
}

Expected<Gitignore, GitignoreError> GitignoreBuilder::build() const {
  Gitignore out;
  out.root_ = root_;
  out.rules_ = rules_;
  for (const auto& rule : rules_) {
    if (rule.negated()) {
      ++out.num_whitelists_;
    } else {
      ++out.num_ignores_;
    }
  }
  return out;
}

}  // namespace kivo::platform
