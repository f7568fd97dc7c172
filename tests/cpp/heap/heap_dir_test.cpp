// Where heaps keep their chunk files: directories made privately, never adopted from someone
// else, never wiped under a live heap.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "core/kivo_ll/heaps/heap_dir.hpp"
#include "core/kivo_ll/heaps/mmap_heap.hpp"
#include "heap_fixture.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::testing {
namespace {

namespace fs = std::filesystem;
namespace tracing = platform::tracing;

constexpr std::uint64_t kChunk = 1 << 20;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Restores the process's file-creation mask.
struct UmaskScope {
  explicit UmaskScope(mode_t m) : old(::umask(m)) {}
  ~UmaskScope() { ::umask(old); }
  mode_t old;
};

class HeapDirTest : public ScratchDirTest {};

TEST_F(HeapDirTest, TakingADirectoryWipesItAndMakesPrivateFiles) {
  UmaskScope open_umask(0);  // what is made must be private by itself, not thanks to the mask
  const fs::path dir = root() / "made" / "heap";
  {
    auto heap = MmapHeap::create(dir, kChunk);
    ASSERT_TRUE(heap) << to_string(heap.error());
    EXPECT_EQ(mode_of(root() / "made"), 0700u) << "missing parents are private too";
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "chunk_0.bin"), 0600u);
    EXPECT_EQ(mode_of(dir / "heap.lock"), 0600u);
  }
  // An earlier heap's leftovers, and anything else, are wiped; a lax mode is tightened.
  fs::create_directories(dir / "sub" / "deeper");
  write_file(dir / "chunk_0.bin", "stale");
  write_file(dir / "sub" / "deeper" / "x", "x");
  write_file(dir / "notes.txt", "n");
  fs::create_symlink(root(), dir / "link-out");
  ::chmod(dir.c_str(), 0777);
  auto heap = MmapHeap::create(dir, kChunk);
  ASSERT_TRUE(heap) << to_string(heap.error());
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"chunk_0.bin", "heap.lock"}));
  EXPECT_EQ(fs::file_size(dir / "chunk_0.bin"), kChunk);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(fs::exists(root() / "made")) << "a wiped link's target is left alone";
}

TEST_F(HeapDirTest, ARegularFileAtThePathIsAnErrorAndStays) {
  const fs::path dir = root() / "heap";
  write_file(dir, "keep me");
  auto heap = MmapHeap::create(dir, kChunk);
  ASSERT_FALSE(heap);
  EXPECT_EQ(heap.error().code, std::errc::not_a_directory);
  EXPECT_TRUE(fs::is_regular_file(dir));
  EXPECT_EQ(fs::file_size(dir), 7u);
}

TEST_F(HeapDirTest, ALinkAtThePathIsReplacedAndItsTargetLeftAlone) {
  const fs::path target = root() / "target";
  fs::create_directories(target);
  write_file(target / "precious", "p");
  const fs::path dir = root() / "heap";
  fs::create_directory_symlink(target, dir);
  auto heap = MmapHeap::create(dir, kChunk);
  ASSERT_TRUE(heap) << to_string(heap.error());
  EXPECT_FALSE(fs::is_symlink(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(names_in(target), (std::set<std::string>{"precious"}));
}

TEST_F(HeapDirTest, ADirectoryOfAnotherUserIsNeverUsed) {
  const fs::path dir = root() / "heap";
  fs::create_directories(dir);
  write_file(dir / "theirs", "t");
  if (::geteuid() != 0 || ::chown(dir.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs root to fake a stranger";
  auto heap = MmapHeap::create(dir, kChunk);
  ASSERT_FALSE(heap);
  EXPECT_EQ(heap.error().code, std::errc::permission_denied);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"theirs"}));

  // A shared parent of another user (like the temporary directory) is fine to make ours in.
  const fs::path shared = root() / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  ::chmod(shared.c_str(), 01777);
  auto inside = MmapHeap::create(shared / "heap", kChunk);
  ASSERT_TRUE(inside) << to_string(inside.error());
  EXPECT_EQ(inside->dir(), shared / "heap");
}

TEST_F(HeapDirTest, ASecondHeapOnALiveHeapsDirectoryGoesBesideIt) {
  auto sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink installed(sink);
  const fs::path dir = root() / "heap";
  auto first = MmapHeap::create(dir, kChunk);
  ASSERT_TRUE(first);
  auto kept = HeapBuf::from_slice(*first, std::string_view("first heap's bytes"));
  ASSERT_TRUE(kept);

  auto second = MmapHeap::create(dir, kChunk);
  ASSERT_TRUE(second) << to_string(second.error());
  const fs::path private_dir = second->dir();
  EXPECT_NE(private_dir, dir);
  EXPECT_EQ(private_dir.parent_path(), dir.parent_path());
  EXPECT_TRUE(private_dir.filename().string().starts_with("heap-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(mode_of(private_dir), 0700u);
  const auto warned = sink->events_matching("in use by another heap");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, tracing::Level::Warn);

  // The first heap's files were not touched: its buffer still reads, and it still allocates.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"chunk_0.bin", "heap.lock"}));
  EXPECT_EQ(kept->view(), "first heap's bytes");
  EXPECT_TRUE(HeapBuf::from_slice(*first, std::string_view("more")));

  second = platform::Unexpected(platform::IoError::other("dropped"));
  EXPECT_FALSE(fs::exists(private_dir));
  // Once the first heap is gone its directory is free again.
  *kept = HeapBuf();
  first = platform::Unexpected(platform::IoError::other("dropped"));
  EXPECT_FALSE(fs::exists(dir));
  auto third = MmapHeap::create(dir, kChunk);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->dir(), dir);
}

TEST_F(HeapDirTest, DroppingTheHeapRemovesItsFilesAndAnEmptyDirectory) {
  const fs::path dir = root() / "heap";
  {
    auto heap = MmapHeap::create(dir, kChunk);
    ASSERT_TRUE(heap && heap->add_chunk(1));
  }
  EXPECT_FALSE(fs::exists(dir));
  {
    auto heap = MmapHeap::create(dir, kChunk);
    ASSERT_TRUE(heap);
    write_file(dir / "somebody-elses", "s");
  }
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"somebody-elses"})) << "a foreign file keeps the directory";
}

