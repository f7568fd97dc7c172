#include "core/kivo_ll/kivo_ll.hpp"

#include <type_traits>

#include "core/kivo_data/cache/bundle.hpp"
#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_data/prefetch.hpp"
#include "core/kivo_ll/tables/location.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::ll {

static_assert(std::is_same_v<EngineConflictsCache, core::ConflictsCache>,
              "the engine names the data layer's conflicts cache type");

namespace tracing = platform::tracing;
using tracing::Level;

namespace {
constexpr std::string_view kTarget = "kivo_core::kivo_ll";
}  // namespace

KivoLL::KivoLL(Parts parts)
    : config_(std::move(parts.config)),
      clock_(parts.clock ? std::move(parts.clock) : platform::SystemClock::shared()),
      data_(std::move(parts.data)),
      ephemeral_(std::move(parts.ephemeral)),
      conflicts_(std::move(parts.conflicts)),
      invalidate_(std::move(parts.invalidate)),
      names_([this] { return take_addr(); },
             [this](InodeNo addr) -> std::optional<OrgRepo> {
               LlResult<ParentChain> chain = walk_parent_chain(*this, addr, 0);
               if (!chain) return std::nullopt;
               return OrgRepo{std::move(chain->org), std::move(chain->links.front().name)};
             }),
      prefetcher_(std::move(parts.prefetcher)),
      tree_indexes_(make_tree_index_cache()) {
  names_.attach_local_tree(ephemeral_.get());
  names_.attach_records(&itable_);
}

std::shared_ptr<KivoLL> KivoLL::assemble(Parts parts) { return std::shared_ptr<KivoLL>(new KivoLL(std::move(parts))); }

KivoLL::~KivoLL() {
  // The write buffer first: its entries' buffers go while its heap is mapped, and their pins
  // find this engine gone and release nothing. A sweep still holding it ends by itself; its
  // chunk files go now all the same (nothing can store their content any more), so that they
  // do not outlive the engine should that sweep never end (a process exiting meanwhile).
  if (file_wal_) file_wal_->remove_files();
  file_wal_.reset();
  tree_indexes_.reset();
  // Backings hold local-only nodes, whose buffers must go while the local-only heap is mapped.
  itable_.clear();
  synthetic_contents_.clear();
  names_.clear();
  conflicts_.reset();
  names_.attach_local_tree(nullptr);
  ephemeral_.reset();
  if (!own_ephemeral_dir_.empty()) {
    std::error_code ignored;  // left in place when anything else is in it
    std::filesystem::remove(own_ephemeral_dir_, ignored);
  }
  prefetcher_.reset();
  // Last: withdraws the data layer's cache registration.
  data_.reset();
}

InodeRef KivoLL::inode_ref(InodeNo addr) {
  const bool counted = itable_.count(addr);
  return InodeRef(weak_from_this(), addr, counted);
}

InodeRef KivoLL::root() {
  tracing::Span span(Level::Debug, kTarget, "root");
  return inode_ref(kRootIno);
}

LlResult<InodeRef> KivoLL::org_inode_ref(std::string_view org) {
  const std::optional<InodeNo> addr = org_map_.addr_of(org);
  if (!addr) return platform::Unexpected(LlError::data(DataError::org_not_found(std::string(org))));
  return InodeRef::from_weak(weak_from_this(), *addr);
}

bool KivoLL::is_repo_interior(InodeNo addr) const {
  tracing::Span span(Level::Trace, kTarget, "KivoLL::is_repo_interior", {{"addr", addr}});
  if (addr == kRootIno || org_map_.contains_addr(addr)) return false;
  const std::optional<std::optional<InodeNo>> parent = itable_.read(addr, [](const Inode& i) { return i.attr.parent; });
  if (!parent) {
    tracing::event(Level::Trace, kTarget, "inode not found in itable, assuming repo interior", {{"addr", addr}},
                   span.id());
    return true;
  }
  // A repository root's parent is an organisation.
  return !(*parent && org_map_.contains_addr(**parent));
}

std::shared_ptr<EphemeralNode> KivoLL::ephemeral_dir_node(InodeNo addr) const {
  auto node = itable_.read(addr, [](const Inode& i) -> std::shared_ptr<EphemeralNode> {
    const auto* local = i.backing.get_if<InodeBacking::LocalOnly>();
    if (i.attr.itype != InodeType::kDirectory || local == nullptr) return nullptr;
    return local->node;
  });
  return node ? std::move(*node) : nullptr;
}

void KivoLL::invalidate(KernelInvalidation message) const {
  if (invalidate_) invalidate_(std::move(message));
}

void KivoLL::release_count(InodeNo addr) noexcept {
  // The root and the organisations stay for the engine's life, whatever their count.
  const bool evictable = addr != kRootIno && !org_map_.contains_addr(addr);
  InodeTable::UncountResult released = itable_.uncount(addr, evictable);
  switch (released.outcome) {
    case InodeTable::Uncount::kAbsent:
    case InodeTable::Uncount::kDecremented: return;
    case InodeTable::Uncount::kUnderflow:
      tracing::event(Level::Error, kTarget, "inode refcount underflow \u2014 invariant violated, skipping decrement",
                     {{"addr", addr}});
      return;
    case InodeTable::Uncount::kEvicted: break;
  }
  tracing::event(Level::Debug, kTarget, "evicting inode (refcount \u2192 0)", {{"addr", addr}});
  forget_evicted(addr);
  // `released.evicted` (name, backing, node references) is dropped here, with no lock held.
}

void KivoLL::forget_evicted(InodeNo addr) noexcept {
  synthetic_contents_.remove(addr);
  if (conflicts_) conflicts_->remove(addr);
}

InodeRef InodeRef::from_weak(std::weak_ptr<KivoLL> engine, InodeNo addr) {
  bool counted = false;
  if (auto strong = engine.lock()) counted = strong->itable_.count(addr);
  return InodeRef(std::move(engine), addr, counted);
}

InodeRef::InodeRef(InodeRef&& other) noexcept
    : engine_(std::move(other.engine_)), addr_(other.addr_), counted_(std::exchange(other.counted_, false)) {}

InodeRef& InodeRef::operator=(InodeRef&& other) noexcept {
  if (this != &other) {
    release();
    engine_ = std::move(other.engine_);
    addr_ = other.addr_;
    counted_ = std::exchange(other.counted_, false);
  }
  return *this;
}

void InodeRef::release() noexcept {
  if (!std::exchange(counted_, false)) return;
  // Holding the engine for the release; if this was its last owner it ends afterwards.
  if (auto engine = engine_.lock()) engine->release_count(addr_);
}

LlError fault_from_error(const EphemeralHeapError& error, std::source_location where) {
  if (const auto* heap = std::get_if<EphemeralHeapError::Heap>(&error.value))
    return LlError{LlError::Fault{FaultDetail::system(heap->error, where)}};
  return LlError::internal(to_string(error), where);
}

}  // namespace kivo::core::ll
