// The local-only tree: paths, node contents, wrong kinds, and directories made concurrently.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include "core/kivo_ll/heaps/ephemeral_heap.hpp"
#include "heap_fixture.hpp"
#include "platform/tracing.hpp"
#include "local_tree_key.hpp"

namespace kivo::core::testing {
namespace {

namespace tracing = platform::tracing;
using ll::InodeType;

// Views the string's characters as bytes without copying them.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string text(const std::optional<SharedBytes>& b) { return b ? std::string((*b)->view()) : "<none>"; }

// Each test gets a fresh heap under its own scratch directory. TearDown drops the tree before the
// base fixture's teardown runs.
class EphemeralHeapTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    auto made = EphemeralHeap::create(root() / "ephemeral" / std::string(kEphemeralChunkDir), 1 << 20);
    ASSERT_TRUE(made) << to_string(made.error());
    tree_ = std::move(*made);
  }
  void TearDown() override {
    tree_.reset();
    ScratchDirTest::TearDown();
  }
  NodeRef file(std::string_view content, std::uint16_t mode = 0644) {
    auto f = EphemeralNode::new_file(tree_->heap(), bytes(content), mode);
    EXPECT_TRUE(f);
    return *f;
  }
  std::unique_ptr<EphemeralHeap> tree_;
};

// resolve_path treats nullopt, "" and "//" alike as the repository root. Empty components and a
// leading "/" are skipped. "." is looked up as an ordinary child name. Any path that continues
// past a file yields nullptr.
TEST_F(EphemeralHeapTest, PathsSkipEmptyComponentsAndStopAtFiles) {
  NodeRef root = tree_->resolve_path("acme", "web", std::nullopt);
  ASSERT_TRUE(root && root->is_dir());
  EXPECT_EQ(tree_->resolve_path("acme", "web", ""), root);
  EXPECT_EQ(tree_->resolve_path("acme", "web", "//"), root);
  NodeRef b = tree_->ensure_dirs(LocalTreeKeyForTests::key(), "acme", "web", "a/b");
  // Stores a file literally named "." under a, which "a/." must then find.
  ASSERT_TRUE(root->lookup_child("a")->node->insert_child(LocalTreeKeyForTests::key(), ".", file("dot")));
  ASSERT_TRUE(b->insert_child(LocalTreeKeyForTests::key(), "f", file("x")));
  EXPECT_EQ(tree_->resolve_path("acme", "web", "a//b/"), b);
  EXPECT_EQ(tree_->resolve_path("acme", "web", "/a/b"), b);
  EXPECT_EQ(text(tree_->resolve_path("acme", "web", "a/.")->read_all()), "dot") << "'.' is a plain name";
  EXPECT_EQ(tree_->resolve_path("acme", "web", "a/b/f/g"), nullptr) << "nothing lies below a file";
  EXPECT_EQ(tree_->resolve_path("acme", "web", "a/missing"), nullptr);
  EXPECT_NE(tree_->repo_root("acme", "api"), root) << "each repository has its own tree";
}

TEST_F(EphemeralHeapTest, NodesReportTypeModeAndSize) {
  NodeRef dir = EphemeralNode::new_dir(0700);
  ASSERT_TRUE(dir->insert_child(LocalTreeKeyForTests::key(), "f", file("hello", 0640)));
  auto link = EphemeralNode::new_symlink(tree_->heap(), bytes("../target"));
  ASSERT_TRUE(link && dir->insert_child(LocalTreeKeyForTests::key(), "l", *link));
  struct Case {
    NodeStat st;
    InodeType itype;
    std::uint16_t mode;
    std::uint64_t size;
  };
  // Expected sizes: the directory reports 2, one per child (f and l). The link reports 9, the
  // length of "../target". The file reports 5, the length of "hello". A link's mode is always
  // 0777.
  for (const auto& c : {Case{dir->stat(), InodeType::kDirectory, 0700, 2}, Case{(*link)->stat(), InodeType::kSymlink, 0777, 9},
                        Case{dir->lookup_child("f")->node->stat(), InodeType::kFile, 0640, 5}}) {
    EXPECT_EQ(c.st.itype, c.itype);
    EXPECT_EQ(c.st.mode, c.mode);
    EXPECT_EQ(c.st.size, c.size);
  }
  auto entry = dir->lookup_child("l");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "l");
  EXPECT_EQ(entry->itype, InodeType::kSymlink);
  EXPECT_EQ(entry->mode, 0777);
  EXPECT_EQ((*link)->read_link(), "../target");
  (*link)->set_mode(0600);
  // set_mode on a link is accepted but leaves the reported mode at 0777.
  EXPECT_EQ((*link)->stat().mode, 0777) << "a link has no mode of its own";
  std::set<std::string> names;
  for (const auto& e : dir->list_children()) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"f", "l"}));
}

