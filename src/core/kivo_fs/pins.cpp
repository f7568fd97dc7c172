#include "core/kivo_fs/pins.hpp"

#include <utility>
#include <variant>

namespace kivo::core::fs {

void PinMap::pin(ll::InodeRef ref) {
  if (!ref.counted()) return;
  const ll::InodeNo addr = ref.addr();
  // A refused handle is released by the map after its shard lock is let go.
  entries_.insert_if_absent(addr, std::move(ref));
}

void PinMap::unpin(ll::InodeNo addr) {
  std::optional<ll::InodeRef> removed = entries_.remove(addr);
  // `removed` is released here, outside the map's lock.
}

void release_held_inodes(PinMap& pins, ll::KernelInvalidation notice) {
  if (const auto* inode = std::get_if<ll::KernelInvalidation::InvalidateInode>(&notice.value)) {
    pins.unpin(inode->ino);
  }
}

}  // namespace kivo::core::fs