TEST_F(HeapDirTest, UniqueTempDirNeverAdoptsATakenName) {
  auto a = unique_temp_dir("kivo-heap-test-unique");
  ASSERT_TRUE(a) << to_string(a.error());
  EXPECT_EQ(mode_of(*a), 0700u);
  const std::string stem = a->filename().string();
  const std::uint64_t n = std::stoull(stem.substr(stem.rfind('-') + 1));
  const std::string base = a->string().substr(0, a->string().rfind('-') + 1);
  // Somebody made the next two names first (a directory and a link): both are skipped.
  const fs::path taken_dir = base + std::to_string(n + 1);
  const fs::path taken_link = base + std::to_string(n + 2);
  fs::create_directory(taken_dir);
  fs::create_directory_symlink(root(), taken_link);
  auto b = unique_temp_dir("kivo-heap-test-unique");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->string(), base + std::to_string(n + 3));
  EXPECT_TRUE(fs::is_empty(taken_dir));
  for (const auto& p : {*a, *b, taken_dir, taken_link}) fs::remove(p);
}

// A pid that was alive and is not any more.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Points the temporary directory at `dir` for the test's life.
struct TempDirScope {
  explicit TempDirScope(const fs::path& dir) {
    if (const char* old = ::getenv("TMPDIR")) saved = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TempDirScope() {
    if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  std::optional<std::string> saved;
};

TEST_F(HeapDirTest, LeftoversOfProcessesThatAreGoneAreRemovedAndNothingElse) {
  const TempDirScope tmp(root());
  const std::string dead = std::to_string(dead_pid());
  const std::string alive = std::to_string(::getppid());
  const std::string mine = std::to_string(::getpid());
  // A crashed engine's two directories, as it left them (lock files in place, chunks written).
  for (const fs::path& heap : {root() / ("kivofs-wal-" + dead + "-1"), root() / ("kivofs-ephemeral-" + dead + "-0") / "heap_chunks"}) {
    fs::create_directories(heap);
    write_file(heap / "chunk_0.bin", "unsaved content");
    write_file(heap / "heap.lock", "");
  }
  // What must stay: a live process's, this process's, a dead process's whose lock someone still
  // holds, another user's, a link, and names that only look alike.
  const std::vector<fs::path> kept = {
      root() / ("kivofs-wal-" + alive + "-0"),         root() / ("kivofs-ephemeral-" + mine + "-9"),
      root() / ("kivofs-wal-" + dead + "-2"),          root() / ("kivofs-wal-" + dead + "-3"),
      root() / ("kivofs-wal-" + dead + "-x"),          root() / ("kivofs-walrus-" + dead + "-0"),
      root() / ("other-" + dead + "-0"),
  };
  for (const auto& dir : kept) {
    fs::create_directories(dir);
    write_file(dir / "chunk_0.bin", "keep");
  }
  write_file(kept[2] / "heap.lock", "");
  const int held = ::open((kept[2] / "heap.lock").c_str(), O_RDWR);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_EQ(::chown(kept[3].c_str(), 54321, 54321), 0);
  const fs::path link = root() / ("kivofs-ephemeral-" + dead + "-5");
  fs::create_directory_symlink(kept[0], link);

  EXPECT_EQ(remove_dead_temp_dirs({"kivofs-ephemeral", "kivofs-wal"}), 2u);
  ::close(held);

  EXPECT_FALSE(fs::exists(root() / ("kivofs-wal-" + dead + "-1")));
  EXPECT_FALSE(fs::exists(root() / ("kivofs-ephemeral-" + dead + "-0")));
  for (const auto& dir : kept) EXPECT_TRUE(fs::exists(dir / "chunk_0.bin")) << dir;
  EXPECT_TRUE(fs::is_symlink(link));
}

}  // namespace
}  // namespace kivo::core::testing
