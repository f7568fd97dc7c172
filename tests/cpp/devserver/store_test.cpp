// Store semantics of the local service: operations on a change's working tree, replay, snapshots,
// conflicts, change listings and bookmarks, on the basic fixture.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "store.hpp"

namespace kivo::devserver {
namespace {

// Exercises the in-memory Store through the basic fixture: SetUp loads it, a test forks a fresh
// change from a bookmark, sends operations through apply_ops, and reads the result back by
// flattening trees into path-to-content maps. Most tests compare the whole flattened working tree
// before and after, so any stray change to an unrelated path shows up as a mismatch. Further tests
// cover empty-directory pruning, all-or-nothing batches, request ids that make retries idempotent,
// snapshots, inherited conflicts, change listings, bookmarks and not-found errors. The last two
// tests load fixtures straight from JSON, one reading a commit from a directory on disk and one
// checking where load errors are reported.
const std::string kWebRepo = "repo-web";

// Content travels inline in the op; mode stays 0 unless the caller passes one.
Op create(std::string path, std::string content, std::uint32_t mode = 0) {
  Op op;
  op.kind = Op::Kind::kCreate;
  op.path = std::move(path);
  op.content_kind = Op::Content::kInline;
  op.content = std::move(content);
  op.mode = mode;
  return op;
}
Op modify(std::string path, std::string content) {
  // Reuses create's fields and only switches the kind, so a modify carries inline content and mode
  // 0 too.
  Op op = create(std::move(path), std::move(content));
  op.kind = Op::Kind::kModify;
  return op;
}
// Without recursive, deleting a non-empty directory fails with kFailedPrecondition (see the table
// below).
Op del(std::string path, bool recursive = false) {
  Op op;
  op.kind = Op::Kind::kDelete;
  op.path = std::move(path);
  op.recursive = recursive;
  return op;
}
// The source goes in path and the destination in to_path.
Op move(std::string from, std::string to) {
  Op op;
  op.kind = Op::Kind::kMove;
  op.path = std::move(from);
  op.to_path = std::move(to);
  return op;
}
Op set_mode(std::string path, std::uint32_t mode) {
  Op op;
  op.kind = Op::Kind::kSetMode;
  op.path = std::move(path);
  op.mode = mode;
  return op;
}
// The link target is carried in the content field.
Op symlink(std::string path, std::string target) {
  Op op;
  op.kind = Op::Kind::kSetSymlink;
  op.path = std::move(path);
  op.content = std::move(target);
  return op;
}

// Each test gets its own Store freshly loaded from basic.json, so no test sees another's changes
// or bookmarks.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp ends the test here if the fixture does not load, and the loader's message
    // is printed.
    auto loaded = load_fixture_file(store, std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/devserver/basic.json");
    ASSERT_TRUE(loaded) << loaded.error().message;
  }

  // Takes the full ref name under refs/heads/ and dereferences the result directly, so the
  // bookmark must exist in the fixture.
  Oid bookmark(const std::string& name) { return store.resolve_ref(kWebRepo, "refs/heads/" + name)->target; }

  // The new change has exactly one parent, the bookmark's commit, and starts at that commit's
  // tree.
  ChangeId fork(const std::string& bookmark_name = "main") {
    auto c = store.create_change(kWebRepo, {bookmark(bookmark_name)});
    EXPECT_TRUE(c);
    return c->id;
  }

