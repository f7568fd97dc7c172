// The engine's side of the local-only tree: directory nodes of inodes, making parents, the
// conversion of tree failures, and teardown while nodes and handles are still held.
#include <functional>
#include <source_location>
#include <string_view>
#include <vector>

#include "engine_fixture.hpp"
#include "local_tree_key.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll::testing {
namespace {

// Views the string's characters as bytes without copying, so the string must outlive the span.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

class EngineLocalTest : public core::testing::ScratchDirTest {
 protected:
  std::shared_ptr<KivoLL> make_engine() {
    // The local-only heap lives under the scratch root, in the chunk subdirectory name the engine
    // itself uses, and the engine is assembled around it with "acme" at inode 2.
    auto tree = EphemeralHeap::create(root() / "ephemeral" / std::string(kEphemeralChunkDir), 1 << 20);
    EXPECT_TRUE(tree);
    return engine_with_orgs({"acme"}, KivoLL::Parts{.ephemeral = std::move(*tree)});
  }
};

TEST_F(EngineLocalTest, DirectoryNodeOnlyForLocalOnlyDirectories) {
  auto engine = make_engine();
  // Inode 2 is "acme" from engine_with_orgs, so "web" becomes a repository root below it.
  InodeRef repo = make_child(*engine, 2, "web", InodeType::kDirectory);
  NodeRef dir_node = engine->ephemeral()->ensure_dirs(LocalTreeKeyForTests::key(), "acme", "web", "build");
  NodeRef file_node = *EphemeralNode::new_file(engine->ephemeral()->heap(), bytes("x"), 0644);
  InodeRef local_dir = make_child(*engine, repo.addr(), "build", InodeType::kDirectory, InodeBacking::local_only(dir_node));
  InodeRef local_file = make_child(*engine, repo.addr(), "x.o", InodeType::kFile, InodeBacking::local_only(file_node));
  InodeRef synthetic_dir = make_child(*engine, repo.addr(), "made", InodeType::kDirectory);
  // ephemeral_dir_node returns a node only when the record is backed by a local-only directory
  // node. A local-only file, a synthetic directory and an unknown number all give null.
  EXPECT_EQ(engine->ephemeral_dir_node(local_dir.addr()), dir_node);
  EXPECT_EQ(engine->ephemeral_dir_node(local_file.addr()), nullptr);
  EXPECT_EQ(engine->ephemeral_dir_node(synthetic_dir.addr()), nullptr);
  EXPECT_EQ(engine->ephemeral_dir_node(9999), nullptr);
}

TEST_F(EngineLocalTest, MakingParentsGoesThroughTheEnginesTree) {
  auto engine = make_engine();
  const RepoTurn turn = turn_of(*engine, "acme", "web");
  // local_dirs creates every missing level of a/b/c in the turn's repository and returns the
  // deepest node. A repeat call finds the same node instead of making new ones.
  NodeRef deep = EngineTables::names(*engine).local_dirs(turn, "a/b/c");
  EXPECT_EQ(engine->ephemeral()->resolve_path("acme", "web", "a/b/c"), deep);
  EXPECT_EQ(EngineTables::names(*engine).local_dirs(turn, "a/b/c"), deep);
  EXPECT_EQ(engine->ephemeral()->resolve_path("acme", "api", "a"), nullptr) << "made in the turn's repository only";
  // An engine assembled without a local-only heap cannot make local directories, and local_dirs
  // returns null instead of failing.
  auto bare = KivoLL::assemble({});
  const RepoTurn bare_turn = turn_of(*bare, "acme", "web");
  EXPECT_EQ(EngineTables::names(*bare).local_dirs(bare_turn, "a"), nullptr);
}

TEST_F(EngineLocalTest, TreeFailuresBecomeFaults) {
  // A heap I/O error becomes a system fault whose text joins the heap's context with the system
  // message for the error number.
  const auto io = EphemeralHeapError::heap(IoError::os(ENOSPC, "backing heap memory in /tmp/h"));
  const LlError system = fault_from_error(io);
  EXPECT_EQ(to_string(system), "system error: backing heap memory in /tmp/h: No space left on device");

  const auto here = std::source_location::current();
  // An internal fault carries the source location it was given, as file, line and column.
  const LlError internal = fault_from_error(EphemeralHeapError::wrong_node_kind(), here);
  EXPECT_EQ(to_string(internal), "internal kivo bug: ephemeral heap: wrong node kind for operation (at " +
                                     std::string(here.file_name()) + ":" + std::to_string(here.line()) + ":" +
                                     std::to_string(here.column()) + ")");
}

TEST_F(EngineLocalTest, EngineEndsWhileHandlesAndNodesAreStillHeld) {
  auto engine = make_engine();
  InodeRef repo = make_child(*engine, 2, "web", InodeType::kDirectory);
  NodeRef node = *EphemeralNode::new_file(engine->ephemeral()->heap(), bytes("local bytes"), 0644);
  InodeRef file = make_child(*engine, repo.addr(), "x.o", InodeType::kFile, InodeBacking::local_only(node));
  const auto dir = engine->ephemeral()->heap().dir();
  // Releasing the engine while a handle and a node are still held must still delete the heap's
  // chunk files.
  engine.reset();
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the local-only heap deleted its chunk files";
  // The node's structure outlives the engine; its content is gone with the heap and freeing it
  // touches nothing.
  EXPECT_EQ(node->kind(), EphemeralNode::Kind::kFile);
  // The node and the inode handles are released only after the engine, so this checks that freeing
  // them then does not touch the deleted heap.
  node.reset();
  file = InodeRef();
  repo = InodeRef();
}

// The local-only directories made on the way to what was placed below a stored directory stand in
// for it: once the service pruned it they go, unless a file, a link or a directory made here (by
// mkdir) is still below them.
TEST_F(EngineLocalTest, APrunedDirectorysLocalStandInGoesUnlessSomethingIsLeftInIt) {
  auto engine = make_engine();
  InodeRef repo = make_child(*engine, 2, "web", InodeType::kDirectory);
  NamespaceState& names = EngineTables::names(*engine);
  const RepoTurn turn = turn_of(*engine, "acme", "web");
  EphemeralHeap* local = engine->ephemeral();
  ASSERT_NE(local, nullptr);
  struct Case {
    const char* what;
    std::function<void()> below;  // what is put below "b/e" before the drop of "b"
    bool dropped;
  };
  // Makes the directories down to dir if needed and puts an empty file named name into the deepest
  // one.
  const auto file = [&](std::string_view dir, const char* name) {
    ASSERT_TRUE(names.put_local(turn, *names.local_dirs(turn, dir), name,
                                *EphemeralNode::new_file(local->heap(), {}, 0644)));
  };
  const std::vector<Case> cases = {
      {"directories made on the way only", [] {}, true},
      {"a file deep down", [&] { file("b/e/f", "x.log"); }, false},
      {"a link", [&] { ASSERT_TRUE(names.put_local(turn, *names.local_dirs(turn, "b/e"), "l",
                                                   *EphemeralNode::new_symlink(local->heap(), {}))); }, false},
      {"a directory made here", [&] { names.local_dirs(turn, "b/e/new")->mark_made_here(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case first makes b/e locally, so b holds only directories made on the way unless the
    // case adds something below.
    ASSERT_TRUE(names.local_dirs(turn, "b/e"));
    c.below();
    // drop_local_stand_in removes b and returns its node only when nothing but on-the-way
    // directories lies beneath it.
    const NodeRef dropped = names.drop_local_stand_in(turn, "b");
    EXPECT_EQ(dropped != nullptr, c.dropped);
    EXPECT_EQ(local->resolve_path("acme", "web", "b") == nullptr, c.dropped);
    // When b is kept, it is taken out by hand so the next case starts from a repository without b.
    if (!dropped) {
      EXPECT_TRUE(names.take_local(turn, *local->repo_root("acme", "web"), "b"));
    }
  }
  // After the loop b is gone, so dropping it again finds nothing, and so does a path whose parent
  // never existed.
  EXPECT_EQ(names.drop_local_stand_in(turn, "b"), nullptr) << "nothing there";
  EXPECT_EQ(names.drop_local_stand_in(turn, "missing/deeper"), nullptr);
}

}  // namespace
}  // namespace kivo::core::ll::testing
