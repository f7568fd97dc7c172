// truncate (and setattr's size) against the local service: stored files through the write
// buffer, ignored stored files through a local copy placed in the local-only tree, local-only
// files in their node; what cannot be truncated, and the read-only refusal.
#include <functional>
#include <thread>

#include "ns_fixture.hpp"
#include "patience.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll::testing {
namespace {

using namespace std::chrono_literals;

class TruncateTest : public NamespaceTest {};

std::string node_text(const NodeRef& node) {
  auto bytes = node->read_all();
  if (!bytes) return "<not a file>";
  const auto& b = **bytes;
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST_F(TruncateTest, IgnoredStoredFileGetsALocalCopyInTheLocalTree) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeRef log = child(*e, repo, repo.root, "app.log");
  EngineTables::records(*e).update(log.addr(), [](Inode& i) { i.attr.perm = 0755; });
  clock().advance(1s);
  ASSERT_TRUE(run(e->truncate(log, 6)));
  NodeRef node = local_node(*e, "app.log");
  ASSERT_TRUE(node);
  EXPECT_EQ(node_text(node), "stored");
  EXPECT_EQ(node->stat().mode, 0755);
  auto backing = e->itable().backing(log.addr());
  const auto* ignored = backing->get_if<InodeBacking::IgnoredTracked>();
  ASSERT_NE(ignored, nullptr);
  EXPECT_EQ(ignored->local, node);
  EXPECT_EQ(ignored->oid, (BackingOid{BackingOid::Blob{client::BlobId(devserver::hash_blob("stored log\n").bytes)}}));
  auto attr = e->itable().attr(log.addr());
  EXPECT_EQ(attr->size, 6u);
  EXPECT_EQ(attr->mtime, clock().now_wall());

  // Later changes use the copy: no further blob read, nothing sent.
  const std::uint64_t blobs = control().count("GetBlob");
  ASSERT_TRUE(run(e->truncate(log, 8)));
  EXPECT_EQ(node_text(local_node(*e, "app.log")), std::string("stored\0\0", 8));
  EXPECT_EQ(control().count("GetBlob"), blobs);
  EXPECT_EQ(mutation_calls(), 0u);
}

// A copy already in the local tree (left by an inode since evicted) is the one to change.
TEST_F(TruncateTest, IgnoredStoredFileReusesTheLocalCopyAtItsPath) {
  auto e = engine();
  Repo repo = open_repo(*e);
  {
    InodeRef log = child(*e, repo, repo.root, "app.log");
    ASSERT_TRUE(run(e->truncate(log, 6)));
  }
  NodeRef copy = local_node(*e, "app.log");
  // A record that does not know the copy (lookup would find it; a record made before the copy
  // was placed does not).
  const BackingOid stored{BackingOid::Blob{client::BlobId(devserver::hash_blob("stored log\n").bytes)}};
  InodeRef again = make_child(*e, repo.root.addr(), "app.log", InodeType::kFile, InodeBacking::ignored_tracked(stored));
  const std::uint64_t blobs = control().count("GetBlob");
  ASSERT_TRUE(run(e->truncate(again, 3)));
  EXPECT_EQ(control().count("GetBlob"), blobs);
  EXPECT_EQ(local_node(*e, "app.log"), copy);
  EXPECT_EQ(node_text(copy), "sto");
}

TEST_F(TruncateTest, LocalFilesChangeInTheirNode) {
  auto e = engine();
  Repo repo = open_repo(*e);
  auto made = run(e->create(repo.root, "debug.log", 0644));
  ASSERT_TRUE(made);
  ASSERT_TRUE(run(e->truncate(made->entry, 4)));
  EXPECT_EQ(node_text(local_node(*e, "debug.log")), std::string(4, '\0'));
  EXPECT_EQ(e->itable().attr(made->attr.addr)->size, 4u);
  ASSERT_TRUE(run(e->truncate(made->entry, 1)));
  EXPECT_EQ(node_text(local_node(*e, "debug.log")), std::string(1, '\0'));
}

TEST_F(TruncateTest, WhatCannotBeTruncatedFails) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeRef src = child(*e, repo, repo.root, "src");
  auto local_dir = run(e->mkdir(repo.root.addr(), "build", 0755));
  ASSERT_TRUE(local_dir);
  auto made_dir = run(e->mkdir(repo.root.addr(), "gen", 0755));  // not ignored: no stored object
  ASSERT_TRUE(made_dir);
  InodeRef ignored_conflict = make_child(*e, repo.root.addr(), "c.log", InodeType::kFile,
                                         InodeBacking::ignored_tracked(BackingOid{BackingOid::Conflict{}}));
  InodeRef gone = e->inode_ref(9999);
  struct Case {
    const InodeRef* ino;
    const char* text;
  };
  for (const Case& c : {Case{&src, "truncate called on a directory inode"},
                        Case{&made_dir->inode, "truncate called on a directory inode"},
                        Case{&local_dir->inode, "ephemeral heap: wrong node kind for operation"},
                        Case{&ignored_conflict, "conflicted file cannot be gitignored"},
                        Case{&gone, "inode 9999 is stale (detached)"}}) {
    SCOPED_TRACE(c.text);
    auto r = run(e->truncate(*c.ino, 0));
    ASSERT_FALSE(r);
    EXPECT_NE(to_string(r.error()).find(c.text), std::string::npos) << to_string(r.error());
  }
  EXPECT_EQ(e->itable().attr(made_dir->inode.addr())->size, made_dir->attr.size);
}

