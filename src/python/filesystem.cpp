/*
 * Defines the Python type `_NativeKivoFileSystem` and the table through which its calls reach the
 * filesystem. Each instance embeds a MountedFilesystem, which to_python builds in place and
 * filesystem_dealloc destroys. A call goes through bound_method, which converts its arguments by
 * the listed converter types. It then reaches an adapter (InCall, NowOrInCall, OnWorker) or a
 * hand-written function, which builds a work and gives it to hand_over, hand_over_eager or
 * hand_over_now; these choose where the work starts. Works take the FsHandle by value, so each
 * keeps the filesystem alive on its own.
 */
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

// The instance layout. tp_alloc does not run C++ construction for `mounted`, so the field is live
// only from std::construct_at in to_python until std::destroy_at in filesystem_dealloc; any new
// field needs the same pair.
struct FilesystemObject {
  PyObject_HEAD
  MountedFilesystem mounted;

  static constexpr ClassId kClassId = ClassId::NativeKivoFileSystem;
};

constexpr std::string_view kClass = "_NativeKivoFileSystem";

void filesystem_dealloc(PyObject* self) {
  // Records that this thread holds the interpreter lock, so any release_reference reached from the
  // destructors below drops its reference at once instead of queueing it for
  // drain_deferred_releases.
  GilHeld held;
  auto* o = reinterpret_cast<FilesystemObject*>(self);
  // Writes not stored yet would go with the engine: it stays until they are stored.
  keep_until_stored(o->mounted.fs.path_fs());
  // Runs only after keep_until_stored has seen the path filesystem: until this line the object's
  // own reference still holds it, so the engine cannot go between the two steps.
  std::destroy_at(&o->mounted);
  free_instance(self);
}

// Returns a reference, but every work takes FsHandle by value, so each work gets its own copy of
// the shared reference.
const FsHandle& handle(FilesystemObject* fs) { return fs->mounted.fs; }

// ---- how the works start ----

// Path methods start their work in the call (hand_over_eager): one path operation is short
// unless it has to wait, and a warm one then ends there.
template <auto Run>
struct InCall;
// Deduces the work's parameters after the FsHandle, so the method's parameters are exactly those.
// For read_work(FsHandle, std::string) this gives call(FilesystemObject*, std::string), and the
// string is moved into the work.
template <class R, class... A, R (*Run)(FsHandle, A...)>
struct InCall<Run> {
  static PyObject* call(FilesystemObject* fs, A... args) { return hand_over_eager(Run(handle(fs), std::move(args)...)); }
};

// The methods whose answer often needs nothing waited for (exists, stat, lstat): `Now` answers
// in the call when it can, and only otherwise is the work made and started.
template <auto Run, auto Now>
struct NowOrInCall;
// Only for a work taking (FsHandle, std::string) paired with a now form taking a view. The path
// stays a view and is copied into a std::string only when the work is built. With a null handle,
// exists_now answers false in the call, while stat_now and lstat_now decline and leave the error
// to the work.
template <class T, Work<T> (*Run)(FsHandle, std::string), std::optional<Outcome<T>> (*Now)(const FsHandle&, std::string_view)>
struct NowOrInCall<Run, Now> {
  static PyObject* call(FilesystemObject* fs, std::string_view path) {
    return hand_over_now<T>([&] { return Now(handle(fs), path); },
                            [&] { return Run(handle(fs), std::string(path)); });
  }
};

// Change and bookmark methods: each work gets copies of the organisation and the arguments and
// its own reference to the filesystem, and starts on a worker.
template <auto Run>
struct OnWorker;
// Fills the work's second parameter from the object's organisation name, so the method's
// parameters are the ones after it. The handle and the organisation are copied, and the remaining
// arguments are moved. Unlike InCall, the work always goes to hand_over.
template <class R, class... A, R (*Run)(FsHandle, std::string, A...)>
struct OnWorker<Run> {
  static PyObject* call(FilesystemObject* fs, A... args) {
    return hand_over(Run(fs->mounted.fs, fs->mounted.org, std::move(args)...));
  }
};

// ---- the works with checks or choices of their own ----

// The task works on a copy of the configuration taken now: later changes to the object do not
// reach it.
PyObject* connect(NoObject*, PyObject* config) {
  // If this fails, connect returns null at once, before the configuration is read or any task is
  // made.
  if (!register_exit_flush()) return nullptr;
  // The snapshot is taken here, with the interpreter lock held, because the task itself runs
  // without it.
  return hand_over(connect_work(snapshot_kivo_config(config)));
}

// Synchronous: reads nothing of the filesystem, and its error is raised by the call.
PyObject* resolve(FilesystemObject*, std::string base, std::string path) {
  // The object is not used: neither a work nor the handle is involved, so even an object without
  // an engine resolves paths.
  auto resolved = resolve_path(base, path);
  if (!resolved) return raise(resolved.error());
  return to_python(*resolved);
}

// A recursive removal or copy may take long without waiting for anything: it starts on a worker.
PyObject* rm(FilesystemObject* fs, std::string path, bool recursive, bool force) {
  if (recursive) return hand_over(rm_work(handle(fs), std::move(path), true, force));
  return hand_over_eager(rm_work(handle(fs), std::move(path), false, force));
}