  // path -> content of every file ("-> target" for a link, "<dir>" for an empty directory).
  std::map<std::string, std::string> files(const Oid& tree, const std::string& prefix = "") {
    // Recursive flattening: subtrees are walked with the joined path as prefix, so every leaf gets
    // a slash-separated path from the root.
    std::map<std::string, std::string> out;
    auto entries = store.list_tree(kWebRepo, tree);
    EXPECT_TRUE(entries);
    // Only a non-root directory with no entries is recorded, as "<dir>". An empty root therefore
    // flattens to an empty map, and a directory that still holds entries never appears under its
    // own key.
    if (prefix.size() && entries->empty()) out[prefix] = "<dir>";
    for (const auto& e : *entries) {
      const std::string path = prefix.empty() ? e.name : prefix + "/" + e.name;
      if (e.kind == EntryKind::kTree) {
        // Keys coming back from a subtree all start with that subtree's path, so merge never meets
        // a duplicate key.
        out.merge(files(e.oid, path));
      } else if (e.kind == EntryKind::kSymlink) {
        out[path] = "-> " + e.symlink_target;
      } else {
        // Regular and executable files both land here; their mode is not part of the map, which is
        // why modes() exists.
        out[path] = **store.get_blob(kWebRepo, e.oid);
      }
    }
    return out;
  }

  // Lists only the direct entries of the given tree, by name, without descending into subtrees.
  std::map<std::string, std::uint32_t> modes(const Oid& tree) {
    std::map<std::string, std::uint32_t> out;
    auto listing = store.list_tree(kWebRepo, tree);
    for (const auto& e : *listing) out[e.name] = e.mode;
    return out;
  }

  // The change's current working tree, flattened with files().
  std::map<std::string, std::string> working(const ChangeId& id) { return files(*store.working_tree(kWebRepo, id)); }

  Store store;
};

TEST_F(StoreTest, OperationsOnTheWorkingTree) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::vector<Op> ops;
    Code code;
    std::function<void(const Files& before, const Files& after)> check;
  };
  // Builds a check that expects the before-map with the diff applied: a value sets that path,
  // nullopt removes it. For example, deleting src/lib/util.py expects util.py gone and "src/lib"
  // added as "<dir>", because the now-empty directory stays when pruning is off.
  auto unchanged_but = [](std::map<std::string, std::optional<std::string>> diff) {
    return [diff](const Files& before, const Files& after) {
      Files expected = before;
      for (const auto& [path, content] : diff) {
        if (content) {
          expected[path] = *content;
        } else {
          expected.erase(path);
        }
      }
      EXPECT_EQ(after, expected);
    };
  };
  // A null check means only the error code is tested; for those cases the loop also requires the
  // working tree to be unchanged.
  const std::vector<Case> cases = {
      {"create in new nested directories", {create("a/b/c.txt", "c")}, Code::kOk,
       unchanged_but({{"a/b/c.txt", "c"}})},
      {"create over a file replaces it", {create("README.md", "new")}, Code::kOk, unchanged_but({{"README.md", "new"}})},
      {"create over a directory", {create("src", "x")}, Code::kAlreadyExists, nullptr},
      {"create below a file", {create("README.md/x", "x")}, Code::kFailedPrecondition, nullptr},
      {"modify a file", {modify("src/main.py", "v2")}, Code::kOk, unchanged_but({{"src/main.py", "v2"}})},
      {"modify a missing file", {modify("nope.txt", "x")}, Code::kNotFound, nullptr},
      {"modify in a missing directory", {modify("nope/x.txt", "x")}, Code::kNotFound, nullptr},
      {"modify a directory", {modify("src", "x")}, Code::kFailedPrecondition, nullptr},
      {"modify a symbolic link", {modify("link", "x")}, Code::kFailedPrecondition, nullptr},
      {"delete the last file keeps its directory", {del("src/lib/util.py")}, Code::kOk,
       unchanged_but({{"src/lib/util.py", std::nullopt}, {"src/lib", "<dir>"}})},
      {"delete a non-empty directory without recursive", {del("src")}, Code::kFailedPrecondition, nullptr},
      {"delete a directory recursively", {del("src", true)}, Code::kOk,
       unchanged_but({{"src/main.py", std::nullopt}, {"src/lib/util.py", std::nullopt}})},
      {"delete an empty directory", {del("docs/empty")}, Code::kOk,
       unchanged_but({{"docs/empty", std::nullopt}, {"docs", "<dir>"}})},
      {"delete a missing path", {del("nope")}, Code::kNotFound, nullptr},
      {"move a file into a new directory", {move("README.md", "doc/README.md")}, Code::kOk,
       unchanged_but({{"README.md", std::nullopt}, {"doc/README.md", "hello\n"}})},
      {"move a directory", {move("src/lib", "lib")}, Code::kOk,
       unchanged_but({{"src/lib/util.py", std::nullopt}, {"lib/util.py", "def util():\n    return 1\n"}})},
      {"move over a file replaces it", {move("README.md", "src/main.py")}, Code::kOk,
       unchanged_but({{"README.md", std::nullopt}, {"src/main.py", "hello\n"}})},
      {"move a file over a directory", {move("README.md", "src")}, Code::kAlreadyExists, nullptr},
      {"move a directory into itself", {move("src", "src/lib/src")}, Code::kInvalidArgument, nullptr},
      {"move a missing path", {move("nope", "x")}, Code::kNotFound, nullptr},
      {"set a link", {symlink("docs/link", "../README.md")}, Code::kOk,
       unchanged_but({{"docs/link", "-> ../README.md"}})},
      {"set a link over a directory", {symlink("src", "x")}, Code::kAlreadyExists, nullptr},
      {"set a link with an empty target", {symlink("l2", "")}, Code::kInvalidArgument, nullptr},
      {"set the mode of a directory", {set_mode("src", 0100755)}, Code::kFailedPrecondition, nullptr},
      {"set a directory mode on a file", {set_mode("README.md", 040755)}, Code::kInvalidArgument, nullptr},
      {"absolute path", {create("/abs", "x")}, Code::kInvalidArgument, nullptr},
      {"path with ..", {create("a/../b", "x")}, Code::kInvalidArgument, nullptr},
      {"empty path", {del("")}, Code::kInvalidArgument, nullptr},
      {"operation without a kind", {Op{}}, Code::kInvalidArgument, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case forks its own change from main, so a case never sees an earlier case's edits.
    const ChangeId id = fork();
    const Files before = working(id);
    // An empty request id is passed, so this call is not matched against earlier requests.
    auto reply = store.apply_ops(kWebRepo, id, c.ops, "");
    if (c.code == Code::kOk) {
      ASSERT_TRUE(reply) << reply.error().message;
      if (c.check) c.check(before, working(id));
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code, c.code) << reply.error().message;
      // A refused batch must leave the working tree exactly as it was before the call.
      EXPECT_EQ(working(id), before);
    }
  }
}

