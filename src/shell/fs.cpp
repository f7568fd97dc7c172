#include "shell/fs.hpp"

namespace kivo::shell {

FsTask<void> Fs::mkfifo(std::string, std::uint32_t) {
  co_return Error::io_error(IoErrorKind::Other, "mkfifo not supported");
}

FsTask<bool> Fs::defer_new_file(std::string path) {
  auto made = co_await write_file(std::move(path), std::string());
  if (!made) co_return made.error();
  co_return false;
}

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
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(comp);
  }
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
  if (!path.empty() && path[0] == '/') return normalize_path(path);
  std::string joined(cwd);
  joined += '/';
  joined += path;
  return normalize_path(joined);
}

}  // namespace kivo::shell
