// Path resolution and the read-side path operations against the local service: normalisation
// errors, symbolic links (absolute, relative, in the middle, dangling, loops, the 31-expansion
// limit), read, stat and lstat, exists, listings, readlink, realpath, resolve_parent, pins.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fs_fixture.hpp"
#include "platform/rt/task_set.hpp"

namespace kivo::core::fs::testing {
namespace {

class FsRead : public FsServiceTest {};

TEST_F(FsRead, ResolutionAndReadingByPath) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  const std::string absolute = "InvalidArgument: invalid argument: path must be absolute, got ";
  const std::string above = "InvalidArgument: invalid argument: cannot navigate above root directory";
  const std::vector<Row> rows = {
      // Plain paths, and what normalisation makes of them.
      {Op::Read, "/acme/web/README.md", {}, false, false, 0, "ok: hello\n"},
      {Op::Read, "/acme//web/./README.md/", {}, false, false, 0, "ok: hello\n"},
      {Op::Read, "/acme/web/src/../README.md", {}, false, false, 0, "ok: hello\n"},
      {Op::Read, "/acme/web/empty.txt", {}, false, false, 0, "ok: "},
      {Op::Read, "/acme/web/src", {}, false, false, 0, "IsDirectory: path is a directory: /acme/web/src"},
      {Op::Read, "acme/web/README.md", {}, false, false, 0, absolute + "'acme/web/README.md'"},
      {Op::Read, "", {}, false, false, 0, absolute + "''"},
      {Op::Read, "./x", {}, false, false, 0, absolute + "'./x'"},
      {Op::Read, "/acme/web/../../..", {}, false, false, 0, above},
      {Op::Read, "/acme/web/missing.txt", {}, false, false, 0, "NotFound: path not found: /acme/web/missing.txt"},
      {Op::Read, "/acme/web/nodir/deeper.txt", {}, false, false, 0,
       "NotFound: path not found: /acme/web/nodir/deeper.txt"},
      // A name below a file is missing too (the engine is not asked to look inside a file).
      {Op::Read, "/acme/web/README.md/x", {}, false, false, 0, "NotFound: path not found: /acme/web/README.md/x"},
      {Op::Stat, "/acme/web/links/abs/x", {}, false, false, 0, "NotFound: path not found: /acme/web/README.md/x"},
      // Links: absolute and relative targets, in the middle of a path, into a sibling repository.
      {Op::Read, "/acme/web/links/abs", {}, false, false, 0, "ok: hello\n"},
      {Op::Read, "/acme/web/links/rel", {}, false, false, 0, "ok: hello\n"},
      {Op::Read, "/acme/web/links/dir/main.c", {}, false, false, 0, "ok: int main;\n"},
      {Op::Read, "/acme/web/links/sibling", {}, false, false, 0, "ok: a\n"},
      {Op::Read, "/acme/web/links/too-high", {}, false, false, 0, above},
      // A missing name after an expansion names the rewritten path (an empty rest leaves a "/").
      {Op::Read, "/acme/web/links/gone", {}, false, false, 0,
       "NotFound: path not found: /acme/web/links/../nowhere/deeper/"},
      {Op::Read, "/acme/web/links/gone/x", {}, false, false, 0,
       "NotFound: path not found: /acme/web/links/../nowhere/deeper/x"},
      // 31 expansions resolve; the 32nd, or a link to itself, is a loop named by the caller's path.
      {Op::Read, "/acme/web/chain/c01", {}, false, false, 0, "ok: hello\n"},
      {Op::Read, "/acme/web/chain/c00", {}, false, false, 0, "SymlinkLoop: symlink loop resolving /acme/web/chain/c00"},
      {Op::Read, "/acme/web/links/self", {}, false, false, 0, "SymlinkLoop: symlink loop resolving /acme/web/links/self"},
      // ".." is applied before any link is read.
      {Op::Realpath, "/acme/web/links/self/..", {}, false, false, 0, "ok: /acme/web/links"},
      // Dangling links: stat follows, lstat does not.
      {Op::Stat, "/acme/web/links/dangling", {}, false, false, 0,
       "NotFound: path not found: /acme/web/links/missing.txt/"},
      {Op::Lstat, "/acme/web/links/dangling", {}, false, false, 0, "ok: Symlink 11 777"},
      {Op::Exists, "/acme/web/links/dangling", {}, false, false, 0, "false"},
      {Op::Stat, "/acme/web/links/abs", {}, false, false, 0, "ok: File 6 644"},
      {Op::Lstat, "/acme/web/links/abs", {}, false, false, 0, "ok: Symlink 19 777"},
      {Op::Lstat, "/acme/web/links/dir/main.c", {}, false, false, 0, "ok: File 10 644"},  // a middle link is followed
      {Op::Stat, "/acme/web/tool.sh", {}, false, false, 0, "ok: File 10 755"},
      {Op::Stat, "/", {}, false, false, 0, "ok: Directory 0 755"},
      {Op::Stat, "/acme/web", {}, false, false, 0, "ok: Directory 0 755"},
      {Op::Exists, "/", {}, false, false, 0, "true"},
      {Op::Exists, "/acme/web/README.md", {}, false, false, 0, "true"},
      {Op::Exists, "acme/web", {}, false, false, 0, "false"},
      {Op::Exists, "/acme/web/links/self", {}, false, false, 0, "false"},
      {Op::Exists, "/acme/nosuch/x", {}, false, false, 0, "false"},
      // Listings keep the engine's order; a link to a directory lists its target.
      {Op::Readdir, "/acme/web/src", {}, false, false, 0, "ok: lib,main.c"},
      {Op::Readdir, "/acme/web/links/dir", {}, false, false, 0, "ok: lib,main.c"},
      {Op::Readdir, "/", {}, false, false, 0, "ok: acme,other"},
      {Op::Readdir, "/acme/web/README.md", {}, false, false, 0,
       "NotDirectory: path is not a directory: /acme/web/README.md"},
      {Op::ReaddirEntries, "/acme/web/src", {}, false, false, 0, "ok: lib:Directory,main.c:File"},
      // Link texts and canonical paths.
      {Op::Readlink, "/acme/web/links/rel", {}, false, false, 0, "ok: ../README.md"},
      {Op::Readlink, "/acme/web/README.md", {}, false, false, 0, "InvalidArgument: invalid argument: not a symlink"},
      {Op::Realpath, "/", {}, false, false, 0, "ok: /"},
      {Op::Realpath, "/acme/web/links/via/util.c", {}, false, false, 0, "ok: /acme/web/src/lib/util.c"},
      {Op::Realpath, "/acme/web/links/sibling", {}, false, false, 0, "ok: /acme/api/a.txt"},
      // The parent of a path, taken from its text.
      {Op::ResolveParent, "/", {}, false, false, 0, "InvalidArgument: invalid argument: path has no parent directory"},
      {Op::ResolveParent, "/acme/web/..", {}, false, false, 0,
       "InvalidArgument: invalid argument: path has no file name component"},
      {Op::ResolveParent, "a/b", {}, false, false, 0, absolute + "'a'"},
      {Op::ResolveParent, "x", {}, false, false, 0, absolute + "''"},
      {Op::ResolveParent, "/acme/web/src/../README.md", {}, false, false, 0, "ok: Directory README.md"},
      {Op::ResolveParent, "/acme/web/links/dir/new.c", {}, false, false, 0, "ok: Directory new.c"},
  };
  check_rows(*fs, rows);
}

TEST_F(FsRead, TheWalkPinsEveryDirectoryItLooksInEvenWhenTheNameIsMissing) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  auto src = run(fs->resolve("/acme/web/src"));
  ASSERT_TRUE(src);
  const ll::InodeNo src_addr = src->inode.addr();
  src->inode.release();
  EXPECT_FALSE(fs->is_pinned(src_addr));  // looked up, not looked in

