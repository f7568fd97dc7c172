// KivoLL::store_contents: several files' buffered contents stored at once, for a caller that has
// to know before it goes on that they are stored (a shell command's writes before its status).
//
// Per repository the files go in one operation request (a modify-file operation each) and one
// snapshot under one write handle, instead of a request and a snapshot per file: a command that
// rewrote a thousand files costs two round trips, not two thousand. The steps under the handle
// are flush_stored_content's for each file (its path and detached flag read under the handle, a
// switch that ran since the store began refusing it, the path's ids owed after the commit).
//
// The service applies a request all or none, so a refused one has stored nothing: each of its
// files is then stored alone by flush_stored_content, whose answer is that file's (its own
// refusal, or its path made again where the service's tree lacks it). A single file takes that
// road at once. So the rule for a store that fails is the single flush's, wherever it is decided.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/mutations/mutation.hpp"
#include "core/kivo_ll/tables/namespace_state.hpp"
#include "core/kivo_ll/tables/owed_ids.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;

namespace {

// The most paths a snapshot message names; the others are counted.
constexpr std::size_t kNamedInMessage = 8;

// "write a.txt, b.txt and 998 more": the message stays short however many files one store holds.
std::string message_for(const std::vector<std::string>& paths) {
  std::string message = "write ";
  const std::size_t named = std::min(paths.size(), kNamedInMessage);
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) message += ", ";
    message += paths[i];
  }
  if (paths.size() > named) message += " and " + std::to_string(paths.size() - named) + " more";
  return message;
}

Unexpected<LlError> store_failed(InodeNo ino, LlError error) {
  if (tracing::enabled(Level::Debug))
    tracing::event(Level::Debug, kLlTarget, "store failed", {{"addr", ino}, {"error", to_string(error)}});
  return Unexpected<LlError>(std::move(error));
}

// The content of `ino` is committed but a later step failed: told, never sent again. With the
// parent known, the path's ids are owed (else the parent's rewrite), as a single flush leaves them.
FlushOutcome committed_late(KivoLL& engine, InodeNo ino, const RepoOrder& order, std::optional<InodeNo> parent,
                            LlError error) {
  tracing::event(Level::Warn, kLlTarget, "store committed, but the inode's ids were not brought up to date",
                 {{"addr", ino}, {"error", to_string(error)}});
  if (parent) {
    const std::optional<std::string> name = engine.itable().read(ino, [](const Inode& i) { return i.name; });
    LlResult<void> owed = owe_path_oids(engine, order, *parent, name);
    if (!owed) owe_path_rewrite(engine, order, *parent);
  }
  return FlushOutcome{std::nullopt, std::move(error)};
}