// Each case lists two diffs against the freshly forked tree: one expected with pruning off and one
// with it on.
TEST_F(StoreTest, PruningRemovesTheDirectoriesAnOperationLeavesEmpty) {
  using Files = std::map<std::string, std::string>;
  using Diff = std::map<std::string, std::optional<std::string>>;
  struct Case {
    const char* name;
    std::vector<Op> ops;
    Diff kept;    // the change without pruning
    Diff pruned;  // the change with pruning
  };
  const std::string util = "def util():\n    return 1\n";
  // In "emptiness climbs to the root", creating and deleting a/b/c/f leaves only a/b/c as "<dir>"
  // without pruning, since a and a/b still hold an entry. With pruning the whole chain goes, but
  // the root stays.
  const std::vector<Case> cases = {
      {"delete the last file of a nested directory", {del("src/lib/util.py")},
       {{"src/lib/util.py", std::nullopt}, {"src/lib", "<dir>"}},
       {{"src/lib/util.py", std::nullopt}}},
      {"move the last file out of its directory", {move("src/lib/util.py", "util.py")},
       {{"src/lib/util.py", std::nullopt}, {"src/lib", "<dir>"}, {"util.py", util}},
       {{"src/lib/util.py", std::nullopt}, {"util.py", util}}},
      {"move a directory away empties its parent", {move("docs/empty", "empty")},
       {{"docs/empty", std::nullopt}, {"docs", "<dir>"}, {"empty", "<dir>"}},
       {{"docs/empty", std::nullopt}, {"empty", "<dir>"}}},
      {"rename inside the same directory keeps it", {move("src/lib/util.py", "src/lib/u.py")},
       {{"src/lib/util.py", std::nullopt}, {"src/lib/u.py", util}},
       {{"src/lib/util.py", std::nullopt}, {"src/lib/u.py", util}}},
      {"move to a sibling directory", {move("src/lib/util.py", "src/lib2/util.py")},
       {{"src/lib/util.py", std::nullopt}, {"src/lib", "<dir>"}, {"src/lib2/util.py", util}},
       {{"src/lib/util.py", std::nullopt}, {"src/lib2/util.py", util}}},
      {"emptiness climbs to the root, which stays", {create("a/b/c/f", "x"), del("a/b/c/f")},
       {{"a/b/c", "<dir>"}},
       {}},
      {"removing an empty directory empties its parent", {del("docs/empty")},
       {{"docs/empty", std::nullopt}, {"docs", "<dir>"}},
       {{"docs/empty", std::nullopt}}},
      {"a directory that keeps entries stays", {del("src/main.py")},
       {{"src/main.py", std::nullopt}},
       {{"src/main.py", std::nullopt}}},
  };
  // Both settings run on the same store; the setting is read when apply_ops runs, so each case
  // forks afresh under the current setting.
  for (const bool prune : {false, true}) {
    store.set_prune_empty_dirs(prune);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (prune ? ", pruning" : ", keeping"));
      const ChangeId id = fork();
      Files expected = working(id);
      // Picks the diff that matches the current pruning setting.
      for (const auto& [path, content] : prune ? c.pruned : c.kept) {
        if (content) {
          expected[path] = *content;
        } else {
          expected.erase(path);
        }
      }
      auto reply = store.apply_ops(kWebRepo, id, c.ops, "");
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(working(id), expected);
    }
  }
}

