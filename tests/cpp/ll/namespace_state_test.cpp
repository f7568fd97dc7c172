// The namespace state: names keep their numbers through moves, a forgotten name takes its time
// with it, owed ids are kept by the repository whose order marked them, every change is refused
// unless its caller holds that repository's order (the turn for names, the write handle for owed
// ids), and work found under the handle alone waits for the turn.
#include "core/kivo_data/write_handle.hpp"
#include "core/kivo_ll/tables/namespace_state.hpp"
#include "engine_fixture.hpp"
#include "platform/panic.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll::testing {
namespace {

class NamespaceStateTest : public ::testing::Test {
 protected:
  static constexpr InodeNo kAcme = 2;
  std::shared_ptr<KivoLL> engine = engine_with_orgs({"acme", "beta"});
  NamespaceState& names = EngineTables::names(*engine);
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

// Every change asks for its repository's order: a proof that holds nothing, or the turn of
// another repository, is refused before anything changes; the write handle alone orders owed ids
// and nothing of the names.
TEST_F(NamespaceStateTest, ChangesOutsideTheirRepositorysOrderAreRefused) {
  const InodeNo f = engine->child_addr(src.addr(), "f.txt");
  PendingRewrite changed;
  changed.changed[src.addr()].insert("f.txt");
  const RepoTurn no_turn;
  const RepoTurn other_repo = turn_of(*engine, "acme", "api");
  const WriteHandle no_handle;
  auto cell = std::make_shared<RevisionCell>(CurrentRevision{});
  const WriteHandle held_handle(nullptr, cell, platform::rt::block_on(cell->lock.upgradable_read()));
  const RepoOrder unheld_handle = NamespaceState::commit_order(no_handle, "acme", "web");
  const RepoOrder handle_alone = NamespaceState::commit_order(held_handle, "acme", "web");
  struct Case {
    const char* what;
    const RepoOrder* order;
    // Whether the changes kept by the proof's repository (hidden paths, the local-only tree) are
    // refused as well, and whether owed ids are.
    bool repository_refused;
    bool owed_refused;
  };
  const RepoOrder empty(no_turn);
  const RepoOrder wrong(other_repo);
  for (const Case& c : {Case{"an empty turn", &empty, true, true},
                        Case{"a handle that holds nothing", &unheld_handle, true, true},
                        Case{"another repository's turn", &wrong, false, false},
                        Case{"the write handle alone", &handle_alone, true, false}}) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW((void)names.forget(*c.order, src.addr(), "f.txt"), platform::Panic);
    EXPECT_THROW(names.move(*c.order, src.addr(), "f.txt", web.addr(), "g.txt"), platform::Panic);
    EXPECT_THROW(names.move(*c.order, lib.addr(), "x", src.addr(), "f.txt"), platform::Panic)
        << "either end of a move in another repository";
    EXPECT_EQ(names.number_if_known(src.addr(), "f.txt"), f);
    EXPECT_FALSE(names.number_if_known(web.addr(), "g.txt"));
    if (c.repository_refused) {
      const NodeRef dir = EphemeralNode::new_dir(0755);
      EXPECT_THROW((void)names.local_dirs(*c.order, "x"), platform::Panic);
      EXPECT_THROW((void)names.put_local(*c.order, *dir, "d", EphemeralNode::new_dir(0755)), platform::Panic);
      EXPECT_THROW((void)names.put_local_if_absent(*c.order, *dir, "d", EphemeralNode::new_dir(0755)), platform::Panic);
      EXPECT_THROW((void)names.take_local(*c.order, *dir, "d"), platform::Panic);
      EXPECT_THROW((void)names.drop_local_stand_in(*c.order, "d"), platform::Panic);
      EXPECT_TRUE(dir->list_children().empty());
      EXPECT_THROW((void)names.hide(*c.order, "src/f.txt"), platform::Panic);
      EXPECT_FALSE(names.hides_any());
    }
    if (c.owed_refused) {
      EXPECT_THROW(names.owe(*c.order, changed), platform::Panic);
      EXPECT_THROW((void)names.take_owed_name(*c.order, src.addr(), "f.txt"), platform::Panic);
      EXPECT_THROW(names.forget_owed(*c.order), platform::Panic);
      EXPECT_FALSE(names.owes_any("acme", "web"));
    }
  }
  // The write handle alone marks and settles owed ids.
  names.owe(handle_alone, changed);
  EXPECT_TRUE(names.owes_name("acme", "web", src.addr(), "f.txt"));
  EXPECT_TRUE(names.take_owed_name(handle_alone, src.addr(), "f.txt"));
  names.forget_owed(handle_alone);
  EXPECT_FALSE(names.owes_any("acme", "web"));
}

// A file's lock places the first local copy of an ignored stored file in the local-only tree; it
// is no repository's order, so nothing else of the namespace state changes by it.
TEST_F(NamespaceStateTest, AFilesLockChangesTheLocalOnlyTreeAndNothingElse) {
  const InodeNo f = engine->child_addr(src.addr(), "f.txt");
  const LockGuard file_lock = engine->inode_locks().try_lock(f);
  ASSERT_TRUE(file_lock);
  const RepoOrder copy_order = NamespaceState::first_local_copy(file_lock, "acme", "web");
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
  EXPECT_THROW((void)names.put_local(NamespaceState::first_local_copy(released, "acme", "web"), *dir, "f.txt", copy),
               platform::Panic);
}

// Work found by a holder of the write handle alone (a directory a settling of owed ids found gone)
// is handed to the repository's turn: kept by the repository until a turn's holder settles it,
// and what was added meanwhile stays for the next.
TEST_F(NamespaceStateTest, WorkHandedToTheTurnStaysUntilTheTurnSettlesIt) {
  auto cell = std::make_shared<RevisionCell>(CurrentRevision{});
  const WriteHandle held_handle(nullptr, cell, platform::rt::block_on(cell->lock.upgradable_read()));
  const RepoOrder handle_alone = NamespaceState::commit_order(held_handle, "acme", "web");
  UnsettledOps gone;
  gone.vanished.push_back(UnsettledOps::Vanished{web.addr(), "src", src.addr()});
  names.leave_unsettled(handle_alone, gone);
  ASSERT_TRUE(names.any_unsettled());
  const std::optional<UnsettledOps> seen = names.unsettled("acme", "web");
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->vanished.size(), 1u);
  EXPECT_FALSE(names.unsettled("acme", "api"));
  EXPECT_THROW(names.settled(handle_alone, *seen), platform::Panic) << "only the turn settles";

  UnsettledOps later;
  later.vanished.push_back(UnsettledOps::Vanished{api.addr(), "lib", lib.addr()});
  names.leave_unsettled(handle_alone, later);
  const RepoTurn turn = turn_of(*engine, "acme", "web");
  names.settled(turn, *seen);
  const std::optional<UnsettledOps> left = names.unsettled("acme", "web");
  ASSERT_TRUE(left) << "what came after the copy stays";
  ASSERT_EQ(left->vanished.size(), 1u);
  EXPECT_EQ(left->vanished.front().name, "lib");
  names.settled(turn, *left);
  EXPECT_FALSE(names.any_unsettled());
}

}  // namespace
}  // namespace kivo::core::ll::testing
