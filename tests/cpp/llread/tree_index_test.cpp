// How the engine reads a stored tree listing: which names it keeps, how it finds one, and the
// attributes a listed entry gets from its git mode and kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kivo_ll/tables/tree_index.hpp"

namespace kivo::core::ll::testing {
namespace {

using client::RepoTreeEntry;
using client::TreeEntryKind;

// A regular-file entry with a default blob id and mode 100644 as a decimal literal; only the name
// and size vary.
RepoTreeEntry file(std::string name, std::uint64_t size = 1) {
  RepoTreeEntry e;
  e.name = std::move(name);
  e.oid = client::BackingOid{client::BackingOid::Blob{}};
  e.size = size;
  e.mode = 100644;
  return e;
}

TEST(TreeEntryNames, OnlySinglePathComponentsAreValid) {
  struct Case {
    std::string name;
    bool valid;
  };
  // A leading ".." is allowed, but not "." or ".." alone. Empty names, any '/', and embedded NULs
  // are rejected. The (pointer, 3) constructor keeps a NUL that a plain C string would end at.
  for (const Case& c : {Case{"a", true}, Case{"..a", true}, Case{"a b", true}, Case{".gitignore", true},
                        Case{"", false}, Case{".", false}, Case{"..", false}, Case{"a/b", false}, Case{"/", false},
                        Case{std::string("a\0b", 3), false}, Case{std::string(1, '\0'), false}}) {
    EXPECT_EQ(valid_entry_name(c.name), c.valid) << '"' << c.name << '"';
  }
}

TEST(TreeEntryAttrs, PermissionBitsFollowTheGitMode) {
  struct Case {
    std::uint32_t mode;
    std::uint16_t perm;
  };
  for (const Case& c : {// the octal digits as a decimal number
                        // Each mode maps to the same permission whether written in decimal or in
                        // octal: 40000, 100755 and 160000 give 0755, 120000 gives 0777, and 100644
                        // and 100664 give 0644.
                        Case{40000, 0755}, Case{100755, 0755}, Case{160000, 0755}, Case{120000, 0777},
                        Case{100644, 0644}, Case{100664, 0644},
                        // the mode's own value
                        Case{040000, 0755}, Case{0100755, 0755}, Case{0160000, 0755}, Case{0120000, 0777},
                        Case{0100644, 0644},
                        // anything else
                        Case{0, 0644}, Case{0755, 0644}, Case{0777, 0644}}) {
    EXPECT_EQ(perm_from_git_mode(c.mode), c.perm) << c.mode;
  }
}

TEST(TreeEntryAttrs, StoredEntryAttributes) {
  RepoTreeEntry link = file("l", 9);
  link.mode = 120000;
  link.kind = TreeEntryKind::kSymlink;
  const WallTime stamp = WallTime(std::chrono::seconds(1700000000));
  // The arguments are the entry, parent 7, address 42, one stamp used for both times, uid and gid.
  // Size comes from the entry, perm from the mode, and itype from the kind.
  const InodeAttr attr = stored_entry_attr(link, 7, 42, stamp, 1000, 100);
  EXPECT_EQ(attr.parent, std::optional<InodeNo>(7));
  EXPECT_EQ(attr.addr, 42u);
  EXPECT_EQ(attr.crtime, stamp);
  EXPECT_EQ(attr.mtime, stamp);
  EXPECT_EQ(attr.size, 9u);
  EXPECT_EQ(attr.uid, 1000u);
  EXPECT_EQ(attr.gid, 100u);
  EXPECT_EQ(attr.perm, 0777);
  EXPECT_EQ(attr.itype, InodeType::kSymlink);
  EXPECT_EQ(itype_of(TreeEntryKind::kDirectory), InodeType::kDirectory);
  EXPECT_EQ(itype_of(TreeEntryKind::kFile), InodeType::kFile);
}

TEST(TreeIndexBuild, DropsInvalidNamesKeepsOrderAndFindsTheFirstOfEqualNames) {
  TreeListing listing = {file("b"),    file(".."), file("a", 1), file(""),   file("x/y"),
                         file("a", 2), file("."),  file("c"),    file(std::string("n\0l", 3))};
  std::vector<std::string> dropped;
  // The callback runs once for each dropped name, in listing order.
  auto index = TreeIndex::build(listing, [&](std::string_view name) { dropped.emplace_back(name); });

  std::vector<std::string> kept;
  for (const auto& e : index->entries()) kept.push_back(e.name);
  // Both "a" entries are kept in the entries, even though find returns only one of them.
  EXPECT_EQ(kept, (std::vector<std::string>{"b", "a", "a", "c"}));
  EXPECT_EQ(dropped, (std::vector<std::string>{"..", "", "x/y", ".", std::string("n\0l", 3)}));

  ASSERT_NE(index->find("a"), nullptr);
  EXPECT_EQ(index->find("a")->size, 1u) << "the first entry of a name wins";
  EXPECT_EQ(index->find("c")->name, "c");
  for (std::string_view absent : {"", "..", "x/y", "A", "ab", "d"}) EXPECT_EQ(index->find(absent), nullptr) << absent;
}

TEST(TreeIndexBuild, FindsEveryNameOfALargeListing) {
  TreeListing listing;
  // Each entry's size is its index, so a found entry can be checked against the name it was looked
  // up by.
  for (int i = 0; i < 5000; ++i) listing.push_back(file("f" + std::to_string(i), i));
  auto index = TreeIndex::build(listing);
  for (int i = 0; i < 5000; ++i) {
    const RepoTreeEntry* e = index->find("f" + std::to_string(i));
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(e->size, static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(index->find("f5000"), nullptr);
  EXPECT_EQ(TreeIndex::build({})->find("x"), nullptr) << "an empty tree";
}

TEST(TreeIndexCache, KeepsIndexesByTreeIdWithinItsCapacity) {
  auto small = TreeIndex::build({file("a")});
  // The capacity is three times the weight of a one-entry index.
  TreeIndexCache cache(small->weight() * 3);
  client::TreeId one, two;
  one.bytes[0] = 1;
  two.bytes[0] = 2;
  cache.insert(one, small);
  EXPECT_EQ(cache.get(one), small);
  EXPECT_EQ(cache.get(two), nullptr);

  TreeListing big;
  for (int i = 0; i < 100; ++i) big.push_back(file("f" + std::to_string(i)));
  // A 100-entry index is heavier than the capacity, so this insert keeps nothing and leaves "one"
  // in place.
  cache.insert(two, TreeIndex::build(big));
  EXPECT_EQ(cache.get(two), nullptr) << "an index heavier than the whole cache is not kept";
  EXPECT_EQ(cache.get(one), small);
}

}  // namespace
}  // namespace kivo::core::ll::testing
