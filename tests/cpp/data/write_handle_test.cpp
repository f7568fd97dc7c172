// The write handle against the local service: the working change forked once and reused, the
// op-id cell, single operations and their snapshots (checked with the service's own reading of
// its store), new changes and bookmarks, what each failing step leaves behind, and which steps
// keep readers of the revision waiting.
#include <functional>
#include <future>

#include "client/vcs.hpp"
#include "data_fixture.hpp"
#include "patience.hpp"
#include "task_future.hpp"

namespace kivo::core::testing {
namespace {

using client::Revision;
using devserver::GrpcFault;

constexpr std::uint32_t kFile = 0100644;
constexpr std::uint32_t kExecutable = 0100755;


std::string error_text(const auto& result) { return result.has_value() ? "(success)" : to_string(result.error()); }

class WriteHandleTest : public DataTest {
 protected:
  // Held until reset (a handle cannot be assigned over).
  std::optional<WriteHandle> writeable(KivoData& data) {
    auto handle = run(data.writeable("acme", "web"));
    if (!handle) throw std::runtime_error("writeable: " + to_string(handle.error()));
    return std::optional<WriteHandle>(std::move(*handle));
  }
  RepoState state(KivoData& data) { return *data.repo_state("acme", "web"); }
  CurrentRevision revision(KivoData& data) { return run(state(data).current->read()); }

  // The service's record of a change, as its store has it.
  devserver::ChangeRecord service_change(const client::ChangeId& id) {
    auto history = control().history("acme", "web");
    if (!history) throw std::runtime_error("history: " + history.error().message);
    for (const auto& c : history->changes) {
      if (c.id.bytes == id.bytes) return c;
    }
    throw std::runtime_error("the service has no change " + client::to_reverse_hex(id));
  }
  devserver::RepoTree service_tree_at(const client::CommitId& commit) {
    auto tree = control().tree("acme", "web", devserver::Revision::of_commit(devserver::Oid{commit.bytes}));
    if (!tree) throw std::runtime_error("tree: " + tree.error().message);
    return *tree;
  }
  static client::CommitId commit_of(const devserver::Oid& oid) { return client::CommitId(oid.bytes); }

  // True when a plain reader of the revision would be let in now.
  static bool readers_pass(const RepoState& s) { return s.current->lock.try_read().has_value(); }
};

// The first write of a repository opened at a bookmark forks one change from the bookmark's
// commit; the next write (with a new handle) goes into the same change, each with its own
// commit; the bookmark and its change stay where they were.
TEST_F(WriteHandleTest, FirstWriteForksOnceAndLaterWritesReuseTheChange) {
  auto data = open_web(Revision::bookmark("main"));
  control().reset();

  auto handle = writeable(*data);
  auto change = run(handle->ensure_change());
  ASSERT_TRUE(change.has_value()) << error_text(change);
  EXPECT_NE(*change, bookmark_change("main"));
  ASSERT_EQ(control().count("CreateChange"), 1u);
  auto fork = service_change(*change);
  ASSERT_EQ(fork.commit.parents.size(), 1u);
  EXPECT_EQ(commit_of(fork.commit.parents[0]), bookmark_commit("main"));
  EXPECT_EQ(revision(*data), (CurrentRevision{true, *change, commit_of(fork.current_commit)}));
  EXPECT_FALSE(handle->upgraded());

  auto first_tree = run(handle->create_file(*change, "new.txt", "one\n", kFile));
  ASSERT_TRUE(first_tree.has_value()) << error_text(first_tree);
  const auto first_commit = revision(*data).commit_id;
  {
    auto on_service = service_change(*change);
    EXPECT_EQ(commit_of(on_service.current_commit), first_commit);
    EXPECT_EQ(on_service.commit.message, "create new.txt");
    EXPECT_EQ(*first_tree, client::TreeId(on_service.commit.tree.bytes));
  }
  handle.reset();  // released

  auto again = writeable(*data);
  auto same = run(again->ensure_change());
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, *change);
  auto second_tree = run(again->modify_file(*same, "new.txt", "two\n"));
  ASSERT_TRUE(second_tree.has_value()) << error_text(second_tree);
  again.reset();