// One repository's files (`members`, indices into `files`) in one request and one snapshot.
// Their outcomes go into `outcomes`; the files the request did not commit (it was refused, or
// the handle or working change could not be had) are returned, to be stored one by one.
Task<std::vector<std::size_t>> store_in_one_request(KivoLL& engine, const OrgRepo& where,
                                                    const std::vector<std::size_t>& members,
                                                    const std::vector<ContentToStore>& files,
                                                    std::vector<std::optional<LlResult<FlushOutcome>>>& outcomes) {
  // A reset moves the epoch: seen under the handle, it means a switch ran since the store began,
  // and the contents belong to a revision that is gone.
  const std::uint64_t epoch = engine.repo_epochs().current(where.org, where.repo);
  // What a failed call left unsettled may have moved these paths at the service: the single
  // flush's road puts the store off until the repository's next turn has settled it.
  if (engine.namespace_state().unsettled(where.org, where.repo)) co_return members;
  DataResult<WriteHandle> taken = co_await engine.data()->writeable(where.org, where.repo);
  if (!taken) co_return members;
  std::optional<WriteHandle> handle;
  handle.emplace(std::move(*taken));

  // Under the handle no rename, unlink or switch of the repository runs: the paths and detached
  // flags read now hold until the handle goes.
  const bool switched = engine.repo_epochs().current(where.org, where.repo) != epoch;
  std::vector<std::size_t> sent;
  std::vector<std::string> paths;
  std::vector<std::pair<std::string, std::string>> request;
  for (std::size_t i : members) {
    const InodeNo ino = files[i].ino;
    if (switched || engine.itable().detached(ino).value_or(true)) {
      outcomes[i] = store_failed(ino, LlError::stale(ino));
      continue;
    }
    LlResult<std::string> path = engine.repo_relative_path(ino);
    if (!path) {
      outcomes[i] = store_failed(ino, std::move(path.error()));
      continue;
    }
    sent.push_back(i);
    paths.push_back(*path);
    request.emplace_back(std::move(*path), files[i].content);
  }
  if (sent.empty()) co_return std::vector<std::size_t>{};
  if (sent.size() == 1) co_return sent;  // one file: the single flush's road

  DataResult<client::ChangeId> change = co_await handle->ensure_change();
  if (!change) co_return sent;
  const client::CommitId before = handle->current().commit_id;
  std::string message = message_for(paths);
  DataResult<client::TreeId> root = co_await handle->modify_files(*change, std::move(request), std::move(message));
  // Refused: nothing of it is stored (the handle goes before the files are stored one by one).
  if (!root && handle->current().commit_id == before) co_return sent;

  // The proof of the repository's order the owed ids are changed in: this handle.
  const RepoOrder order = NamespaceState::commit_order(*handle, where.org, where.repo);
  if (!root) {
    // Committed, but reading the commit back failed: stored all the same.
    for (std::size_t i : sent) {
      const InodeNo ino = files[i].ino;
      outcomes[i] = committed_late(engine, ino, order, engine.itable().attr(ino).value_or(InodeAttr{}).parent,
                                   LlError::data(root.error()));
    }
    co_return std::vector<std::size_t>{};
  }
  engine.data()->note_root_tree(handle->current().commit_id, *root);
  // Still under the handle, so in commit order: each path is marked as changed by this commit
  // (its ids are learned when something needs them; until then the write buffer holds the content).
  for (std::size_t i : sent) {
    const InodeNo ino = files[i].ino;
    struct Place {
      std::optional<InodeNo> parent;
      std::string name;
    };
    std::optional<Place> place =
        engine.itable().read(ino, [](const Inode& n) { return Place{n.attr.parent, n.name}; });
    if (!place || !place->parent) {
      outcomes[i] = committed_late(engine, ino, order, std::nullopt,
                                   place ? LlError::fault("flush: repo-interior file has parent=None")
                                         : LlError::fault("itable lookup failed on active inode"));
      continue;
    }
    if (LlResult<void> owed = owe_path_oids(engine, order, *place->parent, place->name); !owed) {
      outcomes[i] = committed_late(engine, ino, order, std::nullopt, std::move(owed.error()));
      continue;
    }
    outcomes[i] = FlushOutcome{std::nullopt, std::nullopt};
  }
  handle.reset();
  tracing::event(Level::Debug, kLlTarget, "store committed; path ids owed", {{"files", sent.size()}});
  co_return std::vector<std::size_t>{};
}

}  // namespace

Task<std::vector<LlResult<FlushOutcome>>> KivoLL::store_contents(std::vector<ContentToStore> files) {
  auto self = shared_from_this();
  std::vector<std::optional<LlResult<FlushOutcome>>> outcomes(files.size());
  if (!data_) {
    for (auto& outcome : outcomes) outcome = Unexpected(LlError::fault("engine has no data layer"));
  }
  // The files by repository, in the order each repository first comes.
  std::vector<std::pair<OrgRepo, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < files.size() && data_; ++i) {
    LlResult<OrgRepo> where = resolve_org_repo(files[i].ino);
    if (!where) {
      outcomes[i] = store_failed(files[i].ino, std::move(where.error()));
      continue;
    }
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == *where; });
    if (group == groups.end()) {
      groups.emplace_back(std::move(*where), std::vector<std::size_t>{});
      group = groups.end() - 1;
    }
    group->second.push_back(i);
  }
  for (const auto& [where, members] : groups) {
    // A task holds one repository's handle at a time: each group's is let go before the next.
    std::vector<std::size_t> alone = members;
    if (members.size() > 1) alone = co_await store_in_one_request(*this, where, members, files, outcomes);
    for (std::size_t i : alone) outcomes[i] = co_await flush_stored_content(files[i].ino, files[i].content);
  }
  std::vector<LlResult<FlushOutcome>> answered;
  answered.reserve(outcomes.size());
  for (auto& outcome : outcomes) answered.push_back(std::move(*outcome));
  co_return answered;
}

}  // namespace kivo::core::ll
