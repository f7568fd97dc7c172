// Rewriting the object ids along a path after a commit (KivoLL::update_path_oids, in
// paths.cpp), and the rewrites still owed for a repository.
//
// Plain values; calls nothing.
#pragma once

#include "client/ids.hpp"
#include "core/kivo_ll/inode.hpp"

namespace kivo::core::ll {

// A rewrite that a committed flush could not finish: the directory whose path to rewrite and
// the root tree of the commit. Retried at the repository's next lookup, listing or mutation.
struct PendingRewrite {
  InodeNo parent = 0;
  client::TreeId root;
};

}  // namespace kivo::core::ll
