// The directory mkdir made last, remembered so that the next mkdir inside it (a recursive mkdir
// goes down one new name at a time) takes its repository location and local-only node from here
// instead of walking up the inode table and down the local-only tree, and whether it is ignored
// from what the ignore rules said of this one: the work of each level then no longer grows with
// the depth. That mkdir takes the entry over and remembers it again, changed, for the directory
// it makes (its path grows by one name in place).
//
// One entry for the process, for one engine at a time (another engine's mkdir takes its place).
// It is used only while no name was removed or moved since the mkdir that remembered it began:
// every operation that removes or moves names, or drops a repository's local-only tree (rmdir,
// unlink, rename, the reset after a revision switch), holds a `NamesChanging` while it runs,
// which moves a process-wide epoch when it begins and again when it ends. An entry is
// remembered with the epoch read before its location was computed, so one computed before a
// change, or during one, never outlives it.
//
// Thread-safe: one mutex, held only to move the entry in or out. Defined in dirs.cpp.
#pragma once

#include <cstdint>
#include <memory>

#include "core/kivo_data/ignore_tracker.hpp"
#include "core/kivo_ll/ll_types.hpp"

namespace kivo::core {
class EphemeralNode;
}

namespace kivo::core::ll {

class KivoLL;

namespace made_dirs {

std::uint64_t epoch() noexcept;

class NamesChanging {
 public:
  NamesChanging() noexcept;
  ~NamesChanging();
  NamesChanging(const NamesChanging&) = delete;
  NamesChanging& operator=(const NamesChanging&) = delete;
};

struct Made {
  RepoLocation at;                      // the directory's own location
  std::shared_ptr<EphemeralNode> node;  // its node in the local-only tree
  // The repository's ignore rules when it was made (none when it has none) and what they said
  // of it: its children are decided from their names alone.
  std::shared_ptr<const IgnoreTracker> ignore_rules;
  IgnoreTracker::DirVerdict ignore;
};

// The entry for `addr` of `engine`, if it is the one remembered and still good (null if not),
// handed over: nothing is remembered after it.
std::unique_ptr<Made> take(const KivoLL& engine, InodeNo addr);
// Remembers the directory `addr` that `engine` just made; `since` is epoch() as read before its
// location was computed.
void remember(const KivoLL& engine, InodeNo addr, std::uint64_t since, std::unique_ptr<Made> made);

}  // namespace made_dirs
}  // namespace kivo::core::ll
