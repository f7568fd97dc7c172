// The change switch and the change and bookmark listings.
#include <future>

#include "client/vcs.hpp"
#include "data_fixture.hpp"

namespace kivo::core::testing {
namespace {

using client::Revision;

// Fixture for switching the working change and for listing changes and bookmarks in the acme/web
// repository.
class DataChangesTest : public DataTest {};

TEST_F(DataChangesTest, SwitchReplacesRevisionConflictsAndOpId) {
  auto data = open_web(Revision::bookmark("main"));
  auto state = *data->repo_state("acme", "web");

  // edit_change returns the id of the change it switched to. It also replaces the current
  // revision, reloads the conflict map (two paths for feature) and copies the change's last op id
  // from the server into the client.
  auto switched = run(data->edit_change("acme", "web", Revision::bookmark("feature")));
  ASSERT_TRUE(switched.has_value());
  EXPECT_EQ(*switched, bookmark_change("feature"));
  EXPECT_EQ(run(state.current->read()), (CurrentRevision{true, bookmark_change("feature"), bookmark_commit("feature")}));
  auto conflicts = data->conflict_map("acme", "web");
  ASSERT_TRUE(conflicts);
  EXPECT_EQ(conflicts->size(), 2u);
  EXPECT_EQ(state.client->last_op_id(), server().store().get_change("repo-web", devserver::ChangeId{server().bookmark_change("repo-web", "feature")})->change.last_op_id);

  // Switching by change id instead of by bookmark takes the same path, and the main change has no
  // conflicts.
  ASSERT_TRUE(run(data->edit_change("acme", "web", Revision::change(bookmark_change("main")))).has_value());
  EXPECT_TRUE(data->conflict_map("acme", "web")->empty());
  EXPECT_EQ(run(state.current->read()).commit_id, bookmark_commit("main"));
}

TEST_F(DataChangesTest, ReadOnlySwitchKeepsNoWorkingChange) {
  // In read-only mode a switch succeeds but leaves has_working_change false.
  auto data = make_data(client::AccessMode::kReadOnly);
  ASSERT_TRUE(run(data->ensure_repo_state("acme", "web", Revision::bookmark("main"))).has_value());
  ASSERT_TRUE(run(data->edit_change("acme", "web", Revision::bookmark("feature"))).has_value());
  EXPECT_FALSE(run(data->repo_state("acme", "web")->current->read()).has_working_change);
}

TEST_F(DataChangesTest, FailedSwitchChangesNothingAndReleasesTheLock) {
  auto data = open_web(Revision::bookmark("feature"));
  auto state = *data->repo_state("acme", "web");
  // A recognisable op id shows whether a failed switch writes to the client.
  state.client->set_last_op_id(77);
  const auto before = run(state.current->read());
  const auto conflicts_before = data->conflict_map("acme", "web");

  // The first failure comes while resolving the revision; the error is prefixed with the
  // operation, its argument and owner/repo.
  auto failed = run(data->edit_change("acme", "web", Revision::bookmark("nope")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(to_string(failed.error()).starts_with("resolve_rev on Bookmark(\"nope\") in acme/web: "));

  // The bookmark resolves but the later GetChange call fails, which tests the second place a
  // switch can fail.
  control().add_fault({.method = "GetChange", .status = 5, .message = "no change"});
  auto no_change = run(data->edit_change("acme", "web", Revision::bookmark("main")));
  ASSERT_FALSE(no_change.has_value());
  EXPECT_TRUE(to_string(no_change.error())
                  .starts_with("get_change on " + client::to_reverse_hex(bookmark_change("main")) + " in acme/web: "))
      << to_string(no_change.error());

  EXPECT_EQ(run(state.current->read()), before);  // the lock is free again
  EXPECT_EQ(state.client->last_op_id(), 77u);
  EXPECT_EQ(data->conflict_map("acme", "web"), conflicts_before);
}

// The engine's road: the switch made under a handle it holds, so that it can bring its own state
// in line before readers of the revision come back.
TEST_F(DataChangesTest, SwitchUnderAHandleKeepsReadersOutUntilTheHandleGoes) {
  // lock_for_switch hands the caller the revision lock, and switch_to does its work under that
  // handle. While the handle lives, try_read fails; once it goes out of scope, readers can get in
  // again.
  auto data = make_data(client::AccessMode::kReadOnly);  // a switch needs no write access
  ASSERT_TRUE(run(data->ensure_repo_state("acme", "web", Revision::bookmark("main"))).has_value());
  auto state = *data->repo_state("acme", "web");
  {
    auto handle = run(data->lock_for_switch("acme", "web"));
    ASSERT_TRUE(handle.has_value()) << to_string(handle.error());
    auto switched = run(data->switch_to(*handle, "acme", "web", Revision::bookmark("feature")));
    ASSERT_TRUE(switched.has_value()) << to_string(switched.error());
    EXPECT_EQ(*switched, bookmark_change("feature"));
    EXPECT_FALSE(state.current->lock.try_read()) << "readers wait while the handle is held";
    // The handle's view already shows the new revision, with no working change because access is
    // read-only.
    EXPECT_EQ(handle->current(), (CurrentRevision{false, bookmark_change("feature"), bookmark_commit("feature")}));
    EXPECT_EQ(data->conflict_map("acme", "web")->size(), 2u);
  }
  EXPECT_TRUE(state.current->lock.try_read());

  // A failed switch lets readers back at once and changes nothing.
  auto handle = run(data->lock_for_switch("acme", "web"));
  ASSERT_TRUE(handle.has_value());
  auto failed = run(data->switch_to(*handle, "acme", "web", Revision::bookmark("nope")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(to_string(failed.error()).starts_with("resolve_rev on Bookmark(\"nope\") in acme/web: "));
  EXPECT_TRUE(state.current->lock.try_read());
  // The handle still reports the revision from before the failed switch.
  EXPECT_EQ(handle->current().change_id, bookmark_change("feature"));
}

TEST_F(DataChangesTest, LearnedConflictsReplaceTheRepositorysOrEmptyThemOnFailure) {
  auto data = open_web(Revision::bookmark("main"));
  // The api state is set up first, so the later failure comes from the handle check and not from
  // missing repository state.
  ASSERT_TRUE(run(data->ensure_repo_state("acme", "api", Revision::bookmark("main"))).has_value());
  auto handle = run(data->writeable("acme", "web"));
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(data->conflict_map("acme", "web")->empty());

  // learn_conflicts replaces the repository's conflict map with those of the given change.
  ASSERT_TRUE(run(data->learn_conflicts(*handle, "acme", "web", bookmark_change("feature"))).has_value());
  EXPECT_EQ(data->conflict_map("acme", "web")->size(), 2u);

  control().add_fault({.method = "GetChange", .status = 5, .message = "no change"});
  // After a failed fetch the map is emptied rather than keeping the previous change's entries.
  auto failed = run(data->learn_conflicts(*handle, "acme", "web", bookmark_change("main")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(to_string(failed.error())
                  .starts_with("get_change on " + client::to_reverse_hex(bookmark_change("main")) + " in acme/web: "));
  EXPECT_TRUE(data->conflict_map("acme", "web")->empty()) << "the earlier revision's conflicts do not stay";

  // A write handle for acme/web can't be used on acme/api; this is reported as an internal bug.
  auto other = run(data->learn_conflicts(*handle, "acme", "api", bookmark_change("main", "repo-api")));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(to_string(other.error()).starts_with("internal kivo bug: write handle of another repository"));
}

// list_changes stops after exactly take items, fetching pages of two. With 0 it makes no request.
// With 3 it uses two pages and trims the second one. With the largest uint64 it lists all seven
// changes over four pages.
TEST_F(DataChangesTest, ListChangesTakesExactlyTakeItems) {
  auto data = open_web(Revision::bookmark("history"));
  const auto from = bookmark_commit("history");
  struct Case {
    std::uint64_t take;
    std::size_t items;
    std::uint64_t pages;
  };
  // Seven changes, two per page.
  for (const Case& c : {Case{0, 0, 0}, Case{2, 2, 1}, Case{3, 3, 2}, Case{~std::uint64_t{0}, 7, 4}}) {
    // Resetting before each case keeps the ListChanges call count limited to that case.
    control().reset();
    auto listed = run(data->list_changes("acme", "web", from, c.take));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), c.items) << c.take;
    EXPECT_EQ(control().count("ListChanges"), c.pages) << c.take;
    if (!listed->empty()) {
      // Change ids are listed in reverse hex and commit ids in plain hex; the first entry is the
      // starting change itself.
      EXPECT_EQ(listed->front(), (ChangeListing{client::to_reverse_hex(bookmark_change("history")), client::to_hex(from)}));
    }
  }
}

TEST_F(DataChangesTest, ListChangesFailures) {
  auto data = open_web(Revision::bookmark("history"));
  const auto from = bookmark_commit("history");

  // With the first page allowed through and the second one failed, the whole call fails and
  // returns no partial list.
  control().add_fault({.method = "ListChanges", .skip = 1, .status = 5, .message = "page lost"});
  auto failed = run(data->list_changes("acme", "web", from, 10));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(to_string(failed.error()).starts_with("list_changes on from=" + client::to_hex(from) + " in acme/web: "));

  control().reset();
  // The server is made to send a change with its id cleared; a missing change id is reported as an
  // internal bug.
  control().add_fault({.method = "ListChanges", .malformed = {"clear:changes.id"}});
  auto no_id = run(data->list_changes("acme", "web", from, 10));
  ASSERT_FALSE(no_id.has_value());
  EXPECT_TRUE(to_string(no_id.error()).starts_with("internal kivo bug: change missing id"));

  // Without the embedded commit's id the change's own commit id field serves.
  control().add_fault({.method = "ListChanges", .malformed = {"clear:changes.current_commit.oid"}});
  auto fallback = run(data->list_changes("acme", "web", from, 1));
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->front().commit_id, client::to_hex(from));

  control().add_fault(
      {.method = "ListChanges", .malformed = {"clear:changes.current_commit.oid", "clear:changes.current_commit_oid"}});
  auto no_commit = run(data->list_changes("acme", "web", from, 1));
  ASSERT_FALSE(no_commit.has_value());
  EXPECT_TRUE(to_string(no_commit.error()).starts_with("internal kivo bug: change missing commit oid"));
}

TEST_F(DataChangesTest, ListBookmarks) {
  auto data = open_web();
  auto names = run(data->list_bookmarks("acme", "web"));
  ASSERT_TRUE(names.has_value());
  // Bookmark names come back in this order.
  EXPECT_EQ(*names, (std::vector<std::string>{"feature", "history", "main"}));

  control().add_fault({.method = "ListRefs", .skip = 1, .status = 5});
  auto failed = run(data->list_bookmarks("acme", "web"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(to_string(failed.error()).starts_with("list_bookmarks on acme/web: "));

  // Listing before any repository state is set up fails instead of calling the server.
  auto no_state = run(make_data()->list_bookmarks("acme", "web"));
  ASSERT_FALSE(no_state.has_value());
  EXPECT_TRUE(to_string(no_state.error()).starts_with("internal kivo bug: repo state not initialized"));
}

}  // namespace
}  // namespace kivo::core::testing

#include "core/kivo_data/data_internal.hpp"

namespace kivo::core::testing {
namespace {

// bookmark_name strips only the refs/heads/ prefix; other refs and bare names come back unchanged,
// and the bare prefix gives an empty name.
TEST(DataChangeParts, BookmarkNamesFromRefs) {
  struct Case {
    const char* ref;
    const char* name;
  };
  for (const Case& c : {Case{"refs/heads/main", "main"}, Case{"refs/heads/feature/x", "feature/x"},
                        Case{"refs/heads/", ""}, Case{"refs/tags/v1", "refs/tags/v1"}, Case{"main", "main"}}) {
    EXPECT_EQ(bookmark_name(c.ref), c.name) << c.ref;
  }
}

// conflict_map_of keys entries by path, and a later entry for the same path replaces the earlier
// one's sides instead of merging them: a.txt keeps the adds 3 and 4 and the remove 5, not the add
// 1.
TEST(DataChangeParts, APathListedTwiceKeepsItsLaterSides) {
  std::vector<vcs::ConflictInfo> list(3);
  auto side = [](vcs::Oid* oid, char byte) { oid->set_value(std::string(20, byte)); };
  list[0].set_path("a.txt");
  side(list[0].add_adds(), 1);
  list[1].set_path("b.txt");
  side(list[1].add_adds(), 2);
  list[2].set_path("a.txt");
  side(list[2].add_adds(), 3);
  side(list[2].add_adds(), 4);
  side(list[2].add_removes(), 5);
  ConflictMap map = conflict_map_of(list);
  ASSERT_EQ(map.size(), 2u);
  ASSERT_EQ(map.at("a.txt").adds.size(), 2u);
  // Each side's OID bytes are copied whole, so byte 0 and byte 19 both carry the fill byte.
  EXPECT_EQ(map.at("a.txt").adds[0].bytes[0], 3);
  EXPECT_EQ(map.at("a.txt").removes.at(0).bytes[19], 5);
  EXPECT_EQ(map.at("b.txt").adds.at(0).bytes[0], 2);
}

}  // namespace
}  // namespace kivo::core::testing
