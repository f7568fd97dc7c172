// create and symlink against the local service: ignored paths become local-only nodes and send
// nothing; other paths become one operation and a snapshot of the working change; the new inode,
// its handles and the parent's modification time either way.
#include "ns_fixture.hpp"

namespace kivo::core::ll::testing {
namespace {

using namespace std::chrono_literals;

class CreateTest : public NamespaceTest {};

TEST_F(CreateTest, IgnoredFileIsMadeLocallyWithNoRequest) {
  auto e = engine();
  Repo repo = open_repo(*e);
  const auto stored = service_tree();
  const std::uint64_t calls = total_calls();
  clock().advance(2s);
  auto made = run(e->create(repo.root, "debug.log", 0755));
  ASSERT_TRUE(made) << why(made);
  EXPECT_EQ(total_calls(), calls);  // no working change is made for it either
  EXPECT_EQ(made->attr.itype, InodeType::kFile);
  EXPECT_EQ(made->attr.size, 0u);
  EXPECT_EQ(made->attr.perm, 0755);
  EXPECT_EQ(made->attr.parent, repo.root.addr());
  EXPECT_EQ(made->entry.addr(), made->attr.addr);
  EXPECT_EQ(made->open.addr(), made->attr.addr);
  EXPECT_EQ(e->itable().refcount(made->attr.addr), 2u);  // the entry's handle and the open file's
  NodeRef node = local_node(*e, "debug.log");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->stat().size, 0u);
  EXPECT_EQ(e->itable().backing(made->attr.addr)->get_if<InodeBacking::LocalOnly>()->node, node);
  EXPECT_EQ(e->itable().attr(repo.root.addr())->mtime, clock().now_wall());
  EXPECT_EQ(service_tree(), stored);

  auto second = run(e->create(repo.root, "other.log", 0644));
  ASSERT_TRUE(second);
  EXPECT_GT(second->fh, made->fh);
}

TEST_F(CreateTest, IgnoredNameThatExistsLocallyIsReplacedByAnEmptyFile) {
  auto e = engine();
  Repo repo = open_repo(*e);
  auto first = run(e->create(repo.root, "debug.log", 0644));
  ASSERT_TRUE(first);
  const std::string text = "old text";
  ASSERT_TRUE(local_node(*e, "debug.log")->write_at(e->ephemeral()->heap(), 0, std::as_bytes(std::span(text))));
  auto again = run(e->create(repo.root, "debug.log", 0644));
  ASSERT_TRUE(again);
  EXPECT_EQ(local_node(*e, "debug.log")->stat().size, 0u);
}

TEST_F(CreateTest, IgnoredSymlinkIsMadeLocally) {
  auto e = engine();
  Repo repo = open_repo(*e);
  const std::uint64_t calls = total_calls();
  auto made = run(e->symlink(repo.root, "latest.log", "logs/2024/today.txt"));
  ASSERT_TRUE(made) << why(made);
  EXPECT_EQ(total_calls(), calls);
  EXPECT_EQ(made->attr.itype, InodeType::kSymlink);
  EXPECT_EQ(made->attr.perm, 0777);
  EXPECT_EQ(made->attr.size, std::string("logs/2024/today.txt").size());
  NodeRef node = local_node(*e, "latest.log");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->read_link(), "logs/2024/today.txt");
}

