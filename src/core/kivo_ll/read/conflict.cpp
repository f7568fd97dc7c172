/*
 * Builds and serves the text of a conflicted file. materialize_conflict checks the conflict's
 * shape, reads every add and remove side concurrently in a task set, gathers them through a shared
 * SideReads that reports once over a oneshot channel, and renders them with conflict markers into
 * a shared buffer. KivoLL::conflict_text resolves the inode's organisation and repository, then
 * hands a build of that kind to the engine's conflicts cache, turning any cache error into an
 * internal fault.
 */
#include "core/kivo_ll/read/conflict.hpp"

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "platform/merge/conflict_text.hpp"
#include "platform/rt/oneshot.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/task_set.hpp"

namespace kivo::core::ll {

namespace rt = platform::rt;
using platform::Unexpected;

// Tests FetchFailed and ChannelClosed first; the variant's only other alternative is BadShape.
std::string to_string(const ConflictCacheError& e) {
  if (const auto* f = std::get_if<ConflictCacheError::FetchFailed>(&e.value))
    return "External error => fetch failed, source: " + to_string(f->source);
  if (std::holds_alternative<ConflictCacheError::ChannelClosed>(e.value)) return "Channel closed => waiter channel closed";
  return std::get<ConflictCacheError::BadShape>(e.value).text;
}

namespace {

// Every side's content in list order, or the first read's failure.
using SidesOutcome = platform::Expected<std::vector<std::string>, DataError>;

// The reads of one build: each side's slot, and the channel on which the build hears the
// outcome once, at the first failure or when the last slot fills. Shared with the read tasks,
// which may finish (or be cancelled) after the build has gone.
class SideReads {
 public:
  SideReads(std::size_t sides, rt::OneshotSender<SidesOutcome> done) : slots_(sides), remaining_(sides), done_(std::move(done)) {}

  // Only the first outcome is sent: a failure sends at once, and a success sends only when it
  // fills the last slot. With three sides, two successes leave remaining_ at 1 and the third sends
  // the full vector; if the second fails instead, its error is sent and the third read is dropped
  // by the finished_ check.
  void record(std::size_t slot, platform::Expected<std::string, DataError> read) {
    std::optional<SidesOutcome> outcome;
    rt::OneshotSender<SidesOutcome> done;
    {
      std::lock_guard lk(m_);
      if (finished_) return;
      if (!read) {
        outcome.emplace(Unexpected(std::move(read.error())));
      } else {
        slots_[slot] = std::move(*read);
        if (--remaining_ != 0) return;
        outcome.emplace(std::move(slots_));
      }
      finished_ = true;
      // The sender is moved out under the lock and used after the lock is released, so send never
      // runs with m_ held.
      done = std::move(done_);
    }
    platform::discard(done.send(std::move(*outcome)), "the build may have gone: nobody to tell");
  }

