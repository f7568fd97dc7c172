// KivoFs: the path-level filesystem over the inode engine.
//
// Turns an absolute path such as /org/repo/src/main.py into an inode by walking it from the
// root, one engine lookup per component, following symbolic links, and then runs engine
// operations on the result: whole-file read, write and append, attributes, listing, directory
// creation, removal, copy, move, links, mode and times. The Python filesystem object and the
// shell adapter reach the engine only through it; it reaches the engine only through `KivoLL`'s
// operations.
//
// Ownership: held by shared pointer (the Python object, each shell adapter, each operation in
// flight); it has no close. It holds the engine by shared pointer, a counted handle on the root,
// the pin map (shared with the engine's invalidation callback) and its file locks. Dropping the
// last holder releases the pins, the root and its share of the engine.
//
// Thread-safety: every operation may run concurrently on any worker. No lock is held across the
// steps of an operation except the per-file lock of write and append (file_locks.hpp), which
// serialises whole-file writes and appends to one file, and the repository's turn, held by each
// namespace step (turns.cpp: resolve, decide and apply of mv, symlink, mkdir, a removal, the
// creation of a missing file). The pin map is a concurrent map.
// Operations are not atomic: a failure leaves earlier steps done. A call whose resolved inodes
// are retired under it (a switch, a removal, a move onto its file) is made again from its path
// (by_path.hpp). Arguments are taken by value
// (owned for the whole task); `content` views must outlive the await (callers co_await at once).
//
// Files: kivo_fs.cpp (object, construction, pins), walk.cpp (walk and resolutions), content.cpp
// (read, write, append, exists, stat, lstat), mkdir.cpp, entries.cpp (listing, links, realpath,
// chmod, utimes, mv), trees.cpp (rm, cp and their tree loops), turns.cpp (namespace steps in
// their repository's turn). Light header: no Asio beyond the
// task type, no gRPC, not the engine's header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kivo_fs/error.hpp"
#include "core/kivo_fs/path.hpp"
#include "core/kivo_ll/engine_config.hpp"
#include "core/kivo_ll/inode.hpp"
#include "core/kivo_ll/inode_ref.hpp"
#include "core/kivo_ll/ll_types.hpp"
#include "platform/bytes/shared_bytes.hpp"
#include "platform/rt/task.hpp"

namespace kivo::core::ll {
class KivoLL;
class RepoTurn;
}

namespace kivo::core::fs {

template <class T>
using Task = platform::rt::Task<T>;

class PinMap;
class FileLocks;

// A resolved path: a counted handle on the inode and the attributes the walk saw.
struct Resolved {
  ll::InodeRef inode;
  ll::InodeAttr attr;
};

// The directory that holds a path's final name, and that name.
struct ResolvedParent {
  ll::InodeRef inode;
  ll::InodeAttr attr;
  std::string name;
};

// What a walk ends on: attributes, handle, and "/" followed by the names looked up in its last
// pass (no ".", no "..", no followed link).
struct Walked {
  ll::InodeAttr attr;
  ll::InodeRef inode;
  std::string resolved_path;
};

// A file's content as the engine handed it out: views of its storage (a cached blob, a
// local-only file's buffer) or of copies made for the read, in order, never copied together.
class FileContent {
 public:
  void add(platform::SharedBytes piece) {
    size_ += piece.size();
    pieces_.push_back(std::move(piece));
  }
  std::uint64_t size() const noexcept { return size_; }
  const std::vector<platform::SharedBytes>& pieces() const noexcept { return pieces_; }
  // Copies the pieces, in order, to `out` (at least size() bytes).
  void copy_to(char* out) const;
  // The content in one buffer: the one piece itself, one view of pieces that lie side by side
  // in one owner's buffer, else the pieces copied together once.
  platform::SharedBytes shared() const;
  std::string joined() const;