PyObject* cp(FilesystemObject* fs, std::string src, std::string dest, bool recursive) {
  if (recursive) return hand_over(cp_work(handle(fs), std::move(src), std::move(dest), true));
  return hand_over_eager(cp_work(handle(fs), std::move(src), std::move(dest), false));
}

PyObject* utimes(FilesystemObject* fs, std::string path, double atime_ms, double mtime_ms) {
  // Both times are checked before any work is made, atime first. When both are out of range, the
  // ValueError is the one for atime_ms, and the filesystem is not touched.
  auto atime = epoch_ms_to_system_time("atime_ms", atime_ms);
  if (!atime) return raise(PendingError{ExcClass::ValueError, atime.error()});
  auto mtime = epoch_ms_to_system_time("mtime_ms", mtime_ms);
  if (!mtime) return raise(PendingError{ExcClass::ValueError, mtime.error()});
  return hand_over_eager(utimes_work(handle(fs), std::move(path), *atime, *mtime));
}

using RevisionWork = platform::rt::Task<Outcome<std::string>> (*)(FsHandle, std::string, std::string,
                                                                  client::Revision);

// new_change and edit_change: after the conversions, exactly one of bookmark and change_id must
// give the revision to switch to; a bad one is refused by the call itself.
template <RevisionWork Run>
PyObject* switch_revision(FilesystemObject* fs, std::string repo, std::optional<std::string> bookmark,
                          std::optional<std::string> change_id) {
  // A conversion error from the options is raised as it stands, and a success holding no revision
  // becomes the ValueError below. Only a present revision reaches the work, which starts on a
  // worker.
  auto revision = revision_from_py_options(bookmark, change_id);
  if (!revision) return raise(revision.error());
  if (!*revision) return raise(PendingError{ExcClass::ValueError, "specify either bookmark or change_id"});
  // The first `*` opens the Expected and the second the optional inside it; the revision is then
  // moved into the work.
  return hand_over(Run(fs->mounted.fs, fs->mounted.org, std::move(repo), std::move(**revision)));
}

PyObject* bash(FilesystemObject* fs, std::vector<std::pair<std::string, std::string>> env,
               std::optional<std::string> cwd, std::optional<std::uint64_t> timeout_ms) {
  // Answered in the call with a new Bash object that shares the path filesystem. No work is handed
  // over, and unset options reach it as empty optionals.
  return new_bash_object(fs->mounted.fs.path_fs(), std::move(env), std::move(cwd), timeout_ms);
}

// ---- the method table: parameters, then one line per method ----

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

// Each spec lists the class, the method, the positional names and then the keyword-only names,
// matching the docstrings' `*`. So mkdir takes path positionally and recursive only by keyword,
// and bash takes nothing positionally.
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

// Declared at namespace scope so the converter template below can take it as an argument;
// connect's config is checked against the KivoConfig class id.
constexpr std::string_view kKivoConfigName = "KivoConfig";
using KivoConfigArg = InstanceOf<ClassId::KivoConfig, kKivoConfigName>;

