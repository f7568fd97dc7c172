// What the path filesystem asks of read/lookup.cpp besides KivoLL's own lookups: the type of a name,
// for an existence check that needs no attributes. Same threads and locks as lookup_attr_now.
#pragma once

#include <optional>
#include <string_view>

#include "core/kivo_ll/inode.hpp"
#include "core/kivo_ll/inode_ref.hpp"

namespace kivo::core::ll {

class KivoLL;

// The type of the inode `engine.lookup_attr_now(parent, name)` would give the attributes of,
// whenever that would answer (and only then, but for an ignored file in conflict, left to
// lookup): without making the attributes (times, ignore decision, inode number) the type does
// not need. Leaves the same trace and prefetches the same directories.
std::optional<InodeType> lookup_type_now(KivoLL& engine, const InodeRef& parent, std::string_view name);

}  // namespace kivo::core::ll
