// InodeRef: a counted handle on one inode of an engine.
//
// A handle holds a weak reference to its engine and an inode number. Made while the inode is in
// the table, it counts once in the inode's `refcount`, and the inode stays in the table while it
// lives; made for a number that is not in the table, it counts nothing. The handle remembers
// which: releasing a handle that counted nothing changes nothing, even if an inode with the same
// number has entered the table meanwhile (a number comes back for the same name after an
// eviction, and taking that inode's count could evict a file with unflushed writes).
//
// Releasing (dropping, or `release()`) a counted handle takes its count back; when that was the
// last count of an inode below the organisations, the engine evicts the inode. A handle does not
// keep the engine alive: once the engine is gone, releasing does nothing.
//
// Move-only. A handle is not synchronised: one owner uses it at a time; different handles may be
// used and released from any threads at once. Releasing runs in destructors and never throws; it
// takes one inode-table shard lock briefly and may run the engine's eviction (see KivoLL).
#pragma once

#include <cstdint>
#include <memory>

#include "core/kivo_ll/inode.hpp"

namespace kivo::core::ll {

class KivoLL;

class InodeRef {
 public:
  InodeRef() = default;  // holds nothing
  InodeRef(InodeRef&& other) noexcept;
  InodeRef& operator=(InodeRef&& other) noexcept;
  InodeRef(const InodeRef&) = delete;
  InodeRef& operator=(const InodeRef&) = delete;
  ~InodeRef() { release(); }

  // Through a weak engine reference: counts the inode if the engine lives and the inode is in
  // its table; a handle in every case.
  static InodeRef from_weak(std::weak_ptr<KivoLL> engine, InodeNo addr);

  InodeNo addr() const noexcept { return addr_; }
  // Whether this handle holds a count on its inode (false once released).
  bool counted() const noexcept { return counted_; }
  const std::weak_ptr<KivoLL>& engine() const noexcept { return engine_; }

  // Gives the count back now (what the destructor does). The number stays readable.
  void release() noexcept;

 private:
  friend class KivoLL;
  InodeRef(std::weak_ptr<KivoLL> engine, InodeNo addr, bool counted)
      : engine_(std::move(engine)), addr_(addr), counted_(counted) {}

  std::weak_ptr<KivoLL> engine_;
  InodeNo addr_ = 0;
  bool counted_ = false;
};

}  // namespace kivo::core::ll
