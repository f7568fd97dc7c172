// Prefetcher: reads a repository's trees and blobs ahead of use, in the background.
//
// When the engine looks up or opens a directory it hands the directory's tree id to
// `prefetch_tree`, which returns at once; a detached walk lists the tree (filling the trees
// cache) and loads its blobs into the blobs cache, descending into subtrees. Each scheduled tree
// has a byte budget (`byte_cap`, counted in bytes downloaded); subtrees are entered while the
// blobs cache's memory tier was, when scheduled, or is still below the fill threshold, and
// within the depth limit; blob loads of all walks share one semaphore. Each tree and blob id is
// taken at most once per prefetcher, even if its load failed or its cache entry was evicted
// since. Failures are logged and skipped; nothing reaches the caller.
//
// Ownership: the engine holds the prefetcher through std::shared_ptr and so does every task it
// starts. The data layer is held weakly: once the engine lets it go, running walks stop at their
// next step instead of keeping it (and its caches) alive. Thread-safe: the seen sets are
// concurrent, the counters atomic. Calls the data layer's list_tree and prefetch_blob and the
// blobs cache's size figures.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/ids.hpp"
#include "core/kivo_data/cache/bundle.hpp"
#include "core/kivo_data/prefetch_config.hpp"
#include "platform/concurrent_map.hpp"
#include "platform/rt/semaphore.hpp"
#include "platform/rt/task_set.hpp"

namespace kivo::core {

class KivoData;

// The state of one scheduled tree, shared by every task it starts.
struct PrefetchContext {
  double start_ratio = 0;
  std::atomic<std::uint64_t> fetched_bytes{0};
};

class Prefetcher : public std::enable_shared_from_this<Prefetcher> {
 public:
  // `byte_cap`: the engine passes the blobs cache's memory plus disk capacity.
  static std::shared_ptr<Prefetcher> create(const std::shared_ptr<KivoData>& data, const PrefetchConfig& config,
                                            std::uint64_t byte_cap);

  // Starts a background walk of the tree unless this tree id was scheduled before. Never
  // waits, never fails.
  void prefetch_tree(std::string org, std::string repo, client::TreeId tree_id);

  // Walks one tree: lists it, starts its blob loads and subtree walks, waits for all of them.
  rt::Task<void> walk(std::shared_ptr<PrefetchContext> ctx, std::string org, std::string repo,
                      client::TreeId tree_id, std::uint64_t depth);

  std::uint64_t total_prefetched_bytes() const { return total_bytes_.load(std::memory_order_relaxed); }
  std::uint64_t byte_cap() const { return byte_cap_; }
  double fill_threshold() const { return fill_threshold_; }
  // Walks (scheduled trees and subtrees) still running.
  std::size_t walks_running() const { return walks_running_->load(std::memory_order_acquire); }
  rt::Semaphore& limiter() { return limiter_; }

  struct Private {};
  Prefetcher(Private, const std::shared_ptr<KivoData>& data, const PrefetchConfig& config, std::uint64_t byte_cap);

 private:
  enum class BlobKind { File, ConflictSide };
  rt::Task<void> load_blob(std::shared_ptr<PrefetchContext> ctx, std::string org, std::string repo,
                           client::BlobId blob_id, std::string name, BlobKind kind);
  // The blobs cache's memory fill, 1.0 without memory (or without a data layer).
  double fill_ratio() const;

  const std::optional<std::uint64_t> max_depth_;
  const std::weak_ptr<KivoData> data_;
  const std::uint64_t byte_cap_;
  const double fill_threshold_;
  std::atomic<std::uint64_t> total_bytes_{0};
  // Shared with each walk's count, which may be dropped after the walk's own reference to
  // the prefetcher (the order a closure drops its captures in is the compiler's).
  std::shared_ptr<std::atomic<std::size_t>> walks_running_ = std::make_shared<std::atomic<std::size_t>>(0);
  platform::ConcurrentSet<client::TreeId, ObjectIdHash> seen_trees_;
  platform::ConcurrentSet<client::BlobId, ObjectIdHash> seen_blobs_;
  rt::Semaphore limiter_;
};

}  // namespace kivo::core