  EXPECT_EQ(control().count("CreateChange"), 1u);
  EXPECT_EQ(control().count("SnapshotChange"), 2u);
  const auto second = revision(*data);
  EXPECT_EQ(second.change_id, *change);
  EXPECT_NE(second.commit_id, first_commit);
  auto latest = service_change(*change);
  EXPECT_EQ(commit_of(latest.current_commit), second.commit_id);
  EXPECT_EQ(commit_of(latest.commit.parents.at(0)), first_commit);
  EXPECT_EQ(latest.commit.message, "write new.txt");
  EXPECT_EQ(*control().read_file("acme", "web", "new.txt", devserver::Revision::of_commit(latest.current_commit)),
            "two\n");
  EXPECT_NE(*first_tree, *second_tree);

  EXPECT_EQ(bookmark_commit("main"), commit_of(service_change(bookmark_change("main")).current_commit));
}

// A repository opened at a change id is not written in place: the fork's parent is that
// change's commit and the change itself keeps its commit.
TEST_F(WriteHandleTest, RepositoryOpenedAtAChangeForksOnTopOfIt) {
  const auto feature = bookmark_change("feature");
  auto data = open_web(Revision::change(feature));
  auto handle = writeable(*data);
  auto change = run(handle->ensure_change());
  ASSERT_TRUE(change.has_value()) << error_text(change);
  EXPECT_NE(*change, feature);
  EXPECT_EQ(commit_of(service_change(*change).commit.parents.at(0)), bookmark_commit("feature"));
  ASSERT_TRUE(run(handle->delete_path(*change, "notes.txt")).has_value());

  EXPECT_EQ(commit_of(service_change(feature).current_commit), bookmark_commit("feature"));
  EXPECT_TRUE(service_tree_at(bookmark_commit("feature")).find("notes.txt"));
}

// After new_change, or a switch on a read-write mount, writes go into the selected change.
TEST_F(WriteHandleTest, SelectedChangeIsWrittenWithoutAFork) {
  struct Case {
    const char* name;
    std::function<client::ChangeId(KivoData&)> select;
  };
  const std::vector<Case> cases = {
      {"new change",
       [&](KivoData& data) {
         auto handle = writeable(data);
         auto made = run(handle->new_change(Revision::bookmark("feature")));
         if (!made) throw std::runtime_error(error_text(made));
         return *made;
       }},
      {"switch",
       [&](KivoData& data) {
         auto switched = run(data.edit_change("acme", "web", Revision::bookmark("feature")));
         if (!switched) throw std::runtime_error(error_text(switched));
         return *switched;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = open_web(Revision::bookmark("main"));
    const auto selected = c.select(*data);
    control().reset();

    auto handle = writeable(*data);
    auto change = run(handle->ensure_change());
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(*change, selected);
    ASSERT_TRUE(run(handle->create_file(selected, "selected.txt", "s\n", kFile)).has_value());
    EXPECT_EQ(control().count("CreateChange"), 0u);
    EXPECT_EQ(commit_of(service_change(selected).current_commit), revision(*data).commit_id);
  }
}

// The op-id cell takes the last op id of every change the handle makes, and then the reply of
// each operation; the first operation on a new change sends the new change's value.
TEST_F(WriteHandleTest, OpIdCellFollowsTheChangesTheHandleMakes) {
  auto data = open_web();
  auto client = state(*data).client;
  client->set_last_op_id(77);

  auto handle = writeable(*data);
  auto change = run(handle->ensure_change());
  ASSERT_TRUE(change.has_value());
  const std::uint64_t forked_op_id = service_change(*change).last_op_id;
  EXPECT_EQ(client->last_op_id(), forked_op_id);
  EXPECT_NE(client->last_op_id(), 77u);

  control().reset();
  ASSERT_TRUE(run(handle->create_file(*change, "a.txt", "a", kFile)).has_value());
  ASSERT_TRUE(run(handle->create_file(*change, "b.txt", "b", kFile)).has_value());
  auto applies = control().log("ApplyOps");
  ASSERT_EQ(applies.size(), 2u);
  EXPECT_EQ(applies[0].fields.value("last_op_id", std::uint64_t{99}), forked_op_id);
  EXPECT_EQ(applies[1].fields.value("last_op_id", std::uint64_t{99}), forked_op_id + 1);
  auto snapshots = control().log("SnapshotChange");
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[1].fields.value("last_op_id", std::uint64_t{99}), forked_op_id + 2);
  EXPECT_EQ(client->last_op_id(), service_change(*change).last_op_id);

  auto made = run(handle->new_change(Revision::bookmark("main")));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(client->last_op_id(), service_change(*made).last_op_id);
  EXPECT_NE(client->last_op_id(), service_change(*change).last_op_id);
}

// Each single operation: its effect on the service, the commit message, and the root tree it
// returns is the tree of the commit the service made and the revision now names.
TEST_F(WriteHandleTest, SingleOperationsSnapshotWithTheirMessages) {
  using Op = std::function<rt::Task<WriteHandle::Result<client::TreeId>>(WriteHandle&, client::ChangeId)>;
  struct Case {
    const char* message;
    Op op;
    std::function<void(const devserver::RepoTree&)> check;
  };
  const std::vector<Case> cases = {
      {"create dir/new.sh",
       [](WriteHandle& h, client::ChangeId c) { return h.create_file(c, "dir/new.sh", "#!/bin/sh\n", kExecutable); },
       [](const devserver::RepoTree& t) {
         ASSERT_TRUE(t.find("dir/new.sh"));
         EXPECT_EQ(t.find("dir/new.sh")->mode, kExecutable);
       }},
      {"write README.md", [](WriteHandle& h, client::ChangeId c) { return h.modify_file(c, "README.md", "changed\n"); },
       [&](const devserver::RepoTree& t) {
         EXPECT_EQ(*control().read_file("acme", "web", "README.md", devserver::Revision::of_commit(t.commit)),
                   "changed\n");
       }},
      {"unlink ten.bin", [](WriteHandle& h, client::ChangeId c) { return h.delete_path(c, "ten.bin"); },
       [](const devserver::RepoTree& t) { EXPECT_FALSE(t.find("ten.bin")); }},
      {"rename README.md -> b/c",
       [](WriteHandle& h, client::ChangeId c) { return h.move_path(c, "README.md", "b/c"); },
       [](const devserver::RepoTree& t) {
         EXPECT_FALSE(t.find("README.md"));
         EXPECT_TRUE(t.find("b/c"));
       }},
      {"symlink to-readme", [](WriteHandle& h, client::ChangeId c) { return h.set_symlink(c, "to-readme", "README.md"); },
       [](const devserver::RepoTree& t) {
         ASSERT_TRUE(t.find("to-readme"));
         EXPECT_EQ(t.find("to-readme")->kind, devserver::EntryKind::kSymlink);
       }},
      {"chmod src/main.c", [](WriteHandle& h, client::ChangeId c) { return h.set_mode(c, "src/main.c", kExecutable); },
       [](const devserver::RepoTree& t) { EXPECT_EQ(t.find("src/main.c")->mode, kExecutable); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto data = open_web();
    auto handle = writeable(*data);
    auto change = run(handle->ensure_change());
    ASSERT_TRUE(change.has_value());
    const auto before = revision(*data);

    auto tree = run(c.op(*handle, *change));
    ASSERT_TRUE(tree.has_value()) << error_text(tree);
    const auto after = revision(*data);
    EXPECT_EQ(after.change_id, before.change_id);
    EXPECT_TRUE(after.has_working_change);
    EXPECT_NE(after.commit_id, before.commit_id);
    auto record = service_change(*change);
    EXPECT_EQ(commit_of(record.current_commit), after.commit_id);
    EXPECT_EQ(record.commit.message, c.message);
    auto service_tree = service_tree_at(after.commit_id);
    EXPECT_EQ(*tree, client::TreeId(service_tree.tree.bytes));
    c.check(service_tree);
    EXPECT_FALSE(handle->upgraded());
  }
}

// An operation the service refuses names the operation and its path and makes no snapshot.
// Deleting a directory that has entries is refused: the delete is never recursive.
TEST_F(WriteHandleTest, RefusedOperationIsReportedAndNotSnapshotted) {
  using Op = std::function<rt::Task<WriteHandle::Result<client::TreeId>>(WriteHandle&, client::ChangeId)>;
  struct Case {
    const char* prefix;
    Op op;
  };
  const std::vector<Case> cases = {
      {"create_file on src: ", [](WriteHandle& h, client::ChangeId c) { return h.create_file(c, "src", "x", kFile); }},
      {"modify_file on missing.txt: ",
       [](WriteHandle& h, client::ChangeId c) { return h.modify_file(c, "missing.txt", "x"); }},
      {"delete_path on src: ", [](WriteHandle& h, client::ChangeId c) { return h.delete_path(c, "src"); }},
      {"move_path on missing -> b/c: ", [](WriteHandle& h, client::ChangeId c) { return h.move_path(c, "missing", "b/c"); }},
      {"set_symlink on src: ", [](WriteHandle& h, client::ChangeId c) { return h.set_symlink(c, "src", "README.md"); }},
      {"set_mode on src: ", [](WriteHandle& h, client::ChangeId c) { return h.set_mode(c, "src", kExecutable); }},
  };
  auto data = open_web();
  auto handle = writeable(*data);
  auto change = run(handle->ensure_change());
  ASSERT_TRUE(change.has_value());
  const auto forked = revision(*data);
  control().reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto failed = run(c.op(*handle, *change));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(error_text(failed).starts_with(c.prefix)) << error_text(failed);
    EXPECT_TRUE(failed.error().get_if<DataError::Sdk>());
  }
  EXPECT_EQ(control().count("SnapshotChange"), 0u);
  EXPECT_EQ(revision(*data), forked);
  ASSERT_TRUE(service_tree_at(forked.commit_id).find("src/main.c"));
}

// A failed fork changes neither the revision nor the op-id cell and leaves readers free; a reply
// whose embedded commit has no id falls back to the change's own commit id.
TEST_F(WriteHandleTest, FailedForkLeavesNothingBehind) {
  struct Case {
    GrpcFault fault;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {{.method = "CreateChange", .status = 9, .message = "refused"},
       "create_from_commit on " + client::to_hex(bookmark_commit("main")) + ": "},
      {{.method = "CreateChange", .malformed = {"clear:change.id"}}, "internal kivo bug: forked change has no id (at "},
      {{.method = "CreateChange", .malformed = {"clear:change.current_commit.oid", "clear:change.current_commit_oid"}},
       "internal kivo bug: missing field in server response (at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto data = open_web();
    auto s = state(*data);
    s.client->set_last_op_id(77);
    const auto before = revision(*data);
    control().add_fault(c.fault);

    auto handle = writeable(*data);
    auto failed = run(handle->ensure_change());
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(error_text(failed).starts_with(c.prefix)) << error_text(failed);
    EXPECT_FALSE(handle->upgraded());
    EXPECT_TRUE(readers_pass(s));
    handle.reset();
    EXPECT_EQ(revision(*data), before);
    EXPECT_EQ(s.client->last_op_id(), 77u);
    control().reset();
  }

  auto data = open_web();
  control().add_fault({.method = "CreateChange", .malformed = {"clear:change.current_commit.oid"}});
  auto handle = writeable(*data);
  auto change = run(handle->ensure_change());
  ASSERT_TRUE(change.has_value()) << error_text(change);
  EXPECT_EQ(revision(*data).commit_id, commit_of(service_change(*change).current_commit));
}

// What a failure after the fork leaves: the fork stays the working change (the next write uses
// it without a new fork); the revision keeps its commit unless the service made the new one, in
// which case it names it even though reading it back failed.
TEST_F(WriteHandleTest, FailuresAfterTheForkKeepTheForkAndTheCommitsTheServiceMade) {
  struct Case {
    GrpcFault fault;
    std::string prefix;  // "{change}" / "{commit}": the fork's id, the commit the service made
    bool service_made_a_commit;
    bool revision_names_it;
  };
  const std::vector<Case> cases = {
      {{.method = "ApplyOps", .status = 9, .message = "refused"}, "create_file on new.txt: ", false, false},
      {{.method = "SnapshotChange", .status = 9, .message = "refused"}, "snapshot on {change}: ", false, false},
      // The reply lost its commit id: the revision cannot name a commit it was not told of.
      {{.method = "SnapshotChange", .malformed = {"clear:commit_oid"}},
       "internal kivo bug: snapshot returned no commit OID (at ", true, false},
      {{.method = "GetCommit", .status = 5, .message = "gone"}, "get_commit on {commit}: ", true, true},
      {{.method = "GetCommit", .malformed = {"clear:commit.tree_oid"}}, "internal kivo bug: commit has no tree OID (at ",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.method);
    auto data = open_web();
    auto s = state(*data);
    auto handle = writeable(*data);
    auto change = run(handle->ensure_change());
    ASSERT_TRUE(change.has_value());
    const auto forked = revision(*data);
    control().reset();
    control().add_fault(c.fault);

    auto failed = run(handle->create_file(*change, "new.txt", "n\n", kFile));
    ASSERT_FALSE(failed.has_value());
    const auto service_commit = commit_of(service_change(*change).current_commit);
    std::string prefix = c.prefix;
    if (auto at = prefix.find("{change}"); at != std::string::npos) {
      prefix.replace(at, 8, client::to_reverse_hex(*change));
    }
    if (auto at = prefix.find("{commit}"); at != std::string::npos) prefix.replace(at, 8, client::to_hex(service_commit));
    EXPECT_TRUE(error_text(failed).starts_with(prefix)) << error_text(failed);
    EXPECT_EQ(control().count("SnapshotChange"), c.fault.method == "ApplyOps" ? 0u : 1u);
    EXPECT_FALSE(handle->upgraded());
    EXPECT_TRUE(readers_pass(s));

    const auto after = revision(*data);
    EXPECT_EQ(after.has_working_change, true);
    EXPECT_EQ(after.change_id, *change);
    EXPECT_EQ(after.commit_id, c.revision_names_it ? service_commit : forked.commit_id);
    EXPECT_EQ(service_commit != forked.commit_id, c.service_made_a_commit);

    handle.reset();
    auto next = writeable(*data);
    auto reused = run(next->ensure_change());
    ASSERT_TRUE(reused.has_value());
    EXPECT_EQ(*reused, *change);
    EXPECT_EQ(control().count("CreateChange"), 0u);
  }
}

// new_change: a change on top of what the revision names becomes the working change; the
// handle keeps exclusive access until dropped; failures change nothing and give it back.
TEST_F(WriteHandleTest, NewChangeFromABookmarkOrAChange) {
  for (const auto& rev : {Revision::bookmark("feature"), Revision::change(bookmark_change("feature"))}) {
    SCOPED_TRACE(client::debug_string(rev));
    auto data = open_web(Revision::bookmark("main"));
    auto s = state(*data);
    auto handle = writeable(*data);
    auto made = run(handle->new_change(rev));
    ASSERT_TRUE(made.has_value()) << error_text(made);
    auto record = service_change(*made);
    EXPECT_EQ(commit_of(record.commit.parents.at(0)), bookmark_commit("feature"));
    EXPECT_TRUE(handle->upgraded());
    EXPECT_FALSE(readers_pass(s));
    handle.reset();
    EXPECT_EQ(revision(*data), (CurrentRevision{true, *made, commit_of(record.current_commit)}));
    EXPECT_EQ(s.client->last_op_id(), record.last_op_id);
  }
}

TEST_F(WriteHandleTest, FailedNewChangeChangesNothing) {
  struct Case {
    Revision rev;
    std::optional<GrpcFault> fault;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {Revision::bookmark("nope"), std::nullopt, "create_from_rev on Bookmark(\"nope\"): "},
      {Revision::bookmark("feature"), GrpcFault{.method = "CreateChange", .malformed = {"clear:change.id"}},
       "internal kivo bug: change has no id (at "},
      {Revision::bookmark("feature"),
       GrpcFault{.method = "CreateChange",
                 .malformed = {"clear:change.current_commit.oid", "clear:change.current_commit_oid"}},
       "internal kivo bug: missing field in server response (at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto data = open_web();
    auto s = state(*data);
    s.client->set_last_op_id(77);
    const auto before = revision(*data);
    if (c.fault) control().add_fault(*c.fault);
    auto handle = writeable(*data);
    auto failed = run(handle->new_change(c.rev));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(error_text(failed).starts_with(c.prefix)) << error_text(failed);
    EXPECT_FALSE(handle->upgraded());
    EXPECT_TRUE(readers_pass(s));
    handle.reset();
    EXPECT_EQ(revision(*data), before);
    EXPECT_EQ(s.client->last_op_id(), 77u);
    control().reset();
  }
}

// A bookmark lands on the commit the revision names now; nothing else moves.
TEST_F(WriteHandleTest, CreateBookmarkAtTheRevisionsCommit) {
  auto data = open_web();
  auto handle = writeable(*data);
  auto change = run(handle->ensure_change());
  ASSERT_TRUE(change.has_value());
  ASSERT_TRUE(run(handle->create_file(*change, "saved.txt", "s\n", kFile)).has_value());
  const auto before = revision(*data);
  const auto op_id = state(*data).client->last_op_id();
  control().reset();

  auto created = run(handle->create_bookmark("saved", Revision::change(*change)));
  ASSERT_TRUE(created.has_value()) << error_text(created);
  EXPECT_EQ(bookmark_commit("saved"), before.commit_id);
  EXPECT_EQ(revision(*data), before);
  EXPECT_EQ(state(*data).client->last_op_id(), op_id);
  EXPECT_FALSE(handle->upgraded());
  for (const char* m : {"CreateChange", "ApplyOps", "SnapshotChange"}) EXPECT_EQ(control().count(m), 0u) << m;

  auto unresolved = run(handle->create_bookmark("x", Revision::bookmark("nope")));
  EXPECT_TRUE(error_text(unresolved).starts_with("resolve_rev on Bookmark(\"nope\"): ")) << error_text(unresolved);
  auto taken = run(handle->create_bookmark("main", Revision::change(*change)));
  EXPECT_TRUE(error_text(taken).starts_with("create_bookmark on main: ")) << error_text(taken);
  EXPECT_EQ(bookmark_commit("main"), commit_of(service_change(bookmark_change("main")).current_commit));
}

rt::Task<bool> fork_step(WriteHandle& h, client::ChangeId) { co_return (co_await h.ensure_change()).has_value(); }
rt::Task<bool> write_step(WriteHandle& h, client::ChangeId c) {
  co_return (co_await h.create_file(c, "g.txt", "g", kFile)).has_value();
}
rt::Task<bool> new_change_step(WriteHandle& h, client::ChangeId) {
  co_return (co_await h.new_change(Revision::bookmark("main"))).has_value();
}

// Readers of the revision wait only while the fork and a new change are made; during the
// operation, the snapshot and the read-back they pass.
TEST_F(WriteHandleTest, ReadersWaitOnlyForTheForkAndANewChange) {
  using Step = rt::Task<bool> (*)(WriteHandle&, client::ChangeId);
  struct Case {
    const char* gated;
    bool fork_first;
    Step step;
    bool readers_pass_meanwhile;
  };
  const std::vector<Case> cases = {
      {"CreateChange", false, &fork_step, false},
      {"ApplyOps", true, &write_step, true},
      {"SnapshotChange", true, &write_step, true},
      {"GetCommit", true, &write_step, true},
      {"CreateChange", false, &new_change_step, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gated) + (c.fork_first ? " after the fork" : ""));
    auto data = open_web();
    auto s = state(*data);
    auto handle = writeable(*data);
    client::ChangeId change;
    if (c.fork_first) change = *run(handle->ensure_change());

    control().close_gate(c.gated);
    auto done = start(c.step(*handle, change));
    ASSERT_TRUE(control().wait_held(c.gated, 1, kTestPatience));
    EXPECT_EQ(readers_pass(s), c.readers_pass_meanwhile);
    control().open_gate(c.gated);
    EXPECT_TRUE(done.get());
    handle.reset();
    EXPECT_TRUE(readers_pass(s));
    control().reset();
  }
}

// A read-only mount refuses before taking the lock and asks the service nothing.
TEST_F(WriteHandleTest, ReadOnlyMountRefusesWithoutWaitingOrAsking) {
  auto data = make_data(client::AccessMode::kReadOnly);
  ASSERT_TRUE(run(data->ensure_repo_state("acme", "web", Revision::bookmark("main"))).has_value());
  control().reset();
  auto exclusive = run(state(*data).current->lock.write());  // a writer holds the revision

  auto refused = start(data->writeable("acme", "web"));
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto result = refused.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().get_if<DataError::ReadOnly>());
  EXPECT_EQ(to_string(result.error()), "mount is read-only");
  EXPECT_TRUE(control().log().empty());
}

// A handle that holds nothing (moved from) fails every operation before asking the service.
TEST_F(WriteHandleTest, HandleWithoutItsGuardFailsBeforeAnyCall) {
  auto data = open_web();
  auto held = std::move(*writeable(*data));
  WriteHandle taken(std::move(held));
  control().reset();
  const client::ChangeId change = bookmark_change("main");
  const std::string guard_missing = "internal kivo bug: guard missing (at ";

  EXPECT_TRUE(error_text(run(held.ensure_change())).starts_with(guard_missing));
  EXPECT_TRUE(error_text(run(held.new_change(Revision::bookmark("main")))).starts_with(guard_missing));
  EXPECT_TRUE(error_text(run(held.create_bookmark("b", Revision::bookmark("main")))).starts_with(guard_missing));
  EXPECT_TRUE(error_text(run(held.modify_file(change, "README.md", "x"))).starts_with(guard_missing));
  EXPECT_TRUE(error_text(run(held.snapshot(change, "m")))
                  .starts_with("internal kivo bug: guard missing during snapshot (at "));
  EXPECT_TRUE(control().log().empty());
  EXPECT_TRUE(taken.held());
}

}  // namespace
}  // namespace kivo::core::testing