TEST_F(StoreTest, PruningNeverRemovesTheRoot) {
  store.set_prune_empty_dirs(true);
  const ChangeId id = fork();
  // Removes every top-level entry of the basic fixture. With pruning on, the root itself must
  // survive as the empty tree rather than disappear.
  const std::vector<Op> everything = {del("README.md"), del("link"), del("bin", true), del("docs", true),
                                      del("src", true)};
  ASSERT_TRUE(store.apply_ops(kWebRepo, id, everything, ""));
  EXPECT_EQ(*store.working_tree(kWebRepo, id), empty_tree_oid());
  // A snapshot of that state records a commit whose tree is the empty tree as well.
  auto snap = store.snapshot(kWebRepo, id, "empty", "");
  ASSERT_TRUE(snap);
  EXPECT_EQ(store.get_commit(kWebRepo, snap->commit)->tree, empty_tree_oid());
}

TEST_F(StoreTest, SetModeChangesOnlyTheExecutableBit) {
  const ChangeId id = fork();
  // README.md becomes executable and bin/run loses its executable bit, while the link ignores the
  // requested mode and the whole batch still succeeds.
  ASSERT_TRUE(store.apply_ops(kWebRepo, id, {set_mode("README.md", 0100755), set_mode("bin/run", 0100644),
                                          set_mode("link", 0100755)},
                              ""));
  auto root = modes(*store.working_tree(kWebRepo, id));
  EXPECT_EQ(root["README.md"], kModeExec);
  EXPECT_EQ(root["link"], kModeSymlink);  // a link keeps its mode
  // modes() does not descend, so the bin subtree's oid is looked up in the root listing first.
  auto bin = store.list_tree(kWebRepo, *store.working_tree(kWebRepo, id));
  Oid bin_tree;
  for (const auto& e : *bin) {
    if (e.name == "bin") bin_tree = e.oid;
  }
  EXPECT_EQ(modes(bin_tree)["run"], kModeFile);
}