 private:
  std::mutex m_;
  std::vector<std::string> slots_;
  std::size_t remaining_;
  bool finished_ = false;
  rt::OneshotSender<SidesOutcome> done_;
};

// Takes org, repo and the shared pointers by value, so the coroutine frame owns everything it
// touches.
rt::Task<void> read_side(std::shared_ptr<SideReads> reads, std::shared_ptr<KivoData> data, std::string org,
                         std::string repo, client::BlobId id, std::size_t slot) {
  std::optional<platform::Expected<std::string, DataError>> read;
  try {
    read.emplace(co_await data->read_blob(std::move(org), std::move(repo), id, 0, 0));
  } catch (const std::exception& e) {
    // The task ended without a result (cancelled, or failed unexpectedly): a failed read.
    read.emplace(Unexpected(DataError::internal(e.what())));
  }
  reads->record(slot, std::move(*read));
}

}  // namespace

Task<ConflictResult<SharedBytes>> materialize_conflict(std::shared_ptr<KivoData> data, std::string org,
                                                       std::string repo, std::vector<client::BlobId> adds,
                                                       std::vector<client::BlobId> removes) {
  // The shape is checked before any task is spawned, so a rejected conflict costs no reads.
  if (auto shape = platform::merge::check_conflict_shape(adds.size(), removes.size()); !shape)
    co_return Unexpected(ConflictCacheError{ConflictCacheError::BadShape{shape.error().to_string()}});

  // Adds first, then removes: slot i of the outcome is side i of this list, which the split after
  // rendering's input relies on.
  std::vector<client::BlobId> sides = adds;
  sides.insert(sides.end(), removes.begin(), removes.end());
  auto channel = rt::oneshot<SidesOutcome>();
  rt::OneshotReceiver<SidesOutcome> outcome_rx = std::move(channel.second);
  auto reads = std::make_shared<SideReads>(sides.size(), std::move(channel.first));

  // Declared outside the block so the outcome survives the destruction of the task set.
  platform::Expected<SidesOutcome, rt::Closed> received = Unexpected(rt::Closed{});
  {
    rt::TaskSet set;
    for (std::size_t i = 0; i < sides.size(); ++i) set.spawn(read_side(reads, data, org, repo, sides[i], i));
    received = co_await outcome_rx.recv();
    // Leaving the scope drops the set: reads still running are cancelled.
  }
  // No outcome came through the channel: reported as a failed fetch, not as a closed waiter
  // channel.
  if (!received)
    co_return Unexpected(ConflictCacheError{
        ConflictCacheError::FetchFailed{DataError::internal("conflict side reads ended without a result")}});
  if (!*received) co_return Unexpected(ConflictCacheError{ConflictCacheError::FetchFailed{std::move(received->error())}});

  const std::vector<std::string>& contents = **received;
  // Example: two adds and one remove give contents[0] and contents[1] as adds and contents[2] as
  // the remove. The views borrow from contents, which stays alive until rendering ends.
  std::vector<std::string_view> add_views(contents.begin(), contents.begin() + static_cast<std::ptrdiff_t>(adds.size()));
  std::vector<std::string_view> remove_views(contents.begin() + static_cast<std::ptrdiff_t>(adds.size()), contents.end());
  auto text = platform::merge::render_conflict(add_views, remove_views);
  if (!text) co_return Unexpected(ConflictCacheError{ConflictCacheError::BadShape{text.error().to_string()}});
  // Const and shared, so the cache can give the same text to every caller.
  co_return std::make_shared<const platform::ByteBuffer>(std::move(*text));
}

Task<LlResult<SharedBytes>> KivoLL::conflict_text(InodeNo ino, ConflictSides sides) {
  LlResult<OrgRepo> where = resolve_org_repo(ino);
  if (!where) co_return Unexpected(std::move(where.error()));
  // The local copy of the pointer keeps the cache alive across the awaits below.
  std::shared_ptr<EngineConflictsCache> cache = conflicts_;
  if (!cache || !data_) co_return Unexpected(LlError::fault("engine has no conflicts cache"));

  // Named before the await (GCC 12); it owns copies of everything the build needs.
  auto fetch = [data = data_, org = std::move(where->org), repo = std::move(where->repo), adds = std::move(sides.adds),
                removes = std::move(sides.removes)]() { return materialize_conflict(data, org, repo, adds, removes); };
  std::optional<ConflictResult<SharedBytes>> text;
  try {
    text.emplace(co_await cache->get_or_fetch(ino, std::move(fetch)));
  } catch (const asio::system_error& e) {
    // Only an aborted wait is mapped to ChannelClosed; any other system error propagates to the
    // caller.
    if (e.code() != asio::error::operation_aborted) throw;
    // The wait for the build ended without its outcome.
    text.emplace(Unexpected(ConflictCacheError{ConflictCacheError::ChannelClosed{}}));
  }
  // Every cache error reaches the caller as an internal fault carrying its display text.
  if (!*text) co_return Unexpected(LlError::internal(to_string(text->error())));
  co_return std::move(**text);
}

}  // namespace kivo::core::ll
