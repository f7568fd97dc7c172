// The two switches (a new change, editing another revision) with their reset, the conflicts they
// learn, and what they do with writes still in the write buffer.
#include <atomic>

#include "changes_fixture.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "platform/rt/rwlock.hpp"

namespace kivo::core::ll::testing {
namespace {

using client::Revision;
namespace tracing = platform::tracing;

// The ref names the service was asked to resolve.
std::vector<std::string> resolved_refs(devserver::Controller& control) {
  // Reads the "ref_name" field of each logged ResolveRef request, with an empty string when an
  // entry has none.
  std::vector<std::string> refs;
  for (const devserver::LogEntry& e : control.log("ResolveRef")) refs.push_back(e.fields.value("ref_name", ""));
  return refs;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- the switch itself

TEST_F(ChangesTest, NewChangeStartsOnTheRevisionAndBecomesTheWorkingChange) {
  struct Case {
    Revision from;
    const char* base;  // the bookmark whose commit the new change starts on
  };
  const Case cases[] = {
      {Revision::bookmark("feature"), "feature"},
      {Revision::change(change_of("history")), "history"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    // The service is reset for each case, so the CreateChange count below counts only this case's
    // new change.
    server().reset(true);
    auto engine = engine_at();
    auto made = run(engine->new_change("acme", "web", c.from));
    ASSERT_TRUE(made) << error_text(made.error());

    auto record = service_change(*made);
    ASSERT_TRUE(record);
    // A new change has exactly one parent, which is the commit of the revision it starts on.
    ASSERT_EQ(record->commit.parents.size(), 1u);
    EXPECT_EQ(client::CommitId(record->commit.parents[0].bytes), commit_of(c.base));
    // The engine reports the service's current commit of the new change, not the base commit it
    // was made on.
    EXPECT_EQ(current(*engine), std::pair(*made, client::CommitId(record->current_commit.bytes)));
    // Only a bookmark start is resolved through a ref; a change-id start has no ref name to look
    // for.
    if (std::holds_alternative<Revision::Bookmark>(c.from.value)) {
      EXPECT_TRUE(contains(resolved_refs(control()), "refs/heads/feature"));
    }

    // Writes go into it: the working change is the new change, with no fork.
    auto handle = run(engine->data()->writeable("acme", "web"));
    ASSERT_TRUE(handle);
    auto working = run(handle->ensure_change());
    ASSERT_TRUE(working);
    EXPECT_EQ(*working, *made);
    EXPECT_EQ(control().count("CreateChange"), 1u);
  }
}

TEST_F(ChangesTest, EditChangeSwitchesToABookmarkOrAChangeOnAnyMount) {
  // edit_change is allowed on a read-only mount as well. Both modes share one service here, so the
  // zero count at the end covers both.
  for (auto mode : {client::AccessMode::kReadWrite, client::AccessMode::kReadOnly}) {
    SCOPED_TRACE(std::string(client::debug_name(mode)));
    auto engine = engine_at(std::nullopt, mode);
    auto to_feature = run(engine->edit_change("acme", "web", Revision::bookmark("feature")));
    ASSERT_TRUE(to_feature) << error_text(to_feature.error());
    EXPECT_EQ(*to_feature, change_of("feature"));
    EXPECT_EQ(current(*engine), std::pair(change_of("feature"), commit_of("feature")));

    auto to_history = run(engine->edit_change("acme", "web", Revision::change(change_of("history"))));
    ASSERT_TRUE(to_history) << error_text(to_history.error());
    EXPECT_EQ(*to_history, change_of("history"));
    EXPECT_EQ(current(*engine), std::pair(change_of("history"), commit_of("history")));
    EXPECT_EQ(control().count("CreateChange"), 0u);
  }
}

TEST_F(ChangesTest, FailedResetReturnsItsErrorWhileTheSwitchStands) {
  // The root tree of the switched-to commit cannot be read: the reset fails before it changes
  // anything, the switch stays.
  struct Case {
    const char* name;
    std::function<LlResult<client::ChangeId>(KivoLL&)> op;
    // An empty function means the expected change is not known in advance, because the switch
    // itself creates it.
    std::function<client::ChangeId()> expected_change;  // empty: a change the service just made
  };
  const Case cases[] = {
      {"new_change", [](KivoLL& e) { return run(e.new_change("acme", "web", Revision::bookmark("feature"))); }, {}},
      {"edit_change", [](KivoLL& e) { return run(e.edit_change("acme", "web", Revision::bookmark("history"))); },
       [this] { return change_of("history"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset(true);
    auto engine = engine_at();
    // The repository is opened before the fault, so only the switch's commit reads meet it.
    ASSERT_TRUE(run(engine->ensure_repo("acme", "web")));
    control().add_fault({.method = "GetCommit", .times = -1, .status = 5, .message = "no commit"});
    auto switched = c.op(*engine);
    // The faults are cleared right after the switch, so the later current() call and the service
    // reads are not affected.
    control().clear_faults();
    ASSERT_FALSE(switched);
    EXPECT_TRUE(error_text(switched.error()).starts_with("get_commit on ")) << error_text(switched.error());

    const auto now = current(*engine);
    // For edit_change the switch stands at history. For new_change it stands at a change the
    // service holds, whose current commit the engine reports.
    if (c.expected_change) {
      EXPECT_EQ(now.first, c.expected_change());
    } else {
      EXPECT_NE(now.first, change_of("main"));
      auto record = service_change(now.first);
      ASSERT_TRUE(record) << "the service holds the new change";
      EXPECT_EQ(now.second, client::CommitId(record->current_commit.bytes));
    }
  }
}

TEST_F(ChangesTest, FailedSwitchRecordsItsDisplayTextAndSwitchesNothing) {
  // The capturing sink records every span and event raised while `scoped` is alive, including
  // those of the failed switch.
  auto sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink scoped(sink);
  auto engine = engine_at();
  auto failed = run(engine->edit_change("acme", "web", Revision::bookmark("nope")));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(error_text(failed.error()).starts_with("resolve_rev on Bookmark(\"nope\") in acme/web: "))
      << error_text(failed.error());
  // Resolving an unknown bookmark fails before anything switches, so the repository still shows
  // main.
  EXPECT_EQ(current(*engine), std::pair(change_of("main"), commit_of("main")));

  // An id of 0 means no edit_change span was recorded. If several are recorded, the last one is
  // kept.
  std::uint64_t span_id = 0;
  for (const auto& s : sink->spans()) {
    if (s.name == "KivoLL::edit_change") {
      span_id = s.id;
      EXPECT_EQ(s.level, tracing::Level::Info);
    }
  }
  ASSERT_NE(span_id, 0u);
  std::vector<std::string> recorded;
  // Within that span, exactly one "error" event must exist, at Debug level, with a single "error"
  // field whose text equals the returned error's display text.
  for (const auto& e : sink->events()) {
    if (e.span_id != span_id || e.message != "error") continue;
    EXPECT_EQ(e.level, tracing::Level::Debug);
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].first, "error");
    recorded.push_back(tracing::to_string(e.fields[0].second));
  }
  EXPECT_EQ(recorded, std::vector<std::string>{error_text(failed.error())});
}

// ---- conflicts and the reset

TEST_F(ChangesTest, SwitchesLearnTheConflictsOfTheChangeTheyReach) {
  auto engine = engine_at();
  // Collects the paths in the repository's conflict map, sorted, and returns an empty list when
  // there is no map.
  auto conflicted_paths = [&] {
    std::vector<std::string> paths;
    if (auto map = engine->data()->conflict_map("acme", "web")) {
      for (const auto& [path, sides] : *map) paths.push_back(path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const std::vector<std::string> both{"c.txt", "d/e.txt"};
  EXPECT_TRUE(conflicted_paths().empty());

  // A new change on the conflicted commit inherits its conflicts.
  ASSERT_TRUE(run(engine->new_change("acme", "web", Revision::bookmark("feature"))));
  EXPECT_EQ(conflicted_paths(), both);
  // Editing back to the clean main drops the conflicts learned from feature, so the conflict map
  // is rebuilt on every switch.
  ASSERT_TRUE(run(engine->edit_change("acme", "web", Revision::bookmark("main"))));
  EXPECT_TRUE(conflicted_paths().empty()) << "the previous revision's conflicts are gone";
  ASSERT_TRUE(run(engine->edit_change("acme", "web", Revision::bookmark("feature"))));
  EXPECT_EQ(conflicted_paths(), both);
  ASSERT_TRUE(run(engine->new_change("acme", "web", Revision::bookmark("history"))));
  EXPECT_TRUE(conflicted_paths().empty());

  // When the new change's conflicts cannot be read, none of the old ones stay.
  ASSERT_TRUE(run(engine->edit_change("acme", "web", Revision::bookmark("feature"))));
  // With every GetChange failing, the new change's conflicts cannot be read; the map is then
  // emptied rather than left with feature's conflicts.
  control().add_fault({.method = "GetChange", .times = -1, .status = 5, .message = "no change"});
  auto made = run(engine->new_change("acme", "web", Revision::bookmark("feature")));
  control().clear_faults();
  ASSERT_FALSE(made);
  EXPECT_TRUE(error_text(made.error()).starts_with("get_change on ")) << error_text(made.error());
  EXPECT_TRUE(conflicted_paths().empty());
  // The change was made before the failed read, so the repository moves off feature even though
  // the switch returns an error.
  EXPECT_NE(current(*engine).first, change_of("feature")) << "the switch stands";
}

TEST_F(ChangesTest, ResetRunsBeforeAnyReaderSeesTheNewRevision) {
  // The reset's invalidations come while the revision is still held exclusively: nobody can read
  // the new revision with the old inodes.
  struct Probe {
    // A weak pointer is used because the engine owns this callback; a strong pointer would keep
    // the engine alive through its own callback.
    std::weak_ptr<KivoLL> engine;
    std::atomic<int> calls{0};
    std::atomic<int> readable{0};
  };
  auto probe = std::make_shared<Probe>();
  auto engine = engine_at(std::nullopt, client::AccessMode::kReadWrite, [probe](KernelInvalidation) {
    ++probe->calls;
    auto engine = probe->engine.lock();
    if (!engine) return;
    auto state = engine->data()->repo_state("acme", "web");
    // try_read succeeds only while nobody holds the revision lock exclusively. Each success would
    // mean a reader could see the new revision during an invalidation, so `readable` must stay 0.
    if (state && state->current->lock.try_read()) ++probe->readable;
  });
  // The engine is set only after creation, since the callback cannot have it before; invalidations
  // raised before this point find no engine and return early.
  probe->engine = engine;
  ASSERT_TRUE(run(engine->ensure_repo("acme", "web")));
  // Holding the root reference keeps the root inode alive, so its backing tree can be checked
  // after both switches.
  InodeRef root = repo_root(*engine, "acme", "web", "repo-web", "main");

  ASSERT_TRUE(run(engine->new_change("acme", "web", Revision::bookmark("history"))));
  ASSERT_TRUE(run(engine->edit_change("acme", "web", Revision::bookmark("feature"))));
  // Two switches with one root invalidation each gives the expected count of 2.
  EXPECT_EQ(probe->calls.load(), 2) << "the root's invalidation, once per switch";
  EXPECT_EQ(probe->readable.load(), 0);

  // And the root shows the new revision's tree.
  const auto tree = engine->itable().read(root.addr(), [](const Inode& i) -> std::optional<client::TreeId> {
    const BackingOid* oid = i.backing.oid();
    const auto* t = oid ? std::get_if<BackingOid::Tree>(&oid->value) : nullptr;
    return t ? std::optional(t->id) : std::nullopt;
  });
  ASSERT_TRUE(tree && *tree);
  EXPECT_EQ(**tree, root_tree("repo-web", "feature"));
}

TEST_F(ChangesTest, ConflictedFilesOfTheReachedRevisionReadAsConflictText) {
  // Each switch to the conflicted revision, from a repository whose files were read (and a
  // directory made) at the clean one, and back.
  using Switch = std::function<LlResult<client::ChangeId>(KivoLL&, Revision)>;
  const std::pair<const char*, Switch> switches[] = {
      {"new_change", [](KivoLL& e, Revision r) { return run(e.new_change("acme", "web", std::move(r))); }},
      {"edit_change", [](KivoLL& e, Revision r) { return run(e.edit_change("acme", "web", std::move(r))); }},
  };
  for (const auto& [name, switch_to] : switches) {
    SCOPED_TRACE(name);
    // Each kind of switch gets a reset service and a new engine, so the file read and the
    // directory made at main belong to that switch alone.
    server().reset(true);
    auto engine = engine_at();
    EXPECT_EQ(read_path(*engine, {"c.txt"}), "plain\n");
    auto root = lookup_path(*engine, {});
    ASSERT_TRUE(root);
    // "scratch" exists only in the engine, created at the clean revision, and must not survive the
    // switch.
    ASSERT_TRUE(run(engine->mkdir(root.last().inode.addr(), "scratch", 0755)));

    ASSERT_TRUE(switch_to(*engine, Revision::bookmark("feature")));
    // Each conflicted file's text must hold both of its sides and a conflict marker. The first
    // element of each pair is the path from the repository root, and the second is the two sides'
    // contents.
    for (const auto& [path, sides] : {std::pair<std::vector<std::string>, std::pair<const char*, const char*>>{
                                          {"c.txt"}, {"one\n", "two\n"}},
                                      {{"d", "e.txt"}, {"left\n", "right\n"}}}) {
      const std::string text = read_path(*engine, path);
      EXPECT_NE(text.find(sides.first), std::string::npos) << text;
      EXPECT_NE(text.find(sides.second), std::string::npos) << text;
      EXPECT_NE(text.find("<<<<<<<"), std::string::npos) << text;
    }
    // A file without a conflict reads unchanged after the switch.
    EXPECT_EQ(read_path(*engine, {"a.txt"}), "a\n");
    EXPECT_FALSE(lookup_path(*engine, {"scratch"})) << "the directory made before the switch is gone";

    // Back at a clean revision the conflict text is gone with its revision.
    ASSERT_TRUE(switch_to(*engine, Revision::bookmark("main")));
    // The earlier read of c.txt at main cached "plain\n"; after two switches it must read as
    // "plain\n" again, not as the conflict text.
    EXPECT_EQ(read_path(*engine, {"c.txt"}), "plain\n");
  }
}

// ---- writes still buffered at a switch

class BufferedWritesTest : public ChangesTest {
 protected:
  // Writes `content` over "a.txt" of "web" through the engine; it stays in the write buffer.
  void write_a(KivoLL& engine, const std::string& content) {
    auto org = engine.org_inode_ref("acme");
    ASSERT_TRUE(org);
    auto root = run(engine.lookup(*org, "web"));
    ASSERT_TRUE(root) << error_text(root.error());
    auto file = run(engine.lookup(root->inode, "a.txt"));
    ASSERT_TRUE(file) << error_text(file.error());
    auto written = run(engine.write(file->inode.addr(), 0, content));
    ASSERT_TRUE(written) << error_text(written.error());
    // Exactly one dirty key means the write stays in the write buffer and has not been sent.
    ASSERT_EQ(engine.file_wal().dirty_keys().size(), 1u);
    // Whoever wrote through the engine holds the directories it looked names up in (the path
    // filesystem pins them); the buffered file keeps only itself.
    held_.push_back(std::move(root->inode));
  }
  // The looked-up roots are kept for the whole test, so the directories the buffered write depends
  // on stay alive.
  std::vector<InodeRef> held_;
  // The change the service made last that is neither `but` nor a fixture's.
  client::ChangeId forked_change(const client::ChangeId& but) {
    // Returns the first record in the service's order that is neither a fixture change nor `but`.
    // It returns an empty id when none exists, and passing an empty `but` excludes only the
    // fixture changes.
    for (const devserver::ChangeRecord& c : history().changes) {
      client::ChangeId id(c.id.bytes);
      bool fixture = false;
      for (const char* b : {"main", "feature", "history"}) fixture = fixture || id == change_of(b);
      if (!fixture && id != but) return id;
    }
    return {};
  }
};

TEST_F(BufferedWritesTest, NewChangeStoresEarlierWritesInTheChangeTheyWereWrittenIn) {
  auto engine = engine_at();
  write_a(*engine, "changed\n");
  auto made = run(engine->new_change("acme", "web", Revision::bookmark("main")));
  ASSERT_TRUE(made) << error_text(made.error());

  // The switch flushes the buffered write before moving, so the buffer is empty. The write lands
  // in a change forked from main, not in the new change.
  EXPECT_TRUE(engine->file_wal().dirty_keys().empty());
  EXPECT_EQ(service_files(*made).at("a.txt"), "a\n") << "the new change does not receive the write";
  const client::ChangeId old = forked_change(*made);
  EXPECT_EQ(service_files(old).at("a.txt"), "changed\n") << "the write is in the change it was made in";

  // Nothing is left to send later.
  const auto applied = control().count("ApplyOps");
  // With a 30-second deadline, flush_all finds nothing to send: no files are flushed and no
  // ApplyOps is made, so the new change keeps the original content.
  auto report = run(engine->flush_all(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(report.flushed, 0u);
  EXPECT_EQ(control().count("ApplyOps"), applied);
  EXPECT_EQ(service_files(*made).at("a.txt"), "a\n");
}

TEST_F(BufferedWritesTest, EditChangeStoresEarlierWritesBeforeSwitching) {
  auto engine = engine_at();
  write_a(*engine, "changed\n");
  auto switched = run(engine->edit_change("acme", "web", Revision::bookmark("history")));
  ASSERT_TRUE(switched) << error_text(switched.error());
  EXPECT_EQ(current(*engine).first, change_of("history"));
  // As with new_change, edit_change sends the buffered write to a forked change before switching,
  // and history's own files stay untouched.
  EXPECT_TRUE(engine->file_wal().dirty_keys().empty());
  EXPECT_EQ(service_files(forked_change(change_of("history"))).at("a.txt"), "changed\n");
  EXPECT_EQ(service_files(change_of("history")).at("a.txt"), "a\n");
}

TEST_F(BufferedWritesTest, BookmarkAfterAnUnflushedWriteIncludesIt) {
  auto engine = engine_at();
  write_a(*engine, "changed\n");
  auto rev = run(engine->current_rev("acme", "web"));
  ASSERT_TRUE(rev);
  // Creating the bookmark first stores the buffered write in a working change, so the bookmark
  // points at a commit that already has the write.
  ASSERT_TRUE(run(engine->create_bookmark("acme", "web", "snap", *rev)));
  auto content = control().read_file("acme", "web", "a.txt", devserver::Revision::of_bookmark("snap"));
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(content.value(), "changed\n");

  // With a working change already there, the bookmark goes to that change's newest commit.
  write_a(*engine, "again!!\n");  // as long as the first write: a write at 0 does not truncate
  auto same = run(engine->current_rev("acme", "web"));
  ASSERT_TRUE(same);
  // The second write goes into the working change made by the first; current_rev returns that
  // change, and the bookmark goes to its newest commit.
  ASSERT_TRUE(run(engine->create_bookmark("acme", "web", "snap2", *same)));
  content = control().read_file("acme", "web", "a.txt", devserver::Revision::of_bookmark("snap2"));
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(content.value(), "again!!\n");
}

TEST_F(BufferedWritesTest, AWriteThatCannotBeStoredStopsTheOperation) {
  struct Case {
    const char* name;
    std::function<LlResult<void>(KivoLL&)> op;
  };
  const Case cases[] = {
      {"new_change",
       [](KivoLL& e) -> LlResult<void> {
         auto r = run(e.new_change("acme", "web", Revision::bookmark("feature")));
         if (!r) return platform::Unexpected(r.error());
         return {};
       }},
      {"edit_change",
       [](KivoLL& e) -> LlResult<void> {
         auto r = run(e.edit_change("acme", "web", Revision::bookmark("feature")));
         if (!r) return platform::Unexpected(r.error());
         return {};
       }},
      {"create_bookmark",
       [](KivoLL& e) { return run(e.create_bookmark("acme", "web", "snap", Revision::bookmark("feature"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset(true);
    auto engine = engine_at();
    write_a(*engine, "changed\n");
    const auto before = current(*engine);
    // ApplyOps is refused with status 9 until the faults are cleared, so the flush that each
    // operation runs first fails.
    control().add_fault({.method = "ApplyOps", .times = -1, .status = 9, .message = "refused"});
    auto done = c.op(*engine);
    control().clear_faults();
    ASSERT_FALSE(done);
    // The error names the failed file operation. This shows the flush runs before the switch or
    // the bookmark.
    EXPECT_TRUE(error_text(done.error()).starts_with("modify_file on a.txt: ")) << error_text(done.error());

    // feature was never resolved and no bookmark was created, so each operation stopped at the
    // failed flush.
    EXPECT_FALSE(contains(resolved_refs(control()), "refs/heads/feature")) << "nothing was switched to";
    EXPECT_EQ(control().count("CreateBookmark"), 0u);
    EXPECT_EQ(engine->file_wal().dirty_keys().size(), 1u) << "the write stays buffered";
    // The fork the flush made for the write may stand; nothing else moved.
    const auto now = current(*engine);
    EXPECT_NE(now.first, change_of("feature"));
    // A fork made by the flush before the refusal may become the current change. If the current
    // change moved, it must be that single forked change.
    if (now.first != before.first) {
      EXPECT_EQ(forked_change({}), now.first);
    }
  }
}

}  // namespace
}  // namespace kivo::core::ll::testing
