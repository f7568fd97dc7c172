/*
 * Keeps a whole filesystem as one sorted map from normalized absolute path to node, starting with
 * a root directory. Every public method takes the mutex and then works through the *_locked
 * helpers, which take no lock themselves. resolve_locked turns a caller's path into a map key with
 * links expanded. write_locked and mkdir_locked create missing parent directories by recursing up
 * through mkdir_locked, and stat_locked builds Metadata. Because keys sort bytewise, all
 * descendants of a directory D form one contiguous run of keys beginning with "D/", so remove,
 * rename and read_dir scan from lower_bound(D + "/") instead of walking a tree.
 */
#include "shell/memory_fs.hpp"

namespace kivo::shell {
namespace {

SystemTime now() {
  // Casts the system clock to nanosecond precision; every new node and every write stamps its
  // mtime with this.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The message is the kind's strerror text, ": ", then the path exactly as the caller gave it, not
// the resolved key, so errors show what was typed.
Error fail(IoErrorKind kind, const std::string& path) {
  return Error::io_error(kind, std::string(io_error_strerror(kind)) + ": " + path);
}

// Parent of a normalized path: "/a/b" gives "/a", while "/a" (slash at position 0) and a string
// with no slash both give the root.
std::string parent_of(const std::string& p) {
  auto pos = p.rfind('/');
  if (pos == 0 || pos == std::string::npos) return "/";
  return p.substr(0, pos);
}

// Joins a directory key and a name without doubling the slash at the root: ("/", "x") gives "/x",
// ("/a", "x") gives "/a/x".
std::string child(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// True only for strict descendants: "/a/b" is under "/a", but "/a" and "/ab" are not, because the
// character after the prefix must be '/'. Every path except the root itself is under the root.
bool is_under(const std::string& p, const std::string& dir) {
  if (dir == "/") return p != "/";
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}

}  // namespace

// The map starts with the root alone, a directory with mode 0755; remove refuses to erase it.
MemoryFs::MemoryFs() {
  Node root;
  root.type = FileType::Directory;
  root.mode = 0755;
  root.mtime = now();
  nodes_["/"] = root;
}

// Walks the path one component at a time from the root, looking each prefix up in the map. When a
// link must be followed, its target is joined to the unwalked rest and normalized, and the walk
// restarts from the root; a relative target is taken from the link's own directory. For example,
// "/a/l/x" with l -> "b" becomes "/a/b/x". Each restart uses one of 40 passes, so a path needing
// 40 expansions, a link loop included, fails with InvalidInput.
Result<std::string> MemoryFs::resolve_locked(const std::string& input, bool follow_last) const {
  if (input.empty()) return Unexpected(fail(IoErrorKind::NotFound, input));  // "" names no file (not the root)
  std::string path = normalize_path(input);
  for (int hops = 0; hops < 40; ++hops) {
    std::string cur = "/";
    bool restarted = false;
    std::size_t i = 1;
    // The root needs no walking: "/" skips the loop and comes back unchanged.
    while (i <= path.size() && path != "/") {
      std::size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      std::string name = path.substr(i, j - i);
      bool last = j >= path.size();
      std::string next = child(cur, name);
      auto it = nodes_.find(next);
      if (it == nodes_.end()) {
        // Only the last component may be missing: its path is returned so callers can create it,
        // while a missing earlier component is NotFound.
        if (last) return next;
        return Unexpected(fail(IoErrorKind::NotFound, input));
      }
      // Links in the middle of a path are always followed, the last one only when follow_last;
      // this lets remove, rename, symlink and read_link act on the link itself.
      if (it->second.type == FileType::Symlink && (!last || follow_last)) {
        const std::string& target = it->second.data;
        std::string base = target.empty() || target[0] != '/' ? cur + "/" + target : target;
        std::string rest = last ? "" : path.substr(j);
        path = normalize_path(base + rest);
        restarted = true;
        break;
      }
      // A non-directory used as an intermediate component stops the walk with NotADirectory.
      if (!last && it->second.type != FileType::Directory)
        return Unexpected(fail(IoErrorKind::NotADirectory, input));
      cur = next;
      i = j + 1;
    }
    if (!restarted) return path;
  }
  return Unexpected(Error::io_error(IoErrorKind::InvalidInput, "Too many levels of symbolic links: " + input));
}

namespace {

// A node without a buffer counts as empty; directories and links are created without one.
size_t content_size(const std::shared_ptr<std::string>& bytes) { return bytes ? bytes->size() : 0; }

}  // namespace

// Follows a final link, so writing to a link whose target is missing creates the target. On
// overwrite the buffer is replaced. On append it grows in place only while the node holds the one
// reference; otherwise a fresh copy is made, so a reader's SharedBytes keeps its old bytes.
Result<void> MemoryFs::write_locked(const std::string& in, std::string content, bool append) {
  auto r = resolve_locked(in, true);
  if (!r) {
    // A missing intermediate directory: create the parents, then retry.
    if (r.error().io.kind != IoErrorKind::NotFound) return Unexpected(r.error());
    // Only NotFound reaches here: the parents of the path as given (not as resolved) are made with
    // mkdir -p behaviour, then the path is resolved again.
    auto m = mkdir_locked(parent_of(normalize_path(in)), true);
    if (!m) return Unexpected(m.error());
    r = resolve_locked(in, true);
    if (!r) return Unexpected(r.error());
  }
  const std::string& p = *r;
  auto it = nodes_.find(p);
  if (it != nodes_.end()) {
    if (it->second.type == FileType::Directory) return Unexpected(fail(IoErrorKind::IsADirectory, in));
    auto& bytes = it->second.bytes;
    if (!append || !bytes) {
      // Overwrite, or append to a node without a buffer: the old buffer is dropped here and lives
      // on only in readers that still hold it.
      bytes = std::make_shared<std::string>(std::move(content));
    } else if (bytes.use_count() == 1) {
      bytes->append(content);  // nobody reads these bytes: grow them in place
    } else {
      // Shared with a reader: if a reader holds "ab", appending "c" builds a new "abc" and the
      // reader still sees "ab".
      auto grown = std::make_shared<std::string>();
      grown->reserve(bytes->size() + content.size());
      grown->append(*bytes).append(content);
      bytes = std::move(grown);
    }
    it->second.mtime = now();
    return {};
  }
  // A new file needs a directory parent; a missing one is created together with its ancestors.
  auto par = nodes_.find(parent_of(p));
  if (par == nodes_.end()) {
    auto m = mkdir_locked(parent_of(p), true);
    if (!m) return Unexpected(m.error());
  } else if (par->second.type != FileType::Directory) {
    return Unexpected(fail(IoErrorKind::NotADirectory, in));
  }
  // New files take the Node defaults, Regular type and mode 0644.
  Node n;
  n.bytes = std::make_shared<std::string>(std::move(content));
  n.mtime = now();
  nodes_[p] = std::move(n);
  return {};
}

// Behaves like mkdir, or like mkdir -p when recursive. With recursive, an existing directory, the
// root or a link to a directory succeeds, but an existing file still fails with AlreadyExists.
// Missing ancestors are made by recursing on the parent, which climbs one level per call until it
// reaches an existing directory or the root.
Result<void> MemoryFs::mkdir_locked(const std::string& in, bool recursive) {
  if (in.empty()) return Unexpected(fail(IoErrorKind::NotFound, in));
  std::string p = normalize_path(in);
  if (p == "/") return recursive ? Result<void>{} : Result<void>{Unexpected(fail(IoErrorKind::AlreadyExists, in))};
  auto r = resolve_locked(p, true);
  if (!r) {
    // Without recursive a missing intermediate directory is an error; with it, only NotFound is
    // repaired, and NotADirectory or a link loop is passed on.
    if (!recursive || r.error().io.kind != IoErrorKind::NotFound) return Unexpected(r.error());
    auto m = mkdir_locked(parent_of(p), true);
    if (!m) return Unexpected(m.error());
    r = resolve_locked(p, true);
    if (!r) return Unexpected(r.error());
  }
  // From here p is the resolved key, so a final link to a missing path creates the link's target
  // directory.
  p = *r;
  auto it = nodes_.find(p);
  if (it != nodes_.end()) {
    if (recursive && it->second.type == FileType::Directory) return {};
    return Unexpected(fail(IoErrorKind::AlreadyExists, in));
  }
  auto par = nodes_.find(parent_of(p));
  if (par == nodes_.end()) {
    if (!recursive) return Unexpected(fail(IoErrorKind::NotFound, in));
    auto m = mkdir_locked(parent_of(p), true);
    if (!m) return Unexpected(m.error());
  } else if (par->second.type != FileType::Directory) {
    return Unexpected(fail(IoErrorKind::NotADirectory, in));
  }
  Node n;
  n.type = FileType::Directory;
  n.mode = 0755;
  n.mtime = now();
  nodes_[p] = n;
  return {};
}

// Size is the byte count for regular files and the stored target's length for links; directories
// keep data empty and report 0. The single stored time fills both modified and changed.
Result<Metadata> MemoryFs::stat_locked(const std::string& in, bool follow) const {
  auto r = resolve_locked(in, follow);
  if (!r) return Unexpected(r.error());
  auto it = nodes_.find(*r);
  if (it == nodes_.end()) return Unexpected(fail(IoErrorKind::NotFound, in));
  Metadata m;
  m.type = it->second.type;
  m.size = it->second.type == FileType::Regular ? content_size(it->second.bytes) : it->second.data.size();
  m.mode = it->second.mode;
  m.modified = it->second.mtime;
  m.changed = it->second.mtime;
  return m;
}

// Puts the node's buffer itself into the SharedBytes, so no bytes are copied; later writes replace
// or copy that buffer rather than change it while it is shared.
FsTask<SharedBytes> MemoryFs::read_file(std::string path) {
  std::lock_guard lock(mu_);
  auto r = resolve_locked(path, true);
  if (!r) co_return Unexpected(r.error());
  auto it = nodes_.find(*r);
  if (it == nodes_.end()) co_return Unexpected(fail(IoErrorKind::NotFound, path));
  if (it->second.type == FileType::Directory) co_return Unexpected(fail(IoErrorKind::IsADirectory, path));
  if (!it->second.bytes) co_return SharedBytes();
  co_return SharedBytes(it->second.bytes, *it->second.bytes);
}

FsTask<void> MemoryFs::write_file(std::string path, std::string content) {
  std::lock_guard lock(mu_);
  co_return write_locked(path, std::move(content), false);
}

FsTask<void> MemoryFs::append_file(std::string path, std::string content) {
  std::lock_guard lock(mu_);
  co_return write_locked(path, std::move(content), true);
}

FsTask<void> MemoryFs::mkdir(std::string path, bool recursive) {
  std::lock_guard lock(mu_);
  co_return mkdir_locked(path, recursive);
}

// The last component is not followed, so removing a link removes the link and leaves its target. A
// directory needs recursive even when empty. Its descendants are then erased in one pass over the
// run of keys beginning with p + "/", before the directory itself.
FsTask<void> MemoryFs::remove(std::string path, bool recursive) {
  std::lock_guard lock(mu_);
  auto r = resolve_locked(path, false);
  if (!r) co_return Unexpected(r.error());
  const std::string p = *r;
  auto it = nodes_.find(p);
  if (it == nodes_.end()) co_return Unexpected(fail(IoErrorKind::NotFound, path));
  // Checked after the lookup, which always finds the root; the root is never removed.
  if (p == "/") co_return Unexpected(fail(IoErrorKind::PermissionDenied, path));
  if (it->second.type == FileType::Directory) {
    if (!recursive) co_return Unexpected(fail(IoErrorKind::IsADirectory, path));
    for (auto c = nodes_.lower_bound(p + "/"); c != nodes_.end() && is_under(c->first, p);) c = nodes_.erase(c);
  }
  nodes_.erase(p);
  co_return Result<void>{};
}

FsTask<Metadata> MemoryFs::stat(std::string path) {
  std::lock_guard lock(mu_);
  // The last component is not followed, so a link reports its own type, mode and target length.
  co_return stat_locked(path, false);
}

FsTask<std::vector<DirEntry>> MemoryFs::read_dir(std::string path) {
  std::lock_guard lock(mu_);
  auto r = resolve_locked(path, true);
  if (!r) co_return Unexpected(r.error());
  const std::string p = *r;
  auto it = nodes_.find(p);
  if (it == nodes_.end()) co_return Unexpected(fail(IoErrorKind::NotFound, path));
  if (it->second.type != FileType::Directory) co_return Unexpected(fail(IoErrorKind::NotADirectory, path));
  std::vector<DirEntry> out;
  std::string prefix = p == "/" ? "/" : p + "/";
  // Starts at the first key with the directory's prefix and stops at the first key without it.
  // Deeper descendants fall inside the same run and are skipped by the slash test. For the root,
  // the prefix "/" also matches the root's own key, which is skipped.
  for (auto c = nodes_.lower_bound(prefix); c != nodes_.end(); ++c) {
    if (c->first.compare(0, prefix.size(), prefix) != 0) break;
    if (c->first == "/") continue;
    std::string name = c->first.substr(prefix.size());
    if (name.find('/') != std::string::npos) continue;
    // Entries describe the nodes themselves: a link is listed as a link, not as its target.
    Metadata m;
    m.type = c->second.type;
    m.size = c->second.type == FileType::Regular ? content_size(c->second.bytes) : c->second.data.size();
    m.mode = c->second.mode;
    m.modified = m.changed = c->second.mtime;
    out.push_back({name, m});
  }
  co_return out;  // the map's order is bytewise by name within one directory
}

// Follows links, so a link whose target is missing reports false; any resolution error also
// reports false instead of failing.
asio::awaitable<bool> MemoryFs::exists(std::string path) {
  std::lock_guard lock(mu_);
  auto r = resolve_locked(path, true);
  co_return r && nodes_.count(*r) > 0;
}

// Neither end follows a final link, so a link is moved rather than its target. A directory cannot
// move to a path below itself. An existing destination is replaced only by the same kind, and a
// directory only when empty, which is checked by looking at the first key after dst + "/".
FsTask<void> MemoryFs::rename(std::string from, std::string to) {
  std::lock_guard lock(mu_);
  auto rf = resolve_locked(from, false);
  if (!rf) co_return Unexpected(rf.error());
  auto rt = resolve_locked(to, false);
  if (!rt) co_return Unexpected(rt.error());
  const std::string src = *rf;
  std::string dst = *rt;
  auto it = nodes_.find(src);
  if (it == nodes_.end()) co_return Unexpected(fail(IoErrorKind::NotFound, from));
  if (src == dst) co_return Result<void>{};
  if (is_under(dst, src)) co_return Unexpected(fail(IoErrorKind::InvalidInput, to));
  auto par = nodes_.find(parent_of(dst));
  if (par == nodes_.end()) co_return Unexpected(fail(IoErrorKind::NotFound, to));
  if (par->second.type != FileType::Directory) co_return Unexpected(fail(IoErrorKind::NotADirectory, to));
  auto d = nodes_.find(dst);
  if (d != nodes_.end()) {
    if (d->second.type == FileType::Directory) {
      if (it->second.type != FileType::Directory) co_return Unexpected(fail(IoErrorKind::IsADirectory, to));
      auto nx = nodes_.lower_bound(dst + "/");
      if (nx != nodes_.end() && is_under(nx->first, dst)) co_return Unexpected(fail(IoErrorKind::DirectoryNotEmpty, to));
    } else if (it->second.type == FileType::Directory) {
      co_return Unexpected(fail(IoErrorKind::NotADirectory, to));
    }
    nodes_.erase(d);
  }
  // The source node and its whole subtree are taken out first and re-inserted under the new prefix
  // afterwards; moving "/a" to "/b" turns "/a/x/y" into "/b" + "/x/y".
  std::vector<std::pair<std::string, Node>> moved;
  moved.emplace_back(dst, std::move(it->second));
  nodes_.erase(it);
  for (auto c = nodes_.lower_bound(src + "/"); c != nodes_.end() && is_under(c->first, src);) {
    moved.emplace_back(dst + c->first.substr(src.size()), std::move(c->second));
    c = nodes_.erase(c);
  }
  for (auto& [k, v] : moved) nodes_[k] = std::move(v);
  co_return Result<void>{};
}

// Copies the source's bytes into a new buffer, so nothing stays shared with the source, and writes
// them as an overwrite. The destination therefore behaves as in write_file: missing parents are
// created and a final link there is followed.
FsTask<void> MemoryFs::copy(std::string from, std::string to) {
  std::lock_guard lock(mu_);
  auto rf = resolve_locked(from, true);
  if (!rf) co_return Unexpected(rf.error());
  auto it = nodes_.find(*rf);
  if (it == nodes_.end()) co_return Unexpected(fail(IoErrorKind::NotFound, from));
  if (it->second.type == FileType::Directory) co_return Unexpected(fail(IoErrorKind::IsADirectory, from));
  std::string data = it->second.bytes ? *it->second.bytes : std::string();
  co_return write_locked(to, std::move(data), false);
}

// The target is stored as given and never checked, so a dangling link can be made; it is
// interpreted only when resolve_locked later meets the link. Any existing node at the link path, a
// dangling link included, makes this fail.
FsTask<void> MemoryFs::symlink(std::string target, std::string link) {
  std::lock_guard lock(mu_);
  auto r = resolve_locked(link, false);
  if (!r) co_return Unexpected(r.error());
  if (nodes_.count(*r)) co_return Unexpected(fail(IoErrorKind::AlreadyExists, link));
  auto par = nodes_.find(parent_of(*r));
  if (par == nodes_.end()) co_return Unexpected(fail(IoErrorKind::NotFound, link));
  if (par->second.type != FileType::Directory) co_return Unexpected(fail(IoErrorKind::NotADirectory, link));
  Node n;
  n.type = FileType::Symlink;
  n.data = target;
  n.mode = 0777;
  n.mtime = now();
  nodes_[*r] = n;
  co_return Result<void>{};
}

FsTask<std::string> MemoryFs::read_link(std::string path) {
  std::lock_guard lock(mu_);
  auto r = resolve_locked(path, false);
  if (!r) co_return Unexpected(r.error());
  auto it = nodes_.find(*r);
  if (it == nodes_.end()) co_return Unexpected(fail(IoErrorKind::NotFound, path));
  // The stored target comes back unchanged; a node that is not a link gives InvalidInput.
  if (it->second.type != FileType::Symlink) co_return Unexpected(fail(IoErrorKind::InvalidInput, path));
  co_return it->second.data;
}

FsTask<void> MemoryFs::chmod(std::string path, std::uint32_t mode) {
  std::lock_guard lock(mu_);
  // Follows links, so a link's target gets the new mode; the value is stored as given.
  auto r = resolve_locked(path, true);
  if (!r) co_return Unexpected(r.error());
  auto it = nodes_.find(*r);
  if (it == nodes_.end()) co_return Unexpected(fail(IoErrorKind::NotFound, path));
  it->second.mode = mode;
  co_return Result<void>{};
}

FsTask<void> MemoryFs::set_times(std::string path, SystemTime time) {
  std::lock_guard lock(mu_);
  auto r = resolve_locked(path, true);
  if (!r) co_return Unexpected(r.error());
  auto it = nodes_.find(*r);
  if (it == nodes_.end()) co_return Unexpected(fail(IoErrorKind::NotFound, path));
  // Sets the single stored time, which stat then reports as both modified and changed.
  it->second.mtime = time;
  co_return Result<void>{};
}

// Synchronous counterpart for setup code: it takes the same mutex and creates missing parents as
// write_file does; put_dir likewise acts as mkdir(path, true).
Result<void> MemoryFs::put_file(std::string_view path, std::string_view content) {
  std::lock_guard lock(mu_);
  return write_locked(std::string(path), std::string(content), false);
}

Result<void> MemoryFs::put_dir(std::string_view path) {
  std::lock_guard lock(mu_);
  return mkdir_locked(std::string(path), true);
}

// Gives nullopt for any resolution error, a missing node or a directory; the bytes are copied out,
// so the returned string is unaffected by later writes.
std::optional<std::string> MemoryFs::get_file(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto r = resolve_locked(std::string(path), true);
  if (!r) return std::nullopt;
  auto it = nodes_.find(*r);
  if (it == nodes_.end() || it->second.type != FileType::Regular) return std::nullopt;
  return it->second.bytes ? *it->second.bytes : std::string();
}

}  // namespace kivo::shell