TEST_F(StoreTest, ApplyOpsIsAllOrNothing) {
  const ChangeId id = fork();
  const auto before = working(id);
  // Op 0 alone would succeed and op 1 fails; nothing of op 0 may remain afterwards.
  auto reply = store.apply_ops(kWebRepo, id, {create("new.txt", "x"), del("missing")}, "");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, Code::kNotFound);
  // The error names the failing op by its zero-based index in the batch and by its kind's name.
  EXPECT_NE(reply.error().message.find("op 1 (delete_path)"), std::string::npos) << reply.error().message;
  EXPECT_EQ(working(id), before);
  // A refused batch also leaves the change's operation counter untouched.
  EXPECT_EQ(store.get_change(kWebRepo, id)->change.last_op_id, 0u);
}

TEST_F(StoreTest, LastOpIdCountsOperationsAndAnIdenticalRequestIsNotAppliedTwice) {
  const ChangeId id = fork();
  // last_op_id goes up by one per operation: two ops take it from 0 to 2.
  auto first = store.apply_ops(kWebRepo, id, {move("README.md", "moved.md"), create("x", "1")}, "request-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->previous_last_op_id, 0u);
  EXPECT_EQ(first->last_op_id, 2u);
  EXPECT_EQ(first->applied_ops_count, 2u);
  // A retry of the same request: the move would fail if it ran again.
  auto replay = store.apply_ops(kWebRepo, id, {move("README.md", "moved.md"), create("x", "1")}, "request-1");
  ASSERT_TRUE(replay) << replay.error().message;
  EXPECT_EQ(replay->last_op_id, 2u);
  EXPECT_EQ(replay->previous_last_op_id, 0u);
  // The same operations in a new request are applied again, and fail.
  auto again = store.apply_ops(kWebRepo, id, {move("README.md", "moved.md")}, "request-2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, Code::kNotFound);
  // An empty batch succeeds and leaves the counter at 2.
  auto empty = store.apply_ops(kWebRepo, id, {}, "request-3");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->previous_last_op_id, 2u);
  EXPECT_EQ(empty->last_op_id, 2u);
}

TEST_F(StoreTest, SnapshotRecordsTheWorkingTreeAsANewCommitOfTheChange) {
  const ChangeId id = fork();
  // The commit the change stood on before the edit; the snapshot must take it as its only parent.
  const Oid start = store.get_change(kWebRepo, id)->change.current_commit;
  ASSERT_TRUE(store.apply_ops(kWebRepo, id, {modify("src/main.py", "v2")}, ""));
  auto snap = store.snapshot(kWebRepo, id, "write src/main.py", "s1");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->change, id);
  auto commit = store.get_commit(kWebRepo, snap->commit);
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->parents, std::vector<Oid>{start});
  EXPECT_EQ(commit->message, "write src/main.py");
  EXPECT_EQ(files(commit->tree)["src/main.py"], "v2");
  auto details = store.get_change(kWebRepo, id);
  EXPECT_EQ(details->change.current_commit, snap->commit);
  // The change's file list holds just the one modified path.
  EXPECT_EQ(details->files, std::vector<std::string>{"src/main.py"});
  // A retried snapshot gets the same commit; a new one makes another commit on top.
  EXPECT_EQ(store.snapshot(kWebRepo, id, "write src/main.py", "s1")->commit, snap->commit);
  auto next = store.snapshot(kWebRepo, id, "again", "s2");
  ASSERT_TRUE(next);
  EXPECT_NE(next->commit, snap->commit);
  EXPECT_EQ(store.get_commit(kWebRepo, next->commit)->parents, std::vector<Oid>{snap->commit});
  // No ops ran between the two snapshots, so the second commit repeats the first one's tree on top
  // of it.
  EXPECT_EQ(store.get_commit(kWebRepo, next->commit)->tree, commit->tree);
}

