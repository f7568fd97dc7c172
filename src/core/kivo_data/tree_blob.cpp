// KivoData: tree listings and blob reads through the trees and blobs caches.
#include <algorithm>
#include <iterator>
#include <limits>
#include <vector>

#include "client/vcs.hpp"
#include "core/kivo_data/data_internal.hpp"
#include "core/kivo_data/kivo_data.hpp"

namespace kivo::core {

using platform::Unexpected;
using platform::tracing::Level;

namespace {

// One download's outcome, handed to every caller that waited for it. `origin` is the
// repository whose client made it: its failure is that repository's, not another's.
template <class V>
struct Download {
  using value_type = std::shared_ptr<const V>;
  DataResult<value_type> result;
  RepoKey origin;
  bool has_value() const { return result.has_value(); }
  const value_type& value() const { return *result; }
};

// The whole listing, every page of it; nothing of a partly received listing is kept.
rt::Task<Download<TreeListing>> download_listing(std::shared_ptr<client::VcsClient> client, RepoKey where,
                                                 client::TreeId id) {
  auto stream = client->list_tree(id, std::nullopt);
  TreeListing listing;
  while (auto item = co_await stream.next()) {
    if (!*item) {
      co_return Download<TreeListing>{
          Unexpected(DataError::sdk(sdk_op::kListTree, sdk_resource::object_in(id, where.org, where.repo),
                                    std::move(item->error()))),
          std::move(where)};
    }
    listing.push_back(client::RepoTreeEntry::from_proto(std::move(**item)));
  }
  co_return Download<TreeListing>{std::make_shared<const TreeListing>(std::move(listing)), std::move(where)};
}

// The whole blob, assembled in the buffer the cache and the readers then share.
rt::Task<Download<platform::ByteBuffer>> download_blob(std::shared_ptr<client::VcsClient> client, RepoKey where,
                                                       client::BlobId id, client::BlobSink sink) {
  auto bytes = co_await client->get_blob_buffer(id, 0, 0, client::kCurrentSpan, std::move(sink));
  if (!bytes) {
    co_return Download<platform::ByteBuffer>{
        Unexpected(DataError::sdk(sdk_op::kGetBlob, sdk_resource::object_in(id, where.org, where.repo),
                                  std::move(bytes.error()))),
        std::move(where)};
  }
  co_return Download<platform::ByteBuffer>{std::make_shared<const platform::ByteBuffer>(std::move(*bytes)),
                                           std::move(where)};
}

// After a miss of `key`: joins the download of `key` in flight, or starts one (`start`), whose
// success the cache keeps. A failure of another repository's download is not taken for this
// one's: this repository asks for itself.
template <class V, class Cache, class K, class Start>
rt::Task<DataResult<std::shared_ptr<const V>>> download_once(std::shared_ptr<Cache> cache, K key, RepoKey me,
                                                             Start start) {
  Download<V> got = co_await cache->fetch_once(key, start);
  if (!got.result && !(got.origin == me)) {
    got = co_await start();
    if (got.result) cache->insert(key, *got.result);
  }
  co_return std::move(got.result);
}

}  // namespace

rt::Task<DataResult<TreeListing>> KivoData::list_tree(std::string org, std::string repo, client::TreeId tree_id) {
  auto listing = co_await list_tree_shared(std::move(org), std::move(repo), tree_id);
  if (!listing) co_return Unexpected(std::move(listing.error()));
  co_return TreeListing(**listing);
}

rt::Task<DataResult<std::shared_ptr<const TreeListing>>> KivoData::list_tree_shared(std::string org, std::string repo,
                                                                                    client::TreeId tree_id) {
  static const auto kEmpty = std::make_shared<const TreeListing>();
  if (tree_id == EMPTY_TREE_OID) co_return kEmpty;
  KIVO_SPAN(span, Level::Debug, kDataTarget, "KivoData::list_tree", {"org", org}, {"repo", repo},
            {"oid_hex", client::to_hex(tree_id)});

  // The cache's lookup cannot fail: disk trouble is reported by the cache and answered as a miss.
  if (auto hit = co_await trees()->lookup(tree_id)) {
    platform::tracing::event(Level::Debug, kDataTarget, "tree cache hit", {{"cache", "tree"}, {"hit", true}},
                             span.id());
    co_return hit;
  }
  platform::tracing::event(Level::Debug, kDataTarget, "tree cache miss, fetching from VCS",
                           {{"cache", "tree"}, {"hit", false}}, span.id());

  auto state = repo_state(org, repo);
  if (!state) co_return fail(span, std::move(state.error()));
  RepoKey where{org, repo};
  auto start = [client = state->client, where, tree_id] { return download_listing(client, where, tree_id); };
  auto listing = co_await download_once<TreeListing>(trees(), tree_id, std::move(where), std::move(start));
  if (!listing) co_return fail(span, std::move(listing.error()));
  co_return std::move(*listing);
}

rt::Task<KivoData::BlobPtr> KivoData::cached_blob(const client::BlobId& id) {
  client::BlobId key = id;
  co_return co_await blobs()->lookup(key);
}

rt::Task<DataResult<KivoData::BlobPtr>> KivoData::fetch_blob(const std::string& org, const std::string& repo,
                                                             const client::BlobId& id, std::uint64_t blob_size,
                                                             std::optional<platform::LentStorage> storage) {
  auto state = repo_state(org, repo);
  if (!state) co_return Unexpected(std::move(state.error()));
  RepoKey where{org, repo};
  client::BlobSink sink{blob_size, std::move(storage)};
  // (a second start, after another repository's download of the blob failed, gets the same sink:
  // lent storage is written only by the download that hands it over)
  auto start = [client = state->client, where, id, sink] { return download_blob(client, where, id, sink); };
  co_return co_await download_once<platform::ByteBuffer>(blobs(), id, std::move(where), std::move(start));
}

KivoData::BlobPtr KivoData::held_blob(const client::BlobId& id) const {
  std::lock_guard lock(partial_mu_);
  for (const HeldBlob& h : partial_blobs_) {
    if (h.id == id) return h.blob;
  }
  return nullptr;
}

void KivoData::note_partial_read(const client::BlobId& id, const BlobPtr& blob, ReadEnd end) {
  std::vector<HeldBlob> released;  // freed (bytes and reservation) once the lock is gone
  std::lock_guard lock(partial_mu_);
  auto it = std::find_if(partial_blobs_.begin(), partial_blobs_.end(), [&](const HeldBlob& h) { return h.id == id; });
  if (it != partial_blobs_.end()) {
    HeldBlob held = std::move(*it);
    partial_blobs_.erase(it);
    if (end == ReadEnd::Done) {
      released.push_back(std::move(held));
    } else {
      held.finished = end == ReadEnd::AtEnd;
      partial_blobs_.push_front(std::move(held));
    }
    return;
  }
  // The memory tier serves what it keeps; only what it cannot keep is held here, and not a
  // blob heavier than the whole memory budget (making room for it would only let go of others).
  if (end == ReadEnd::Done || blobs()->memory_holds(id) || blob->size() > blobs()->memory_capacity()) return;

  // The oldest blob already read to its end goes first, else the oldest being read.
  auto let_one_go = [&] {
    auto victim = std::find_if(partial_blobs_.rbegin(), partial_blobs_.rend(), [](const HeldBlob& h) { return h.finished; });
    auto pos = victim == partial_blobs_.rend() ? std::prev(partial_blobs_.end()) : std::prev(victim.base());
    released.push_back(std::move(*pos));
    partial_blobs_.erase(pos);
  };
  while (partial_blobs_.size() >= kPartialBlobsHeld) let_one_go();
  auto reservation = blobs()->reserve_memory(blob->size());
  while (!reservation && !partial_blobs_.empty()) {
    let_one_go();
    released.back().reservation.release();  // before ours can fit in what it leaves
    reservation = blobs()->reserve_memory(blob->size());
  }
  if (!reservation) return;  // no room even with nothing held (the budget shrank meanwhile)
  partial_blobs_.push_front(HeldBlob{id, blob, end == ReadEnd::AtEnd, std::move(*reservation)});
}

std::size_t KivoData::partial_blobs_held() const {
  std::lock_guard lock(partial_mu_);
  return partial_blobs_.size();
}

std::uint64_t KivoData::partial_bytes_held() const {
  std::lock_guard lock(partial_mu_);
  std::uint64_t total = 0;
  for (const HeldBlob& h : partial_blobs_) total += h.reservation.bytes();
  return total;
}

rt::Task<DataResult<std::string>> KivoData::read_blob(std::string org, std::string repo, client::BlobId blob_id,
                                                      std::uint64_t offset, std::uint64_t length) {
  auto bytes = co_await read_blob_shared(std::move(org), std::move(repo), blob_id, offset, length);
  if (!bytes) co_return Unexpected(std::move(bytes.error()));
  co_return bytes->str();
}

rt::Task<DataResult<platform::SharedBytes>> KivoData::read_blob_shared(std::string org, std::string repo,
                                                                       client::BlobId blob_id, std::uint64_t offset,
                                                                       std::uint64_t length, std::uint64_t blob_size) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "KivoData::read_blob", {"org", org}, {"repo", repo},
            {"offset", offset}, {"length", length}, {"oid_hex", client::to_hex(blob_id)});

  BlobPtr blob = held_blob(blob_id);
  if (!blob) blob = co_await cached_blob(blob_id);
  if (blob) {
    platform::tracing::event(Level::Debug, kDataTarget, "blob cache hit",
                             {{"cache", "blob"}, {"hit", true}, {"blob_len", blob->size()}}, span.id());
  } else {
    platform::tracing::event(Level::Debug, kDataTarget, "blob cache miss, fetching from VCS",
                             {{"cache", "blob"}, {"hit", false}}, span.id());
    // A large blob read whole may go where its reader takes it as it is, when the program lends
    // storage for it here (smaller ones cost little to copy).
    std::optional<platform::LentStorage> storage;
    if (offset == 0 && length == 0 && blob_size > platform::ByteBufferBuilder::kMapThreshold) {
      storage = platform::lend_storage(blob_size);
    }
    auto fetched = co_await fetch_blob(org, repo, blob_id, blob_size, std::move(storage));
    if (!fetched) co_return fail(span, std::move(fetched.error()));
    blob = std::move(*fetched);
  }

  const std::uint64_t len = blob->size();
  if (offset >= len) {
    note_partial_read(blob_id, blob, ReadEnd::Done);  // the reader is past the end
    co_return platform::SharedBytes();
  }
  std::uint64_t end = len;
  if (length != 0 && length <= std::numeric_limits<std::uint64_t>::max() - offset) {
    end = std::min(offset + length, len);
  }
  // A read that stops short of the end is likely followed by the next range: keep the blob at
  // hand even when the memory tier cannot hold it. A read of the last range may still be
  // followed by one that finds nothing; a read of the whole blob needs nothing more.
  ReadEnd where = end < len ? ReadEnd::Before : (offset == 0 ? ReadEnd::Done : ReadEnd::AtEnd);
  note_partial_read(blob_id, blob, where);
  const std::string_view bytes = blob->view().substr(offset, end - offset);
  co_return platform::SharedBytes(std::move(blob), bytes);
}

rt::Task<DataResult<std::optional<std::uint64_t>>> KivoData::prefetch_blob(std::string org, std::string repo,
                                                                           client::BlobId blob_id) {
  KIVO_SPAN(span, Level::Trace, kDataTarget, "KivoData::prefetch_blob", {"org", org}, {"repo", repo},
            {"oid_hex", client::to_hex(blob_id)});
  if (co_await cached_blob(blob_id)) co_return std::optional<std::uint64_t>();
  auto fetched = co_await fetch_blob(org, repo, blob_id);
  if (!fetched) co_return fail(span, std::move(fetched.error()));
  co_return std::optional<std::uint64_t>((*fetched)->size());
}

}  // namespace kivo::core
