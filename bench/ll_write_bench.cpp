// The engine's write road against the local service:
//  - a 1 MiB `write` into the write buffer (the file's entry already loaded): bytes per second
//    and the ratio to memcpy of the same bytes (target >= 0.5);
//  - a 64 MiB file written, flushed through the local service (modify, snapshot, the path's ids)
//    and read back: the flush time against the time the bare client takes to send the same bytes
//    with one ApplyOps (target <= 1.2x).
// Figures are printed; nothing passes or fails on time. Each figure is the best of a few rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/vcs.hpp"
#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "engine_fixture.hpp"
#include "platform/rt/runtime.hpp"

namespace {

using namespace kivo;
using namespace kivo::core::ll;
namespace rt = platform::rt;
using Clock = std::chrono::steady_clock;
using bench::seconds_since;

constexpr std::size_t kSmallWrite = 1u << 20;
constexpr int kWritesPerRound = 256;
constexpr std::size_t kLargeSize = 64u << 20;
constexpr int kRounds = 5;
constexpr int kFlushRounds = 3;

bench::EngineFixture start_fixture() {
  bench::EngineFixtureOptions options;
  options.max_request_bytes = 2 * static_cast<std::int64_t>(kLargeSize);  // one inline 64 MiB file fits
  // The bench flushes by hand: the sweeper never finds anything due.
  options.tune = [](EngineConfig& config) {
    config.wal.idle_flush_delay = std::chrono::hours(1);
    config.wal.max_dirty_age = std::chrono::hours(1);
  };
  return bench::EngineFixture(
      nlohmann::json::array({bench::one_commit_repo("w", {{"small.bin", "0123456789"}, {"large.bin", "0123456789"}})}),
      std::move(options));
}

rt::Task<double> write_round(KivoLL& engine, InodeNo file, const std::string& bytes) {
  const auto start = Clock::now();
  for (int i = 0; i < kWritesPerRound; ++i) {
    LlResult<std::uint32_t> n = co_await engine.write(file, 0, bytes);
    if (!n || *n != bytes.size()) throw std::runtime_error("write failed");
  }
  co_return seconds_since(start);
}

double write_bytes_per_second(KivoLL& engine, InodeNo file) {
  const std::string bytes(kSmallWrite, 'w');
  rt::block_on(write_round(engine, file, bytes));  // loads the entry and grows it once
  double best = 1e300;
  for (int round = 0; round < kRounds; ++round) best = std::min(best, rt::block_on(write_round(engine, file, bytes)));
  return static_cast<double>(kSmallWrite) * kWritesPerRound / best;
}

double memcpy_bytes_per_second() {
  const std::string source(kSmallWrite, 'm');
  std::string dest(kSmallWrite, '\0');
  double best = 1e300;
  unsigned sum = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < kWritesPerRound; ++i) {
      std::memcpy(dest.data(), source.data(), kSmallWrite);
      sum += static_cast<unsigned char>(dest[i]);
    }
    best = std::min(best, seconds_since(start));
  }
  if (sum == 1) std::puts("");  // keeps the copies
  return static_cast<double>(kSmallWrite) * kWritesPerRound / best;
}

// Pseudo-random bytes (a fresh seed per round: the service does not replay a repeated request).
std::string large_content(std::uint64_t seed) {
  std::string content(kLargeSize, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ seed;
  for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(content.data() + i, &x, 8);
  }
  return content;
}

rt::Task<std::string> read_all(KivoLL& engine, const InodeRef& file) {
  LlResult<FileHandle> handle = co_await engine.open(file, OpenFlags::RDONLY);
  if (!handle) throw std::runtime_error(to_string(handle.error()));
  std::string all;
  for (;;) {
    LlResult<std::string> chunk = co_await engine.read(*handle, all.size(), 4u << 20);
    if (!chunk) throw std::runtime_error(to_string(chunk.error()));
    if (chunk->empty()) break;
    all += *chunk;
  }
  co_return all;
}

// Seconds of one flush of a freshly written 64 MiB content, checked against what reads give.
double flush_seconds(KivoLL& engine, const InodeRef& file, std::uint64_t seed) {
  const std::string content = large_content(seed);
  if (!rt::block_on(engine.write(file.addr(), 0, content))) throw std::runtime_error("write failed");
  const auto start = Clock::now();
  core::WalResult<void> flushed = rt::block_on(engine.file_wal().flush(file.addr()));
  const double took = seconds_since(start);
  if (!flushed) throw std::runtime_error(core::debug_string(flushed.error()));
  const std::vector<InodeNo> dirty = engine.file_wal().dirty_keys();
  if (std::find(dirty.begin(), dirty.end(), file.addr()) != dirty.end()) throw std::runtime_error("flush left the file dirty");
  if (rt::block_on(read_all(engine, file)) != content) throw std::runtime_error("read back differs");
  return took;
}

// Seconds of one bare ApplyOps carrying the same kind of content to the same path.
double bare_apply_seconds(KivoLL& engine, client::ChangeId change, std::uint64_t seed) {
  auto state = engine.data()->repo_state("bench", "w");
  if (!state) throw std::runtime_error("no repository state");
  std::string content = large_content(seed);
  const auto start = Clock::now();
  auto applied = rt::block_on(state->client->modify_file(change, "large.bin", std::move(content)));
  const double took = seconds_since(start);
  if (!applied) throw std::runtime_error("bare modify_file failed");
  return took;
}

}  // namespace

int main() {
  bench::EngineFixture fixture = start_fixture();
  KivoLL* engine = &fixture.engine();
  std::vector<EntryRef> small = fixture.walk({"bench", "w", "small.bin"});
  std::vector<EntryRef> large = fixture.walk({"bench", "w", "large.bin"});

  const double write_rate = write_bytes_per_second(*engine, small.back().inode.addr());
  const double memcpy_rate = memcpy_bytes_per_second();
  std::printf("1 MiB write into the write buffer: %.2f GiB/s; memcpy %.2f GiB/s: ratio %.2f (target >= 0.5)\n",
              write_rate / (1u << 30), memcpy_rate / (1u << 30), write_rate / memcpy_rate);

  double flush_best = 1e300;
  for (int round = 0; round < kFlushRounds; ++round)
    flush_best = std::min(flush_best, flush_seconds(*engine, large.back().inode, 100 + round));

  // The working change the flushes made (no service call: it is known by now).
  client::ChangeId change;
  {
    auto handle = rt::block_on(engine->data()->writeable("bench", "w"));
    if (!handle) throw std::runtime_error("no write handle");
    auto working = rt::block_on(handle->ensure_change());
    if (!working) throw std::runtime_error("no working change");
    change = *working;
  }
  double bare_best = 1e300;
  for (int round = 0; round < kFlushRounds; ++round)
    bare_best = std::min(bare_best, bare_apply_seconds(*engine, change, 200 + round));

  std::printf("64 MiB flush (modify, snapshot, path ids): %.0f ms; bare ApplyOps of the same bytes %.0f ms: ratio %.2f "
              "(target <= 1.2)\n",
              flush_best * 1e3, bare_best * 1e3, flush_best / bare_best);
  return 0;
}