TEST_F(EphemeralHeapTest, WritesAndTruncationShapeTheContent) {
  struct Case {
    std::string before;
    std::uint64_t offset;
    std::string data;
    std::string after;
  };
  // Each write returns the count of bytes written. Writing past the end zero-fills the gap: "" at
  // 10 gives ten NULs then "data". An in-range write overwrites only its span ("abcd" at 1 gives
  // "aXYd"). A write straddling the end extends it ("abcd" at 3 gives "abcxyz"). Even an empty
  // write at 5 on "ab" extends it to five bytes.
  const Case cases[] = {
      {"", 10, "data", std::string(10, '\0') + "data"},
      {"abcd", 1, "XY", "aXYd"},
      {"abcd", 3, "xyz", "abcxyz"},
      {"abcd", 4, "ef", "abcdef"},
      {"ab", 5, "", std::string("ab\0\0\0", 5)},
  };
  for (const auto& c : cases) {
    NodeRef f = file(c.before);
    auto n = f->write_at(tree_->heap(), c.offset, bytes(c.data));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.data.size());
    EXPECT_EQ(text(f->read_all()), c.after) << c.before << " @" << c.offset;
  }
  NodeRef f = file("abcdef");
  // read_range is clamped to the end: (4,100) gives "ef". A start at or past the end gives an
  // empty value rather than none, even with the largest length.
  EXPECT_EQ(text(f->read_range(2, 3)), "cde");
  EXPECT_EQ(text(f->read_range(4, 100)), "ef");
  EXPECT_EQ(text(f->read_range(6, 1)), "");
  EXPECT_EQ(text(f->read_range(60, ~std::uint64_t{0})), "");
  // Truncating past the end grows the file with NULs; truncating to a smaller length cuts it.
  ASSERT_TRUE(f->truncate(tree_->heap(), 8));
  EXPECT_EQ(text(f->read_all()), std::string("abcdef\0\0", 8));
  ASSERT_TRUE(f->truncate(tree_->heap(), 2));
  EXPECT_EQ(text(f->read_all()), "ab");
}

