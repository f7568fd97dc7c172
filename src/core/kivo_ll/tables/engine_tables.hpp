// EngineTables: how the engine's own code (its operations' files, the read side's helpers, the
// write buffer's backend) reaches the engine's mutable tables: the inode table and the namespace
// state. The engine's interface (kivo_ll.hpp) hands out only const views of them, so nothing
// above the engine changes a record or a name; inside the engine the namespace state still asks
// each change for its repository's order, and a record's parent and name change only through it.
//
// Header-only, no state; included by the engine's sources (and tests that build tables by hand).
#pragma once

#include "core/kivo_ll/kivo_ll.hpp"

namespace kivo::core::ll {

struct EngineTables {
  static InodeTable& records(KivoLL& engine) noexcept { return engine.itable_; }
  static NamespaceState& names(KivoLL& engine) noexcept { return engine.names_; }
};

}  // namespace kivo::core::ll