TEST_F(TruncateTest, ReadOnlyMountRefusesStoredFilesBeforeBuffering) {
  auto e = engine(client::AccessMode::kReadOnly);
  Repo repo = open_repo(*e);
  InodeRef readme = child(*e, repo, repo.root, "README.md");
  InodeRef conflicted = child(*e, repo, repo.root, "c.txt");
  const std::uint64_t calls = total_calls();
  for (const InodeRef* file : {&readme, &conflicted}) {
    const std::uint64_t size = e->itable().attr(file->addr())->size;
    auto r = run(e->truncate(*file, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "mount is read-only");
    EXPECT_FALSE(e->file_wal().has_entry(file->addr()));
    EXPECT_EQ(e->itable().attr(file->addr())->size, size);
  }
  EXPECT_EQ(total_calls(), calls);
  // Ignored and local files stay changeable.
  InodeRef log = child(*e, repo, repo.root, "app.log");
  EXPECT_TRUE(run(e->truncate(log, 1)));
}


// A change of a file that waited behind its removal (rm, or mv of another file over it) finds it
// retired: Stale, and nothing buffered for it, so nothing blocks a later switch.
TEST_F(TruncateTest, ChangesQueuedBehindARemovalAnswerStaleAndBufferNothing) {
  struct Removal {
    const char* name;
    std::function<LlResult<void>(KivoLL&, const Repo&)> op;
  };
  const Removal removals[] = {
      {"unlink", [](KivoLL& e, const Repo& r) { return run(e.unlink(r.root, "README.md")); }},
      {"rename over", [](KivoLL& e, const Repo& r) { return run(e.rename(r.root, "a.txt", r.root, "README.md")); }},
  };
  struct Change {
    const char* name;
    std::function<std::string(KivoLL&, const InodeRef&)> op;  // the error's text, "ok" on success
  };
  const auto text = [](const auto& r) { return r ? std::string("ok") : to_string(r.error()); };
  const Change changes[] = {
      {"truncate", [&](KivoLL& e, const InodeRef& f) { return text(run(e.truncate(f, 2))); }},
      {"write", [&](KivoLL& e, const InodeRef& f) { return text(run(e.write(f.addr(), 0, "late"))); }},
      {"chmod", [&](KivoLL& e, const InodeRef& f) {
         return text(run(e.setattr(f, 0755, std::nullopt, std::nullopt, std::nullopt)));
       }},
  };
  for (const Removal& removal : removals) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(removal.name) + " then " + change.name);
      server().reset(true);
      auto e = engine();
      Repo repo = open_repo(*e);
      InodeRef file = child(*e, repo, repo.root, "README.md");
      ASSERT_TRUE(run(e->create(repo.root, "a.txt", 0644, "moved\n")));

      // The removal holds the file's lock and the write handle while the service works.
      control().close_gate("ApplyOps");
      auto removing = std::async(std::launch::async, [&] { return removal.op(*e, repo); });
      ASSERT_TRUE(control().wait_held("ApplyOps", 1, kTestPatience));
      auto changing = std::async(std::launch::async, [&] { return change.op(*e, file); });
      ASSERT_TRUE(wait_for_state([&] { return queued_ops(*e, "acme", "web") == 1; }));  // behind the removal
      control().open_gate("ApplyOps");
      ASSERT_TRUE(removing.get());
      EXPECT_EQ(changing.get(), "inode " + std::to_string(file.addr()) + " is stale (detached)");

      EXPECT_FALSE(e->file_wal().has_entry(file.addr()));
      EXPECT_TRUE(e->file_wal().dirty_keys().empty());
      auto switched = run(e->new_change("acme", "web", client::Revision::bookmark("main")));
      EXPECT_TRUE(switched) << why(switched);
    }
  }
}

}  // namespace
}  // namespace kivo::core::ll::testing
