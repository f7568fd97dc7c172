/*
 * Implements the change and bookmark works in two layers: thin coroutines over the filesystem
 * handle that return FsResult, and the exported works. Each exported work checks the handle,
 * awaits one of those coroutines, then turns an error into PendingError through fs_error_to_py and
 * ids into hex text. Each work keeps its own copy of the handle while it awaits. Only
 * create_bookmark makes more than one filesystem call: a name check, then the current revision,
 * then the bookmark.
 */
#include "python/change_works.hpp"

#include <source_location>
#include <type_traits>
#include <utility>

#include "client/ids.hpp"
#include "core/kivo_fs/error.hpp"
#include "core/kivo_fs/path.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::py {

namespace {

using platform::Unexpected;
template <class T>
using FsResult = platform::Expected<T, core::fs::FsError>;

// ---- the filesystem's change operations ----
// The one place that knows what `FsHandle` is. Each passes its arguments to the change operation
// of the same name and hands back the error as the path filesystem reports it (the engine's
// wrapped whole); create_bookmark reads the current change first and puts the bookmark there,
// stopping at the first error.

template <class T>
FsResult<T> as_fs(core::ll::LlResult<T> result) {
  // Wraps the engine's LlError whole into an FsError; the `if constexpr` is needed because a void
  // Expected has no value to dereference, so `{}` builds its success state.
  if (!result) return Unexpected(core::fs::FsError(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Strings and the revision are taken by value so the coroutine frame owns them across the await;
// the handle is a const reference, kept alive by the calling work's own copy, which it holds until
// this coroutine has finished.
platform::rt::Task<FsResult<client::ChangeId>> fs_new_change(const FsHandle& fs, std::string org, std::string repo,
                                                             client::Revision rev) {
  co_return as_fs(co_await fs->new_change(std::move(org), std::move(repo), std::move(rev)));
}

platform::rt::Task<FsResult<client::ChangeId>> fs_edit_change(const FsHandle& fs, std::string org, std::string repo,
                                                              client::Revision rev) {
  co_return as_fs(co_await fs->edit_change(std::move(org), std::move(repo), std::move(rev)));
}

platform::rt::Task<FsResult<std::vector<std::pair<std::string, std::string>>>> fs_list_changes(
    const FsHandle& fs, std::string org, std::string repo, std::uint64_t limit) {
  co_return as_fs(co_await fs->list_changes(std::move(org), std::move(repo), limit));
}

platform::rt::Task<FsResult<std::pair<client::ChangeId, client::CommitId>>> fs_current_change(const FsHandle& fs,
                                                                                              std::string org,
                                                                                              std::string repo) {
  co_return as_fs(co_await fs->current_change(std::move(org), std::move(repo)));
}

platform::rt::Task<FsResult<void>> fs_create_bookmark(const FsHandle& fs, std::string org, std::string repo,
                                                      std::string name) {
  // A name the service could never take is refused before anything is asked of it.
  if (FsResult<void> valid = core::fs::check_bookmark_name(name); !valid) {
    co_return Unexpected(std::move(valid.error()));
  }
  // org and repo are not moved here because the create_bookmark call below still needs them.
  auto rev = co_await fs->current_rev(org, repo);
  // A failure reading the current revision ends the work before any bookmark is asked for; its
  // engine error is wrapped the same way as_fs wraps one.
  if (!rev) co_return Unexpected(core::fs::FsError(std::move(rev.error())));
  co_return as_fs(co_await fs->create_bookmark(std::move(org), std::move(repo), std::move(name), std::move(*rev)));
}

platform::rt::Task<FsResult<std::vector<std::string>>> fs_list_bookmarks(const FsHandle& fs, std::string org,
                                                                         std::string repo) {
  co_return as_fs(co_await fs->list_bookmarks(std::move(org), std::move(repo)));
}

// ---- the works ----

Unexpected<PendingError> raised(core::fs::FsError error) { return Unexpected(fs_error_to_py(std::move(error))); }

// Only an object made without connect (the test hooks make such) has no filesystem.
Unexpected<PendingError> no_filesystem(std::source_location where = std::source_location::current()) {
  // `where` defaults to the call site of no_filesystem, so the internal error names the work that
  // found the empty handle, not this helper.
  return raised(core::ll::LlError::internal("filesystem object has no engine", where));
}

}  // namespace

platform::rt::Task<Outcome<std::string>> new_change_work(FsHandle fs, std::string org, std::string repo,
                                                         client::Revision rev) {
  // A null handle answers at once with the internal error, before anything is awaited.
  if (!fs) co_return no_filesystem();
  auto made = co_await fs_new_change(fs, std::move(org), std::move(repo), std::move(rev));
  if (!made) co_return raised(std::move(made.error()));
  co_return client::to_reverse_hex(*made);
}

platform::rt::Task<Outcome<std::string>> edit_change_work(FsHandle fs, std::string org, std::string repo,
                                                          client::Revision rev) {
  if (!fs) co_return no_filesystem();
  auto switched = co_await fs_edit_change(fs, std::move(org), std::move(repo), std::move(rev));
  if (!switched) co_return raised(std::move(switched.error()));
  co_return client::to_reverse_hex(*switched);
}

platform::rt::Task<Outcome<std::vector<ChangeInfoValue>>> list_changes_work(FsHandle fs, std::string org,
                                                                            std::string repo, std::uint64_t limit) {
  if (!fs) co_return no_filesystem();
  auto listed = co_await fs_list_changes(fs, std::move(org), std::move(repo), limit);
  if (!listed) co_return raised(std::move(listed.error()));
  std::vector<ChangeInfoValue> infos;
  infos.reserve(listed->size());
  // Each (change, commit) string pair is moved into a ChangeInfoValue in the order listed; reserve
  // avoids regrowth since the count is known.
  for (auto& [change, commit] : *listed) infos.push_back(ChangeInfoValue{std::move(change), std::move(commit)});
  co_return infos;
}

platform::rt::Task<Outcome<ChangeInfoValue>> current_change_work(FsHandle fs, std::string org, std::string repo) {
  if (!fs) co_return no_filesystem();
  auto current = co_await fs_current_change(fs, std::move(org), std::move(repo));
  if (!current) co_return raised(std::move(current.error()));
  // Unlike the list, the current change comes back as typed ids: the change id is written in
  // reverse hex, the commit id in plain hex.
  co_return ChangeInfoValue{client::to_reverse_hex(current->first), client::to_hex(current->second)};
}

platform::rt::Task<Outcome<Unit>> create_bookmark_work(FsHandle fs, std::string org, std::string repo,
                                                       std::string name) {
  if (!fs) co_return no_filesystem();
  auto made = co_await fs_create_bookmark(fs, std::move(org), std::move(repo), std::move(name));
  if (!made) co_return raised(std::move(made.error()));
  // Unit is the success value when there is nothing to return.
  co_return Unit{};
}

platform::rt::Task<Outcome<std::vector<std::string>>> list_bookmarks_work(FsHandle fs, std::string org,
                                                                          std::string repo) {
  if (!fs) co_return no_filesystem();
  auto names = co_await fs_list_bookmarks(fs, std::move(org), std::move(repo));
  if (!names) co_return raised(std::move(names.error()));
  // The names are moved out of the result rather than copied.
  co_return std::move(*names);
}

}  // namespace kivo::py
