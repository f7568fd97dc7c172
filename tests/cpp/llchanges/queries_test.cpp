// What a repository shows (current change and revision), its change and bookmark listings, and
// bookmark creation, compared with what the local service holds.
#include <functional>

#include "changes_fixture.hpp"

namespace kivo::core::ll::testing {
namespace {

using client::Revision;

// Each case opens a new engine at its own start revision and checks two views of it: the reported
// (change, commit) pair and the revision, which must name the change itself.
TEST_F(ChangesTest, CurrentChangeIsTheStartingRevisionsChangeAndCommit) {
  struct Case {
    std::optional<Revision> start;
    const char* bookmark;  // whose change and commit the repository shows
  };
  // With no start revision the engine opens at the default bookmark, so that case expects main's
  // change and commit; a bookmark start and a change-id start each expect the pair of the bookmark
  // they name.
  const Case cases[] = {
      {std::nullopt, "main"},  // the default bookmark
      {Revision::bookmark("feature"), "feature"},
      {Revision::change(change_of("history")), "history"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bookmark);
    auto engine = engine_at(c.start);
    // current() returns an empty pair when the query fails, so a failure also fails this
    // comparison instead of stopping the loop.
    EXPECT_EQ(current(*engine), std::pair(change_of(c.bookmark), commit_of(c.bookmark)));
    // Always the change, never the bookmark the repository was opened at.
    auto rev = run(engine->current_rev("acme", "web"));
    ASSERT_TRUE(rev) << error_text(rev.error());
    EXPECT_EQ(*rev, Revision::change(change_of(c.bookmark)));
  }
}

// Each operation runs against its own freshly reset service and new engine, so one operation
// opening the repository cannot satisfy the check for the next.
TEST_F(ChangesTest, EveryOperationOpensAnUnopenedRepositoryFirst) {
  using Op = std::function<bool(KivoLL&)>;
  const std::pair<const char*, Op> ops[] = {
      {"current_rev", [](KivoLL& e) { return run(e.current_rev("acme", "web")).has_value(); }},
      {"current_change", [](KivoLL& e) { return run(e.current_change("acme", "web")).has_value(); }},
      {"list_changes", [](KivoLL& e) { return run(e.list_changes("acme", "web", 1)).has_value(); }},
      {"list_bookmarks", [](KivoLL& e) { return run(e.list_bookmarks("acme", "web")).has_value(); }},
      {"create_bookmark",
       [this](KivoLL& e) { return run(e.create_bookmark("acme", "web", "new", Revision::change(change_of("main")))).has_value(); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    server().reset(true);
    auto engine = engine_at();
    // A new engine holds no state for the repository until some operation opens it; this is the
    // precondition the loop depends on.
    ASSERT_FALSE(engine->data()->repo_state("acme", "web"));
    EXPECT_TRUE(op(*engine));
    EXPECT_TRUE(engine->data()->repo_state("acme", "web")) << "the repository is open afterwards";
  }
}

// Every operation is called on a repository the service does not hold, including the two switches;
// each result is expected to fail, and its error must be the data variant carrying RepoNotFound
// and read as the same text.
TEST_F(ChangesTest, UnknownRepositoryIsNotFoundForEveryOperation) {
  auto engine = engine_at();
  const Revision main = Revision::bookmark("main");
  std::vector<LlError> errors;
  errors.push_back(run(engine->new_change("acme", "nope", main)).error());
  errors.push_back(run(engine->edit_change("acme", "nope", main)).error());
  errors.push_back(run(engine->current_rev("acme", "nope")).error());
  errors.push_back(run(engine->current_change("acme", "nope")).error());
  errors.push_back(run(engine->list_changes("acme", "nope", 0)).error());
  errors.push_back(run(engine->list_bookmarks("acme", "nope")).error());
  errors.push_back(run(engine->create_bookmark("acme", "nope", "b", main)).error());
  for (const LlError& e : errors) {
    const auto* data = e.get_if<LlError::Data>();
    ASSERT_NE(data, nullptr) << debug_string(e);
    EXPECT_TRUE(std::holds_alternative<DataError::RepoNotFound>(data->error.value)) << debug_string(e);
    EXPECT_EQ(error_text(e), "repo 'acme/nope' not found");
  }
}

// The expected listing comes from the service's own record of changes, with feature left out. The
// service's order is taken as newest first, and the front check below pins it to history's change.
TEST_F(ChangesTest, ListChangesTakesTheLimitFromTheCurrentCommitNewestFirst) {
  auto engine = engine_at(Revision::bookmark("history"));
  // What the service lists from the history bookmark's commit: every change of the repository
  // but the conflicted one, which is not an ancestor, newest first.
  std::vector<std::pair<std::string, std::string>> expected;
  for (const devserver::ChangeRecord& c : history().changes) {
    if (client::ChangeId(c.id.bytes) == change_of("feature")) continue;
    // Each pair is (reverse-hex change id, hex commit id), the form list_changes returns.
    expected.emplace_back(c.id.reverse_hex(), c.current_commit.hex());
  }
  ASSERT_EQ(expected.size(), 7u);
  ASSERT_EQ(expected.front(), std::pair(client::to_reverse_hex(change_of("history")), client::to_hex(commit_of("history"))));

  struct Case {
    std::uint64_t limit;
    std::size_t items;
  };
  // A limit of 0 lists all seven changes. A limit above the count, 100, is capped at seven. A
  // limit of 5 lists the first five, newest first.
  for (const Case& c : {Case{0, 7}, Case{5, 5}, Case{1, 1}, Case{7, 7}, Case{100, 7}}) {
    SCOPED_TRACE(c.limit);
    auto listed = run(engine->list_changes("acme", "web", c.limit));
    ASSERT_TRUE(listed) << error_text(listed.error());
    // The expected result is the first `items` entries of the service's list, so the limit only
    // truncates and never reorders.
    EXPECT_EQ(*listed, std::vector(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(c.items)));
  }
}

// list_bookmarks must match the service's refs in the same order, with the prefix removed.
TEST_F(ChangesTest, ListBookmarksNamesTheServicesBookmarksWithoutTheirPrefix) {
  auto engine = engine_at();
  std::vector<std::string> expected;
  for (const devserver::RefRecord& ref : history().bookmarks) {
    ASSERT_TRUE(ref.name.starts_with("refs/heads/"));
    // substr(11) drops the 11 characters of "refs/heads/", so "refs/heads/team/x" becomes
    // "team/x"; only the prefix is removed, and a "/" after it stays.
    expected.push_back(ref.name.substr(11));
  }
  auto names = run(engine->list_bookmarks("acme", "web"));
  ASSERT_TRUE(names) << error_text(names.error());
  EXPECT_EQ(*names, expected);
  EXPECT_EQ(*names, (std::vector<std::string>{"feature", "history", "main", "team/x"}));
}

TEST_F(ChangesTest, ListingFailuresAreTheServicesErrors) {
  auto engine = engine_at();
  // The repository is opened before any fault is added, so the failures come from the listing
  // calls alone.
  ASSERT_TRUE(run(engine->ensure_repo("acme", "web")));
  control().add_fault({.method = "ListChanges", .status = 5, .message = "gone"});
  auto changes = run(engine->list_changes("acme", "web", 0));
  ASSERT_FALSE(changes);
  // The listing starts at the current commit, which is main's because the engine opened at the
  // default bookmark; that commit's hex appears in the error text.
  EXPECT_TRUE(error_text(changes.error()).starts_with("list_changes on from=" + client::to_hex(commit_of("main")) + " in acme/web: "))
      << error_text(changes.error());

  control().add_fault({.method = "ListRefs", .status = 5, .message = "gone"});
  auto bookmarks = run(engine->list_bookmarks("acme", "web"));
  ASSERT_FALSE(bookmarks);
  EXPECT_TRUE(error_text(bookmarks.error()).starts_with("list_bookmarks on acme/web: ")) << error_text(bookmarks.error());
}

// The revision passed is the current change, as current_rev returns it; the bookmark must land on
// that change's commit, history's.
TEST_F(ChangesTest, BookmarkGoesToTheCurrentChangesCommitAndSwitchesNothing) {
  auto engine = engine_at(Revision::bookmark("history"));
  const auto before = current(*engine);
  auto rev = run(engine->current_rev("acme", "web"));
  ASSERT_TRUE(rev);
  auto made = run(engine->create_bookmark("acme", "web", "snap", *rev));
  ASSERT_TRUE(made) << error_text(made.error());

  bool found = false;
  for (const devserver::RefRecord& ref : history().bookmarks) {
    if (ref.name != "refs/heads/snap") continue;
    found = true;
    EXPECT_EQ(client::CommitId(ref.target.bytes), commit_of("history"));
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(current(*engine), before);
  // With no buffered writes, creating a bookmark makes no new change on the service.
  EXPECT_EQ(control().count("CreateChange"), 0u);
  auto names = run(engine->list_bookmarks("acme", "web"));
  ASSERT_TRUE(names);
  EXPECT_NE(std::find(names->begin(), names->end(), "snap"), names->end());
}

TEST_F(ChangesTest, BookmarkRefusalsNameTheFailedCall) {
  auto engine = engine_at();
  client::ChangeId unknown;
  // A change id the service does not hold, so the failure comes from resolving the revision before
  // any bookmark is created.
  unknown.bytes.fill(7);
  struct Case {
    std::string name;
    Revision rev;
    std::string starts;
  };
  const Case cases[] = {
      {"main", Revision::change(change_of("main")), "create_bookmark on main: "},  // exists already
      {"fresh", Revision::change(unknown), "resolve_rev on " + client::debug_string(Revision::change(unknown)) + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = run(engine->create_bookmark("acme", "web", c.name, c.rev));
    ASSERT_FALSE(made);
    ASSERT_TRUE(made.error().is<LlError::Data>());
    EXPECT_TRUE(error_text(made.error()).starts_with(c.starts)) << error_text(made.error());
  }
  // The fixture's four bookmarks remain, so neither refusal created one.
  EXPECT_EQ(history().bookmarks.size(), 4u);
}

TEST_F(ChangesTest, ReadOnlyMountRefusesNewChangesAndBookmarksBeforeAnyRequest) {
  auto engine = engine_at(std::nullopt, client::AccessMode::kReadOnly);
  auto made = run(engine->new_change("acme", "web", Revision::bookmark("feature")));
  ASSERT_FALSE(made);
  EXPECT_EQ(error_text(made.error()), "mount is read-only");
  // The repository state exists, so the read-only refusal happens after the repository is opened
  // and not before.
  EXPECT_TRUE(engine->data()->repo_state("acme", "web")) << "refused after opening the repository";
  auto marked = run(engine->create_bookmark("acme", "web", "b", Revision::change(change_of("main"))));
  ASSERT_FALSE(marked);
  EXPECT_EQ(error_text(marked.error()), "mount is read-only");

  // The single ResolveRef is the one that opened the repository at its default bookmark; neither
  // refused call resolved its revision.
  EXPECT_EQ(control().count("ResolveRef"), 1u) << "only the one that opened the repository at its bookmark";
  for (const char* method : {"CreateChange", "CreateBookmark", "GetCommit"}) {
    EXPECT_EQ(control().count(method), 0u) << method;
  }
  EXPECT_EQ(current(*engine), std::pair(change_of("main"), commit_of("main")));
}

}  // namespace
}  // namespace kivo::core::ll::testing