  EXPECT_FALSE(run(fs->resolve("/acme/web/src/nothing-here")));
  EXPECT_TRUE(fs->is_pinned(ll::kRootIno));
  EXPECT_TRUE(fs->is_pinned(src_addr));
  // The pin keeps the directory in the engine's table after the walk's handles are gone.
  EXPECT_EQ(fs->engine()->itable().refcount(src_addr), 1u);
}

TEST_F(FsRead, ConcurrentWalksThroughOneDirectoryLeaveOnePin) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  // Opened once first: concurrent first lookups each open the repository at the service.
  EXPECT_TRUE(run(fs->exists("/acme/web/README.md")));
  std::vector<std::future<bool>> walks;
  for (int i = 0; i < 16; ++i) {
    walks.push_back(std::async(std::launch::async, [&] { return run(fs->exists("/acme/web/src/main.c")); }));
  }
  for (auto& w : walks) EXPECT_TRUE(w.get());
  auto src = run(fs->resolve_no_follow("/acme/web/src"));
  ASSERT_TRUE(src);
  EXPECT_TRUE(fs->is_pinned(src->inode.addr()));
  // One count from the pin, one from the handle just taken.
  EXPECT_EQ(fs->engine()->itable().refcount(src->inode.addr()), 2u);
}

TEST_F(FsRead, AFilesystemEndingReleasesItsPins) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  std::shared_ptr<ll::KivoLL> engine = fs->engine();
  auto src = run(fs->resolve("/acme/web/src/lib"));
  ASSERT_TRUE(src);
  const ll::InodeNo lib = src->inode.addr();
  auto parent = run(fs->resolve("/acme/web/src"));
  const ll::InodeNo src_addr = parent->inode.addr();
  parent->inode.release();
  src->inode.release();
  EXPECT_TRUE(engine->itable().contains(src_addr));
  fs.reset();
  EXPECT_FALSE(engine->itable().contains(src_addr));  // unpinned, so evicted
  EXPECT_FALSE(engine->itable().contains(lib));
}

