/*
 * Turns rules text into compiled patterns and answers ignore queries for paths under a root.
 * GitignoreBuilder splits a file into lines, parses each one and keeps the lines that hold a rule,
 * in order. build copies them into a Gitignore along with one Screen per rule at the same index. A
 * query strips the root with relative, and decide then walks the rules from last to first,
 * skipping any rule whose screen the path's bytes rule out.
 */
#include "platform/gitignore/gitignore.hpp"

#include <optional>
#include <utility>

#include "platform/os/files.hpp"

namespace kivo::platform {

// An empty text gives no lines. A "\r" is dropped only before a "\n", so a last line without "\n"
// keeps a trailing "\r"; "a\r\nb\n" gives "a" and "b".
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
  // Reached only when the path does not start with the root. With a root, an absolute path is
  // outside it; without one, the leading "/" is stripped. A path with no leading "/" is taken as
  // already relative.
  if (!path.empty() && path.front() == '/') {
    if (!root_.empty()) return false;
    path.remove_prefix(1);
  }
  out = path;
  return true;
}

Gitignore::Screen Gitignore::screen_of(const GitignorePattern& rule) {
  Screen screen;
  // A fully literal rule such as ".DS_Store" fixes both bytes ('.' and 'e'); "*.swp" fixes only
  // the last, 'p'. Bytes run from 0 to 255, so -1 stays free to mean any.
  if (!rule.leading().empty()) screen.first = static_cast<unsigned char>(rule.leading().front());
  if (!rule.trailing().empty()) screen.last = static_cast<unsigned char>(rule.trailing().back());
  screen.last_component = !rule.anchored();
  screen.dir_only = rule.dir_only();
  return screen;
}

IgnoreMatch Gitignore::decide(std::string_view rel, bool is_dir) const {
  // The first and last bytes of both texts a rule may be matched against (-2: the text is empty,
  // which no rule fixing a byte matches).
  const std::size_t slash = rel.rfind('/');
  const std::string_view component = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  auto front = [](std::string_view t) { return t.empty() ? -2 : static_cast<int>(static_cast<unsigned char>(t.front())); };
  auto back = [](std::string_view t) { return t.empty() ? -2 : static_cast<int>(static_cast<unsigned char>(t.back())); };
  const int path_first = front(rel), path_last = back(rel);
  const int component_first = front(component), component_last = back(component);
  // Walking backward makes the first match found the last one in file order, so later lines
  // override earlier ones without running them all.
  for (std::size_t i = rules_.size(); i-- > 0;) {
    const Screen& s = screens_[i];
    if (s.dir_only && !is_dir) continue;
    if (s.first >= 0 && s.first != (s.last_component ? component_first : path_first)) continue;
    if (s.last >= 0 && s.last != (s.last_component ? component_last : path_last)) continue;
    if (rules_[i].matches(rel, is_dir)) return rules_[i].negated() ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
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
  // The loop stops at the first Ignore or Whitelist. With the single rule "build/",
  // "build/out/a.o" tries itself and "build/out", then "build" answers Ignore.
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
    // Only the first rejection is kept. Later lines still go in, and their errors are dropped.
    if (!added && !first_rejected) first_rejected = std::move(added).error();
  }
  if (first_rejected) return Unexpected(std::move(*first_rejected));
  return {};
}

Expected<Gitignore, GitignoreError> GitignoreBuilder::build() const {
  Gitignore out;
  out.root_ = root_;
  out.rules_ = rules_;
  // screens_ gets one entry per rule in rules_ order, because decide reads screens_[i] alongside
  // rules_[i].
  out.screens_.reserve(rules_.size());
  for (const auto& rule : rules_) {
    out.screens_.push_back(Gitignore::screen_of(rule));
    if (rule.negated()) {
      ++out.num_whitelists_;
    } else {
      ++out.num_ignores_;
    }
  }
  return out;
}

}  // namespace kivo::platform
