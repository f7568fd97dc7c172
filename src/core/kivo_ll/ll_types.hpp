// The values that cross the engine's interface: results of its operations (locations, entries,
// handles, flush outcomes) and the result template `LlResult`.
//
// Plain values. The ones holding an `InodeRef` (EntryRef, FileHandle, Created) are move-only and
// count their inode while they live; dropping one may evict the inode, so never drop one while
// holding an engine lock (docs/engine.md). Light header on purpose (the path filesystem, the
// Python binding and the shell adapter include it): no Asio beyond the task type, no gRPC.
// Calls nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/ids.hpp"
#include "core/kivo_ll/inode.hpp"
#include "core/kivo_ll/inode_ref.hpp"
#include "core/kivo_ll/ll_error.hpp"
#include "platform/expected.hpp"
#include "platform/rt/task.hpp"

namespace kivo::core::ll {

template <class T>
using Task = platform::rt::Task<T>;

template <class T>
using LlResult = platform::Expected<T, LlError>;

// How many inodes a walk up the parent chain may visit.
inline constexpr std::uint32_t MAX_PARENT_WALK_DEPTH = 4096;

// Where an inode lies: its organisation, its repository and its repository-relative path
// (names joined by "/", no leading or trailing "/"; empty for the repository root).
struct RepoLocation {
  std::string org;
  std::string repo;
  std::string path;
  friend bool operator==(const RepoLocation&, const RepoLocation&) = default;
};

struct OrgRepo {
  std::string org;
  std::string repo;
  friend bool operator==(const OrgRepo&, const OrgRepo&) = default;
};

// A counted handle on an entry and its attributes (lookup, mkdir, symlink).
struct EntryRef {
  InodeRef inode;
  InodeAttr attr;
};

// Inodes a caller keeps in the table with counted handles of its own (the path filesystem's
// pins). A lookup told of them may answer for such an inode, and for the root or an
// organisation (never evicted), with a handle that counts nothing: the caller's handles keep
// the record. Such a handle is for going on to the next name at once; a caller that waits, or
// returns the inode to its own caller, needs a counted one.
class KeptInodes {
 public:
  virtual bool keeps(InodeNo addr) const = 0;

 protected:
  ~KeptInodes() = default;
};

// An open file: the file's counted handle and the handle number.
struct FileHandle {
  InodeRef inode;
  std::uint64_t fh = 0;
};

// An open directory: the listing taken at open time. It counts nothing.
struct DirHandle {
  std::vector<FsEntry> entries;
  InodeNo inode = 0;
  std::uint64_t fh = 0;
};

// What create returns: the new file's attributes, a handle for the entry, a second one for the
// open file, and the file-handle number.
struct Created {
  InodeAttr attr;
  InodeRef entry;
  InodeRef open;
  std::uint64_t fh = 0;
};

// A flush that reached the service. `blob_id` is the stored content's id when the tables could
// be brought up to date; `late_error` is what went wrong after the content was committed (the
// content is stored and must not be sent again).
struct FlushOutcome {
  std::optional<client::BlobId> blob_id;
  std::optional<LlError> late_error;
};

// A file's whole buffered content, handed to the engine to store.
struct ContentToStore {
  InodeNo ino = 0;
  std::string content;
};

// A file whose buffered content `store_buffered` could not store, and why.
struct StoreFailure {
  InodeNo addr = 0;
  LlError error;
};

// A file that `flush_all` could not store.
struct FlushFailure {
  InodeNo addr = 0;
  std::string path;    // "org/repo/relative path", or empty when it could not be resolved
  std::string reason;  // the error's display text
};

// How long `flush_all` starts stores: never past `deadline`; with `stall`, not once nothing could
// be stored for that long (so a slow service still receives everything, a dead one ends the
// wait). A store under way then is not cut off: its answer is waited for, and decides.
// `on_stored`, when set, is called after each file stored, in the flushing task, with no lock
// held.
struct FlushBound {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::optional<std::chrono::steady_clock::duration> stall;
  std::function<void()> on_stored;
};

struct FlushAllReport {
  std::size_t flushed = 0;      // entries stored by this call
  std::size_t still_dirty = 0;  // entries dirty when it returned
  std::vector<FlushFailure> failures;
};

// The git empty blob, e69de29bb2d1d6434b8b29ae775ad8c2e48c5391.
inline constexpr client::BlobId EMPTY_BLOB_OID{std::array<std::uint8_t, 20>{
    0xe6, 0x9d, 0xe2, 0x9b, 0xb2, 0xd1, 0xd6, 0x43, 0x4b, 0x8b, 0x29, 0xae, 0x77, 0x5a, 0xd8, 0xc2, 0xe4, 0x8c, 0x53, 0x91}};

}  // namespace kivo::core::ll
