#include "python/filesystem.hpp"

#include <memory>
#include <new>
#include <string_view>

#include "python/bash.hpp"
#include "python/change_works.hpp"
#include "python/config.hpp"
#include "core/kivo_fs/kivo_fs.hpp"
#include "python/connect.hpp"
#include "python/engine_keeper.hpp"
#include "python/epoch.hpp"
#include "python/fs_works.hpp"
#include "python/method.hpp"
#include "python/results.hpp"

namespace kivo::py {

namespace {

struct FilesystemObject {
  PyObject_HEAD
  MountedFilesystem mounted;
};

constexpr std::string_view kClass = "_NativeKivoFileSystem";

FilesystemObject* take_filesystem(PyObject* self) {
  return take_object<FilesystemObject>(self, ClassId::NativeKivoFileSystem);
}

void filesystem_dealloc(PyObject* self) {
  GilHeld held;
  auto* o = reinterpret_cast<FilesystemObject*>(self);
  // Writes not stored yet would go with the engine: it stays until they are stored.
  keep_until_stored(o->mounted.fs.path_fs());
  std::destroy_at(&o->mounted);
  free_instance(self);
}

// Starts `method`'s work for the object with its converted arguments. For the operations whose
// work this build does not have: the work ends with an internal fault.
template <class T, class... Args>
PyObject* start(FilesystemObject*, std::string_view method, Args&&...) {
  return hand_over(not_available_work<T>(not_available(method)));
}

const FsHandle& handle(FilesystemObject* fs) { return fs->mounted.fs; }

// ---- parameter lists ----

constexpr std::string_view kPath[] = {"path"};
constexpr std::string_view kPathContent[] = {"path", "content"};
constexpr std::string_view kBasePath[] = {"base", "path"};
constexpr std::string_view kSrcDest[] = {"src", "dest"};
constexpr std::string_view kPathMode[] = {"path", "mode"};
constexpr std::string_view kTargetLink[] = {"target", "link"};
constexpr std::string_view kTimes[] = {"path", "atime_ms", "mtime_ms"};
constexpr std::string_view kRepo[] = {"repo"};
constexpr std::string_view kRepoName[] = {"repo", "name"};
constexpr std::string_view kConfig[] = {"config"};
constexpr std::string_view kRecursive[] = {"recursive"};
constexpr std::string_view kRecursiveForce[] = {"recursive", "force"};
constexpr std::string_view kRevision[] = {"bookmark", "change_id"};
constexpr std::string_view kLimit[] = {"limit"};
constexpr std::string_view kBashOptions[] = {"env", "cwd", "timeout_ms"};

constexpr ArgSpec kConnect{kClass, "connect", kConfig, {}};
constexpr ArgSpec kRead{kClass, "read", kPath, {}};
constexpr ArgSpec kWrite{kClass, "write", kPathContent, {}};
constexpr ArgSpec kAppend{kClass, "append", kPathContent, {}};
constexpr ArgSpec kExists{kClass, "exists", kPath, {}};
constexpr ArgSpec kStat{kClass, "stat", kPath, {}};
constexpr ArgSpec kLstat{kClass, "lstat", kPath, {}};
constexpr ArgSpec kReaddir{kClass, "readdir", kPath, {}};
constexpr ArgSpec kRealpath{kClass, "realpath", kPath, {}};
constexpr ArgSpec kReadlink{kClass, "readlink", kPath, {}};
constexpr ArgSpec kResolvePath{kClass, "resolve_path", kBasePath, {}};
constexpr ArgSpec kMkdir{kClass, "mkdir", kPath, kRecursive};
constexpr ArgSpec kRm{kClass, "rm", kPath, kRecursiveForce};
constexpr ArgSpec kCp{kClass, "cp", kSrcDest, kRecursive};
constexpr ArgSpec kMv{kClass, "mv", kSrcDest, {}};
constexpr ArgSpec kChmod{kClass, "chmod", kPathMode, {}};
constexpr ArgSpec kSymlink{kClass, "symlink", kTargetLink, {}};
constexpr ArgSpec kUtimes{kClass, "utimes", kTimes, {}};
constexpr ArgSpec kNewChange{kClass, "new_change", kRepo, kRevision};
constexpr ArgSpec kEditChange{kClass, "edit_change", kRepo, kRevision};
constexpr ArgSpec kListChanges{kClass, "list_changes", kRepo, kLimit};
constexpr ArgSpec kCurrentChange{kClass, "current_change", kRepo, {}};
constexpr ArgSpec kCreateBookmark{kClass, "create_bookmark", kRepoName, {}};
constexpr ArgSpec kListBookmarks{kClass, "list_bookmarks", kRepo, {}};
constexpr ArgSpec kBash{kClass, "bash", {}, kBashOptions};

// ---- bodies ----

// The task works on a copy of the configuration taken now: later changes to the object do not
// reach it.
PyObject* connect_body(PyObject*, Slots a) {
  if (!check_instance(a[0], required_type(ClassId::KivoConfig), "KivoConfig", "config")) return nullptr;
  if (!register_exit_flush()) return nullptr;
  return hand_over(connect_work(snapshot_kivo_config(a[0])));
}

// The methods that take one path and yield `T`. Path methods start their work in the call
// (hand_over_eager): one path operation is short unless it has to wait, and a warm one then
// ends there. Only the recursive removal and copy, which may run long without waiting, start
// on a worker.
template <class T, Work<T> (*Run)(FsHandle, std::string)>
PyObject* one_path_body(PyObject* self, Slots a) {
  auto* fs = take_filesystem(self);
  if (fs == nullptr) return nullptr;
  auto path = extract_text(a[0], "path");
  if (!path) return nullptr;
  return hand_over_eager(Run(handle(fs), std::move(*path)));
}

// The same for the methods whose answer often needs nothing waited for (exists, stat, lstat):
// `Now` answers in the call when it can, and only otherwise is the work made and started.
template <class T, Work<T> (*Run)(FsHandle, std::string), std::optional<Outcome<T>> (*Now)(const FsHandle&, std::string_view)>
PyObject* one_path_now_body(PyObject* self, Slots a) {
  auto* fs = take_filesystem(self);
  if (fs == nullptr) return nullptr;
  auto path = extract_text_view(a[0], "path");
  if (!path) return nullptr;
  return hand_over_now<T>([&] { return Now(handle(fs), *path); },
                          [&] { return Run(handle(fs), std::string(*path)); });
}

template <Work<Unit> (*Run)(FsHandle, std::string, Bytes)>
PyObject* content_body(PyObject* self, Slots a) {
  auto* fs = take_filesystem(self);
  if (fs == nullptr) return nullptr;
  auto path = extract_text(a[0], "path");
  if (!path) return nullptr;
  auto content = extract_content(a[1], "content");
  if (!content) return nullptr;
  return hand_over_eager(Run(handle(fs), std::move(*path), std::move(*content)));
}

// Synchronous: reads nothing of the filesystem, and its error is raised by the call.
PyObject* resolve_path_body(PyObject* self, Slots a) {
  auto* fs = take_filesystem(self);
  if (fs == nullptr) return nullptr;
  auto base = extract_text(a[0], "base");
  if (!base) return nullptr;
  auto path = extract_text(a[1], "path");
  if (!path) return nullptr;
  auto resolved = resolve_path(*base, *path);
  if (!resolved) return raise(resolved.error());
  return to_python(*resolved);
}

PyObject* mkdir_body(PyObject* self, Slots a) {
  auto* fs = take_filesystem(self);
  if (fs == nullptr) return nullptr;
  auto path = extract_text(a[0], "path");
  if (!path) return nullptr;
  auto recursive = extract_flag(a[1], "recursive");
  if (!recursive) return nullptr;
  return hand_over_eager(mkdir_work(handle(fs), std::move(*path), *recursive));
}

PyObject* rm_body(PyObject* self, Slots a) {
  auto* fs = take_filesystem(self);
  if (fs == nullptr) return nullptr;
  auto path = extract_text(a[0], "path");
  if (!path) return nullptr;
  auto recursive = extract_flag(a[1], "recursive");
  if (!recursive) return nullptr;
  auto force = extract_flag(a[2], "force");
  if (!force) return nullptr;
  // A recursive removal may take long without waiting for anything: it starts on a worker.
  if (*recursive) return hand_over(rm_work(handle(fs), std::move(*path), true, *force));
  return hand_over_eager(rm_work(handle(fs), std::move(*path), false, *force));
}

PyObject* cp_body(PyObject* self, Slots a) {
  auto* fs = take_filesystem(self);
  if (fs == nullptr) return nullptr;
  auto src = extract_text(a[0], "src");
  if (!src) return nullptr;
  auto dest = extract_text(a[1], "dest");
  if (!dest) return nullptr;
  auto recursive = extract_flag(a[2], "recursive");
  if (!recursive) return nullptr;
  if (*recursive) return hand_over(cp_work(handle(fs), std::move(*src), std::move(*dest), true));
  return hand_over_eager(cp_work(handle(fs), std::move(*src), std::move(*dest), false));
}

PyObject* mv_body(PyObject* self, Slots a) {
  auto* fs = take_filesystem(self);
  if (fs == nullptr) return nullptr;
  auto src = extract_text(a[0], "src");
  if (!src) return nullptr;
  auto dest = extract_text(a[1], "dest");
  if (!dest) return nullptr;
  return hand_over_eager(mv_work(handle(fs), std::move(*src), std::move(*dest)));
}

PyObject* chmod_body(PyObject* self, Slots a) {
  auto* fs = take_filesystem(self);
  if (fs == nullptr) return nullptr;
  auto path = extract_text(a[0], "path");
  if (!path) return nullptr;
  auto mode = extract_u32(a[1], "mode");
  if (!mode) return nullptr;
  return hand_over_eager(chmod_work(handle(fs), std::move(*path), *mode));
}

PyObject* symlink_body(PyObject* self, Slots a) {
  auto* fs = take_filesystem(self);
  if (fs == nullptr) return nullptr;
  auto target = extract_text(a[0], "target");
  if (!target) return nullptr;
  auto link = extract_text(a[1], "link");
  if (!link) return nullptr;
  return hand_over_eager(symlink_work(handle(fs), std::move(*target), std::move(*link)));
}

PyObject* utimes_body(PyObject* self, Slots a) {
  auto* fs = take_filesystem(self);
  if (fs == nullptr) return nullptr;
  auto path = extract_text(a[0], "path");
  if (!path) return nullptr;
  auto atime_ms = extract_f64(a[1], "atime_ms");
  if (!atime_ms) return nullptr;
  auto mtime_ms = extract_f64(a[2], "mtime_ms");
  if (!mtime_ms) return nullptr;
  auto atime = epoch_ms_to_system_time("atime_ms", *atime_ms);
  if (!atime) return raise(PendingError{ExcClass::ValueError, atime.error()});
  auto mtime = epoch_ms_to_system_time("mtime_ms", *mtime_ms);
  if (!mtime) return raise(PendingError{ExcClass::ValueError, mtime.error()});
  return hand_over_eager(utimes_work(handle(fs), std::move(*path), *atime, *mtime));
}

// ---- change and bookmark methods: each work gets copies of the organisation and the arguments
// and its own reference to the filesystem.

using RevisionWork = platform::rt::Task<Outcome<std::string>> (*)(FsHandle, std::string, std::string,
                                                                  client::Revision);

// new_change and edit_change: after the conversions, exactly one of bookmark and change_id must
// give the revision to switch to; a bad one is refused by the call itself.
template <const ArgSpec& Spec, RevisionWork Work>
PyObject* revision_body(PyObject* self, Slots a) {
  auto* fs = take_filesystem(self);
  if (fs == nullptr) return nullptr;
  auto repo = extract_text(a[0], "repo");
  if (!repo) return nullptr;
  auto bookmark = extract_optional_text(a[1], "bookmark");
  if (!bookmark) return nullptr;
  auto change_id = extract_optional_text(a[2], "change_id");
  if (!change_id) return nullptr;
  auto revision = revision_from_py_options(*bookmark, *change_id);
  if (!revision) return raise(revision.error());
  if (!*revision) return raise(PendingError{ExcClass::ValueError, "specify either bookmark or change_id"});
  return hand_over(Work(fs->mounted.fs, fs->mounted.org, std::move(*repo), std::move(**revision)));
}

PyObject* list_changes_body(PyObject* self, Slots a) {
  auto* fs = take_filesystem(self);
  if (fs == nullptr) return nullptr;
  auto repo = extract_text(a[0], "repo");
  if (!repo) return nullptr;
  std::uint64_t limit = 50;  // only absence gives the default; None is refused like any non-integer
  if (a[1] != nullptr) {
    auto given = extract_u64(a[1], "limit");
    if (!given) return nullptr;
    limit = *given;
  }
  return hand_over(list_changes_work(fs->mounted.fs, fs->mounted.org, std::move(*repo), limit));
}

template <class T, platform::rt::Task<Outcome<T>> (*Work)(FsHandle, std::string, std::string)>
PyObject* one_repo_body(PyObject* self, Slots a) {
  auto* fs = take_filesystem(self);
  if (fs == nullptr) return nullptr;
  auto repo = extract_text(a[0], "repo");
  if (!repo) return nullptr;
  return hand_over(Work(fs->mounted.fs, fs->mounted.org, std::move(*repo)));
}

PyObject* create_bookmark_body(PyObject* self, Slots a) {
  auto* fs = take_filesystem(self);
  if (fs == nullptr) return nullptr;
  auto repo = extract_text(a[0], "repo");
  if (!repo) return nullptr;
  auto name = extract_text(a[1], "name");
  if (!name) return nullptr;
  return hand_over(create_bookmark_work(fs->mounted.fs, fs->mounted.org, std::move(*repo), std::move(*name)));
}

PyObject* bash_body(PyObject* self, Slots a) {
  auto* fs = take_filesystem(self);
  if (fs == nullptr) return nullptr;
  std::vector<std::pair<std::string, std::string>> env;
  if (a[0] != nullptr && a[0] != Py_None) {
    auto given = extract_text_dict(a[0], "env");
    if (!given) return nullptr;
    env = std::move(*given);
  }
  auto cwd = extract_optional_text(a[1], "cwd");
  if (!cwd) return nullptr;
  std::optional<std::uint64_t> timeout_ms;
  if (a[2] != nullptr && a[2] != Py_None) {
    timeout_ms = extract_u64(a[2], "timeout_ms");
    if (!timeout_ms) return nullptr;
  }
  return new_bash_object(fs->mounted.fs.path_fs(), std::move(env), std::move(*cwd), timeout_ms);
}

// ---- the method table ----

template <const ArgSpec& Spec, PyObject* (*Body)(PyObject*, Slots)>
constexpr PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<Spec, Body>));
}