 private:
  std::vector<platform::SharedBytes> pieces_;
  std::uint64_t size_ = 0;
};

// Files whose new content a write left in the engine's write buffer, to be stored later (a file
// made by a write is stored with its content at once and is not noted): numbers noted for a
// caller that stores them itself before it goes on (KivoFs::store_buffered).
using BufferedFiles = std::vector<ll::InodeNo>;

// A file store_buffered could not store, and why; its content stays buffered.
struct Unstored {
  ll::InodeNo addr = 0;
  FsError error;
};

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  ll::InodeType itype;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// One entry of a directory listing with the attributes lstat gives it.
struct DirEntryStat {
  std::string name;
  ll::InodeAttr attr;
};

// The largest symbolic-link target accepted, in bytes.
inline constexpr std::uint64_t kMaxLinkTarget = 4096;
// Symbolic-link expansions allowed in one walk; the next one is a loop.
inline constexpr std::uint32_t kMaxLinkExpansions = 31;
// Permission bits of files made by write and directories made by mkdir.
inline constexpr std::uint32_t kNewFileMode = 0644;
inline constexpr std::uint32_t kNewDirMode = 0755;

class KivoFs : public std::enable_shared_from_this<KivoFs> {
 public:
  // Builds the engine (no network traffic) with the pin-releasing callback installed. An engine
  // failure comes back as FsError::Ll.
  static Task<FsResult<std::shared_ptr<KivoFs>>> create(ll::EngineConfig config, ll::EngineOptions options = {});
  ~KivoFs();
  KivoFs(const KivoFs&) = delete;
  KivoFs& operator=(const KivoFs&) = delete;

  const std::shared_ptr<ll::KivoLL>& engine() const noexcept { return ll_; }
  bool is_pinned(ll::InodeNo addr) const;

  // ---- walk.cpp
  // Walks `path` from the root; a final symbolic link is followed when `follow_final`.
  Task<FsResult<Walked>> walk(std::string path, bool follow_final);
  // The same walk when nothing on the way has to be waited for (every name answered by the
  // engine's lookup_now, no link to read); nothing otherwise, and then `walk`, which starts
  // over. The directories looked in are pinned either way.
  std::optional<FsResult<Walked>> walk_now(std::string_view path, bool follow_final);
  // The attributes at the end of that walk (as getattr gives them), when nothing has to be
  // waited for; nothing otherwise.
  std::optional<FsResult<ll::InodeAttr>> attr_now(std::string_view path, bool follow_final);
  Task<FsResult<Resolved>> resolve(std::string path);
  Task<FsResult<Resolved>> resolve_no_follow(std::string path);
  // The parent taken from the text (not normalised first: /a/b/../c has the parent /a/b/..),
  // resolved following links, and the final name.
  Task<FsResult<ResolvedParent>> resolve_parent(std::string path);
  // Keeps a directory in the engine's table (see pins.hpp).
  void pin_inode(ll::InodeRef ref);

  // ---- content.cpp
  // A path call (read, write, append, exists, stat, lstat, the listings, readlink, realpath) acts
  // on the path as it is when its turn comes: made again from the path when what it resolved was
  // retired under it (by_path.hpp), it never answers "stale".
  Task<FsResult<std::string>> read(std::string path);
  // The same content without joining it: the piece the engine read in one step (read_whole), a
  // view of the storage that holds it where there is one (a cached blob) or of a copy made for
  // the read. Copy it once, where it is going.
  Task<FsResult<FileContent>> read_content(std::string path);
  // Creates or truncates; missing parent directories are made. With `buffered`, an existing file
  // whose content went into the write buffer is noted there (it must outlive the await).
  Task<FsResult<void>> write(std::string path, std::string_view content, BufferedFiles* buffered = nullptr);
  // Appends at the file's current end; a missing file is created as by write. `buffered` as for
  // write.
  Task<FsResult<void>> append(std::string path, std::string_view content, BufferedFiles* buffered = nullptr);
  // Stores the buffered content of these files now, all together (the engine's store_buffered):
  // each file left unstored, with the reason. Files with nothing buffered need nothing.
  Task<std::vector<Unstored>> store_buffered(BufferedFiles files);
  // Whether write could make a new file at `path` in its existing directory now: the error it
  // would give (a name or path too long, a directory that is not one, a read-only mount, ...),
  // without making or sending anything.
  Task<FsResult<void>> check_create(std::string path);
  // Whether the path resolves (following links). Never fails.
  Task<bool> exists(std::string path);
  Task<FsResult<ll::InodeAttr>> stat(std::string path);
  Task<FsResult<ll::InodeAttr>> lstat(std::string path);
  // exists, stat and lstat answered at once when their walk and attributes need nothing waited
  // for (walk_now, the engine's getattr_now); nothing otherwise: then await the operation.
  std::optional<bool> exists_now(std::string_view path);
  std::optional<FsResult<ll::InodeAttr>> stat_now(std::string_view path);
  std::optional<FsResult<ll::InodeAttr>> lstat_now(std::string_view path);