TEST_F(StoreTest, ConflictsAreInheritedAndDroppedWhenThePathIsWritten) {
  // The fixture's feature bookmark points to a change, whose id is read from the resolved ref.
  const ChangeId feature = *store.resolve_ref(kWebRepo, "refs/heads/feature")->change;
  auto details = store.get_change(kWebRepo, feature);
  ASSERT_TRUE(details);
  ASSERT_EQ(details->conflicts.size(), 1u);
  const Conflict& k = details->conflicts.front();
  EXPECT_EQ(k.path, "conflict.txt");
  // The fixture's conflict on conflict.txt has two adds and one remove.
  EXPECT_EQ(k.adds.size(), 2u);
  EXPECT_EQ(k.removes.size(), 1u);
  EXPECT_TRUE(details->change.is_conflicted);
  EXPECT_TRUE(details->change.commit.conflicts.size() == 1);
  // The removed side is the base text, while the commit's tree holds one side's text at that path.
  EXPECT_EQ(**store.get_blob(kWebRepo, k.removes.front()), "a\nb\nc\n");
  EXPECT_EQ(files(details->change.commit.tree)["conflict.txt"], "a\nB1\nc\n");

  const ChangeId child = fork("feature");
  // A change forked from a conflicted commit is conflicted too.
  EXPECT_TRUE(store.get_change(kWebRepo, child)->change.is_conflicted);
  ASSERT_TRUE(store.apply_ops(kWebRepo, child, {modify("conflict.txt", "resolved\n")}, ""));
  // Writing the path and then snapshotting clears both the flag and the conflict list.
  auto snap = store.snapshot(kWebRepo, child, "resolve", "");
  ASSERT_TRUE(snap);
  auto after = store.get_change(kWebRepo, child);
  EXPECT_FALSE(after->change.is_conflicted);
  EXPECT_TRUE(after->conflicts.empty());
}

TEST_F(StoreTest, ListChangesIsNewestFirstAndOncePerChange) {
  // Starting from feature's commit, the listing holds feature's change and then main's, newest
  // first.
  auto from_feature = store.list_changes(kWebRepo, bookmark("feature"));
  ASSERT_TRUE(from_feature);
  ASSERT_EQ(from_feature->size(), 2u);
  EXPECT_EQ((*from_feature)[0].id, *store.resolve_ref(kWebRepo, "refs/heads/feature")->change);
  EXPECT_EQ((*from_feature)[1].id, *store.resolve_ref(kWebRepo, "refs/heads/main")->change);

  const ChangeId id = fork();
  ASSERT_TRUE(store.apply_ops(kWebRepo, id, {create("x", "1")}, ""));
  auto s1 = store.snapshot(kWebRepo, id, "one", "a");
  ASSERT_TRUE(store.apply_ops(kWebRepo, id, {create("y", "2")}, ""));
  auto s2 = store.snapshot(kWebRepo, id, "two", "b");
  auto listed = store.list_changes(kWebRepo, s2->commit);
  ASSERT_TRUE(listed);
  // After two snapshots the change has three commits, counting the one create_change made, yet it
  // is listed only once.
  ASSERT_EQ(listed->size(), 2u);  // the new change once (three of its commits), then main's
  EXPECT_EQ((*listed)[0].id, id);
  EXPECT_EQ((*listed)[0].current_commit, s2->commit);
  // The zero oid names no commit, so listing from it fails.
  EXPECT_EQ(store.list_changes(kWebRepo, Oid{}).error().code, Code::kNotFound);
}

