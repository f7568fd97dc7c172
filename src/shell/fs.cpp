/*
 * Holds the default bodies of Fs's optional operations and the path helpers used before any Fs
 * call. normalize_path splits the path on slashes and keeps a stack of components. resolve_path
 * joins a relative path to the working directory, normalises it and puts back a trailing slash.
 */
#include "shell/fs.hpp"

namespace kivo::shell {

FsTask<void> Fs::mkfifo(std::string, std::uint32_t) {
  co_return Unexpected(Error::io_error(IoErrorKind::Other, "mkfifo not supported"));
}

FsTask<bool> Fs::defer_new_file(std::string path) {
  // The default makes the file empty at once and answers false, so the caller never defers.
  auto made = co_await write_file(std::move(path), std::string());
  if (!made) co_return Unexpected(made.error());
  co_return false;
}

asio::awaitable<std::vector<UnstoredWrite>> Fs::store_writes() { co_return std::vector<UnstoredWrite>{}; }

std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> stack;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view comp = path.substr(i, j - i);
    i = j;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      // ".." at the root is dropped: "/../a" gives "/a".
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(comp);
  }
  // When every component cancels out, as in "a/..", the result is the root.
  if (stack.empty()) return "/";
  std::string out;
  for (auto c : stack) {
    out += '/';
    out += c;
  }
  return out;
}

std::string resolve_path(std::string_view cwd, std::string_view path) {
  if (path.empty()) return {};
  std::string out;
  if (path[0] == '/') {
    out = normalize_path(path);
  } else {
    std::string joined(cwd);
    joined += '/';
    joined += path;
    out = normalize_path(joined);
  }
  // "name/" names a directory only: the slash stays for the filesystem front to check
  if (path.back() == '/' && out != "/") out += '/';
  return out;
}

bool names_directory_only(std::string_view path) { return path.size() > 1 && path.back() == '/'; }

std::string without_trailing_slash(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace kivo::shell
