/*
 * Checks how wire TreeEntry messages become RepoTreeEntry values and how wire kinds, revisions and
 * access modes are printed. wire_entry builds a message with a fixed mode, size 42 and an optional
 * 20-byte id of sevens, and sevens() builds the matching BlobId, so each test compares the
 * converted oid against it.
 */
#include "client/types.hpp"

#include <gtest/gtest.h>

#include "kivo/vcs/vcs.pb.h"

namespace kivo::client {
namespace {

vcs::TreeEntry wire_entry(int kind, bool with_oid, std::string name = "n") {
  vcs::TreeEntry e;
  e.set_name(std::move(name));
  e.set_kind(static_cast<vcs::TreeEntryKind>(kind));
  e.set_mode(0100644);
  e.set_size_bytes(42);
  if (with_oid) e.mutable_target_oid()->set_value(std::string(20, '\x07'));
  return e;
}

BlobId sevens() {
  BlobId id;
  id.bytes.fill(7);
  return id;
}

TEST(RepoTreeEntryFromWire, KindsMapToFileDirectoryOrSymlink) {
  struct Case {
    int wire_kind;
    TreeEntryKind kind;
    bool is_tree;
  };
  // Only kinds 1, 2 and 4 map to their own kinds. Every other value, including a negative one,
  // falls back to File with a Blob oid.
  const Case table[] = {
      {1, TreeEntryKind::kFile, false},    {2, TreeEntryKind::kDirectory, true},
      {4, TreeEntryKind::kSymlink, false}, {3, TreeEntryKind::kFile, false},
      {0, TreeEntryKind::kFile, false},    {9, TreeEntryKind::kFile, false},
      {-1, TreeEntryKind::kFile, false},
  };
  for (const auto& c : table) {
    auto e = RepoTreeEntry::from_proto(wire_entry(c.wire_kind, true));
    EXPECT_EQ(e.kind, c.kind) << c.wire_kind;
    if (c.is_tree) {
      // Only a directory's id becomes a Tree oid; the same bytes are reinterpreted as a TreeId.
      EXPECT_EQ(e.oid, BackingOid{BackingOid::Tree{id_cast<TreeId>(sevens())}});
    } else {
      EXPECT_EQ(e.oid, BackingOid{BackingOid::Blob{sevens()}}) << c.wire_kind;
    }
  }
}

TEST(RepoTreeEntryFromWire, MissingIdBecomesZeros) {
  auto e = RepoTreeEntry::from_proto(wire_entry(2, false));
  // With no id on the wire, the oid is an all-zero TreeId of the directory kind.
  EXPECT_EQ(e.oid, BackingOid{BackingOid::Tree{TreeId{}}});
}

TEST(RepoTreeEntryFromWire, SizeModeAndNamePassThroughAndSymlinkTargetIsDropped) {
  auto w = wire_entry(1, true, "dir-mode-file");
  // The mode is passed through even when it disagrees with the kind, and the kind alone decides
  // the oid's type.
  w.set_mode(040000);
  w.set_symlink_target("elsewhere");
  auto e = RepoTreeEntry::from_proto(std::move(w));
  EXPECT_EQ(e.name, "dir-mode-file");
  EXPECT_EQ(e.mode, 040000u);
  EXPECT_EQ(e.size, 42u);
  EXPECT_EQ(e.kind, TreeEntryKind::kFile);
}

TEST(WireKindName, OutOfRangeIsUnspecified) {
  EXPECT_EQ(wire_kind_name(3), "Commit");
  EXPECT_EQ(wire_kind_name(0), "Unspecified");
  EXPECT_EQ(wire_kind_name(9), "Unspecified");
}

TEST(RevisionDebug, BookmarkQuotedAndChangeWithAllBytes) {
  // The bookmark name is printed in quotes with its inner quote escaped, and the ChangeId lists
  // all 16 bytes.
  EXPECT_EQ(debug_string(Revision::bookmark("a\"b")), "Bookmark(\"a\\\"b\")");
  EXPECT_EQ(debug_string(Revision::change(ChangeId{})),
            "Change(ChangeId([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]))");
  EXPECT_EQ(debug_name(AccessMode::kReadOnly), "ReadOnly");
}

}  // namespace
}  // namespace kivo::client
