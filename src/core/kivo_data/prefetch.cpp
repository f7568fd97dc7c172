/*
 * Runs background prefetch walks. prefetch_tree marks a tree id seen and spawns a detached walk.
 * walk locks the data layer only to list its tree, then spawns blob loads and subtree walks into a
 * TaskSet and joins them. load_blob takes a semaphore permit for each download and adds its bytes
 * to the scheduled tree's context. That context's fetched_bytes is shared by every walk under one
 * scheduled tree and stops the listing loops once it reaches byte_cap.
 */
#include "core/kivo_data/prefetch.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/kivo_data/kivo_data.hpp"
#include "platform/tracing.hpp"

namespace kivo::core {

using platform::tracing::Level;

namespace {

constexpr std::string_view kPrefetchTarget = "kivo_core::prefetch";

void debug_event(std::string_view message, std::initializer_list<platform::tracing::Field> fields = {}) {
  platform::tracing::event(Level::Debug, kPrefetchTarget, message, fields);
}

// Counts a walk as running from its scheduling to its end. Holds the counter itself, not the
// prefetcher, so it stays valid whenever it is dropped.
struct WalkCount {
  // Counts up when built and down when destroyed; the spawned closure holds it, so the count spans
  // the task's whole lifetime.
  explicit WalkCount(std::shared_ptr<std::atomic<std::size_t>> n) : n_(std::move(n)) {
    n_->fetch_add(1, std::memory_order_acq_rel);
  }
  WalkCount(const WalkCount&) = delete;
  WalkCount& operator=(const WalkCount&) = delete;
  ~WalkCount() { n_->fetch_sub(1, std::memory_order_acq_rel); }
  std::shared_ptr<std::atomic<std::size_t>> n_;
};

}  // namespace

// The Private tag keeps construction inside create, so every Prefetcher is owned by a shared_ptr,
// as shared_from_this requires.
std::shared_ptr<Prefetcher> Prefetcher::create(const std::shared_ptr<KivoData>& data, const PrefetchConfig& config,
                                               std::uint64_t byte_cap) {
  return std::make_shared<Prefetcher>(Private{}, data, config, byte_cap);
}

Prefetcher::Prefetcher(Private, const std::shared_ptr<KivoData>& data, const PrefetchConfig& config,
                       std::uint64_t byte_cap)
    : max_depth_(config.max_depth),
      data_(data),
      byte_cap_(byte_cap),
      fill_threshold_(std::clamp(config.fill_threshold, 0.0, 1.0)),
      limiter_(config.concurrency) {}

double Prefetcher::fill_ratio() const {
  auto data = data_.lock();
  if (!data) return 1.0;
  const auto& blobs = *data->blobs();
  const std::uint64_t capacity = blobs.memory_capacity();
  // A zero capacity reads as 1.0 both at scheduling and later; since the threshold is at most 1.0,
  // such walks always pass the fill test. For example, 300 bytes used of 1000 gives 0.3.
  if (capacity == 0) return 1.0;
  return static_cast<double>(blobs.memory_usage()) / static_cast<double>(capacity);
}

void Prefetcher::prefetch_tree(std::string org, std::string repo, client::TreeId tree_id) {
  if (!seen_trees_.insert(tree_id)) {
    platform::tracing::event(Level::Trace, kPrefetchTarget, "tree OID already seen, skipping prefetch",
                             {{"oid_hex", client::to_hex(tree_id)}});
    return;
  }
  auto ctx = std::make_shared<PrefetchContext>();
  // Taken once per scheduled tree and shared by all its subtree walks, so a walk that starts at or
  // above the threshold descends whatever the later fill.
  ctx->start_ratio = fill_ratio();
  rt::spawn_detached([self = shared_from_this(), ctx, org = std::move(org), repo = std::move(repo), tree_id,
                      count = std::make_shared<WalkCount>(walks_running_)]() -> rt::Task<void> {
    co_await self->walk(ctx, org, repo, tree_id, 0);
  });
}

rt::Task<void> Prefetcher::walk(std::shared_ptr<PrefetchContext> ctx, std::string org, std::string repo,
                                client::TreeId tree_id, std::uint64_t depth) {
  TreeListing entries;
  {
    // The data layer is held only while it works for us; between steps the walk holds it weakly.
    std::shared_ptr<KivoData> data = data_.lock();
    if (!data) co_return;
    auto listed = co_await data->list_tree(org, repo, tree_id);
    if (!listed) {
      debug_event("prefetch: list_tree failed (skipping subtree)", {{"error", debug_string(listed.error())}});
      co_return;
    }
    entries = std::move(*listed);
  }

  // Children are spawned after the data layer reference is dropped, so each one locks it again for
  // itself.
  rt::TaskSet tasks;
  auto self = shared_from_this();
  // Catches std::exception so that a child's failure is logged and does not leave its task.
  auto guarded = [](auto body) -> rt::Task<void> {
    // A cancelled task (asio::system_error, operation_aborted) is reported like a failed one.
    try {
      co_await body();
    } catch (const std::exception& e) {
      debug_event("prefetch task panicked", {{"error", std::string(e.what())}});
    }
  };
  // The task copies everything it uses, name and self included, because it outlives this loop
  // iteration.
  auto spawn_load = [&](client::BlobId id, const std::string& name, BlobKind kind) {
    tasks.spawn(rt::Runtime::global().executor(), [=]() -> rt::Task<void> {
      auto load = [&]() { return self->load_blob(ctx, org, repo, id, name, kind); };  // named: see docs/runtime.md
      co_await guarded(load);
    });
  };
  // Bytes are counted only when loads finish, so loads already started can carry the total past
  // the cap: a cap of 1000 with three 400-byte loads in flight ends at 1200.
  const auto over_budget = [&] { return ctx->fetched_bytes.load(std::memory_order_acquire) >= byte_cap_; };

  bool stop = false;
  for (const client::RepoTreeEntry& entry : entries) {
    if (stop || over_budget()) break;
    if (const auto* tree = std::get_if<client::BackingOid::Tree>(&entry.oid.value)) {
      // With max_depth 2, walks at depths 0 and 1 start subtree walks, and depth-2 walks only load
      // blobs; max_depth 0 keeps to the first tree.
      if (max_depth_ && depth >= *max_depth_) continue;
      // With a threshold of 0.8, a start ratio of 0.9 always descends, and a start of 0.5 descends
      // only while the current ratio stays below 0.8.
      const bool descend = ctx->start_ratio >= fill_threshold_ || fill_ratio() < fill_threshold_;
      // The id is marked seen only when descending, so a subtree skipped for fill can still be
      // scheduled by a later prefetch_tree.
      if (!descend || !seen_trees_.insert(tree->id)) continue;
      tasks.spawn(rt::Runtime::global().executor(), [=, subtree = tree->id,
                                                     count = std::make_shared<WalkCount>(walks_running_)]() -> rt::Task<void> {
        auto descend = [&]() { return self->walk(ctx, org, repo, subtree, depth + 1); };  // named: see docs/runtime.md
        co_await guarded(descend);
      });
    } else if (const auto* blob = std::get_if<client::BackingOid::Blob>(&entry.oid.value)) {
      // Empty blobs are skipped without being marked seen.
      if (entry.size == 0 || !seen_blobs_.insert(blob->id)) continue;
      spawn_load(blob->id, entry.name, BlobKind::File);
    } else {
      // Neither a tree nor a blob: a conflict, whose added and removed sides are each loaded as
      // separate blobs.
      const auto& conflict = std::get<client::BackingOid::Conflict>(entry.oid.value);
      for (const auto* sides : {&conflict.adds, &conflict.removes}) {
        for (const client::BlobId& side : *sides) {
          if (over_budget()) {
            stop = true;
            break;
          }
          if (!seen_blobs_.insert(side)) continue;
          spawn_load(side, entry.name, BlobKind::ConflictSide);
        }
        if (stop) break;
      }
    }
  }
  // Tasks already started run to their end, also when the budget stopped the loop.
  co_await tasks.join();
}

rt::Task<void> Prefetcher::load_blob(std::shared_ptr<PrefetchContext> ctx, std::string org, std::string repo,
                                     client::BlobId blob_id, std::string name, BlobKind kind) {
  const bool file = kind == BlobKind::File;
  // Across all walks, no more blob downloads run at once than the semaphore allows.
  auto permit = co_await limiter_.acquire(1);
  if (!permit) {
    debug_event(file ? "prefetch: semaphore closed (skipping blob)" : "prefetch: semaphore closed (skipping conflict blob)");
    co_return;
  }
  std::shared_ptr<KivoData> data = data_.lock();
  if (!data) co_return;  // the engine is gone: nothing left to fill
  auto loaded = co_await data->prefetch_blob(org, repo, blob_id);
  if (!loaded) {
    debug_event(file ? "prefetch blob failed (skipping)" : "prefetch conflict blob failed (skipping)",
                {{"name", name}, {"error", debug_string(loaded.error())}});
    co_return;
  }
  if (*loaded) {
    // The acq_rel add pairs with the acquire load in over_budget, so every walk under this tree
    // sees the new total.
    ctx->fetched_bytes.fetch_add(**loaded, std::memory_order_acq_rel);
    total_bytes_.fetch_add(**loaded, std::memory_order_relaxed);
  }
}

}  // namespace kivo::core
