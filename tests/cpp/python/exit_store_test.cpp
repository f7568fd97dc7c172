// The store at exit: every live engine's buffered files are flushed until nothing more can be
// stored, and the files that could not be stored are named, with their repository, in one
// warning line.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "patience.hpp"
#include "platform/rt/runtime.hpp"
#include "python/engine_keeper.hpp"
#include "test_harness.hpp"

namespace kivo::py {
namespace {

namespace rt = platform::rt;
using namespace std::chrono_literals;

template <class T>
T run(rt::Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(rt::Runtime::global().executor(), std::move(task), [promise](std::exception_ptr e, T value) {
    if (e) promise->set_exception(e);
    else promise->set_value(std::move(value));
  });
  return future.get();
}

rt::Task<bool> dirty_write(std::shared_ptr<core::fs::KivoFs> fs, std::string path) {
  auto file = co_await fs->resolve(std::move(path));
  if (!file) co_return false;
  core::WriteWal& wal = fs->engine()->file_wal();
  if (!co_await wal.ensure_entry(file->inode.addr())) co_return false;
  const std::string bytes = "buffered\n";
  co_return static_cast<bool>(co_await wal.write(file->inode.addr(), 0, bytes));
}

core::ll::EngineConfig config_for(devserver::Harness& server) {
  core::ll::EngineConfig config = core::ll::EngineConfig::defaults();
  config.api_base_url = server.rest_base_url();
  config.vcs_url = server.grpc_url();
  config.prefetch.enabled = false;
  std::vector<core::ll::OrgConfig> orgs;
  orgs.push_back(core::ll::OrgConfig{"acme", {}, client::SecretText(server.api_key()), std::nullopt});
  return std::move(config).with_orgs(std::move(orgs));
}

TEST(ExitStore, FilesLeftUnstoredAreNamedInOneWarning) {
  devserver::Harness server;
  auto fs = run(core::fs::KivoFs::create(config_for(server)));
  ASSERT_TRUE(fs.has_value());
  track_engine(*fs);
  ASSERT_TRUE(run(dirty_write(*fs, "/acme/web/README.md")));

  // Every request fails from now on: nothing can be stored.
  server.control().add_fault({.method = "*", .times = -1, .status = 14});

  const auto began = std::chrono::steady_clock::now();
  std::vector<Unstored> left = flush_engines({*fs}, 3s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);  // the stall bound, plus a generous hop back
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].path, "acme/web/README.md");
  const std::string warning = unstored_warning(left);
  EXPECT_EQ(warning.rfind("kivo: warning: 1 file not stored before exit: acme/web/README.md (", 0), 0u) << warning;
  EXPECT_EQ(warning.back(), '\n');
  EXPECT_EQ(warning.find('\n'), warning.size() - 1);
  EXPECT_EQ(unstored_warning({}), "");
}

// A store the service holds past the stall bound is not cut off (the service may still take it):
// the exit waits a grace for its answer, then names the engine's unstored files as still being
// stored, rather than leaving them out of the warning.
TEST(ExitStore, AStoreStillWaitingForTheServiceAtExitIsNamed) {
  devserver::Harness server;
  auto fs = run(core::fs::KivoFs::create(config_for(server)));
  ASSERT_TRUE(fs.has_value());
  track_engine(*fs);
  ASSERT_TRUE(run(dirty_write(*fs, "/acme/web/README.md")));
  server.control().close_gate("ApplyOps");

  std::vector<Unstored> left = flush_engines({*fs}, 1s);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].path, "acme/web/README.md");
  EXPECT_EQ(left[0].reason, "still being stored at exit");

  // Let the store through: it is stored whole, and the engine's write buffer is clean.
  server.control().open_gate("ApplyOps");
  core::WriteWal& wal = (*fs)->engine()->file_wal();
  EXPECT_TRUE(wait_for_state([&] { return wal.dirty_keys().empty(); }));
  EXPECT_EQ(*server.control().read_file("acme", "web", "README.md"), "buffered\n");
}

}  // namespace
}  // namespace kivo::py
