// Pathname expansion: a word's glob pattern matched against the filesystem, one path component
// at a time (`**` with globstar descends through directories).
#include <algorithm>

#include "shell/exec/shell_state.hpp"

namespace kivo::shell {
namespace {

// The pattern's components, split at '/' (a backslash keeps the next character in its component).
std::vector<std::string> split_components(const std::string& pattern) {
  // Leading and repeated slashes are dropped, so "a//b\/c/" yields "a" and "b\/c". Whether the
  // pattern is absolute and whether it ends in a slash are read again from the raw pattern by
  // glob_expand.
  std::vector<std::string> comps;
  std::size_t i = 0;
  while (i < pattern.size()) {
    while (i < pattern.size() && pattern[i] == '/') ++i;
    std::size_t j = i;
    while (j < pattern.size() && pattern[j] != '/') {
      // A backslash skips the next character, so an escaped '/' stays inside the component. A
      // trailing lone backslash pushes j one past the end, which the clamp below corrects.
      if (pattern[j] == '\\') ++j;
      ++j;
    }
    j = std::min(j, pattern.size());
    if (j > i) comps.push_back(pattern.substr(i, j - i));
    i = j;
  }
  return comps;
}

// An empty base stands for the working directory, so the name alone is a relative path. A base
// that already ends in '/' (the root "/") gets no second slash.
std::string join(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

}  // namespace

asio::awaitable<bool> Shell::is_dir_entry(const std::string& path, const DirEntry& e) {
  if (e.metadata.is_dir()) co_return true;
  if (!e.metadata.is_symlink()) co_return false;
  // a symbolic link counts when it leads to a directory
  std::string full = resolve_path(st.cwd, path);
  auto listing = co_await fs->read_dir(full);
  co_return listing.has_value();
}

// Depth-first walk under base that appends every entry path to out, each directory's entries in
// name order. Hidden names are skipped unless dotglob is set, and dirs_only keeps only directories
// (links to directories included).
asio::awaitable<void> Shell::glob_descend(const std::string& base, bool dirs_only, std::vector<std::string>& out) {
  std::string dir = base.empty() ? st.cwd : resolve_path(st.cwd, base);
  auto entries = co_await fs->read_dir(dir);
  if (!entries) co_return;
  std::vector<DirEntry> list = std::move(*entries);
  std::sort(list.begin(), list.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  for (const DirEntry& e : list) {
    // Polled once per entry, so a deep or wide tree cannot run past the deadline.
    check_deadline();
    if (e.name.empty() || (e.name[0] == '.' && !st.opt.dotglob)) continue;
    std::string path = join(base, e.name);
    bool dir = co_await is_dir_entry(path, e);
    if (!dirs_only || dir) out.push_back(path);
    // like bash, `**` does not follow symbolic links
    if (e.metadata.is_dir()) co_await glob_descend(path, dirs_only, out);
  }
}

asio::awaitable<std::vector<std::string>> Shell::glob_expand(const std::string& pattern) {
  const std::vector<std::string> comps = split_components(pattern);
  const bool absolute = !pattern.empty() && pattern[0] == '/';
  const bool trailing_slash = !pattern.empty() && pattern.back() == '/';
  // Each component maps every path in current to its matches: the walk starts from the root for an
  // absolute pattern, or from "" meaning the working directory.
  std::vector<std::string> current{absolute ? "/" : ""};
  bool last_matched = false;  // the last component was matched against directory listings
  bool globbed_dirs = false;
  bool descended = false;  // `**` was expanded: the results are sorted as a whole
  GlobOptions go = glob_options(st.opt.nocaseglob);
  for (std::size_t c = 0; c < comps.size(); ++c) {
    const std::string& comp = comps[c];
    const bool last = c + 1 == comps.size();
    const bool dirs_only = !last || trailing_slash;
    std::vector<std::string> next;
    if (st.opt.globstar && comp == "**") {
      for (const std::string& base : current) {
        // zero directories: the base itself
        if (dirs_only) next.push_back(base);
        else if (!base.empty() && base != "/") next.push_back(globbed_dirs ? base : base + "/");
        co_await glob_descend(base, dirs_only, next);
      }
      current = std::move(next);
      last_matched = true;
      globbed_dirs = true;
      descended = true;
      continue;
    }
    // A component without glob characters is joined without listing the directory. Whether the
    // path exists is checked only at the end, and only when this is the last component.
    if (!has_glob_chars(comp)) {
      std::string name = glob_unescape(comp);
      for (const std::string& base : current) next.push_back(join(base, name));
      current = std::move(next);
      last_matched = false;
      continue;
    }
    GlobPattern pat(comp, go);
    // A leading '.', escaped or not, lets the pattern see hidden names without dotglob.
    const bool dot_pattern = comp[0] == '.' || (comp.size() > 1 && comp[0] == '\\' && comp[1] == '.');
    for (const std::string& base : current) {
      // (named first: GCC 12 frees a conditional's temporary twice inside co_await)
      std::string dir = base.empty() ? st.cwd : resolve_path(st.cwd, base);
      auto entries = co_await fs->read_dir(dir);
      if (!entries) continue;
      std::vector<std::string> names;
      std::vector<DirEntry> listing = std::move(*entries);
      std::erase_if(listing, [](const DirEntry& e) { return e.name == "." || e.name == ".."; });
      // without globskipdots, a pattern starting with '.' also sees . and ..
      auto skip = st.opt.by_name.find("globskipdots");
      // The "." and ".." entries are put back only when the globskipdots option is registered and
      // switched off. If the option is absent they stay hidden.
      if (dot_pattern && skip != st.opt.by_name.end() && !skip->second) {
        listing.insert(listing.begin(), DirEntry{"..", {}});
        listing.insert(listing.begin(), DirEntry{".", {}});
        listing[0].metadata.type = listing[1].metadata.type = FileType::Directory;
      }
      for (const DirEntry& e : listing) {
        if (e.name.empty() || (e.name[0] == '.' && !dot_pattern && !st.opt.dotglob)) continue;
        bool m = pat.matches(e.name, deadline);
        // matches answers "no match" once the deadline has expired, so the expiry must be checked
        // right after it.
        check_deadline();
        if (!m) continue;
        if (dirs_only) {
          std::string path = join(base, e.name);
          if (!co_await is_dir_entry(path, e)) continue;
        }
        names.push_back(e.name);
      }
      // Names are sorted per base, so the results stay grouped in the order of their bases.
      std::sort(names.begin(), names.end());
      for (auto& n : names) next.push_back(join(base, n));
    }
    current = std::move(next);
    last_matched = true;
    globbed_dirs = true;
  }
  std::vector<std::string> out;
  for (auto& p : current) {
    if (p.empty()) continue;
    if (!last_matched) {
      // a literal last component: the path must exist
      std::string full = resolve_path(st.cwd, p);
      bool found = co_await fs->exists(full);
      // A path counts as present when either exists or a successful stat says so.
      if (!found) found = (co_await fs->stat(full)).has_value();
      if (!found) continue;
    }
    if (trailing_slash && p.back() != '/') p += '/';
    out.push_back(std::move(p));
  }
  // `**` appends paths depth-first across several bases, so the whole list is sorted again.
  if (descended) std::sort(out.begin(), out.end());
  co_return out;
}

}  // namespace kivo::shell
