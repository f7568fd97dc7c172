// unlink against the local service: ignored entries go from the local-only tree (a stored one
// stays on the service, hidden here), others from the service by one delete and a snapshot; buffered content never outlives the name, not even
// through a flush that was already running; a handle still held on the removed file acts on
// nothing.
#include <algorithm>

#include "ns_fixture.hpp"
#include "patience.hpp"

namespace kivo::core::ll::testing {
namespace {

using namespace std::chrono_literals;

class UnlinkTest : public NamespaceTest {};

TEST_F(UnlinkTest, IgnoredEntriesGoFromTheLocalTree) {
  auto e = engine();
  Repo repo = open_repo(*e);
  auto file = run(e->create(repo.root, "x.log", 0644));
  ASSERT_TRUE(file);
  auto dir = run(e->mkdir(repo.root.addr(), "cache.log", 0755));
  ASSERT_TRUE(dir);
  ASSERT_TRUE(run(e->create(dir->inode, "a.o", 0644)));
  const auto stored = service_tree();

  ASSERT_TRUE(run(e->unlink(repo.root, "x.log")));
  EXPECT_FALSE(local_node(*e, "x.log"));
  EXPECT_FALSE(e->namespace_state().number_if_known(repo.root.addr(), "x.log"));
  // A local directory goes with everything below it.
  ASSERT_TRUE(run(e->unlink(repo.root, "cache.log")));
  EXPECT_FALSE(local_node(*e, "cache.log"));
  // A name that is not there is no error, and still stamps the parent.
  clock().advance(2s);
  ASSERT_TRUE(run(e->unlink(repo.root, "never.log")));
  EXPECT_EQ(e->itable().attr(repo.root.addr())->mtime, clock().now_wall());
  EXPECT_EQ(mutation_calls(), 0u);
  EXPECT_EQ(service_tree(), stored);
}

TEST_F(UnlinkTest, StoredFilesAreDeletedOnTheService) {
  struct Case {
    std::vector<std::string> dirs;
    std::string name;
    std::string path;
  };
  for (const Case& c : {Case{{}, "README.md", "README.md"}, Case{{"src", "lib"}, "util.c", "src/lib/util.c"},
                        Case{{}, "c.txt", "c.txt"}}) {
    SCOPED_TRACE(c.path);
    server().reset(true);
    auto e = engine();
    Repo repo = open_repo(*e);
    std::vector<InodeRef> dirs;
    for (const auto& d : c.dirs) dirs.push_back(child(*e, repo, dirs.empty() ? repo.root : dirs.back(), d));
    const InodeRef& parent = dirs.empty() ? repo.root : dirs.back();
    InodeRef file = child(*e, repo, parent, c.name);
    auto want = service_tree();
    want.erase(c.path);
    control().reset();
    auto removed = run(e->unlink(parent, c.name));
    ASSERT_TRUE(removed) << why(removed);
    EXPECT_EQ(service_tree(), want);
    EXPECT_EQ(snapshot_messages(), std::vector<std::string>{"unlink " + c.path});
    auto deletes = control().log("ApplyOps");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].fields["ops"][0]["delete_path"].value("path", ""), c.path);
    EXPECT_FALSE(deletes[0].fields["ops"][0]["delete_path"].value("recursive", false));
    // The parent follows the new tree; the name is forgotten; the held file names nothing.
    const auto tree = control().tree("acme", "web");
    const auto parent_oid = dirs.empty() ? tree->tree : tree->find(*e->repo_relative_path(parent.addr()))->oid;
    EXPECT_EQ(*e->itable().backing(parent.addr())->oid(), (BackingOid{BackingOid::Tree{client::TreeId(parent_oid.bytes)}}));
    EXPECT_FALSE(e->namespace_state().number_if_known(parent.addr(), c.name));
    EXPECT_NE(e->child_addr(parent.addr(), c.name), file.addr());
    EXPECT_EQ(e->itable().detached(file.addr()), true);
  }
}

