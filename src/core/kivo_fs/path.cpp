/*
 * Path text functions built on two parsers. components() records each component's kind and byte
 * range as written, and serves parent_of, file_name_of and same_components. normalize() checks an
 * absolute path, applies ".." and returns views of its names; it serves normalize_path, its
 * clamped form, resolve_clamped and is_within. The check_ functions judge single names and a
 * path's length below its repository, and the joining helpers build path strings.
 */
#include "core/kivo_fs/path.hpp"

#include <algorithm>
#include <utility>

#include "platform/text/utf8.hpp"

namespace kivo::core::fs {
namespace {

// Root is only the leading "/", and CurDir only a leading "." of a relative path.
enum class Kind { Root, CurDir, ParentDir, Normal };

// A component's place in the text, with end exclusive, so substr(begin, end - begin) gives its
// text; the root is [0, 1).
struct Component {
  Kind kind;
  std::size_t begin;
  std::size_t end;
};

// The components of `path` with their places in it. Only a leading "." of a relative path is
// kept (as CurDir); every other "." is dropped, as are empty pieces between separators.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t pos = 0;
  const bool absolute = !path.empty() && path.front() == '/';
  if (absolute) {
    out.push_back({Kind::Root, 0, 1});
    pos = 1;
  }
  while (pos < path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view piece = path.substr(pos, next - pos);
    if (piece == ".") {
      if (!absolute && out.empty()) out.push_back({Kind::CurDir, pos, next});
    } else if (piece == "..") {
      out.push_back({Kind::ParentDir, pos, next});
    } else if (!piece.empty()) {
      out.push_back({Kind::Normal, pos, next});
    }
    // When no "/" follows, next is the size, so pos passes the end and the loop stops; a trailing
    // "/" makes one empty piece, which is dropped.
    pos = next + 1;
  }
  return out;
}

// One pass over the pieces between separators ("." and empty pieces dropped, ".." taking the
// name before it): what components() gives for an absolute path, without making its list.
FsResult<std::vector<std::string_view>> normalize(std::string_view path, bool clamp) {
  if (path.empty() || path.front() != '/') {
    return platform::Unexpected(FsError::invalid_argument(invalid::not_absolute(path)));
  }
  if (path.find('\0') != std::string_view::npos) {
    return platform::Unexpected(FsError::invalid_argument(std::string(invalid::kNulInPath)));
  }
  std::vector<std::string_view> names;
  // In an absolute path each name follows a "/", so the count of separators bounds the count of
  // names.
  names.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')));
  std::size_t pos = 1;
  while (pos < path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view piece = path.substr(pos, next - pos);
    // Advanced before any continue below, so skipped pieces still move the walk on.
    pos = next + 1;
    if (piece.empty() || piece == ".") continue;
    // A name no directory can hold is refused even where ".." takes it back.
    if (piece.size() > kMaxNameBytes) {
      return platform::Unexpected(FsError::name_too_long(piece.size(), kMaxNameBytes));
    }
    if (piece == "..") {
      // For "/a/../..", the first ".." removes "a" and the second finds no names: clamped it stays
      // at the root, otherwise it fails.
      if (!names.empty()) {
        names.pop_back();
      } else if (!clamp) {
        return platform::Unexpected(FsError::invalid_argument(std::string(invalid::kAboveRoot)));
      }
      continue;
    }
    if (FsResult<void> valid = check_name(piece); !valid) {
      return platform::Unexpected(std::move(valid.error()));
    }
    names.push_back(piece);
  }
  return names;
}

}  // namespace

FsResult<void> check_path_length(const std::vector<std::string_view>& names) {
  // Names 0 and 1 are the organisation and the repository; with two or fewer there is nothing
  // below them to measure.
  if (names.size() <= 2) return {};
  // With names [org, repo, a, bc] this gives 1 separator + 1 + 2 = 4 bytes, the length of "a/bc";
  // with size above 2 the subtraction cannot wrap.
  std::uint64_t len = names.size() - 3;  // the separators between the names below the repository
  for (std::size_t i = 2; i < names.size(); ++i) len += names[i].size();
  if (len > kMaxRepoPathBytes) return platform::Unexpected(FsError::name_too_long(len, kMaxRepoPathBytes));
  return {};
}