  // ---- mkdir.cpp
  Task<FsResult<void>> mkdir(std::string path, bool recursive);
  Task<FsResult<void>> mkdir_one(std::string path);
  // Every missing level looked at and made in one turn of the path's repository (in_turn): a
  // file or link made at a level meanwhile is there before the look, or comes after.
  Task<FsResult<void>> mkdir_all(std::string path);
  // mkdir_all's step, in the held `turn` (null when the path is in no repository); it stops
  // between two directories once `gone` is set (its caller went; null: never).
  Task<FsResult<void>> make_dirs(std::string path, const ll::RepoTurn* turn, const std::atomic<bool>* gone);

  // ---- entries.cpp
  Task<FsResult<std::vector<std::string>>> readdir(std::string path);
  Task<FsResult<std::vector<DirEntry>>> readdir_entries(std::string path);
  // The listing with each entry's attributes as `lstat` of the entry's path gives them (a link
  // reported as itself, sizes and times read fresh), each looked up once in the directory the
  // path resolves to instead of walked from the root. The first failure ends it.
  Task<FsResult<std::vector<DirEntryStat>>> readdir_stat(std::string path);
  Task<FsResult<void>> mv(std::string src, std::string dest);
  Task<FsResult<void>> symlink(std::string target, std::string link);
  Task<FsResult<std::string>> readlink(std::string path);
  Task<FsResult<std::string>> realpath(std::string path);
  Task<FsResult<void>> chmod(std::string path, std::uint32_t mode);
  Task<FsResult<void>> utimes(std::string path, ll::WallTime atime, ll::WallTime mtime);

  // ---- trees.cpp
  Task<FsResult<void>> rm(std::string path, bool recursive, bool force);
  // Empties a directory, deepest entries first; the directory itself stays.
  Task<FsResult<void>> remove_tree(std::string path);
  // Copies; `buffered` as for write, for the files written.
  Task<FsResult<void>> cp(std::string src, std::string dest, bool recursive, BufferedFiles* buffered = nullptr);
  Task<FsResult<void>> copy_tree(std::string src, std::string dest, BufferedFiles* buffered = nullptr);

  // ---- kivo_fs.cpp
  // Stores every buffered write now (the engine's flush_all), for the moments when buffered
  // writes would otherwise be lost.
  Task<ll::FlushAllReport> flush_all(std::chrono::steady_clock::time_point deadline);
  Task<ll::FlushAllReport> flush_all(ll::FlushBound bound);

 private:
  // What walk_now asks the engine of the last name: a handle (lookup_now), or first its
  // attributes or only its type without a handle (lookup_attr_now, lookup_type_now; a Walked
  // with an empty handle, no resolved path, and for a type nothing else of the attributes).
  enum class LastName { kHandle, kAttr, kType };
  std::optional<FsResult<Walked>> walk_now(std::string_view path, bool follow_final, LastName last_name);
  std::optional<FsResult<ll::InodeAttr>> attr_now(std::string_view path, bool follow_final, LastName last_name);
  KivoFs(std::shared_ptr<ll::KivoLL> engine, std::shared_ptr<PinMap> pins);

