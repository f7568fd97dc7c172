// The engine's read road, warm, against the local service:
//  - lookup of one name in a stored directory of 10 entries and in one of 100,000 entries (the
//    parent and the child held, the tree read once before): time per lookup and the ratio of the two
//    (target <= 2: the cost must not grow with the directory);
//  - a 64 MiB stored file read through open/read in 4 MiB chunks, as the path filesystem reads
//    files, after a first read that downloaded it: bytes per second and the ratio to memcpy of
//    the same bytes in the same chunks (target >= 0.5).
// Figures are printed; nothing passes or fails on time. Each figure is the best of a few rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "engine_fixture.hpp"
#include "platform/rt/runtime.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace {

using namespace kivo;
using namespace kivo::core::ll;
namespace rt = platform::rt;
using Clock = std::chrono::steady_clock;
using bench::seconds_since;

constexpr int kSmallDir = 10;
constexpr int kBigDir = 100'000;
constexpr std::size_t kLargeSize = 64u << 20;
constexpr std::uint32_t kChunk = 4u << 20;
constexpr int kRounds = 5;
constexpr int kLookupsPerRound = 20'000;
constexpr int kNamesLookedUp = 10;  // present in both directories

std::string file_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%06d", i);
  return name;
}

// A listing of `count` files, as the trees cache holds it.
core::TreeListing dir_listing(int count) {
  core::TreeListing listing;
  listing.reserve(count);
  for (int i = 0; i < count; ++i) {
    client::RepoTreeEntry e;
    e.name = file_name(i);
    e.oid = client::BackingOid{client::BackingOid::Blob{}};
    e.size = 1;
    e.mode = 0100644;
    listing.push_back(std::move(e));
  }
  return listing;
}

bench::EngineFixture start_fixture() {
  std::string large(kLargeSize, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i * 7 % 26);
  return bench::EngineFixture(
      nlohmann::json::array({bench::one_commit_repo("large", {{"large.bin", std::move(large)}, {"README", "r"}})}));
}

rt::Task<double> lookup_round(KivoLL& engine, const InodeRef& dir, const std::vector<std::string>& names) {
  const auto start = Clock::now();
  for (int i = 0; i < kLookupsPerRound; ++i) {
    LlResult<EntryRef> found = co_await engine.lookup(dir, names[i % names.size()]);
    if (!found) throw std::runtime_error(to_string(found.error()));
  }
  co_return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kLookupsPerRound;
}

// Nanoseconds per warm lookup in a directory of `entries` files. The directory is stored (its
// listing sits in the trees cache under a tree id of its own) below the repository's root;
// the fixture's loader could not build a 100,000-entry directory in reasonable memory.
double warm_lookup_ns(KivoLL& engine, const InodeRef& repo_root, int entries) {
  client::TreeId tree;
  std::memcpy(tree.bytes.data(), &entries, sizeof entries);
  engine.data()->trees()->insert(tree, std::make_shared<const core::TreeListing>(dir_listing(entries)));
  const std::string dir_name = "d" + std::to_string(entries);
  Inode record;
  record.attr.parent = repo_root.addr();
  record.attr.addr = engine.child_addr(repo_root.addr(), dir_name);
  record.attr.perm = 0755;
  record.attr.itype = InodeType::kDirectory;
  record.name = dir_name;
  record.backing = InodeBacking::tracked_tree(tree);
  EngineTables::records(engine).insert_or_read(std::move(record));
  InodeRef dir = engine.inode_ref(engine.child_addr(repo_root.addr(), dir_name));

  std::vector<std::string> names;
  std::vector<EntryRef> held;  // the children stay in the table: every lookup finds its inode
  for (int i = 0; i < kNamesLookedUp; ++i) {
    names.push_back(file_name(i * (entries / kNamesLookedUp)));
    LlResult<EntryRef> child = rt::block_on(engine.lookup(dir, names.back()));
    if (!child) throw std::runtime_error(to_string(child.error()));
    held.push_back(std::move(*child));
  }
  double best = 1e300;
  for (int round = 0; round < kRounds; ++round) best = std::min(best, rt::block_on(lookup_round(engine, dir, names)));
  return best;
}

// Reads the whole file through a fresh handle in 4 MiB chunks; returns the bytes read.
rt::Task<std::uint64_t> read_file(KivoLL& engine, const InodeRef& file) {
  LlResult<FileHandle> handle = co_await engine.open(file, OpenFlags::RDONLY);
  if (!handle) throw std::runtime_error(to_string(handle.error()));
  std::uint64_t total = 0;
  for (;;) {
    LlResult<std::string> chunk = co_await engine.read(*handle, total, kChunk);
    if (!chunk) throw std::runtime_error(to_string(chunk.error()));
    if (chunk->empty()) break;
    total += chunk->size();
  }
  co_return total;
}

double read_bytes_per_second(bench::EngineFixture& fixture) {
  KivoLL& engine = fixture.engine();
  std::vector<EntryRef> file = fixture.walk({"bench", "large", "large.bin"});
  if (rt::block_on(read_file(engine, file.back().inode)) != kLargeSize) throw std::runtime_error("short read");
  double best = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    const std::uint64_t bytes = rt::block_on(read_file(engine, file.back().inode));
    best = std::min(best, seconds_since(start));
    if (bytes != kLargeSize) throw std::runtime_error("short read");
  }
  return kLargeSize / best;
}

double memcpy_bytes_per_second() {
  std::string source(kLargeSize, 'm');
  std::string dest(kChunk, '\0');
  double best = 1e300;
  unsigned sum = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    for (std::size_t off = 0; off < kLargeSize; off += kChunk) {
      std::memcpy(dest.data(), source.data() + off, kChunk);
      sum += static_cast<unsigned char>(dest[off % kChunk]);
    }
    best = std::min(best, seconds_since(start));
  }
  if (sum == 1) std::puts("");  // keeps the copies
  return kLargeSize / best;
}

}  // namespace

int main() {
  bench::EngineFixture fixture = start_fixture();
  KivoLL& engine = fixture.engine();

  std::vector<EntryRef> repo = fixture.walk({"bench", "large"});
  const double small_ns = warm_lookup_ns(engine, repo.back().inode, kSmallDir);
  const double big_ns = warm_lookup_ns(engine, repo.back().inode, kBigDir);
  std::printf("warm lookup: %.0f ns in a %d-entry directory, %.0f ns in a %d-entry directory: ratio %.2f (target <= 2)\n",
              small_ns, kSmallDir, big_ns, kBigDir, big_ns / small_ns);

  const double read_rate = read_bytes_per_second(fixture);
  const double memcpy_rate = memcpy_bytes_per_second();
  std::printf("warm sequential read of 64 MiB in 4 MiB chunks: %.2f GiB/s; memcpy %.2f GiB/s: ratio %.2f (target >= 0.5)\n",
              read_rate / (1u << 30), memcpy_rate / (1u << 30), read_rate / memcpy_rate);
  return 0;
}