FsResult<void> check_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return platform::Unexpected(FsError::invalid_argument(std::string(invalid::kNulInPath)));
  }
  if (name.size() > kMaxNameBytes) {
    return platform::Unexpected(FsError::name_too_long(name.size(), kMaxNameBytes));
  }
  if (!platform::validate_utf8(name)) {
    return platform::Unexpected(FsError::invalid_argument(std::string(invalid::kComponentNotUtf8)));
  }
  return {};
}

FsResult<void> check_bookmark_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return platform::Unexpected(FsError::invalid_argument(std::string(invalid::kNulInBookmark)));
  }
  if (name.size() > kMaxNameBytes) {
    return platform::Unexpected(FsError::name_too_long(name.size(), kMaxNameBytes));
  }
  return {};
}

FsResult<std::vector<std::string_view>> normalize_path(std::string_view path) { return normalize(path, false); }

FsResult<std::vector<std::string_view>> normalize_path_clamped(std::string_view path) {
  return normalize(path, true);
}

std::string root_path() { return "/"; }

FsResult<std::string> resolve_clamped(std::string_view base, std::string_view path) {
  std::string joined;
  // A relative or empty path is joined onto base; joined owns the text that path then views, so it
  // must outlive the normalisation.
  if (path.empty() || path.front() != '/') {
    joined.reserve(base.size() + 1 + path.size());
    joined = base;
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    joined += path;
    path = joined;
  }
  auto names = normalize_path_clamped(path);
  if (!names) return platform::Unexpected(std::move(names.error()));
  std::string out;
  for (std::string_view name : *names) {
    out.push_back('/');
    out += name;
  }
  // No names left (as for "/a/.." or "/") gives the root.
  if (out.empty()) out = root_path();
  return out;
}

std::optional<std::string_view> parent_of(std::string_view path) {
  const std::vector<Component> comps = components(path);
  // A path of only the root ("/" or "//") has no parent.
  if (comps.empty() || comps.back().kind == Kind::Root) return std::nullopt;
  // A single relative component such as "a" has an empty parent, a view at the start of path.
  if (comps.size() == 1) return path.substr(0, 0);
  // The previous component's end cuts the text: for "/a/b", the name a spans [1, 2), giving "/a";
  // for "/a", the root ends at 1, giving "/".
  return path.substr(0, comps[comps.size() - 2].end);
}

std::optional<std::string_view> file_name_of(std::string_view path) {
  const std::vector<Component> comps = components(path);
  // "." and ".." are not Normal, so a path ending in them has no file name.
  if (comps.empty() || comps.back().kind != Kind::Normal) return std::nullopt;
  return path.substr(comps.back().begin, comps.back().end - comps.back().begin);
}

bool same_components(std::string_view a, std::string_view b) {
  const std::vector<Component> ca = components(a);
  const std::vector<Component> cb = components(b);
  if (ca.size() != cb.size()) return false;
  for (std::size_t i = 0; i < ca.size(); ++i) {
    if (ca[i].kind != cb[i].kind) return false;
    // Kind and text must both match, so a leading "." (CurDir) never equals a name.
    if (a.substr(ca[i].begin, ca[i].end - ca[i].begin) != b.substr(cb[i].begin, cb[i].end - cb[i].begin)) return false;
  }
  return true;
}

bool is_within(std::string_view outer, std::string_view inner) {
  FsResult<std::vector<std::string_view>> o = normalize_path(outer);
  FsResult<std::vector<std::string_view>> i = normalize_path(inner);
  // Names are compared whole: "/a/b" is within "/a", but "/ab" is not.
  if (!o || !i || o->size() > i->size()) return false;
  return std::equal(o->begin(), o->end(), i->begin());
}

void push_path(std::string& left, std::string_view right) {
  // An absolute right side replaces what was built, as a link target starting with "/" restarts
  // from the root.
  if (!right.empty() && right.front() == '/') {
    left.assign(right);
    return;
  }
  if (!left.empty() && left.back() != '/') left.push_back('/');
  left.append(right);
}

std::string path_of(const std::vector<std::string>& names) {
  if (names.empty()) return root_path();
  std::string out;
  for (const auto& name : names) {
    out.push_back('/');
    out.append(name);
  }
  return out;
}

std::string child_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // With dir "/" no second separator is added; an empty dir gives "/" + name.
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace kivo::core::fs
