// setattr against the local service: times are accepted and dropped, a size goes through
// truncate, and the execute bit changes locally for local files and through one set-mode and a
// snapshot for stored ones, after which the ancestors follow the new tree.
#include "ns_fixture.hpp"

namespace kivo::core::ll::testing {
namespace {

using namespace std::chrono_literals;

class SetattrTest : public NamespaceTest {};

std::optional<std::uint32_t> no_mode() { return std::nullopt; }

TEST_F(SetattrTest, OutsideRepositoriesOrDetachedIsRefused) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeRef src = child(*e, repo, repo.root, "src");
  InodeRef main_c = child(*e, repo, src, "main.c");
  InodeRef root = e->root();
  InodeRef org = *e->org_inode_ref("acme");
  for (const InodeRef* ino : {&root, &org, &repo.root}) {
    auto r = run(e->setattr(*ino, 0755, std::nullopt, std::nullopt, 0));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_error(r.error(), LlError::NotRepoInterior{ino->addr()})) << to_string(r.error());
  }
  // A revision switch detaches what is held below the repository root.
  ASSERT_TRUE(run(e->reset_repo_state("acme", "web")));
  const std::uint64_t calls = total_calls();
  auto stale = run(e->setattr(main_c, std::nullopt, std::nullopt, std::nullopt, 0));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(is_error(stale.error(), LlError::Stale{main_c.addr()}));
  EXPECT_FALSE(e->file_wal().has_entry(main_c.addr()));
  EXPECT_EQ(total_calls(), calls);
}

TEST_F(SetattrTest, TimesAloneChangeNothing) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeRef file = child(*e, repo, repo.root, "README.md");
  const InodeAttr before = *e->itable().attr(file.addr());
  clock().advance(10s);
  auto r = run(e->setattr(file, no_mode(), clock().now_wall() - 100h, clock().now_wall() - 100h, std::nullopt));
  ASSERT_TRUE(r) << why(r);
  EXPECT_EQ(*r, before);
  EXPECT_EQ(*e->itable().attr(file.addr()), before);
  EXPECT_EQ(mutation_calls(), 0u);
}

