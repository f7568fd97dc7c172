#include "core/kivo_ll/tables/tree_index.hpp"

#include <bit>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;

namespace {

// A name as events show it: printable ASCII as it is, anything else (NUL included) as \xNN.
std::string escaped(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// What one index slot weighs, on top of the listing's own weight.
constexpr std::uint64_t kSlotWeight = 2 * sizeof(std::uint32_t);

}  // namespace

bool valid_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::uint16_t perm_from_git_mode(std::uint32_t reported_mode) {
  // Both spellings of a git mode: its octal digits read as a decimal number (100755), and the
  // mode's own value (0100755 = 33261, what git and the local service send). No value of one
  // spelling is a listed value of the other.
  switch (reported_mode) {
    case 40000:
    case 100755:
    case 160000:
    case 040000:
    case 0100755:
    case 0160000: return 0755;
    case 120000:
    case 0120000: return 0777;
    default: return 0644;
  }
}

InodeType itype_of(client::TreeEntryKind kind) {
  switch (kind) {
    case client::TreeEntryKind::kDirectory: return InodeType::kDirectory;
    case client::TreeEntryKind::kSymlink: return InodeType::kSymlink;
    case client::TreeEntryKind::kFile: break;
  }
  return InodeType::kFile;
}

InodeAttr stored_entry_attr(const client::RepoTreeEntry& entry, InodeNo parent, InodeNo addr, WallTime stamp,
                            std::uint32_t uid, std::uint32_t gid) {
  InodeAttr attr;
  attr.parent = parent;
  attr.crtime = stamp;
  attr.mtime = stamp;
  attr.addr = addr;
  attr.size = entry.size;
  attr.uid = uid;
  attr.gid = gid;
  attr.perm = perm_from_git_mode(entry.mode);
  attr.itype = itype_of(entry.kind);
  return attr;
}

std::shared_ptr<const TreeIndex> TreeIndex::build(TreeListing listing, const DroppedName& dropped) {
  std::shared_ptr<TreeIndex> index(new TreeIndex());
  index->entries_.reserve(listing.size());
  for (auto& entry : listing) {
    if (valid_entry_name(entry.name)) {
      index->entries_.push_back(std::move(entry));
    } else if (dropped) {
      dropped(entry.name);
    }
  }
  const TreeListing& kept = index->entries_;
  // At most half full, so a probe ends after a slot or two.
  const std::size_t slot_count = std::bit_ceil(std::max<std::size_t>(2 * kept.size(), 8));
  index->slots_.assign(slot_count, kEmptySlot);
  const std::size_t mask = slot_count - 1;
  for (std::uint32_t pos = 0; pos < kept.size(); ++pos) {
    std::size_t slot = index->hash_(kept[pos].name) & mask;
    while (index->slots_[slot] != kEmptySlot) {
      if (kept[index->slots_[slot]].name == kept[pos].name) break;  // an earlier entry of that name wins
      slot = (slot + 1) & mask;
    }
    if (index->slots_[slot] == kEmptySlot) index->slots_[slot] = pos;
  }
  index->weight_ = tree_listing_weight(client::TreeId{}, kept) + kSlotWeight * slot_count;
  return index;
}

const client::RepoTreeEntry* TreeIndex::find(std::string_view name) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash_(name) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t pos = slots_[slot];
    if (pos == kEmptySlot) return nullptr;
    if (entries_[pos].name == name) return &entries_[pos];
  }
}

TreeIndexCache::TreeIndexCache(std::uint64_t capacity)
    : tier_(capacity, 1, [](const client::TreeId&, const TreeIndex& index) { return index.weight(); }) {}

void TreeIndexCache::insert(const client::TreeId& tree, std::shared_ptr<const TreeIndex> index) {
  std::vector<platform::MemoryTier<client::TreeId, TreeIndex, ObjectIdHash>::Evicted> evicted;
  tier_.insert(tree, std::move(index), evicted);
  // `evicted` is released here, after the tier's lock.
}

std::shared_ptr<TreeIndexCache> make_tree_index_cache() { return std::make_shared<TreeIndexCache>(); }

Task<LlResult<std::shared_ptr<const TreeIndex>>> KivoLL::tree_index(std::string org, std::string repo,
                                                                     client::TreeId tree) {
  if (auto hit = tree_indexes_->get(tree)) co_return hit;
  if (!data_) co_return Unexpected(LlError::fault("engine has no data layer"));
  DataResult<TreeListing> listing = co_await data_->list_tree(org, repo, tree);
  if (!listing) co_return Unexpected(LlError::data(std::move(listing.error())));
  auto warn = [&](std::string_view name) {
    tracing::event(Level::Warn, kLlTarget, "skipping tree entry whose name is not a path component",
                   {{"org", org}, {"repo", repo}, {"tree", client::to_hex(tree)}, {"name", escaped(name)}});
  };
  std::shared_ptr<const TreeIndex> index = TreeIndex::build(std::move(*listing), warn);
  tree_indexes_->insert(tree, index);
  co_return index;
}

}  // namespace kivo::core::ll
