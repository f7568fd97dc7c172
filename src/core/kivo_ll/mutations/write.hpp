// The local copy of an ignored stored file: the first local change to such a file (a write,
// KivoLL::write in write.cpp, or a truncation) makes a copy of its stored content in the
// local-only tree at the file's path, so that the change lives in this process only and
// survives the inode's eviction (a later lookup finds the copy there).
//
// Callers hold the file's write lock (InodeLocks) across both steps. Thread-safe otherwise as
// the local-only tree is. Calls the data layer's blob read, the location walk and the tree.
#pragma once

#include <memory>
#include <string>

#include "client/ids.hpp"
#include "core/kivo_ll/heaps/ephemeral_heap.hpp"
#include "core/kivo_ll/ll_types.hpp"

namespace kivo::core::ll {

class LockGuard;

class KivoLL;

struct LocalCopy {
  NodeRef node;
  bool placed = false;  // already in the local-only tree (made by an earlier change)
  std::string org;
  std::string repo;
  std::string path;  // repository-relative path of the file
};

// The file node already at the file's path in the local-only tree, or a new node holding the
// blob's whole stored content with the inode's permission bits (0644 when the inode is gone),
// not placed yet: the caller changes it first, so that a failed change leaves nothing behind.
Task<LlResult<LocalCopy>> prepare_local_copy(KivoLL& engine, InodeNo ino, client::BlobId blob);

// Puts a prepared copy into the local-only tree at the path inode `ino` has now (it may have
// moved since the copy was prepared), its directories made where missing, unless it is there
// already. A file found at the path meanwhile is replaced (the inode shows the copy); a directory
// there is left alone, and the copy lives on the inode only, as it does when the inode is gone.
// Placed through the namespace state by the file's lock `file_lock` (held by the caller), not in
// the repository's turn: the copy takes the path the file already has (see
// NamespaceState::first_local_copy).
void place_local_copy(KivoLL& engine, InodeNo ino, const LocalCopy& copy, const LockGuard& file_lock);

}  // namespace kivo::core::ll