  // content.cpp: one attempt of each path call, by_path's to repeat (the path outlives it).
  Task<FsResult<FileContent>> read_content_once(const std::string& path);
  Task<FsResult<void>> write_once(const std::string& path, std::string_view content, BufferedFiles* buffered);
  Task<FsResult<void>> append_once(const std::string& path, std::string_view content, BufferedFiles* buffered);
  Task<FsResult<ll::InodeAttr>> attr_of(const std::string& path, bool follow_final);
  // entries.cpp: the same for the listings and a link's target.
  Task<FsResult<std::vector<DirEntry>>> readdir_entries_once(const std::string& path);
  Task<FsResult<std::vector<DirEntryStat>>> readdir_stat_once(const std::string& path);
  Task<FsResult<std::string>> link_target(const std::string& path);
  // content.cpp: the whole-file write of a resolved file, and the creation of a missing one.
  Task<FsResult<void>> replace_content(const ll::InodeRef& file, std::string_view content);
  Task<FsResult<void>> append_at_end(const ll::InodeRef& file, std::string_view content);
  enum class Created : bool { No, Yes };
  struct Made {
    ll::InodeRef file;
    Created created;
  };
  Task<FsResult<Made>> create_file(std::string path, std::string_view content);
  // trees.cpp: remove_tree, where with `force` an entry found gone meanwhile is taken as removed.
  Task<FsResult<void>> empty_tree(std::string path, bool force);
  // trees.cpp: removes the file or link at `path` (one step in its repository's turn). A name
  // gone when the step's turn comes is NotFound (nothing with `force`); with `gone_is_done` (an
  // entry of a tree being emptied) the engine's unlink alone decides, as for every entry of rm -r.
  Task<FsResult<void>> unlink_path(std::string path, bool force, bool gone_is_done);
  // trees.cpp: removes the empty directory at `path` (one step in its repository's turn); with
  // `gone_is_done` (a directory of a tree being removed, the service pruned it as the last file
  // below it went, or another call removed it) a directory no longer there is removed.
  Task<FsResult<void>> rmdir_path(std::string path, bool gone_is_done);
  // entries.cpp: the refusals of a move onto `dest` (awaited at once: the references outlive it).
  Task<FsResult<void>> check_move(const std::string& src, const ll::InodeAttr& source, const std::string& dest,
                                  const ResolvedParent& to);
  // entries.cpp: NameTooLong when moving the directory `source` to `dest` (repository-relative,
  // `dest_length` bytes) would make a path below it longer than the service takes.
  Task<FsResult<void>> check_moved_paths(const ll::InodeRef& source, std::uint64_t source_length,
                                         std::uint64_t dest_length);

  // kivo_fs.cpp: whether the engine has an operation the service applied that its tables do not
  // show yet (a call that failed after the service applied it), and its settling, which every
  // path call does before it looks at anything (never from inside a namespace step: it takes the
  // repositories' turns). The answers a call gives are then those of what the service holds.
  bool unsettled() const noexcept;
  Task<void> settle_first();

  // turns.cpp: one step of a namespace call (resolve its paths, decide, apply) in the turn of
  // the repository `path` is in (the engine's RepoTurns), so that no other namespace change of
  // that repository runs between what the step looks at and what it does. The step runs as a
  // task of its own: a caller cancelled before the step got its turn leaves nothing done (the
  // binding's cancellation counts from the moment the caller's awaitable was cancelled: a call the
  // caller makes after seeing that never finds this step run after its own), one cancelled later
  // returns at once while the step finishes (the service and this connection's tables then agree). A path whose directories are missing takes the turn of the repository
  // its nearest existing ancestor is in; a path whose walk fails otherwise (a refused read on the
  // way) takes the turn of the repository the path names; only a path in no repository runs the
  // step at once without a turn (it changes no repository's names: the engine refuses what it
  // asks). The step gets the held turn (or null) to hand to the engine. `gone`,
  // when given, is the flag the call sets when its caller goes (a long step looks at it between
  // its engine calls).
  using TurnStep = std::function<Task<FsResult<void>>(const ll::RepoTurn*)>;
  Task<FsResult<void>> in_turn(const std::string& path, TurnStep&& step,
                               std::shared_ptr<std::atomic<bool>> gone = nullptr);
  // The repository `path` is in, from its nearest ancestor that resolves; none outside one; the
  // walk's error when it fails otherwise than with a missing name.
  Task<FsResult<std::optional<ll::OrgRepo>>> repo_of(const std::string& path);
  // The repository the path's first two names name (an organisation of this filesystem and a
  // name below it), whatever is there; none for a shorter path or another first name.
  std::optional<ll::OrgRepo> repo_named_by(const std::string& path) const;

  std::shared_ptr<ll::KivoLL> ll_;
  ll::InodeRef root_;
  std::shared_ptr<PinMap> pins_;
  std::unique_ptr<FileLocks> locks_;
};

}  // namespace kivo::core::fs