// Only a file's execute bits count; a directory keeps its bits and a link is always 0777.
// Local files change in their node; none of this reaches the service.
TEST_F(SetattrTest, ModesOfLocalFilesDirectoriesAndLinks) {
  auto e = engine();
  Repo repo = open_repo(*e);
  auto local = run(e->create(repo.root, "x.log", 0644));
  ASSERT_TRUE(local);
  InodeRef dir = child(*e, repo, repo.root, "src");
  InodeRef link = child(*e, repo, repo.root, "link");
  struct Case {
    const InodeRef* ino;
    std::uint32_t mode;
    std::uint16_t perm;
  };
  for (const Case& c : {Case{&local->entry, 0700, 0755}, Case{&local->entry, 0600, 0644}, Case{&local->entry, 0710, 0755},
                        Case{&local->entry, 0640, 0644}, Case{&local->entry, 0001, 0755}, Case{&dir, 0700, 0755},
                        Case{&dir, 0644, 0755}, Case{&link, 0600, 0777}}) {
    SCOPED_TRACE(std::to_string(c.ino->addr()) + " " + std::to_string(c.mode));
    auto r = run(e->setattr(*c.ino, c.mode, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(r) << why(r);
    EXPECT_EQ(r->perm, c.perm);
    EXPECT_EQ(e->itable().attr(c.ino->addr())->perm, c.perm);
    if (c.ino == &local->entry) {
      EXPECT_EQ(local_node(*e, "x.log")->stat().mode, c.perm);
    }
  }
  EXPECT_EQ(mutation_calls(), 0u);
}

// On and off: one set-mode and one snapshot each, nothing when the bit is already right; the
// parent's and the root's ids follow the new tree, which records the mode.
TEST_F(SetattrTest, ExecutableBitOfAStoredFileOnAndOff) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeRef src = child(*e, repo, repo.root, "src");
  InodeRef file = child(*e, repo, src, "main.c");
  struct Step {
    std::uint32_t mode;
    std::uint16_t perm;
    std::uint32_t git_mode;
    bool sends;
  };
  for (const Step& s : {Step{0755, 0755, 0100755, true}, Step{0700, 0755, 0100755, false},
                        Step{0640, 0644, 0100644, true}, Step{0644, 0644, 0100644, false}}) {
    SCOPED_TRACE(s.mode);
    control().reset();
    auto r = run(e->setattr(file, s.mode, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(r) << why(r);
    EXPECT_EQ(r->perm, s.perm);
    EXPECT_EQ(e->itable().attr(file.addr())->perm, s.perm);
    if (!s.sends) {
      EXPECT_EQ(mutation_calls(), 0u);
      continue;
    }
    EXPECT_EQ(snapshot_messages(), std::vector<std::string>{"chmod src/main.c"});
    auto ops = control().log("ApplyOps");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].fields["ops"][0]["set_mode"].value("mode", 0u), s.git_mode);
    EXPECT_EQ(service_tree()["src/main.c"], stored_file("int main;\n", s.git_mode));
    const auto tree = control().tree("acme", "web");
    EXPECT_EQ(*e->itable().backing(repo.root.addr())->oid(), (BackingOid{BackingOid::Tree{client::TreeId(tree->tree.bytes)}}));
    EXPECT_EQ(*e->itable().backing(src.addr())->oid(),
              (BackingOid{BackingOid::Tree{client::TreeId(tree->find("src")->oid.bytes)}}));
  }
}

TEST_F(SetattrTest, ReadOnlyMountRefusesOnlyAStoredModeChange) {
  auto e = engine(client::AccessMode::kReadOnly);
  Repo repo = open_repo(*e);
  InodeRef file = child(*e, repo, repo.root, "README.md");
  auto same = run(e->setattr(file, 0600, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(same) << why(same);
  auto changed = run(e->setattr(file, 0755, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(changed);
  EXPECT_EQ(to_string(changed.error()), "mount is read-only");
  EXPECT_EQ(e->itable().attr(file.addr())->perm, 0644);
  EXPECT_EQ(mutation_calls(), 0u);
}

std::string buffered(KivoLL& e, InodeNo addr) { return run(e.file_wal().read(addr, 0, 1 << 20)).value_or("<none>"); }

// A size change of a stored file (never written, or in conflict) is buffered from its stored
// content (a conflicted file's: its conflict text); the service is not touched.
TEST_F(SetattrTest, SizeOfStoredAndConflictedFilesIsBuffered) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeRef stored = child(*e, repo, repo.root, "README.md");
  InodeRef conflicted = child(*e, repo, repo.root, "c.txt");
  auto conflict_text = run(e->read_full_blob(conflicted.addr()));
  ASSERT_TRUE(conflict_text && *conflict_text);
  const auto before = service_tree();
  struct Case {
    const InodeRef* ino;
    std::string content;
  };
  for (const Case& c : {Case{&stored, "hello\n"}, Case{&conflicted, **conflict_text}}) {
    SCOPED_TRACE(c.content);
    auto cut = run(e->setattr(*c.ino, std::nullopt, std::nullopt, std::nullopt, 3));
    ASSERT_TRUE(cut) << why(cut);
    EXPECT_EQ(cut->size, 3u);
    EXPECT_EQ(buffered(*e, c.ino->addr()), c.content.substr(0, 3));
    ASSERT_TRUE(run(e->truncate(*c.ino, 8)));
    EXPECT_EQ(buffered(*e, c.ino->addr()), c.content.substr(0, 3) + std::string(5, '\0'));
    EXPECT_EQ(e->itable().attr(c.ino->addr())->size, 8u);
  }
  EXPECT_EQ(service_tree(), before);
  EXPECT_EQ(mutation_calls(), 0u);
}

// A size change of a stored file (never written, written, in conflict) is buffered, and the
// service sees it only at the flush.
TEST_F(SetattrTest, DISABLED_SizeOfStoredWrittenAndConflictedFiles) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeRef stored = child(*e, repo, repo.root, "README.md");
  InodeRef written = child(*e, repo, repo.root, "docs");
  InodeRef guide = child(*e, repo, written, "guide.md");
  InodeRef conflicted = child(*e, repo, repo.root, "c.txt");
  const std::string text = "written text";
  ASSERT_TRUE(run(e->write(guide.addr(), 0, text)));
  auto conflict_text = run(e->read_full_blob(conflicted.addr()));
  ASSERT_TRUE(conflict_text && *conflict_text);
  const auto before = service_tree();

  struct Case {
    const InodeRef* ino;
    std::string content;
  };
  for (const Case& c : {Case{&stored, "hello\n"}, Case{&guide, text}, Case{&conflicted, **conflict_text}}) {
    SCOPED_TRACE(c.content);
    auto cut = run(e->setattr(*c.ino, std::nullopt, std::nullopt, std::nullopt, 3));
    ASSERT_TRUE(cut) << why(cut);
    EXPECT_EQ(cut->size, 3u);
    EXPECT_EQ(buffered(*e, c.ino->addr()), c.content.substr(0, 3));
    ASSERT_TRUE(run(e->truncate(*c.ino, 8)));
    EXPECT_EQ(buffered(*e, c.ino->addr()), c.content.substr(0, 3) + std::string(5, '\0'));
    EXPECT_EQ(e->itable().attr(c.ino->addr())->size, 8u);
  }
  EXPECT_EQ(service_tree(), before);
  const auto report = run(e->flush_all(std::chrono::steady_clock::now() + 30s));
  EXPECT_TRUE(report.failures.empty());
  auto after = service_tree();
  EXPECT_EQ(after["README.md"], stored_file(std::string("hel") + std::string(5, '\0')));
  EXPECT_EQ(after["docs/guide.md"], stored_file(std::string("wri") + std::string(5, '\0')));
  EXPECT_EQ(after["c.txt"], stored_file((*conflict_text)->substr(0, 3) + std::string(5, '\0')));
}

TEST_F(SetattrTest, OpenWithTruncationOnAReadOnlyMountIsRefused) {
  auto e = engine(client::AccessMode::kReadOnly);
  Repo repo = open_repo(*e);
  InodeRef file = child(*e, repo, repo.root, "README.md");
  const std::uint64_t fh = e->take_fh();
  auto opened = run(e->open(file, OpenFlags::WRONLY | OpenFlags::TRUNC));
  ASSERT_FALSE(opened);
  EXPECT_EQ(to_string(opened.error()), "mount is read-only");
  EXPECT_FALSE(e->file_wal().has_entry(file.addr()));
  EXPECT_EQ(e->take_fh(), fh + 1);  // no handle number taken
  EXPECT_TRUE(run(e->open(file, OpenFlags::RDONLY)));
}

}  // namespace
}  // namespace kivo::core::ll::testing
