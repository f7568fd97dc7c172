// FileLocks: the path filesystem's per-file locks, which serialise whole-file writes and appends.
//
// A whole-file write is two engine calls (truncate, then write) and an append is two (read the
// size, then write at it); without a lock two such pairs on one file interleave, and a write
// lands inside another's content or two appends share an offset. Each pair runs holding the
// file's lock, keyed by inode number, so it reaches a file by any path (links included).
// (Creating a missing file is a namespace step in its repository's turn: KivoFs::in_turn.)
//
// Owned by KivoFs. Thread-safe; the locks are asynchronous (held across engine calls, never
// blocking a thread). Never two file locks at once; they come before every engine lock, a
// repository's turn included (docs/engine.md, level 1). Internal to the path filesystem
// (includes the runtime).
#pragma once

#include "core/kivo_ll/inode.hpp"
#include "platform/concurrent_map.hpp"

namespace kivo::core::fs {

class FileLocks {
 public:
  using Guard = platform::ConcurrentMap<ll::InodeNo, char>::EntryGuard;

  // Waits for exclusive use of the file `addr`.
  platform::rt::Task<Guard> lock_file(ll::InodeNo addr) { return files_.lock_entry(addr); }

 private:
  platform::ConcurrentMap<ll::InodeNo, char> files_;
};

}  // namespace kivo::core::fs
