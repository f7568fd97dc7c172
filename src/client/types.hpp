// Value types that name what a repository holds: the revision it is opened at, the access mode
// of a mount, and the entries of a tree listing (with their conversion from the wire).
//
// Plain values, copied freely; thread-safe as values. `RepoTreeEntry::from_proto` is the one
// conversion from the wire `TreeEntry`; it never fails.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>
#include <vector>

#include "client/ids.hpp"

namespace kivo::vcs {
class TreeEntry;
}

namespace kivo::client {

// What a repository is opened at or switched to: a change, or a bookmark by name.
struct Revision {
  struct Change {
    ChangeId id;
    friend bool operator==(const Change&, const Change&) = default;
  };
  struct Bookmark {
    std::string name;
    friend bool operator==(const Bookmark&, const Bookmark&) = default;
  };
  std::variant<Change, Bookmark> value;

  static Revision change(ChangeId id) { return Revision{Change{id}}; }
  static Revision bookmark(std::string name) { return Revision{Bookmark{std::move(name)}}; }
  friend bool operator==(const Revision&, const Revision&) = default;
};

// Debug form: Change(ChangeId([...])) or Bookmark("name"); it reaches users in error texts.
std::string debug_string(const Revision& rev);

enum class AccessMode : std::uint8_t { kReadWrite = 0, kReadOnly = 1 };
std::string_view debug_name(AccessMode mode);  // "ReadWrite" / "ReadOnly"

enum class TreeEntryKind : std::uint8_t { kFile = 0, kDirectory = 1, kSymlink = 2 };

// The object behind a listing entry.
struct BackingOid {
  struct Tree {
    TreeId id;
    friend bool operator==(const Tree&, const Tree&) = default;
  };
  struct Blob {
    BlobId id;
    friend bool operator==(const Blob&, const Blob&) = default;
  };
  // The sides of a conflicted file, each list in stored order (one more add than removes).
  struct Conflict {
    std::vector<BlobId> adds;
    std::vector<BlobId> removes;
    friend bool operator==(const Conflict&, const Conflict&) = default;
  };
  std::variant<Tree, Blob, Conflict> value;
  friend bool operator==(const BackingOid&, const BackingOid&) = default;
};

struct RepoTreeEntry {
  std::string name;  // as the service sent it
  BackingOid oid;
  std::uint64_t size = 0;  // size_bytes as reported
  std::uint32_t mode = 0;  // git mode bits, unchanged
  TreeEntryKind kind = TreeEntryKind::kFile;

  // Consumes a wire entry. A missing id becomes 20 zero bytes; a kind other than blob, tree or
  // symlink becomes a file (with a warning event). The symlink target on the wire is dropped.
  static RepoTreeEntry from_proto(vcs::TreeEntry&& entry);

  friend bool operator==(const RepoTreeEntry&, const RepoTreeEntry&) = default;
};

// The name of a wire tree-entry kind as events show it: "Unspecified", "Blob", "Tree", "Commit",
// "Symlink"; any value outside 0..4 is "Unspecified".
std::string_view wire_kind_name(int kind);

}  // namespace kivo::client
