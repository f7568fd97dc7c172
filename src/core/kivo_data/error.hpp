// DataError: the one error type of the repository data layer.
//
// Names what was not found, refuses writes on a read-only mount, carries internal faults, and
// wraps each failure of the service client (`client::SdkError`) with the name of the failed
// call and the object it was about. The inode engine shows these display texts unchanged, so
// they are fixed here, in one place. The `sdk_op` names and `sdk_resource` helpers are the
// only ways callers should build an Sdk error's context. Plain values; building one cannot
// fail and logs nothing.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

#include "client/errors.hpp"
#include "client/ids.hpp"
#include "client/types.hpp"
#include "core/shared/fault_detail.hpp"

namespace kivo::core {

// Which call failed and on what. `op` is one of the static names of `sdk_op`.
struct SdkContext {
  std::string_view op;
  std::string resource;
};

struct ErrorWithContext {
  SdkContext context;
  client::SdkError source;
};

struct DataError {
  struct OrgNotFound {
    std::string org;
  };
  struct RepoNotFound {
    std::string org;
    std::string repo;
  };
  struct ReadOnly {};
  struct MountModeMismatch {  // produced by no operation; kept for its text
    std::string org;
  };
  struct CommitHasConflicts {  // produced by no operation; kept for its text
    client::CommitId commit;
  };
  struct Sdk {
    ErrorWithContext inner;
  };
  struct Fault {
    FaultDetail detail;
  };
  std::variant<OrgNotFound, RepoNotFound, ReadOnly, MountModeMismatch, CommitHasConflicts, Sdk, Fault> value;

  static DataError org_not_found(std::string org) { return {OrgNotFound{std::move(org)}}; }
  static DataError repo_not_found(std::string org, std::string repo) {
    return {RepoNotFound{std::move(org), std::move(repo)}};
  }
  static DataError read_only() { return {ReadOnly{}}; }
  static DataError sdk(std::string_view op, std::string resource, client::SdkError source) {
    return {Sdk{ErrorWithContext{SdkContext{op, std::move(resource)}, std::move(source)}}};
  }
  static DataError sdk(std::string_view op, std::string resource, client::VcsError source) {
    return sdk(op, std::move(resource), client::SdkError{std::move(source)});
  }
  static DataError sdk(std::string_view op, std::string resource, client::RestError source) {
    return sdk(op, std::move(resource), client::SdkError{std::move(source)});
  }
  static DataError fault(FaultDetail detail) { return {Fault{std::move(detail)}}; }
  static DataError internal(std::string message, std::source_location where = std::source_location::current()) {
    return fault(FaultDetail::internal(std::move(message), where));
  }
  static DataError system(std::string error, std::source_location where = std::source_location::current()) {
    return fault(FaultDetail::system(std::move(error), where));
  }

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
};

// The names of the client calls the data layer and the write path wrap.
namespace sdk_op {
inline constexpr std::string_view kGetBlob = "get_blob";
inline constexpr std::string_view kListTree = "list_tree";
inline constexpr std::string_view kGetCommit = "get_commit";
inline constexpr std::string_view kResolveRev = "resolve_rev";
inline constexpr std::string_view kGetChange = "get_change";
inline constexpr std::string_view kListChanges = "list_changes";
inline constexpr std::string_view kListBookmarks = "list_bookmarks";
inline constexpr std::string_view kVcsChannel = "vcs_channel";
inline constexpr std::string_view kListRepos = "list_repos";
inline constexpr std::string_view kSnapshot = "snapshot";
inline constexpr std::string_view kCreateFromRev = "create_from_rev";
inline constexpr std::string_view kCreateBookmark = "create_bookmark";
inline constexpr std::string_view kModifyFile = "modify_file";
inline constexpr std::string_view kCreateFromCommit = "create_from_commit";
inline constexpr std::string_view kCreateFile = "create_file";
inline constexpr std::string_view kDeletePath = "delete_path";
inline constexpr std::string_view kMovePath = "move_path";
inline constexpr std::string_view kSetSymlink = "set_symlink";
inline constexpr std::string_view kSetMode = "set_mode";
}  // namespace sdk_op

// The resource texts of an Sdk error's context. Names appear as given, never quoted.
namespace sdk_resource {
// organisation + "/" + repository
std::string repo(std::string_view org, std::string_view repo);
// what + " in " + organisation + "/" + repository
std::string in_repo(std::string_view what, std::string_view org, std::string_view repo);
template <class Tag>
std::string object_in(const client::IdBytes<Tag, client::kObjectIdLen>& id, std::string_view org,
                      std::string_view repo) {
  return in_repo(client::to_hex(id), org, repo);
}
// "from=" + hex + " in " + organisation + "/" + repository
std::string changes_from(const client::CommitId& start, std::string_view org, std::string_view repo);
// The debug form of the revision, alone or followed by " in " + organisation + "/" + repository.
std::string revision(const client::Revision& rev);
std::string revision_in(const client::Revision& rev, std::string_view org, std::string_view repo);
std::string change_in(const client::ChangeId& id, std::string_view org, std::string_view repo);
}  // namespace sdk_resource

std::string to_string(const SdkContext& c);       // op + " on " + resource
std::string to_string(const DataError& e);        // the display texts
std::string debug_string(const SdkContext& c);    // SdkContext { op: "...", resource: "..." }
std::string debug_string(const ErrorWithContext& e);
std::string debug_string(const DataError& e);     // VariantName(payload...)
std::ostream& operator<<(std::ostream& os, const DataError& e);

}  // namespace kivo::core
