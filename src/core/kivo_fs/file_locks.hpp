// FileLocks: the path filesystem's per-file locks, which serialise whole-file writes and appends.
//
// A whole-file write is two engine calls (truncate, then write) and an append is two (read the
// size, then write at it); without a lock two such pairs on one file interleave, and a write
// lands inside another's content or two appends share an offset. Each pair runs holding the
// file's lock, keyed by inode number, so it reaches a file by any path (links included).
// Creating a missing file holds a second lock, keyed by (parent directory, name), for the check
// and the create, so two writers of one new name make one file.
//
// Owned by KivoFs. Thread-safe; both locks are asynchronous (held across engine calls, never
// blocking a thread). Order: a creation lock may be held while a file lock is taken, never the
// reverse, and never two file locks at once; both come before every engine lock (docs/engine.md,
// level 1). Internal to the path filesystem (includes the runtime).
#pragma once

#include <string>

#include "core/kivo_ll/inode.hpp"
#include "platform/concurrent_map.hpp"

namespace kivo::core::fs {

class FileLocks {
 public:
  using Guard = platform::ConcurrentMap<ll::InodeNo, char>::EntryGuard;
  using CreationGuard = platform::ConcurrentMap<std::string, char>::EntryGuard;

  // Waits for exclusive use of the file `addr`.
  platform::rt::Task<Guard> lock_file(ll::InodeNo addr) { return files_.lock_entry(addr); }
  // Waits for exclusive use of the name `name` in the directory `parent`.
  platform::rt::Task<CreationGuard> lock_name(ll::InodeNo parent, const std::string& name) {
    return names_.lock_entry(std::to_string(parent) + "/" + name);
  }

 private:
  platform::ConcurrentMap<ll::InodeNo, char> files_;
  platform::ConcurrentMap<std::string, char> names_;
};

}  // namespace kivo::core::fs
