// Roads after a move: a stored entry moved by the service (rename's stored branch) can change,
// for itself and everything below it, whether the ignore rules keep it local. Each file takes the
// road its new path gives, as a file first met there would:
//   - tracked before, ignored now: an ignored-tracked record whose local copy holds its latest
//     content (the write buffer's, when it holds any: what was written before the move is stored
//     at the new path too, and later writes stay here);
//   - local before (an ignored stored file's changed copy, a file or link made only here), tracked
//     now: what the local-only tree holds is stored at the new path, as a write there would be,
//     and the record goes through the write buffer from then on.
//
// Used only by rename (mutations/rename.cpp), inside the repository's turn. `store_made_tracked`
// runs under the write handle the move holds; `take_new_roads` after it is let go (it takes inode
// locks and stores buffered content, both of which come before the write handle in the lock order).
// Calls: the inode table, the local-only tree, the write buffer, the data layer's write handle.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/mutations/mutation.hpp"

namespace kivo::core::ll::roads {

// A file or link of the local-only tree stored at its tracked path by a move.
struct MadeTracked {
  std::string path;       // repository-relative
  InodeNo parent = 0;     // the number of its directory
  std::string name;
  std::string content;    // a link: its target
  bool link = false;
};

// What store_made_tracked stored, and the failure that ended it (each file is sent up to three
// times; what was stored before stays, and the rest stays in the local-only tree).
struct StoredMade {
  std::vector<MadeTracked> stored;
  std::optional<LlError> error;
};

// Stores each file and link of the local-only tree at or below `top` (the moved entry's new
// path, in the directory `top_parent` under `top_name`; it was at `old_top` before) that the
// ignore rules kept local at its old path and no longer keep local: a changed copy of a stored
// file as a modification, anything else as a new entry. Each is taken out of the local-only tree
// and its path's ids are owed. `turn` is the move's (the repository's), which must outlive the
// await.
Task<StoredMade> store_made_tracked(KivoLL& engine, const RepoOrder& turn, mutation::Writing& writing,
                                    const RepoLocation& at, InodeNo top_parent, const std::string& top_name,
                                    const std::string& old_top);

// Gives every record at or below the moved inode `moved` the road its path gives now (see the
// header), `stored` being what store_made_tracked stored; `order` is the move's turn (the
// repository's), which must outlive the await.
Task<void> take_new_roads(KivoLL& engine, const RepoOrder& order, InodeNo moved, std::vector<MadeTracked> stored);

}  // namespace kivo::core::ll::roads
