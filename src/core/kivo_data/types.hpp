// Value types of the repository data layer: repository list entries, conflict sides, the
// current revision of a repository and the cell that guards it, the per-repository state, and
// the results of the change listings.
//
// `RepoState` is what the data layer keeps per opened repository: the repository's client and
// its current-revision cell. Both parts are shared; a copy of a `RepoState` shares them.
// `RevisionCell` pairs the repository's read-write lock with the `CurrentRevision` it guards:
// the value is read only while holding some side of the lock and written only while holding its
// exclusive side (a write guard, or an upgraded upgradable guard). Everything else here is a
// plain value. Calls nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/ids.hpp"
#include "client/types.hpp"
#include "platform/rt/rwlock.hpp"

namespace kivo::client {
class VcsClient;
}

namespace kivo::core {

namespace rt = platform::rt;

// One entry of an organisation's repository list: only what the engine reads of the record.
struct RepoRef {
  std::string name;
  std::string default_bookmark;
  friend bool operator==(const RepoRef&, const RepoRef&) = default;
};
using RepoList = std::vector<RepoRef>;

// The two sides of one conflicted file, each in the service's order.
using ConflictSides = client::BackingOid::Conflict;
// Repository-relative path of each conflicted file -> its sides. Replaced whole, never edited.
using ConflictMap = std::unordered_map<std::string, ConflictSides>;

// The git empty tree, 4b825dc642cb6eb9a060e54bf8d69288fbee4904: listed without asking anyone.
inline constexpr client::TreeId EMPTY_TREE_OID{std::array<std::uint8_t, 20>{
    0x4b, 0x82, 0x5d, 0xc6, 0x42, 0xcb, 0x6e, 0xb9, 0xa0, 0x60, 0xe5, 0x4b, 0xf8, 0xd6, 0x92, 0x88, 0xfb, 0xee, 0x49, 0x04}};

// What a repository shows now.
struct CurrentRevision {
  // true: `change_id` is the working change writes go into; false: the first mutation forks one
  // from `commit_id`.
  bool has_working_change = false;
  client::ChangeId change_id;
  client::CommitId commit_id;
  friend bool operator==(const CurrentRevision&, const CurrentRevision&) = default;
};

// A repository's current revision behind its lock. `value` is touched only under `lock` (see
// the header comment); `read` copies it under the shared side.
struct RevisionCell {
  explicit RevisionCell(CurrentRevision initial) : value(initial) {}
  RevisionCell(const RevisionCell&) = delete;
  RevisionCell& operator=(const RevisionCell&) = delete;

  rt::Task<CurrentRevision> read() {
    rt::ReadGuard guard = co_await lock.read();
    co_return value;
  }

  rt::RwLock lock;
  CurrentRevision value;
};

struct RepoState {
  std::shared_ptr<client::VcsClient> client;
  std::shared_ptr<RevisionCell> current;
};

// One entry of a change listing: the change id in reverse hexadecimal and its commit id in
// hexadecimal.
struct ChangeListing {
  std::string change_id;
  std::string commit_id;
  friend bool operator==(const ChangeListing&, const ChangeListing&) = default;
};

// Key of the per-repository maps.
struct RepoKey {
  std::string org;
  std::string repo;
  friend bool operator==(const RepoKey&, const RepoKey&) = default;
};
struct RepoKeyHash {
  std::size_t operator()(const RepoKey& k) const noexcept {
    std::size_t h = std::hash<std::string>{}(k.org);
    return h ^ (std::hash<std::string>{}(k.repo) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};

}  // namespace kivo::core