// Buffered content of a removed file is discarded, never sent, and a later write through a
// handle still held on it is refused instead of buffering for a deleted path.
TEST_F(UnlinkTest, DirtyFileIsDeletedWithoutItsContent) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeRef file = child(*e, repo, repo.root, "README.md");
  const std::string text = "not yet stored";
  ASSERT_TRUE(run(e->write(file.addr(), 0, text)));
  ASSERT_TRUE(e->file_wal().has_entry(file.addr()));
  control().reset();
  ASSERT_TRUE(run(e->unlink(repo.root, "README.md")));
  EXPECT_FALSE(e->file_wal().has_entry(file.addr()));
  EXPECT_EQ(snapshot_messages(), std::vector<std::string>{"unlink README.md"});
  EXPECT_FALSE(service_tree().contains("README.md"));

  auto late = run(e->write(file.addr(), 0, text));
  ASSERT_FALSE(late);
  EXPECT_TRUE(is_error(late.error(), LlError::Stale{file.addr()}));
  EXPECT_FALSE(e->file_wal().has_entry(file.addr()));
  auto chmod = run(e->setattr(file, 0755, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(chmod);
  EXPECT_TRUE(is_error(chmod.error(), LlError::Stale{file.addr()}));
  const auto report = run(e->flush_all(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(report.flushed, 0u);
  EXPECT_EQ(snapshot_messages(), std::vector<std::string>{"unlink README.md"});
}

// A flush of the file that is running when unlink starts ends first (its content stored),
// then the file is deleted; a flush that starts while the delete holds the write handle finds
// the file gone and sends nothing. Either way the deleted file is not stored again.
TEST_F(UnlinkTest, FlushesInFlightNeverRecreateTheDeletedFile) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeRef file = child(*e, repo, repo.root, "README.md");
  const std::string first = "first";
  ASSERT_TRUE(run(e->write(file.addr(), 0, first)));

  // A flush already sending when unlink starts.
  control().close_gate("ApplyOps");
  auto flushing = start(e->file_wal().flush(file.addr()));
  ASSERT_TRUE(control().wait_held("ApplyOps", 1, kTestPatience));
  auto unlinking = start(e->unlink(repo.root, "README.md"));
  control().open_gate("ApplyOps");
  ASSERT_TRUE(flushing.get());
  ASSERT_TRUE(unlinking.get());
  EXPECT_EQ(snapshot_messages(), (std::vector<std::string>{"write README.md", "unlink README.md"}));
  EXPECT_FALSE(service_tree().contains("README.md"));
}

TEST_F(UnlinkTest, FlushStartedDuringTheDeleteSendsNothing) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeRef file = child(*e, repo, repo.root, "README.md");
  const std::string text = "late";
  ASSERT_TRUE(run(e->write(file.addr(), 0, text)));

  control().close_gate("ApplyOps");
  auto unlinking = start(e->unlink(repo.root, "README.md"));
  ASSERT_TRUE(control().wait_held("ApplyOps", 1, kTestPatience));  // the delete, under the write handle
  auto flushing = start(e->file_wal().flush(file.addr()));
  control().open_gate("ApplyOps");
  ASSERT_TRUE(unlinking.get());
  platform::discard(flushing.get(), "refused (the file is gone) or nothing to do: either way nothing sent");
  EXPECT_EQ(snapshot_messages(), std::vector<std::string>{"unlink README.md"});
  EXPECT_EQ(control().count("ApplyOps"), 1u);
  EXPECT_FALSE(service_tree().contains("README.md"));
  EXPECT_FALSE(e->file_wal().has_entry(file.addr()));
}

// An ignored entry is local-only even where the stored tree holds it: it goes here only (on a
// read-only mount too), written here or not, and stays gone from lookups and listings; made
// again, it is a new local file.
TEST_F(UnlinkTest, IgnoredStoredFileGoesHereOnly) {
  for (const auto mode : {client::AccessMode::kReadWrite, client::AccessMode::kReadOnly}) {
    for (const bool written : {false, true}) {
      SCOPED_TRACE(std::string(mode == client::AccessMode::kReadOnly ? "ro" : "rw") + (written ? " written" : ""));
      server().reset(true);
      auto e = engine(mode);
      Repo repo = open_repo(*e);
      InodeRef file = child(*e, repo, repo.root, "app.log");
      if (written) {
        ASSERT_TRUE(run(e->write(file.addr(), 0, "changed here\n")));
      }
      const auto stored = service_tree();
      control().reset();
      auto removed = run(e->unlink(repo.root, "app.log"));
      ASSERT_TRUE(removed) << why(removed);
      EXPECT_EQ(mutation_calls(), 0u);
      EXPECT_EQ(service_tree(), stored);
      EXPECT_FALSE(local_node(*e, "app.log"));
      EXPECT_EQ(e->itable().detached(file.addr()), true);
      auto again = run(e->lookup(repo.root, "app.log"));
      ASSERT_FALSE(again);
      EXPECT_TRUE(is_error(again.error(), LlError::PathNotFound{repo.root.addr(), "app.log"}));
      const std::vector<std::string> names = listed(*e, repo.root);
      EXPECT_EQ(std::count(names.begin(), names.end(), "app.log"), 0);

      ASSERT_TRUE(run(e->create(repo.root, "app.log", 0644, "made again\n")));
      EXPECT_EQ(content_of(*e, repo.root, "app.log"), "made again\n");
      const std::vector<std::string> relisted = listed(*e, repo.root);
      EXPECT_EQ(std::count(relisted.begin(), relisted.end(), "app.log"), 1);
      EXPECT_EQ(mutation_calls(), 0u);
    }
  }
}

TEST_F(UnlinkTest, ReadOnlyMountRemovesOnlyIgnoredEntries) {
  auto e = engine(client::AccessMode::kReadOnly);
  Repo repo = open_repo(*e);
  ASSERT_TRUE(run(e->create(repo.root, "x.log", 0644)));
  ASSERT_TRUE(run(e->unlink(repo.root, "x.log")));
  auto stored = run(e->unlink(repo.root, "README.md"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(to_string(stored.error()), "mount is read-only");
  EXPECT_EQ(mutation_calls(), 0u);
}

}  // namespace
}  // namespace kivo::core::ll::testing
