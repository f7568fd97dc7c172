// Repository state: opening at a bookmark or a change, failures, root trees, write access and
// the current-revision lock.
#include <future>

#include "client/vcs.hpp"
#include "data_fixture.hpp"
#include "patience.hpp"
#include "platform/rt/time.hpp"
#include "task_future.hpp"

namespace kivo::core::testing {
namespace {

using client::Revision;

class DataRepoStateTest : public DataTest {};

TEST_F(DataRepoStateTest, OpensAtABookmarkWithoutAWorkingChange) {
  auto data = open_web(Revision::bookmark("feature"));
  auto state = data->repo_state("acme", "web");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(run(state->current->read()), (CurrentRevision{false, bookmark_change("feature"), bookmark_commit("feature")}));
  EXPECT_EQ(state->client->repo_id(), "repo-web");
}

TEST_F(DataRepoStateTest, OpensAtAChangeIdWithOneGetChange) {
  auto data = make_data();
  ASSERT_TRUE(run(data->ensure_repo_state("acme", "web", Revision::change(bookmark_change("feature")))).has_value());
  auto state = data->repo_state("acme", "web");
  EXPECT_EQ(run(state->current->read()), (CurrentRevision{false, bookmark_change("feature"), bookmark_commit("feature")}));
  EXPECT_EQ(control().count("GetChange"), 1u);
  EXPECT_EQ(control().count("ResolveRef"), 0u);
}

TEST_F(DataRepoStateTest, SecondOpenAsksNothingAndKeepsTheFirstRevision) {
  auto data = open_web(Revision::bookmark("main"));
  control().reset();
  ASSERT_TRUE(run(data->ensure_repo_state("acme", "web", Revision::bookmark("feature"))).has_value());
  EXPECT_TRUE(control().log().empty());
  EXPECT_EQ(run(data->repo_state("acme", "web")->current->read()).commit_id, bookmark_commit("main"));
}

// Callers that arrive while a repository is being opened wait for that opening. When the
// caller that started it gives up (cancelled), the others are not left with its ending: one of
// them opens the repository again.
TEST_F(DataRepoStateTest, AnOpeningWhoseCallerGivesUpIsTakenOverByAWaiter) {
  auto data = make_data();
  control().close_gate("ResolveRef");
  auto first = start(platform::rt::with_timeout(std::chrono::milliseconds(300),
                                                data->ensure_repo_state("acme", "web", Revision::bookmark("main"))));
  ASSERT_TRUE(control().wait_held("ResolveRef", 1, kTestPatience));
  auto second = start(data->ensure_repo_state("acme", "web", Revision::bookmark("main")));
  EXPECT_FALSE(first.get().has_value());  // timed out, its opening cancelled
  ASSERT_TRUE(control().wait_held("ResolveRef", 2, kTestPatience));
  control().open_gate("ResolveRef");
  ASSERT_TRUE(second.get().has_value());
  EXPECT_EQ(control().count("ResolveRef"), 2u);
  EXPECT_TRUE(data->repo_state("acme", "web").has_value());
}

// The starting change's conflicts are known as soon as the repository is open, not only after
// a switch.
TEST_F(DataRepoStateTest, OpeningRecordsTheConflictsOfTheStartingChange) {
  auto data = open_web(Revision::bookmark("feature"));
  auto conflicts = data->conflict_map("acme", "web");
  ASSERT_TRUE(conflicts);
  ASSERT_EQ(conflicts->size(), 2u);
  EXPECT_EQ(conflicts->at("conflict.txt").adds.size(), 2u);
  EXPECT_EQ(conflicts->at("conflict.txt").removes.size(), 1u);
  EXPECT_TRUE(conflicts->count("dir/other.txt"));

  auto plain = open_web(Revision::bookmark("main"));
  ASSERT_TRUE(plain->conflict_map("acme", "web"));
  EXPECT_TRUE(plain->conflict_map("acme", "web")->empty());
}

TEST_F(DataRepoStateTest, OpenFailuresNameWhatFailed) {
  auto data = make_data();
  auto unknown_org = run(data->ensure_repo_state("nobody", "web", Revision::bookmark("main")));
  ASSERT_FALSE(unknown_org.has_value());
  EXPECT_TRUE(unknown_org.error().get_if<DataError::OrgNotFound>());

  auto missing = run(data->ensure_repo_state("acme", "nope", Revision::bookmark("main")));
  ASSERT_FALSE(missing.has_value());
  const auto* nf = missing.error().get_if<DataError::RepoNotFound>();
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->repo, "nope");