TEST_F(StoreTest, BookmarksAreCreatedOnceWithValidNames) {
  const Oid main = bookmark("main");
  // The name is given without a prefix; the created ref carries refs/heads/ in front of it.
  auto created = store.create_bookmark(kWebRepo, "release/1.0", main);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->name, "refs/heads/release/1.0");
  EXPECT_EQ(created->target, main);
  EXPECT_EQ(store.create_bookmark(kWebRepo, "release/1.0", main).error().code, Code::kAlreadyExists);
  // A name taken by a fixture bookmark counts as existing too.
  EXPECT_EQ(store.create_bookmark(kWebRepo, "main", main).error().code, Code::kAlreadyExists);
  // Each of these names must be refused with kInvalidArgument.
  for (const char* bad : {"", "a b", "a..b", "/a", "a/", "x.lock", "a:b"}) {
    EXPECT_EQ(store.create_bookmark(kWebRepo, bad, main).error().code, Code::kInvalidArgument) << bad;
  }
  // A valid name that points at no known commit is refused as not found.
  EXPECT_EQ(store.create_bookmark(kWebRepo, "ghost", Oid{}).error().code, Code::kNotFound);
  auto refs = store.list_refs(kWebRepo, "refs/heads/");
  ASSERT_TRUE(refs);
  std::vector<std::string> names;
  for (const auto& r : *refs) names.push_back(r.name);
  // The listing comes back in this order: the fixture's two bookmarks, then the new one.
  EXPECT_EQ(names, (std::vector<std::string>{"refs/heads/feature", "refs/heads/main", "refs/heads/release/1.0"}));
  // The prefix is matched as plain text, so "refs/heads/rel" also matches refs/heads/release/1.0.
  EXPECT_EQ(store.list_refs(kWebRepo, "refs/heads/rel")->size(), 1u);
}

TEST_F(StoreTest, CreateChangeNeedsAKnownParentAndStartsFromItsTree) {
  // An empty parent list is refused as invalid, while an unknown parent is refused as not found.
  EXPECT_EQ(store.create_change(kWebRepo, {}).error().code, Code::kInvalidArgument);
  EXPECT_EQ(store.create_change(kWebRepo, {Oid{}}).error().code, Code::kNotFound);
  const Oid main = bookmark("main");
  auto c = store.create_change(kWebRepo, {main});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->last_op_id, 0u);
  EXPECT_EQ(c->commit.parents, std::vector<Oid>{main});
  EXPECT_EQ(c->commit.tree, store.get_commit(kWebRepo, main)->tree);
  // A change created on main's commit gets a new id, not the id of the change main belongs to.
  EXPECT_NE(c->id, *store.resolve_ref(kWebRepo, "refs/heads/main")->change);
}

TEST_F(StoreTest, UnknownRepositoriesAndObjectsAreNotFound) {
  EXPECT_EQ(store.get_commit("no-such-repo", Oid{}).error().code, Code::kNotFound);
  EXPECT_EQ(store.list_tree("no-such-repo", empty_tree_oid()).error().code, Code::kNotFound);
  // The oid is a commit's, so reading it as a blob or listing it as a tree fails with kNotFound.
  EXPECT_EQ(store.get_blob(kWebRepo, bookmark("main")).error().code, Code::kNotFound);  // a commit is no blob
  EXPECT_EQ(store.list_tree(kWebRepo, bookmark("main")).error().code, Code::kNotFound);
  EXPECT_EQ(store.apply_ops(kWebRepo, ChangeId{}, {}, "").error().code, Code::kNotFound);
  // Short names are not expanded: only full ref names resolve.
  EXPECT_EQ(store.resolve_ref(kWebRepo, "main").error().code, Code::kNotFound);  // names are full ref names
  // The empty tree can be listed even if no commit of the repository uses it.
  EXPECT_TRUE(store.list_tree(kWebRepo, empty_tree_oid()));
}

TEST_F(StoreTest, FixtureSeedsRepositoriesForRest) {
  // Three repositories of org acme are seeded, with web listed first along with its head change id
  // and tags.
  auto repos = store.list_repos("acme");
  ASSERT_EQ(repos.size(), 3u);
  EXPECT_EQ(repos[0].name, "web");
  EXPECT_EQ(repos[0].head_change_id, "zyxwvutsrqponmlkzyxwvutsrqponmlk");
  EXPECT_EQ(repos[0].tags.at("tier"), "gold");
  EXPECT_TRUE(store.key_allows("test-key", "acme"));
  // Each key is allowed only for the org the fixture pairs it with.
  EXPECT_FALSE(store.key_allows("other-key", "acme"));
  EXPECT_TRUE(store.key_allows("other-key", "other"));
  // A prefix of a known key is not known.
  EXPECT_FALSE(store.key_known("test-ke"));
}

}  // namespace
}  // namespace kivo::devserver

