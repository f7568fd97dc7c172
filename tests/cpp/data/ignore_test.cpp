// Per-directory ignore rules: which rules decide about which paths.
#include "data_fixture.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::testing {
namespace {

namespace tracing = platform::tracing;

class DataIgnoreTest : public DataTest {
 protected:
  std::shared_ptr<KivoData> open_with_global(const std::string& global_rules) {
    auto o = options();
    o.ignore_environment = ignore_env(global_rules);
    auto data = make_data(std::move(o));
    EXPECT_TRUE(run(data->ensure_repo_state("acme", "web", client::Revision::bookmark("main"))).has_value());
    return data;
  }

  // Lists the directory (walking from the root) and probes its rule files.
  void probe(KivoData& data, const std::string& dir) {
    auto tree = run(data.resolve_root_tree("acme", "web")).value();
    std::string walked;
    std::size_t start = 0;
    while (!dir.empty() && start <= dir.size()) {
      auto end = dir.find('/', start);
      if (end == std::string::npos) end = dir.size();
      auto listing = run(data.list_tree("acme", "web", tree)).value();
      tree = tree_of(entry(listing, dir.substr(start, end - start)));
      start = end + 1;
    }
    auto listing = run(data.list_tree("acme", "web", tree)).value();
    ASSERT_TRUE(run(data.probe_ignore_files("acme", "web", dir, listing))) << dir;
  }
};

TEST_F(DataIgnoreTest, RulesOfEachDirectoryDecide) {
  auto data = open_with_global("*.swp\n");
  for (const char* dir : {"", "a", "a/sub", "b", "build", "src"}) probe(*data, dir);

  struct Case {
    const char* path;
    bool is_dir;
    bool ignored;
  };
  const Case cases[] = {
      {"keep.log", false, false},     // .kivoignore's !keep.log comes after .gitignore's *.log
      {"other.log", false, true},
      {"build", true, true},          // /build in the root's file
      {"build", false, true},
      {"src/build", false, false},    // anchored: only the root's build
      {"build/x.o", false, true},     // below an ignored directory
      {"build/deep/y.o", false, true},
      {"out", true, true},            // out/ matches directories only
      {"out/y.txt", false, true},     // ... and so everything below one
      {"a/build", true, true},        // build/ in a's file
      {"a/sub/build", false, false},  // a file named build is no directory
      {"a/build/z", false, true},
      {"a/x.swp", false, false},      // a's whitelist beats the global *.swp
      {"b/x.swp", false, true},
      {"a/keep.tmp", false, false},   // the deeper directory beats the root's *.tmp
      {"z.tmp", false, true},
      {"src/main.c", false, false},
      {".gitignore", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(data->is_ignored("acme", "web", c.path, c.is_dir), c.ignored) << c.path << (c.is_dir ? "/" : "");
  }
}

TEST_F(DataIgnoreTest, UnreadableRuleFilesAreSkipped) {
  auto sink = std::make_shared<tracing::CapturingSink>(tracing::Level::Warn);
  tracing::ScopedSink scoped(sink);
  auto data = open_with_global("");
  probe(*data, "");
  probe(*data, "bad");
  probe(*data, "weird");
  // bad/.gitignore is not UTF-8: only bad/.kivoignore's rules apply.
  EXPECT_FALSE(data->is_ignored("acme", "web", "bad/f.x", false));
  EXPECT_TRUE(data->is_ignored("acme", "web", "bad/f.y", false));
  auto warnings = sink->events_matching("non-utf8 ignore blob, skipping");
  ASSERT_EQ(warnings.size(), 1u);
  // weird/.gitignore is a directory: no rules, no event; the root's *.log still applies.
  EXPECT_TRUE(data->is_ignored("acme", "web", "weird/f.log", false));
  EXPECT_EQ(sink->events().size(), 1u);
}

TEST_F(DataIgnoreTest, NoTrackerMeansNothingIsIgnored) {
  auto data = open_with_global("*.swp\n");
  EXPECT_FALSE(data->is_ignored("acme", "web", "b/x.swp", false));  // never probed
  probe(*data, "");
  EXPECT_TRUE(data->is_ignored("acme", "web", "b/x.swp", false));
  data->clear_ignore_tracker("acme", "web");
  EXPECT_FALSE(data->is_ignored("acme", "web", "b/x.swp", false));
  EXPECT_FALSE(data->is_ignored("acme", "web", "other.log", false));
}

TEST_F(DataIgnoreTest, ADirectoryIsReadOncePerTracker) {
  auto data = open_with_global("");
  probe(*data, "");
  control().reset();
  // Probing again, even with a listing that names other rule files, reads nothing.
  TreeListing changed = run(data->list_tree("acme", "web", run(data->resolve_root_tree("acme", "web")).value())).value();
  for (auto& e : changed) {
    if (e.name == "keep.log") e.name = ".kivoignore";
  }
  ASSERT_TRUE(run(data->probe_ignore_files("acme", "web", "", changed)));
  EXPECT_EQ(control().count("GetBlob"), 0u);
  EXPECT_TRUE(data->is_ignored("acme", "web", "other.log", false));

  // After a clear, the next probe starts over and reads again.
  data->clear_ignore_tracker("acme", "web");
  probe(*data, "");
  EXPECT_TRUE(data->is_ignored("acme", "web", "other.log", false));
}

}  // namespace
}  // namespace kivo::core::testing