// A file created with its content: a tracked one carries it in its one create operation (one
// commit, nothing later to flush), a local-only one holds it in its node; either reads it back.
TEST_F(CreateTest, AFileCreatedWithItsContentIsStoredInItsCreate) {
  auto e = engine();
  Repo repo = open_repo(*e);
  struct Case {
    std::string name;
    bool tracked;
  };
  for (const Case& c : {Case{"new.txt", true}, Case{"new.log", false}}) {
    SCOPED_TRACE(c.name);
    const std::string content = "content of " + c.name + "\n";
    control().reset();
    auto made = run(e->create(repo.root, c.name, 0644, content));
    ASSERT_TRUE(made) << why(made);
    EXPECT_EQ(made->attr.size, content.size());
    auto handle = run(e->open(made->entry, OpenFlags{}));
    ASSERT_TRUE(handle) << to_string(handle.error());
    EXPECT_EQ(run(e->read(*handle, 0, 4096)), content);
    EXPECT_TRUE(e->file_wal().dirty_keys().empty());
    if (c.tracked) {
      EXPECT_EQ(snapshot_messages(), std::vector<std::string>{"create " + c.name});
      EXPECT_EQ(service_tree()[c.name], stored_file(content));
      EXPECT_EQ(control().count("GetBlob"), 0u);
    } else {
      EXPECT_EQ(total_calls(), 0u);
      ASSERT_TRUE(local_node(*e, c.name));
      EXPECT_EQ(local_node(*e, c.name)->stat().size, content.size());
    }
  }
}

TEST_F(CreateTest, ReadOnlyMountCreatesOnlyIgnoredEntries) {
  auto e = engine(client::AccessMode::kReadOnly);
  Repo repo = open_repo(*e);
  ASSERT_TRUE(run(e->create(repo.root, "debug.log", 0644)));
  ASSERT_TRUE(run(e->symlink(repo.root, "l.log", "x")));
  auto file = run(e->create(repo.root, "new.txt", 0644));
  ASSERT_FALSE(file);
  EXPECT_EQ(to_string(file.error()), "mount is read-only");
  auto link = run(e->symlink(repo.root, "new-link", "x"));
  ASSERT_FALSE(link);
  EXPECT_EQ(to_string(link.error()), "mount is read-only");
  EXPECT_EQ(mutation_calls(), 0u);
  EXPECT_FALSE(e->namespace_state().number_if_known(repo.root.addr(), "new.txt").has_value());
}

// The requested mode's execute bits alone choose the mode; a name in the repository root is sent
// bare; the new file is the stored empty blob.
TEST_F(CreateTest, TrackedFileModes) {
  struct Case {
    std::uint32_t mode;
    std::uint16_t perm;
    std::uint32_t git_mode;
  };
  auto e = engine();
  Repo repo = open_repo(*e);
  int n = 0;
  for (const Case& c : {Case{0600, 0644, 0100644}, Case{0700, 0755, 0100755}, Case{0744, 0755, 0100755}}) {
    const std::string name = "f" + std::to_string(n++) + ".txt";
    SCOPED_TRACE(name);
    auto want = service_tree();
    want[name] = stored_file("", c.git_mode);
    control().reset();
    auto made = run(e->create(repo.root, name, c.mode));
    ASSERT_TRUE(made) << why(made);
    EXPECT_EQ(made->attr.perm, c.perm);
    EXPECT_EQ(made->attr.size, 0u);
    EXPECT_EQ(service_tree(), want);
    EXPECT_EQ(snapshot_messages(), std::vector<std::string>{"create " + name});
    auto ops = control().log("ApplyOps");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].fields["ops"][0]["create_file"].value("path", ""), name);
    EXPECT_EQ(ops[0].fields["ops"][0]["create_file"].value("mode", 0u), c.git_mode);
    EXPECT_EQ(*e->itable().backing(made->attr.addr)->oid(), (BackingOid{BackingOid::Blob{EMPTY_BLOB_OID}}));
    // The new tree's ids are owed until something needs them; then the root takes its id.
    EXPECT_EQ(control().count("ListTree"), 0u);
    ASSERT_TRUE(run(settle_owed(*e, "acme", "web")));
    const auto tree = control().tree("acme", "web");
    EXPECT_EQ(*e->itable().backing(repo.root.addr())->oid(), (BackingOid{BackingOid::Tree{client::TreeId(tree->tree.bytes)}}));
  }
}