  control().add_http_fault({.route = "get_repo", .times = -1, .status = 503});
  auto server_error = run(data->ensure_repo_state("acme", "web", Revision::bookmark("main")));
  ASSERT_FALSE(server_error.has_value());
  EXPECT_TRUE(to_string(server_error.error()).starts_with("vcs_channel on acme/web: ")) << to_string(server_error.error());
  control().reset();

  auto bad_bookmark = run(data->ensure_repo_state("acme", "web", Revision::bookmark("nope")));
  ASSERT_FALSE(bad_bookmark.has_value());
  EXPECT_TRUE(to_string(bad_bookmark.error()).starts_with("resolve_rev on Bookmark(\"nope\") in acme/web: "))
      << to_string(bad_bookmark.error());

  client::ChangeId zero;
  auto bad_change = run(data->ensure_repo_state("acme", "web", Revision::change(zero)));
  ASSERT_FALSE(bad_change.has_value());
  EXPECT_TRUE(to_string(bad_change.error())
                  .starts_with("resolve_rev on Change(ChangeId([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])) in "
                               "acme/web: "))
      << to_string(bad_change.error());
  // A failed open leaves nothing behind.
  EXPECT_FALSE(data->repo_state("acme", "web").has_value());
}

TEST_F(DataRepoStateTest, StateReadBeforeOpenIsAnInternalFault) {
  auto data = make_data();
  auto state = data->repo_state("acme", "web");
  ASSERT_FALSE(state.has_value());
  EXPECT_TRUE(to_string(state.error()).starts_with("internal kivo bug: repo state not initialized (at "));
}

TEST_F(DataRepoStateTest, RootTreeIsAskedOncePerCommit) {
  auto data = open_web();
  control().reset();
  for (int i = 0; i < 3; ++i) {
    auto tree = run(data->resolve_root_tree("acme", "web"));
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(*tree, root_tree("main"));
  }
  EXPECT_EQ(control().count("GetCommit"), 1u);
}

TEST_F(DataRepoStateTest, RootTreeFailures) {
  auto data = open_web();
  control().add_fault({.method = "GetCommit", .status = 5, .message = "gone"});
  auto failed = run(data->resolve_root_tree("acme", "web"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(to_string(failed.error())
                  .starts_with("get_commit on " + client::to_hex(bookmark_commit("main")) + " in acme/web: "))
      << to_string(failed.error());

  control().add_fault({.method = "GetCommit", .malformed = {"clear:commit.tree_oid"}});
  auto treeless = run(data->resolve_root_tree("acme", "web"));
  ASSERT_FALSE(treeless.has_value());
  EXPECT_TRUE(to_string(treeless.error()).starts_with("internal kivo bug: commit has no tree OID"));
}

TEST_F(DataRepoStateTest, ReadOnlyMountRefusesWriteAccessBeforeAnyState) {
  auto ro = make_data(client::AccessMode::kReadOnly);
  auto refused = run(ro->writeable("acme", "web"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_string(refused.error()), "mount is read-only");

  auto rw = make_data(client::AccessMode::kReadWrite);
  auto no_state = run(rw->writeable("acme", "web"));
  ASSERT_FALSE(no_state.has_value());
  EXPECT_TRUE(to_string(no_state.error()).starts_with("internal kivo bug: repo state not initialized"));
}

// Runs `task` on a worker; the future is ready when it ends.

TEST_F(DataRepoStateTest, WriteHandleExcludesHandlesButNotReaders) {
  auto data = open_web();
  auto first = run(data->writeable("acme", "web"));
  ASSERT_TRUE(first.has_value());
  auto state = *data->repo_state("acme", "web");

  // A plain reader passes while the handle is held.
  auto read = start(state.current->read());
  EXPECT_EQ(read.get().commit_id, bookmark_commit("main"));

  // A second handle waits until the first is dropped.
  auto second = start(data->writeable("acme", "web"));
  while (state.current->lock.snapshot().queued == 0) std::this_thread::yield();
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  first = platform::Unexpected(DataError::read_only());  // drops the handle
  auto got = second.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->held());
}

TEST_F(DataRepoStateTest, UpgradeCompletesWhileASwitchWaits) {
  auto data = open_web();
  auto handle = run(data->writeable("acme", "web"));
  ASSERT_TRUE(handle.has_value());
  auto state = *data->repo_state("acme", "web");

  // A change switch queues for the exclusive side behind the handle.
  auto switched = start(data->edit_change("acme", "web", Revision::bookmark("feature")));
  while (state.current->lock.snapshot().queued == 0) std::this_thread::yield();

  // The handle still upgrades, rewrites, and lets the switch through when dropped.
  auto rewrite = [&]() -> rt::Task<void> {
    co_await handle->upgrade();
    handle->current_mut().has_working_change = true;
  };
  run(rewrite());
  EXPECT_EQ(switched.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(state.current->lock.snapshot().queued, 1u);
  handle = platform::Unexpected(DataError::read_only());
  auto result = switched.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, bookmark_change("feature"));
  EXPECT_EQ(run(state.current->read()), (CurrentRevision{true, bookmark_change("feature"), bookmark_commit("feature")}));
}

}  // namespace
}  // namespace kivo::core::testing

namespace kivo::core::testing {
namespace {

class DataWriteHandleTest : public DataTest {
 protected:
  // Runs a task (or the task a callable makes) on a worker; the future is ready when it ends.
  // The result is handed over on the worker itself, not through Asio's system executor, whose
  // threads may still be busy when the test binary exits.
  template <class Make, class T = typename std::invoke_result_t<Make&>::value_type>
  static std::future<T> start_task(Make make) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(rt::Runtime::global().executor(), std::move(make), [promise](std::exception_ptr e, T value) {
      if (e) promise->set_exception(e);
      else promise->set_value(std::move(value));
    });
    return future;
  }
  // Waits (boundedly) for a task started with start_task(); false if it is still running.
  template <class T>
  static bool finishes(std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  static std::future<DataResult<client::TreeId>> start_root(const std::shared_ptr<KivoData>& data) {
    return start_task([data] { return data->resolve_root_tree("acme", "web"); });
  }
};

// While a write handle is held and a second handle or a switch waits for it, the current
// revision can still be read: by other tasks, and by the holder itself (every lookup of a
// repository name resolves the root tree), which must not wait for what waits for it.
TEST_F(DataWriteHandleTest, RootTreeResolvesWhileAnotherHandleOrASwitchWaits) {
  for (bool switch_waits : {false, true}) {
    SCOPED_TRACE(switch_waits ? "a switch waits" : "a second handle waits");
    auto data = open_web();
    auto state = *data->repo_state("acme", "web");
    auto held = run(data->writeable("acme", "web"));
    ASSERT_TRUE(held.has_value());

    std::future<bool> waiting = start_task([data, switch_waits]() -> rt::Task<bool> {
      if (switch_waits) {
        co_return (co_await data->edit_change("acme", "web", client::Revision::bookmark("feature"))).has_value();
      }
      co_return (co_await data->writeable("acme", "web")).has_value();
    });
    while (state.current->lock.snapshot().queued == 0) std::this_thread::yield();

    auto root = start_root(data);
    ASSERT_TRUE(finishes(root)) << "reading the revision waited behind the queued request";
    EXPECT_EQ(root.get().value(), root_tree("main"));
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    held = platform::Unexpected(DataError::read_only());  // drops the handle
    ASSERT_TRUE(finishes(waiting));
    EXPECT_TRUE(waiting.get());
  }
}

// An upgraded holder reads the revision through its handle; taking the lock's read side
// would wait for the handle itself.
TEST_F(DataWriteHandleTest, UpgradedHolderResolvesTheRootTreeThroughItsHandle) {
  auto data = open_web();
  ASSERT_TRUE(run(data->ensure_repo_state("acme", "api", client::Revision::bookmark("main"))).has_value());
  auto handle = run(data->writeable("acme", "web"));
  ASSERT_TRUE(handle.has_value());
  auto rewrite = [&]() -> rt::Task<DataResult<client::TreeId>> {
    co_await handle->upgrade();
    handle->current_mut().commit_id = bookmark_commit("feature");
    co_return co_await data->resolve_root_tree("acme", "web", *handle);
  };
  auto root = run(rewrite());
  ASSERT_TRUE(root.has_value()) << to_string(root.error());
  EXPECT_EQ(*root, root_tree("feature"));
  EXPECT_TRUE(handle->upgraded());

  auto other = run(data->resolve_root_tree("acme", "api", *handle));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(to_string(other.error()).starts_with("internal kivo bug: write handle of another repository"));
}

}  // namespace
}  // namespace kivo::core::testing