// Listing with attributes gives each entry what lstat of its path gives (a link as itself, sizes
// fresh), also when the directory is reached through a link, and fails as lstat would.
TEST_F(FsRead, ListingWithAttributesAgreesWithLstatOfEachEntry) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  ASSERT_TRUE(run(fs->write("/acme/web/src/grown.c", "a longer content than before\n")));
  for (const std::string dir : {"/acme/web", "/acme/web/links", "/acme/web/src", "/acme/web/links/dir"}) {
    auto listed = run(fs->readdir_stat(dir));
    ASSERT_TRUE(listed) << dir << ": " << to_string(listed.error());
    auto names = run(fs->readdir(dir));
    ASSERT_TRUE(names);
    ASSERT_EQ(listed->size(), names->size()) << dir;
    for (std::size_t i = 0; i < listed->size(); ++i) {
      const DirEntryStat& entry = (*listed)[i];
      EXPECT_EQ(entry.name, (*names)[i]) << dir;  // the listing's order
      auto alone = run(fs->lstat(dir + "/" + entry.name));
      ASSERT_TRUE(alone) << dir << "/" << entry.name;
      EXPECT_EQ(attr_text(entry.attr), attr_text(*alone)) << dir << "/" << entry.name;
      EXPECT_EQ(entry.attr.addr, alone->addr);
    }
  }
  auto readme = run(fs->readdir_stat("/acme/web/README.md"));
  ASSERT_FALSE(readme);
  EXPECT_EQ(to_string(readme.error()), "path is not a directory: /acme/web/README.md");
  auto missing = run(fs->readdir_stat("/acme/web/nodir"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "path not found: /acme/web/nodir");
}

TEST_F(FsRead, AnEmptyFileIsReadWithoutAskingTheService) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  ASSERT_TRUE(run(fs->stat("/acme/web/README.md")));
  const std::uint64_t blobs = control().count("GetBlob");
  auto content = run(fs->read("/acme/web/empty.txt"));
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "");
  EXPECT_EQ(control().count("GetBlob"), blobs);
  ASSERT_TRUE(run(fs->read("/acme/web/README.md")));
  EXPECT_EQ(control().count("GetBlob"), blobs + 1);
}

// Large files, from a service sending blobs in chunks of a mebibyte (the usual tiny chunks would
// make a large download slow).
class FsLargeRead : public FsServiceTest {
 protected:
  static void SetUpTestSuite() { start_server("tests/cpp/fs/fixtures/fs.json", false, 1u << 20); }
};

// A file is read in one engine step, whatever its size (a writer or a switch meanwhile is seen
// whole or not at all), and handed out as a view of the cached blob: no copy is made for it.
TEST_F(FsLargeRead, ALargeFileIsReadInOneStepAsAViewOfItsBlob) {
  std::string big(10u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  const nlohmann::json repo = {{"name", "big"},
                               {"default_bookmark", "main"},
                               {"commits", {{{"id", "b1"}, {"message", "big"}, {"files", {{"data.txt", big}}}}}},
                               {"bookmarks", {{"main", "b1"}}}};
  auto added = control().add_repo("acme", repo);
  ASSERT_TRUE(added) << added.error().message;
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  auto sink = std::make_shared<platform::tracing::CapturingSink>();
  platform::tracing::ScopedSink installed(sink);
  auto content = run(fs->read("/acme/big/data.txt"));
  ASSERT_TRUE(content) << to_string(content.error());
  EXPECT_TRUE(*content == big);
  std::size_t whole_reads = 0;
  for (const auto& span : sink->spans()) whole_reads += span.name == "read_whole" ? 1 : 0;
  EXPECT_EQ(whole_reads, 1u);
  EXPECT_EQ(read_spans(*sink), std::vector<std::string>{}) << "no ranged reads";
  auto first = run(fs->read_content("/acme/big/data.txt"));
  auto second = run(fs->read_content("/acme/big/data.txt"));
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->pieces().size(), 1u);
  EXPECT_TRUE(first->shared().view() == big);
  EXPECT_EQ(first->pieces()[0].data(), second->pieces()[0].data()) << "both views of the one cached blob";
}

}  // namespace
}  // namespace kivo::core::fs::testing