// File-only calls on a directory, and child calls on a file, fail with WrongNodeKind. lookup, list
// and remove on a file return nothing, empty or nullptr rather than an error.
TEST_F(EphemeralHeapTest, CallsOnTheWrongKindOfNode) {
  NodeRef dir = EphemeralNode::new_dir(0755);
  NodeRef f = file("x");
  auto written = dir->write_at(tree_->heap(), 0, bytes("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(to_string(written.error()), "ephemeral heap: wrong node kind for operation");
  EXPECT_EQ(debug_string(written.error()), "WrongNodeKind");
  EXPECT_FALSE(dir->truncate(tree_->heap(), 0));
  EXPECT_FALSE(f->insert_child(LocalTreeKeyForTests::key(), "y", file("y")));
  EXPECT_FALSE(f->child_or_insert(LocalTreeKeyForTests::key(), "y", file("y")));
  EXPECT_FALSE(dir->read_all());
  EXPECT_FALSE(dir->read_range(0, 1));
  EXPECT_FALSE(f->read_link());
  EXPECT_FALSE(f->lookup_child("y"));
  EXPECT_TRUE(f->list_children().empty());
  EXPECT_EQ(f->remove_child(LocalTreeKeyForTests::key(), "y"), nullptr);
}

// insert_child replaces an entry of the same name, and remove_child hands back the removed node.
// Anyone still holding an old node can keep reading it.
TEST_F(EphemeralHeapTest, ReplacedOrRemovedNodesStayReadableByTheirHolders) {
  NodeRef dir = tree_->repo_root("acme", "web");
  NodeRef old_file = file("old");
  ASSERT_TRUE(dir->insert_child(LocalTreeKeyForTests::key(), "f", old_file));
  ASSERT_TRUE(dir->insert_child(LocalTreeKeyForTests::key(), "f", file("new")));
  EXPECT_EQ(text(dir->lookup_child("f")->node->read_all()), "new");
  EXPECT_EQ(text(old_file->read_all()), "old");
  NodeRef removed = dir->remove_child(LocalTreeKeyForTests::key(), "f");
  EXPECT_EQ(text(removed->read_all()), "new");
  EXPECT_FALSE(dir->lookup_child("f"));

  NodeRef kept = tree_->ensure_dirs(LocalTreeKeyForTests::key(), "acme", "web", "keep");
  ASSERT_TRUE(kept->insert_child(LocalTreeKeyForTests::key(), "inner", file("still here")));
  // remove_repo detaches the repository's whole tree. Nodes already held keep their content, and
  // repo_root afterwards returns a new empty root. A repository with no entry is left alone.
  tree_->remove_repo(LocalTreeKeyForTests::key(), "acme", "web");
  tree_->remove_repo(LocalTreeKeyForTests::key(), "acme", "nothing");  // no entry: nothing happens
  EXPECT_EQ(text(kept->lookup_child("inner")->node->read_all()), "still here");
  EXPECT_TRUE(tree_->repo_root("acme", "web")->list_children().empty()) << "a removed repository starts afresh";
}

// ensure_dirs creates each missing component as a 0755 directory and returns the deepest one. With
// nullopt it returns the repository root.
TEST_F(EphemeralHeapTest, MakingParentsCreatesEachMissingDirectory) {
  NodeRef c = tree_->ensure_dirs(LocalTreeKeyForTests::key(), "acme", "web", "a/b/c");
  NodeRef node = tree_->repo_root("acme", "web");
  for (std::string_view name : {"a", "b", "c"}) {
    auto entry = node->lookup_child(name);
    ASSERT_TRUE(entry) << name;
    EXPECT_EQ(entry->itype, InodeType::kDirectory);
    EXPECT_EQ(entry->mode, 0755);
    node = entry->node;
  }
  EXPECT_EQ(node, c);
  EXPECT_EQ(tree_->ensure_dirs(LocalTreeKeyForTests::key(), "acme", "web", std::nullopt), tree_->repo_root("acme", "web"));
}

// When a component is a file, ensure_dirs logs exactly one error and still returns a directory,
// but that directory is not attached, so "f/sub" does not resolve.
TEST_F(EphemeralHeapTest, MakingParentsBelowAFileLogsAndGoesOnUnattached) {
  auto sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink installed(sink);
  ASSERT_TRUE(tree_->repo_root("acme", "web")->insert_child(LocalTreeKeyForTests::key(), "f", file("x")));
  NodeRef made = tree_->ensure_dirs(LocalTreeKeyForTests::key(), "acme", "web", "f/sub/deeper");
  ASSERT_TRUE(made && made->is_dir());
  const auto events = sink->events_matching("failed to add ephemeral parent dir");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, tracing::Level::Error);
  EXPECT_EQ(tree_->resolve_path("acme", "web", "f/sub"), nullptr);
}

// A barrier releases eight threads together, and each calls ensure_dirs on the same path, then
// adds its own child. If any thread had received its own "b", its child would be missing from the
// resolved one, so a count of kThreads shows all of them shared one directory. Each round uses a
// fresh path so the race repeats from empty.
TEST_F(EphemeralHeapTest, ConcurrentParentsShareOneDirectory) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    const std::string path = "r" + std::to_string(round) + "/a/b";
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        NodeRef dir = tree_->ensure_dirs(LocalTreeKeyForTests::key(), "acme", "web", path);
        ASSERT_TRUE(dir->insert_child(LocalTreeKeyForTests::key(), "child" + std::to_string(t), EphemeralNode::new_dir(0755)));
      });
    }
    for (auto& t : threads) t.join();
    NodeRef b = tree_->resolve_path("acme", "web", path);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->list_children().size(), static_cast<std::size_t>(kThreads)) << "no caller's child was lost";
  }
}

// child_or_insert returns the node now under the name plus whether it was inserted. On an existing
// entry the flag is false, the original directory and its children stay, and the offered 0700
// directory is discarded.
TEST_F(EphemeralHeapTest, MakingADirectoryNeverReplacesAnExistingOne) {
  NodeRef parent = tree_->repo_root("acme", "web");
  NodeRef first = EphemeralNode::new_dir(0755);
  ASSERT_TRUE(parent->child_or_insert(LocalTreeKeyForTests::key(), "d", first));
  ASSERT_TRUE(first->insert_child(LocalTreeKeyForTests::key(), "kept", file("k")));
  auto again = parent->child_or_insert(LocalTreeKeyForTests::key(), "d", EphemeralNode::new_dir(0700));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->second);
  EXPECT_EQ(again->first, first);
  EXPECT_TRUE(parent->lookup_child("d")->node->lookup_child("kept"));
}

TEST_F(EphemeralHeapTest, HeapFailuresComeBackAsHeapErrors) {
  NodeRef f = file("abc");
  // Room for this offset would need a chunk file larger than any file can be.
  MmapHeap& heap = tree_->heap();
  // The failure comes from the heap rather than from the node kind. to_string gives back the text
  // carried in the Heap variant, and the file keeps its old content.
  auto grown = f->write_at(heap, 1ull << 62, bytes("x"));
  ASSERT_FALSE(grown);
  EXPECT_FALSE(grown.error().is_wrong_node_kind());
  EXPECT_EQ(to_string(grown.error()), std::get<EphemeralHeapError::Heap>(grown.error().value).error.text);
  EXPECT_EQ(text(f->read_all()), "abc") << "a failed write leaves the file as it was";
}

}  // namespace
}  // namespace kivo::core::testing