// connect is METH_STATIC, so it is called on the class and gets no instance (NoObject). Each
// docstring begins with CPython's text-signature form, a signature line then `--` and a blank
// line, which inspect reads as the parameters. The entry of nulls ends the table.
PyMethodDef g_static_methods[] = {
    {"connect", bound_function<kConnect, &connect, KivoConfigArg>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "connect(config)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The converter types after each function follow its parameters after the object, in order: utimes
// lists Text, F64, F64 for (std::string, double, double). U64Or<50> makes limit 50 when it is not
// given.
MethodEntry g_methods[] = {
    bound_method<kRead, &InCall<&read_work>::call, Text>("read($self, path)\n--\n\nRead file contents as raw bytes."),
    bound_method<kWrite, &InCall<&write_work>::call, Text, Content>(
        "write($self, path, content)\n--\n\nWrite raw bytes, creating or truncating."),
    bound_method<kAppend, &InCall<&append_work>::call, Text, Content>(
        "append($self, path, content)\n--\n\nAppend raw bytes to an existing file."),
    bound_method<kExists, &NowOrInCall<&exists_work, &exists_now>::call, TextView>(
        "exists($self, path)\n--\n\nCheck if a path exists. Never raises \xe2\x80\x94 missing paths return `False`."),
    bound_method<kStat, &NowOrInCall<&stat_work, &stat_now>::call, TextView>(
        "stat($self, path)\n--\n\nReturn filesystem metadata, following symlinks."),
    bound_method<kLstat, &NowOrInCall<&lstat_work, &lstat_now>::call, TextView>(
        "lstat($self, path)\n--\n\nReturn filesystem metadata without following symlinks."),
    bound_method<kReaddir, &InCall<&readdir_work>::call, Text>(
        "readdir($self, path)\n--\n\nList directory contents as basenames."),
    bound_method<kRealpath, &InCall<&realpath_work>::call, Text>(
        "realpath($self, path)\n--\n\nResolve the canonical absolute path, following all symlinks."),
    bound_method<kReadlink, &InCall<&readlink_work>::call, Text>(
        "readlink($self, path)\n--\n\nRead the target of a symbolic link."),
    bound_method<kResolvePath, &resolve, Text, Text>(
        "resolve_path($self, base, path)\n--\n\nResolve a path against a base path."),
    bound_method<kMkdir, &InCall<&mkdir_work>::call, Text, Flag>(
        "mkdir($self, path, *, recursive=None)\n--\n\n"
        "Create a directory. `recursive=True` tolerates existing dirs and creates parents."),
    bound_method<kRm, &rm, Text, Flag, Flag>(
        "rm($self, path, *, recursive=None, force=None)\n--\n\n"
        "Remove a file or directory. `recursive=True` for non-empty dirs; `force=True` "
        "silences `FileNotFoundError`."),
    bound_method<kCp, &cp, Text, Text, Flag>(
        "cp($self, src, dest, *, recursive=None)\n--\n\n"
        "Copy a file or directory. `recursive=True` required for directories."),
    bound_method<kMv, &InCall<&mv_work>::call, Text, Text>(
        "mv($self, src, dest)\n--\n\nMove (rename) a file or directory."),
    bound_method<kChmod, &InCall<&chmod_work>::call, Text, U32>(
        "chmod($self, path, mode)\n--\n\nChange file/directory permission bits."),
    bound_method<kSymlink, &InCall<&symlink_work>::call, Text, Text>(
        "symlink($self, target, link)\n--\n\nCreate a symbolic link at `link` pointing to `target`."),
    bound_method<kUtimes, &utimes, Text, F64, F64>(
        "utimes($self, path, atime_ms, mtime_ms)\n--\n\n"
        "Set the access and modification times of a path in epoch milliseconds."),
    bound_method<kNewChange, &switch_revision<&new_change_work>, Text, OptionalText, OptionalText>(
        "new_change($self, repo, *, bookmark=None, change_id=None)\n--\n\n"
        "Create a new change on a revision and switch to it. Exactly one of\n"
        "`bookmark` or `change_id` must be set. Returns the new change's reverse-hex ID."),
    bound_method<kEditChange, &switch_revision<&edit_change_work>, Text, OptionalText, OptionalText>(
        "edit_change($self, repo, *, bookmark=None, change_id=None)\n--\n\n"
        "Switch to the specified revision. Exactly one of `bookmark` or\n"
        "`change_id` must be set."),
    bound_method<kListChanges, &OnWorker<&list_changes_work>::call, Text, U64Or<50>>(
        "list_changes($self, repo, *, limit=50)\n--\n\n"
        "List changes reachable from the current checkout, newest first.\n"
        "`limit=0` removes the cap."),
    bound_method<kCurrentChange, &OnWorker<&current_change_work>::call, Text>(
        "current_change($self, repo)\n--\n\nReturn the current checkout's change ID and commit OID."),
    bound_method<kCreateBookmark, &OnWorker<&create_bookmark_work>::call, Text, Text>(
        "create_bookmark($self, repo, name)\n--\n\n"
        "Create a bookmark at the repo's current checkout without switching to it."),
    bound_method<kListBookmarks, &OnWorker<&list_bookmarks_work>::call, Text>(
        "list_bookmarks($self, repo)\n--\n\nList all bookmark names for a repo."),
    bound_method<kBash, &bash, OptionalTextDict, OptionalText, OptionalU64>(
        "bash($self, *, env=None, cwd=None, timeout_ms=None)\n--\n\n"
        "Build a `Bash` interpreter that executes against this filesystem's\n"
        "KivoVfs.\n\n"
        "Unset options fall back to the interpreter's defaults (30s timeout, 10K commands)."),
};

}  // namespace

PyTypeObject* build_filesystem_type() {
  // basicsize must cover the whole FilesystemObject, because the MountedFilesystem lives inside
  // the instance; the dealloc set here is the only place it is destroyed.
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
  // On allocation failure, tp_alloc's null is returned with its error, and `mounted` is dropped
  // with the parameter, releasing that reference to the filesystem.
  if (o == nullptr) return nullptr;
  std::construct_at(&o->mounted, std::move(mounted));
  return reinterpret_cast<PyObject*>(o);
}

// Borrows the engine from the path filesystem's shared_ptr; the pointer stays valid only while
// something keeps that filesystem alive.
core::ll::KivoLL* FsHandle::operator->() const noexcept { return fs_->engine().get(); }

const std::shared_ptr<core::ll::KivoLL>& FsHandle::engine() const noexcept { return fs_->engine(); }

const MountedFilesystem* mounted_of(PyObject* object) {
  // PyObject_TypeCheck accepts subclasses too. The returned pointer points into the object and is
  // valid only while the caller keeps that object alive.
  if (!PyObject_TypeCheck(object, required_type(ClassId::NativeKivoFileSystem))) return nullptr;
  return &reinterpret_cast<FilesystemObject*>(object)->mounted;
}

}  // namespace kivo::py