namespace kivo::devserver {
namespace {

TEST(Fixture, CommitsCanBeReadFromADirectory) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "kivo_devserver_fixture_dir";
  // Removes anything left in the directory by an earlier run before the tree is built.
  fs::remove_all(dir);
  fs::create_directories(dir / "tree/sub/deeper");
  // An empty directory on disk must come through as a tree entry.
  fs::create_directories(dir / "tree/empty");
  std::ofstream(dir / "tree/a.txt") << "a\n";
  std::ofstream(dir / "tree/sub/deeper/b.txt") << "b\n";
  std::ofstream(dir / "tree/run.sh") << "#!/bin/sh\n";
  // Adding the owner's execute bit is what makes run.sh come through as kModeExec.
  fs::permissions(dir / "tree/run.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_symlink("a.txt", dir / "tree/link");
  // The commit takes its files from the directory named by "dir" plus the "files" map, and the
  // test expects both to end up in one root tree.
  auto fixture = nlohmann::json::parse(R"({
    "api_keys": [{"key": "k"}],
    "orgs": [{"name": "o", "repos": [{"name": "r", "id": "r1",
      "commits": [{"id": "c", "dir": "tree", "files": {"extra.txt": "x"}}],
      "bookmarks": {"main": "c"}}]}]})");
  Store store;
  // The last argument is the base that "dir" entries are resolved against.
  auto loaded = load_fixture_json(store, fixture, dir);
  ASSERT_TRUE(loaded) << loaded.error().message;
  const Oid commit = store.resolve_ref("r1", "refs/heads/main")->target;
  auto root = store.list_tree("r1", store.get_commit("r1", commit)->tree);
  ASSERT_TRUE(root);
  std::map<std::string, std::uint32_t> modes;
  for (const auto& e : *root) modes[e.name] = e.mode;
  // Covers one entry of each kind: file, executable, link, subtree and empty directory.
  EXPECT_EQ(modes, (std::map<std::string, std::uint32_t>{{"a.txt", kModeFile},
                                                          {"empty", kModeTree},
                                                          {"extra.txt", kModeFile},
                                                          {"link", kModeSymlink},
                                                          {"run.sh", kModeExec},
                                                          {"sub", kModeTree}}));
  fs::remove_all(dir);
}

TEST(Fixture, MistakesAreReportedWithTheirPlace) {
  struct Case {
    const char* json;
    const char* fragment;
  };
  // Each bad fixture must fail to load, with a message containing the given fragment.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"orgs": [{"name": "o", "repos": [{"name": "r", "commits": [{"id": "c", "parents": ["x"]}]}]}]})",
            "parent \"x\""},
           {R"({"orgs": [{"name": "o", "repos": [{"name": "r", "bookmarks": {"main": "nope"}}]}]})",
            "unknown commit"},
           {R"({"orgs": [{"name": "o", "repos": [{"name": "r", "commits": [{"id": "c", "files": {"/abs": "x"}}]}]}]})",
            "invalid path"},
           {R"({"orgs": [{"name": "o", "repos": [{"name": "r", "commits": [{"id": "c",
               "conflicts": [{"path": "f", "adds": ["a"], "removes": ["b"]}]}]}]}]})",
            "one more add"},
           {R"({"orgs": [{"repos": []}]})", "fixture: format"},
       }) {
    Store store;
    // None of these cases use "dir", so the base directory passed here plays no part.
    auto loaded = load_fixture_json(store, nlohmann::json::parse(c.json), ".");
    ASSERT_FALSE(loaded) << c.json;
    EXPECT_NE(loaded.error().message.find(c.fragment), std::string::npos) << loaded.error().message;
  }
}

}  // namespace
}  // namespace kivo::devserver
