/*
 * Gives revisions and access modes their debug names, and turns a wire tree entry into a
 * RepoTreeEntry. The entry's object id is copied byte by byte. Its wire kind picks both the entry
 * kind and which id variant the entry holds. An unknown kind is logged by its wire name and then
 * treated as a file.
 */
#include "client/types.hpp"

#include "client/errors.hpp"
#include "kivo/vcs/vcs.pb.h"
#include "platform/tracing.hpp"

namespace kivo::client {

std::string debug_string(const Revision& rev) {
  if (const auto* c = std::get_if<Revision::Change>(&rev.value)) {
    return "Change(" + debug_string(c->id) + ")";
  }
  return "Bookmark(" + quoted(std::get<Revision::Bookmark>(rev.value).name) + ")";
}

std::string_view debug_name(AccessMode mode) {
  return mode == AccessMode::kReadOnly ? "ReadOnly" : "ReadWrite";
}

std::string_view wire_kind_name(int kind) {
  switch (kind) {
    case 1:
      return "Blob";
    case 2:
      return "Tree";
    case 3:
      return "Commit";
    case 4:
      return "Symlink";
    default:
      return "Unspecified";
  }
}

RepoTreeEntry RepoTreeEntry::from_proto(vcs::TreeEntry&& entry) {
  std::array<std::uint8_t, kObjectIdLen> id{};
  // An id that is absent or has any other length than kObjectIdLen leaves `id` all zeros instead
  // of failing.
  if (entry.has_target_oid() && entry.target_oid().value().size() == kObjectIdLen) {
    const auto& v = entry.target_oid().value();
    for (std::size_t i = 0; i < kObjectIdLen; ++i) id[i] = static_cast<std::uint8_t>(v[i]);
  }
  RepoTreeEntry out;
  out.size = entry.size_bytes();
  out.mode = entry.mode();
  int kind = static_cast<int>(entry.kind());
  switch (kind) {
    case 1:
      out.kind = TreeEntryKind::kFile;
      out.oid.value = BackingOid::Blob{BlobId(id)};
      break;
    case 2:
      out.kind = TreeEntryKind::kDirectory;
      out.oid.value = BackingOid::Tree{TreeId(id)};
      break;
    case 4:
      out.kind = TreeEntryKind::kSymlink;
      out.oid.value = BackingOid::Blob{BlobId(id)};
      break;
    // Kind 3 (Commit) and kind 0 also land here, so such an entry becomes a file whose blob id
    // holds the copied id bytes.
    default:
      KIVO_EVENT(platform::tracing::Level::Warn, "kivo_core::kivo_data::types",
                 "unknown tree entry kind, treating as File", {"kind", wire_kind_name(kind)},
                 {"name", entry.name()});
      out.kind = TreeEntryKind::kFile;
      out.oid.value = BackingOid::Blob{BlobId(id)};
      break;
  }
  // The name is moved only after the switch, because the warning event in the default case still
  // reads entry.name().
  out.name = std::move(*entry.mutable_name());
  return out;
}

}  // namespace kivo::client