template <const ArgSpec& Spec, PyObject* (*Body)(PyObject*, Slots)>
MethodEntry method(const char* doc) {
  return MethodEntry{{Spec.method.data(), fastcall<Spec, Body>(), METH_FASTCALL | METH_KEYWORDS, doc}};
}

PyMethodDef g_static_methods[] = {
    {"connect", fastcall<kConnect, &connect_body>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "connect(config)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

MethodEntry g_methods[] = {
    method<kRead, &one_path_body<FileContent, &read_work>>("read($self, path)\n--\n\nRead file contents as raw bytes."),
    method<kWrite, &content_body<&write_work>>(
        "write($self, path, content)\n--\n\nWrite raw bytes, creating or truncating."),
    method<kAppend, &content_body<&append_work>>(
        "append($self, path, content)\n--\n\nAppend raw bytes to an existing file."),
    method<kExists, &one_path_now_body<bool, &exists_work, &exists_now>>(
        "exists($self, path)\n--\n\nCheck if a path exists. Never raises \xe2\x80\x94 missing paths return `False`."),
    method<kStat, &one_path_now_body<FsStatValue, &stat_work, &stat_now>>(
        "stat($self, path)\n--\n\nReturn filesystem metadata, following symlinks."),
    method<kLstat, &one_path_now_body<FsStatValue, &lstat_work, &lstat_now>>(
        "lstat($self, path)\n--\n\nReturn filesystem metadata without following symlinks."),
    method<kReaddir, &one_path_body<std::vector<std::string>, &readdir_work>>(
        "readdir($self, path)\n--\n\nList directory contents as basenames."),
    method<kRealpath, &one_path_body<std::string, &realpath_work>>(
        "realpath($self, path)\n--\n\nResolve the canonical absolute path, following all symlinks."),
    method<kReadlink, &one_path_body<std::string, &readlink_work>>(
        "readlink($self, path)\n--\n\nRead the target of a symbolic link."),
    method<kResolvePath, &resolve_path_body>(
        "resolve_path($self, base, path)\n--\n\nResolve a path against a base path."),
    method<kMkdir, &mkdir_body>("mkdir($self, path, *, recursive=None)\n--\n\n"
                                "Create a directory. `recursive=True` tolerates existing dirs and creates parents."),
    method<kRm, &rm_body>("rm($self, path, *, recursive=None, force=None)\n--\n\n"
                          "Remove a file or directory. `recursive=True` for non-empty dirs; `force=True` "
                          "silences `FileNotFoundError`."),
    method<kCp, &cp_body>("cp($self, src, dest, *, recursive=None)\n--\n\n"
                          "Copy a file or directory. `recursive=True` required for directories."),
    method<kMv, &mv_body>("mv($self, src, dest)\n--\n\nMove (rename) a file or directory."),
    method<kChmod, &chmod_body>("chmod($self, path, mode)\n--\n\nChange file/directory permission bits."),
    method<kSymlink, &symlink_body>(
        "symlink($self, target, link)\n--\n\nCreate a symbolic link at `link` pointing to `target`."),
    method<kUtimes, &utimes_body>("utimes($self, path, atime_ms, mtime_ms)\n--\n\n"
                                  "Set the access and modification times of a path in epoch milliseconds."),
    method<kNewChange, &revision_body<kNewChange, &new_change_work>>(
        "new_change($self, repo, *, bookmark=None, change_id=None)\n--\n\n"
        "Create a new change on a revision and switch to it. Exactly one of\n"
        "`bookmark` or `change_id` must be set. Returns the new change's reverse-hex ID."),
    method<kEditChange, &revision_body<kEditChange, &edit_change_work>>(
        "edit_change($self, repo, *, bookmark=None, change_id=None)\n--\n\n"
        "Switch to the specified revision. Exactly one of `bookmark` or\n"
        "`change_id` must be set."),
    method<kListChanges, &list_changes_body>("list_changes($self, repo, *, limit=50)\n--\n\n"
                                             "List changes reachable from the current checkout, newest first.\n"
                                             "`limit=0` removes the cap."),
    method<kCurrentChange, &one_repo_body<ChangeInfoValue, &current_change_work>>(
        "current_change($self, repo)\n--\n\nReturn the current checkout's change ID and commit OID."),
    method<kCreateBookmark, &create_bookmark_body>(
        "create_bookmark($self, repo, name)\n--\n\n"
        "Create a bookmark at the repo's current checkout without switching to it."),
    method<kListBookmarks, &one_repo_body<std::vector<std::string>, &list_bookmarks_work>>(
        "list_bookmarks($self, repo)\n--\n\nList all bookmark names for a repo."),
    method<kBash, &bash_body>("bash($self, *, env=None, cwd=None, timeout_ms=None)\n--\n\n"
                              "Build a `Bash` interpreter that executes against this filesystem's\n"
                              "KivoVfs.\n\n"
                              "Unset options fall back to the interpreter's defaults (30s timeout, 10K commands)."),
};

}  // namespace

PyTypeObject* build_filesystem_type() {
  return build_heap_type(ClassShape{
      .full_name = "builtins._NativeKivoFileSystem",
      .doc = "",
      .basicsize = sizeof(FilesystemObject),
      .dealloc = &filesystem_dealloc,
      .static_methods = g_static_methods,
      .methods = g_methods,
  });
}

PyObject* to_python(MountedFilesystem mounted) {
  PyTypeObject* type = required_type(ClassId::NativeKivoFileSystem);
  auto* o = reinterpret_cast<FilesystemObject*>(type->tp_alloc(type, 0));
  if (o == nullptr) return nullptr;
  std::construct_at(&o->mounted, std::move(mounted));
  return reinterpret_cast<PyObject*>(o);
}

core::ll::KivoLL* FsHandle::operator->() const noexcept { return fs_->engine().get(); }

const std::shared_ptr<core::ll::KivoLL>& FsHandle::engine() const noexcept { return fs_->engine(); }

const MountedFilesystem* mounted_of(PyObject* object) {
  if (!PyObject_TypeCheck(object, required_type(ClassId::NativeKivoFileSystem))) return nullptr;
  return &reinterpret_cast<FilesystemObject*>(object)->mounted;
}

}  // namespace kivo::py