// Below a stored directory and inside directories made by mkdir (which the service then makes):
// the full path is sent, and the made directories follow the new tree.
TEST_F(CreateTest, TrackedEntriesBelowDirectories) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeRef src = child(*e, repo, repo.root, "src");
  auto gen = run(e->mkdir(repo.root.addr(), "gen", 0755));
  ASSERT_TRUE(gen);
  auto sub = run(e->mkdir(gen->inode.addr(), "sub", 0755));
  ASSERT_TRUE(sub);
  auto want = service_tree();

  ASSERT_TRUE(run(e->create(src, "new.c", 0644)));
  want["src/new.c"] = stored_file("");
  auto x = run(e->create(sub->inode, "x.c", 0644));
  ASSERT_TRUE(x) << why(x);
  want["gen"] = want["gen/sub"] = stored_dir();
  want["gen/sub/x.c"] = stored_file("");
  auto link = run(e->symlink(sub->inode, "ln", "../../README.md"));
  ASSERT_TRUE(link) << why(link);
  want["gen/sub/ln"] = stored_file("../../README.md", 0120000);
  EXPECT_EQ(service_tree(), want);
  EXPECT_EQ(snapshot_messages(), (std::vector<std::string>{"create src/new.c", "create gen/sub/x.c", "symlink gen/sub/ln"}));

  EXPECT_EQ(link->attr.itype, InodeType::kSymlink);
  EXPECT_EQ(link->attr.perm, 0777);
  EXPECT_EQ(link->attr.size, std::string("../../README.md").size());
  EXPECT_EQ(run(e->readlink(link->inode)), "../../README.md");
  ASSERT_TRUE(run(settle_owed(*e, "acme", "web")));
  EXPECT_EQ(*e->itable().backing(link->inode.addr())->oid(),
            (BackingOid{BackingOid::Blob{client::BlobId(devserver::hash_blob("../../README.md").bytes)}}));
  const auto tree = control().tree("acme", "web");
  EXPECT_EQ(*e->itable().backing(sub->inode.addr())->oid(),
            (BackingOid{BackingOid::Tree{client::TreeId(tree->find("gen/sub")->oid.bytes)}}));
  EXPECT_FALSE(local_node(*e, "gen/sub/x.c"));  // the file is stored, not local
}

// When the new tree reports no id for the created file (here: its listing comes back empty),
// the file still counts as the stored empty blob (it was created empty).
TEST_F(CreateTest, CreatedFileWithoutAReportedIdIsTheEmptyBlob) {
  auto e = engine();
  Repo repo = open_repo(*e);
  devserver::GrpcFault empty_listing;
  empty_listing.method = "ListTree";
  empty_listing.malformed = {"empty"};
  control().add_fault(empty_listing);
  auto made = run(e->create(repo.root, "new.txt", 0644));
  ASSERT_TRUE(made) << why(made);
  EXPECT_EQ(*e->itable().backing(made->attr.addr)->oid(), (BackingOid{BackingOid::Blob{EMPTY_BLOB_OID}}));
  EXPECT_EQ(service_tree()["new.txt"], stored_file(""));
}

// ... so what is written to it goes through the write buffer and reaches the service.
TEST_F(CreateTest, CreatedFileWithoutAReportedIdStillStoresItsWrites) {
  auto e = engine();
  Repo repo = open_repo(*e);
  devserver::GrpcFault empty_listing;
  empty_listing.method = "ListTree";
  empty_listing.malformed = {"empty"};
  control().add_fault(empty_listing);
  auto made = run(e->create(repo.root, "new.txt", 0644));
  ASSERT_TRUE(made) << why(made);
  const std::string text = "content";
  ASSERT_TRUE(run(e->write(made->attr.addr, 0, text)));
  const auto report = run(e->flush_all(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(report.flushed, 1u);
  EXPECT_EQ(service_tree()["new.txt"], stored_file(text));
}

}  // namespace
}  // namespace kivo::core::ll::testing
