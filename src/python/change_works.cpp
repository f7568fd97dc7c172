#include "python/change_works.hpp"

#include <source_location>
#include <utility>

#include "client/ids.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::py {

namespace {

using platform::Unexpected;

// The filesystem's error as the exception the awaitable raises (the engine's errors reach it
// wrapped whole, as the path filesystem wraps them).
template <class Error>
Unexpected<PendingError> raised(Error error) {
  return Unexpected(fs_error_to_py(core::fs::FsError(std::move(error))));
}

// Only an object made without connect (the test hooks make such) has no filesystem.
Unexpected<PendingError> no_filesystem(std::source_location where = std::source_location::current()) {
  return raised(core::ll::LlError::internal("filesystem object has no engine", where));
}

}  // namespace

platform::rt::Task<Outcome<std::string>> new_change_work(FsHandle fs, std::string org, std::string repo,
                                                         client::Revision rev) {
  if (!fs) co_return no_filesystem();
  auto made = co_await fs->new_change(std::move(org), std::move(repo), std::move(rev));
  if (!made) co_return raised(std::move(made.error()));
  co_return client::to_reverse_hex(*made);
}

platform::rt::Task<Outcome<std::string>> edit_change_work(FsHandle fs, std::string org, std::string repo,
                                                          client::Revision rev) {
  if (!fs) co_return no_filesystem();
  auto switched = co_await fs->edit_change(std::move(org), std::move(repo), std::move(rev));
  if (!switched) co_return raised(std::move(switched.error()));
  co_return client::to_reverse_hex(*switched);
}

platform::rt::Task<Outcome<std::vector<ChangeInfoValue>>> list_changes_work(FsHandle fs, std::string org,
                                                                            std::string repo, std::uint64_t limit) {
  if (!fs) co_return no_filesystem();
  auto listed = co_await fs->list_changes(std::move(org), std::move(repo), limit);
  if (!listed) co_return raised(std::move(listed.error()));
  std::vector<ChangeInfoValue> infos;
  infos.reserve(listed->size());
  for (auto& [change, commit] : *listed) infos.push_back(ChangeInfoValue{std::move(change), std::move(commit)});
  co_return infos;
}

platform::rt::Task<Outcome<ChangeInfoValue>> current_change_work(FsHandle fs, std::string org, std::string repo) {
  if (!fs) co_return no_filesystem();
  auto current = co_await fs->current_change(std::move(org), std::move(repo));
  if (!current) co_return raised(std::move(current.error()));
  co_return ChangeInfoValue{client::to_reverse_hex(current->first), client::to_hex(current->second)};
}

platform::rt::Task<Outcome<Unit>> create_bookmark_work(FsHandle fs, std::string org, std::string repo,
                                                       std::string name) {
  if (!fs) co_return no_filesystem();
  // The current change, then the bookmark at it; the first failure ends it. (The path filesystem's
  // create_bookmark does both.)
  auto rev = co_await fs->current_rev(org, repo);
  if (!rev) co_return raised(std::move(rev.error()));
  auto made = co_await fs->create_bookmark(std::move(org), std::move(repo), std::move(name), std::move(*rev));
  if (!made) co_return raised(std::move(made.error()));
  co_return Unit{};
}

platform::rt::Task<Outcome<std::vector<std::string>>> list_bookmarks_work(FsHandle fs, std::string org,
                                                                          std::string repo) {
  if (!fs) co_return no_filesystem();
  auto names = co_await fs->list_bookmarks(std::move(org), std::move(repo));
  if (!names) co_return raised(std::move(names.error()));
  co_return std::move(*names);
}

}  // namespace kivo::py
