// The namespace state: names keep their numbers through moves, a forgotten name takes its time
// with it, owed ids are kept by the repository whose order marked them, every change is refused
// unless its caller holds that repository's order, and a file's lock changes only the
// local-only tree.
#include "core/kivo_data/write_handle.hpp"
#include "core/kivo_ll/tables/namespace_state.hpp"
#include "engine_fixture.hpp"
#include "platform/panic.hpp"

namespace kivo::core::ll::testing {
namespace {

class NamespaceStateTest : public ::testing::Test {
 protected:
  static constexpr InodeNo kAcme = 2;
  std::shared_ptr<KivoLL> engine = engine_with_orgs({"acme", "beta"});
  NamespaceState& names = engine->namespace_state();
  // Two repositories of one organisation, each with a directory in it.
  InodeRef web = make_child(*engine, kAcme, "web", InodeType::kDirectory);
  InodeRef api = make_child(*engine, kAcme, "api", InodeType::kDirectory);
  InodeRef src = make_child(*engine, web.addr(), "src", InodeType::kDirectory);
  InodeRef lib = make_child(*engine, api.addr(), "lib", InodeType::kDirectory);
};

TEST_F(NamespaceStateTest, MovingANameKeepsItsNumberUnlessTheTargetHasOne) {
  const RepoTurn turn = turn_of(*engine, "acme", "web");
  const InodeNo a = engine->child_addr(web.addr(), "a");
  names.move(turn, web.addr(), "a", src.addr(), "b");
  EXPECT_EQ(names.number_if_known(src.addr(), "b"), a);
  EXPECT_FALSE(names.number_if_known(web.addr(), "a"));

  const InodeNo c = engine->child_addr(web.addr(), "c");
  const InodeNo d = engine->child_addr(web.addr(), "d");
  names.move(turn, web.addr(), "c", web.addr(), "d");
  EXPECT_EQ(names.number_if_known(web.addr(), "d"), d) << "the target keeps its own number";
  EXPECT_FALSE(names.number_if_known(web.addr(), "c"));
  EXPECT_NE(engine->child_addr(web.addr(), "c"), c) << "the moved number is no longer reachable";

  const std::size_t before = names.names_size();
  names.move(turn, web.addr(), "never", web.addr(), "x");
  EXPECT_EQ(names.names_size(), before);
}

TEST_F(NamespaceStateTest, AForgottenNameTakesItsModificationTimeWithIt) {
  const InodeNo f = engine->child_addr(src.addr(), "f.txt");
  const WallTime stamp{};
  const WallTime written = stamp + std::chrono::seconds(5);
  engine->note_modified(f, written);
  EXPECT_EQ(engine->shown_mtime(f, stamp), written);
  const RepoTurn turn = turn_of(*engine, "acme", "web");
  EXPECT_EQ(names.forget(turn, src.addr(), "f.txt"), f);
  EXPECT_EQ(engine->shown_mtime(f, stamp), stamp);
  EXPECT_EQ(names.forget(turn, src.addr(), "f.txt"), std::nullopt) << "nothing left to forget";
}

TEST_F(NamespaceStateTest, OwedIdsAreKeptByTheRepositoryWhoseOrderMarkedThem) {
  PendingRewrite changed;
  changed.changed[web.addr()].insert("src");
  changed.changed[src.addr()].insert("a.c");
  {
    const RepoTurn turn = turn_of(*engine, "acme", "web");
    names.owe(turn, changed);
    EXPECT_TRUE(names.owes_name("acme", "web", src.addr(), "a.c"));
    EXPECT_TRUE(names.owes_dir("acme", "web", web.addr()));
    EXPECT_FALSE(names.owes_any("acme", "api"));

    EXPECT_TRUE(names.take_owed_name(turn, src.addr(), "a.c"));
    EXPECT_FALSE(names.take_owed_name(turn, src.addr(), "a.c")) << "taken once";
    EXPECT_FALSE(names.owes_name("acme", "web", src.addr(), "a.c"));
  }
  {
    // Another repository's order neither sees nor drops these marks.
    const RepoTurn other = turn_of(*engine, "acme", "api");
    EXPECT_FALSE(names.take_owed_name(other, web.addr(), "src"));
    names.forget_owed(other);
    EXPECT_TRUE(names.owes_name("acme", "web", web.addr(), "src"));
  }
  const RepoTurn turn = turn_of(*engine, "acme", "web");
  names.forget_owed(turn);
  EXPECT_FALSE(names.owes_any("acme", "web"));
}

// Every change asks for its repository's order: a proof that holds nothing, or the order of
// another repository, is refused before anything changes.
TEST_F(NamespaceStateTest, ChangesOutsideTheirRepositorysOrderAreRefused) {
  const InodeNo f = engine->child_addr(src.addr(), "f.txt");
  PendingRewrite changed;
  changed.changed[src.addr()].insert("f.txt");
  const RepoTurn no_turn;
  const RepoTurn other_repo = turn_of(*engine, "acme", "api");
  const WriteHandle no_handle;
  const RepoOrder unheld_handle(no_handle, "acme", "web");
  struct Case {
    const char* what;
    const RepoOrder* order;
    // Whether the changes kept by the proof's repository (owed ids, hidden paths, the local-only
    // tree) are refused as well: only a proof that holds nothing is.
    bool all_refused;
  };
  const RepoOrder empty(no_turn);
  const RepoOrder wrong(other_repo);
  for (const Case& c : {Case{"an empty turn", &empty, true}, Case{"a handle that holds nothing", &unheld_handle, true},
                        Case{"another repository's turn", &wrong, false}}) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW((void)names.forget(*c.order, src.addr(), "f.txt"), platform::Panic);
    EXPECT_THROW(names.move(*c.order, src.addr(), "f.txt", web.addr(), "g.txt"), platform::Panic);
    EXPECT_THROW(names.move(*c.order, lib.addr(), "x", src.addr(), "f.txt"), platform::Panic)
        << "either end of a move in another repository";
    EXPECT_EQ(names.number_if_known(src.addr(), "f.txt"), f);
    EXPECT_FALSE(names.number_if_known(web.addr(), "g.txt"));
    if (!c.all_refused) continue;
    const NodeRef dir = EphemeralNode::new_dir(0755);
    EXPECT_THROW((void)names.local_dirs(*c.order, "x"), platform::Panic);
    EXPECT_THROW((void)names.put_local(*c.order, *dir, "d", EphemeralNode::new_dir(0755)), platform::Panic);
    EXPECT_THROW((void)names.put_local_if_absent(*c.order, *dir, "d", EphemeralNode::new_dir(0755)), platform::Panic);
    EXPECT_THROW((void)names.take_local(*c.order, *dir, "d"), platform::Panic);
    EXPECT_THROW((void)names.drop_local_stand_in(*c.order, "d"), platform::Panic);
    EXPECT_TRUE(dir->list_children().empty());
    EXPECT_THROW(names.owe(*c.order, changed), platform::Panic);
    EXPECT_THROW((void)names.take_owed_name(*c.order, src.addr(), "f.txt"), platform::Panic);
    EXPECT_THROW(names.forget_owed(*c.order), platform::Panic);
    EXPECT_THROW((void)names.hide(*c.order, "src/f.txt"), platform::Panic);
    EXPECT_FALSE(names.owes_any("acme", "web"));
    EXPECT_FALSE(names.hides_any());
  }
}

// A file's lock places the first local copy of an ignored stored file in the local-only tree; it
// is no repository's order, so nothing else of the namespace state changes by it.
TEST_F(NamespaceStateTest, AFilesLockChangesTheLocalOnlyTreeAndNothingElse) {
  const InodeNo f = engine->child_addr(src.addr(), "f.txt");
  const LockGuard file_lock = engine->inode_locks().try_lock(f);
  ASSERT_TRUE(file_lock);
  const RepoOrder copy_order = RepoOrder::first_local_copy(file_lock, "acme", "web");
  const NodeRef dir = EphemeralNode::new_dir(0755);
  const NodeRef copy = EphemeralNode::new_dir(0755);
  ASSERT_TRUE(names.put_local(copy_order, *dir, "f.txt", copy));
  EXPECT_EQ(names.take_local(copy_order, *dir, "f.txt"), copy);

  EXPECT_THROW((void)names.forget(copy_order, src.addr(), "f.txt"), platform::Panic);
  EXPECT_THROW((void)names.hide(copy_order, "src/f.txt"), platform::Panic);
  EXPECT_THROW(names.forget_owed(copy_order), platform::Panic);
  EXPECT_THROW((void)names.drop_local_stand_in(copy_order, "src"), platform::Panic);
  EXPECT_EQ(names.number_if_known(src.addr(), "f.txt"), f);

  const LockGuard released;
  EXPECT_THROW((void)names.put_local(RepoOrder::first_local_copy(released, "acme", "web"), *dir, "f.txt", copy),
               platform::Panic);
}

}  // namespace
}  // namespace kivo::core::ll::testing
