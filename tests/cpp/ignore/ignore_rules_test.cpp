// Global ignore rules: the built-in text, locating and loading the rules file, compilation
// with the guard rule, and the per-repository tracker's ordering of matchers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/kivo_data/ignore_rules.hpp"
#include "core/kivo_data/ignore_tracker.hpp"
#include "platform/os/files.hpp"
#include "platform/text/utf8.hpp"
#include "platform/tracing.hpp"

namespace {

namespace fs = std::filesystem;
using kivo::core::compile_global_ignore;
using kivo::core::DEFAULT_KIVOIGNORE;
using kivo::core::IgnoreEnvironment;
using kivo::core::IgnoreTracker;

namespace tracing = kivo::platform::tracing;

// Captures the tracing events of one test.
struct EventLog {
  std::shared_ptr<tracing::CapturingSink> sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink installed{sink};

  std::vector<tracing::EventRecord> events() const {
    std::vector<tracing::EventRecord> ours;
    for (auto& e : sink->events()) {
      if (e.target == "kivo_core::kivo_data") ours.push_back(e);
    }
    return ours;
  }
};

std::string field(const tracing::EventRecord& e, std::string_view name) {
  for (const auto& [key, value] : e.fields) {
    if (key == name) return tracing::to_string(value);
  }
  return "<absent>";
}

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(KIVO_SOURCE_DIR) + "/tests/cpp/ignore/fixtures/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Compares against the fixture in binary, so a line-ending or byte-level change on either side
// fails; a fixture that cannot be opened reads as empty and also fails.
TEST(DefaultKivoignore, IsTheBuiltInTextByteForByte) {
  EXPECT_EQ(DEFAULT_KIVOIGNORE, read_fixture("default_kivoignore.txt"));
  // The size and newline counts pin the text apart from the fixture, so changing both the built-in
  // text and the fixture together is still caught.
  EXPECT_EQ(DEFAULT_KIVOIGNORE.size(), 1148u);
  EXPECT_EQ(std::count(DEFAULT_KIVOIGNORE.begin(), DEFAULT_KIVOIGNORE.end(), '\n'), 67);
  EXPECT_EQ(DEFAULT_KIVOIGNORE.back(), '\n');
  // One heading with non-ASCII bytes must be present, and the next check requires the whole text
  // to be valid UTF-8.
  EXPECT_NE(DEFAULT_KIVOIGNORE.find("# JetBrains \xE2\x80\x94 per-user"), std::string_view::npos);
  EXPECT_TRUE(kivo::platform::validate_utf8(DEFAULT_KIVOIGNORE).has_value());
}

// Together these are 38 rules, the rule_count the loading tests expect whenever the built-in text
// is used.
TEST(DefaultKivoignore, CompilesToThirtySixIgnoreAndTwoWhitelistRules) {
  EventLog log;
  auto g = compile_global_ignore(DEFAULT_KIVOIGNORE);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->num_ignores(), 36u);
  EXPECT_EQ(g->num_whitelists(), 2u);
  EXPECT_EQ(g->root(), "/kivo/");
  // The built-in text compiles without a single warning, and compiling emits no kivo_data event of
  // its own.
  EXPECT_TRUE(log.events().empty());
}

TEST(DefaultKivoignore, DecidesTheEditorSystemAndCoreDumpNames) {
  // No directory rules are loaded, so only the global matcher decides these cases.
  IgnoreTracker tracker(compile_global_ignore(DEFAULT_KIVOIGNORE));
  struct Case {
    const char* path;
    bool is_dir;
    bool ignored;
  };
  // The pairs pin rule kinds: ".direnv" is ignored only as a directory, "sub/.idea/workspace.xml"
  // stays because the rule is anchored at the root, ".kivoignore" stays through the guard, and
  // "src/core/mod.rs" is ignored through its parent directory "core".
  const Case cases[] = {
      {"notes.txt.swp", false, true},
      {"a/b/.DS_Store", false, true},
      {"a/.direnv/x/y", false, true},
      {".direnv", true, true},
      {".direnv", false, false},
      {"core", false, true},
      {"core", true, true},
      {"core.1234", false, true},
      {"core.x", false, false},
      {"src/core/mod.rs", false, true},
      {"core.txt", false, false},
      {".idea/workspace.xml", false, true},
      {"sub/.idea/workspace.xml", false, false},
      {".idea/shelf/x", false, true},
      {".idea/misc.xml", false, false},
      {".kivoignore", false, false},
      {"a/b/.kivoignore", false, false},
      {"#draft#", false, true},
      {".#draft", false, true},
      {"#draft", false, false},
      {".x.swa", false, true},
      {".x.swp", false, true},
      {".x.swq", false, false},
      {"backup~", false, true},
      {"$RECYCLE.BIN", true, true},
      {".Trash-1000", true, true},
      {"._resource", false, true},
      {"src/main.rs", false, false},
      {"README.md", false, false},
  };
  // The message names the path and whether it was asked as a directory, so a failing case can be
  // told apart from its twin.
  for (const auto& c : cases) {
    EXPECT_EQ(tracker.is_ignored(c.path, c.is_dir), c.ignored) << c.path << (c.is_dir ? " (dir)" : "");
  }
}

// Both "*" and an explicit ".kivoignore" line come before the guard in effect: the last matching
// rule decides, so the guard has to be tried after every line of the text.
TEST(GlobalIgnoreCompile, TheGuardKeepsKivoignoreFilesWhateverTheTextSays) {
  auto g = compile_global_ignore("*\n.kivoignore\n");
  ASSERT_NE(g, nullptr);
  IgnoreTracker tracker(g);
  EXPECT_FALSE(tracker.is_ignored(".kivoignore", false));
  EXPECT_FALSE(tracker.is_ignored("a/b/.kivoignore", false));
  EXPECT_TRUE(tracker.is_ignored("a/b/other", false));
}

// The bad line ends in "\r\n", so the logged line must come out without the carriage return, and
// the last line "build/" has no newline at all.
TEST(GlobalIgnoreCompile, AMalformedLineWarnsOnceAndTheOtherLinesStayInForce) {
  // A trailing backslash, and a brace alternation left open.
  for (std::string bad : {"broken\\", "*.{log,tmp"}) {
    // Labels each failure with the bad line being tried.
    SCOPED_TRACE(bad);
    // A fresh log per iteration, so each one sees exactly its own warning.
    EventLog log;
    auto g = compile_global_ignore("*.tmp\n" + bad + "\r\n!keep.tmp\nbuild/");
    ASSERT_NE(g, nullptr);
    auto events = log.events();
    // Exactly one kivo_data event: the single warning, nothing else from compiling.
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e.level, tracing::Level::Warn);
    EXPECT_EQ(e.message, "skipping malformed .kivoignore rule");
    EXPECT_EQ(field(e, "source"), "kivoignore");
    EXPECT_EQ(field(e, "line"), bad);
    EXPECT_NE(field(e, "err"), "<absent>");
    // "*.tmp" and "build/" are the two ignores; "!keep.tmp" and the guard are the two whitelists.
    EXPECT_EQ(g->num_ignores(), 2u);
    EXPECT_EQ(g->num_whitelists(), 2u);
    IgnoreTracker tracker(g);
    EXPECT_TRUE(tracker.is_ignored("x.tmp", false));
    EXPECT_FALSE(tracker.is_ignored("keep.tmp", false));
    // The directory rule "build/" reaches the file through its parent directory.
    EXPECT_TRUE(tracker.is_ignored("build/out.o", false));
  }
}

// Both a trailing backslash and an unknown character class are rejected; only "ok" reaches the
// builder, and the "src" argument is the source name.
TEST(AddIgnoreRules, ReturnsTheRejectedLinesInOrder) {
  kivo::platform::GitignoreBuilder builder("/kivo/");
  auto rejected = kivo::core::add_ignore_rules(builder, "a\\\nok\nx[[:bad:]]\n", "src");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0].line, "a\\");
  EXPECT_EQ(rejected[1].line, "x[[:bad:]]");
  EXPECT_EQ(builder.build()->num_ignores(), 1u);
}

// A scratch home directory and system configuration path per test.
class GlobalIgnoreFiles : public ::testing::Test {
 protected:
  // The directory name carries the process id and test name so concurrent runs and tests do not
  // collide; remove_all first clears anything left from an earlier run.
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("kivo-ignore-rules-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "home");
    fs::create_directories(base_ / "etc" / "kivo");
    // Starts from the real environment and overrides only the home directory and the system
    // configuration path; read_file stays real, which one test wraps.
    env_ = IgnoreEnvironment::system();
    // Captures this: the fixture, and so base_, outlives every call made by the test.
    env_.home_dir = [this]() -> std::optional<fs::path> { return base_ / "home"; };
    env_.system_config = base_ / "etc" / "kivo" / "config.toml";
  }
  void TearDown() override { fs::remove_all(base_); }

  // The home layout the candidates use: home, then ".config/kivo".
  fs::path home_kivo() const { return base_ / "home" / ".config" / "kivo"; }
  fs::path etc_kivo() const { return base_ / "etc" / "kivo"; }
  // Creates the parent directories and writes in binary, so the bytes land exactly as given,
  // including invalid UTF-8.
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Checks that the last kivo_data event is the Info compile message; with no events it returns an
  // empty record, so field lookups then read "<absent>".
  tracing::EventRecord compiled_event() {
    auto events = log_.events();
    EXPECT_FALSE(events.empty());
    if (events.empty()) return {};
    auto e = events.back();
    EXPECT_EQ(e.level, tracing::Level::Info);
    EXPECT_EQ(e.message, "compiled global kivoignore matcher");
    return e;
  }

  fs::path base_;
  IgnoreEnvironment env_;
  // Constructed with the fixture, so it captures every event of the test body.
  EventLog log_;
};

// The home candidate comes first, then the system configuration.
TEST_F(GlobalIgnoreFiles, CandidatesAreTheHomeConfigThenTheSystemConfig) {
  auto both = kivo::core::config_file_candidates(env_);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], base_ / "home" / ".config" / "kivo" / "config.toml");
  EXPECT_EQ(both[1], env_.system_config);

  // A home directory that is missing or an empty path contributes no candidate.
  env_.home_dir = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(kivo::core::config_file_candidates(env_), std::vector<fs::path>{env_.system_config});
  env_.home_dir = [] { return std::optional<fs::path>(fs::path()); };
  EXPECT_EQ(kivo::core::config_file_candidates(env_), std::vector<fs::path>{env_.system_config});

  IgnoreEnvironment real = IgnoreEnvironment::system();
  // With the real environment the last candidate is the fixed system path.
  EXPECT_EQ(kivo::core::config_file_candidates(real).back(), fs::path("/etc/kivo/config.toml"));
}

// Only the rules file exists; without a configuration beside it no global path is chosen and the
// 38 built-in rules apply.
TEST_F(GlobalIgnoreFiles, NoConfigurationFileMeansTheBuiltInRules) {
  // A rules file without a configuration file beside it is not looked at.
  write(home_kivo() / ".kivoignore", "*\n");
  EXPECT_EQ(kivo::core::global_ignore_path(env_), std::nullopt);
  auto loaded = kivo::core::load_global_ignore(env_);
  ASSERT_NE(loaded.matcher, nullptr);
  EXPECT_FALSE(loaded.from_disk);
  EXPECT_EQ(loaded.rule_count, 38u);
  auto e = compiled_event();
  EXPECT_EQ(field(e, "rule_count"), "38");
  EXPECT_EQ(field(e, "from_disk"), "false");
}

// The home configuration exists, so home decides even though its rules file is missing: the
// built-in rules apply and the system rules are never read.
TEST_F(GlobalIgnoreFiles, TheFirstExistingConfigurationDecidesEvenWithoutRulesBesideIt) {
  write(home_kivo() / "config.toml", "");
  write(etc_kivo() / "config.toml", "");
  write(etc_kivo() / ".kivoignore", "*.never\n");
  EXPECT_EQ(kivo::core::global_ignore_path(env_), home_kivo() / ".kivoignore");
  std::vector<fs::path> reads;
  // The original reader is copied first, so the replacement calls it rather than itself.
  auto read_file = env_.read_file;
  // Records every path handed to the reader; reads and read_file are locals that outlive the load
  // call.
  env_.read_file = [&](const fs::path& p) {
    reads.push_back(p);
    return read_file(p);
  };
  auto loaded = kivo::core::load_global_ignore(env_);
  EXPECT_FALSE(loaded.from_disk);
  EXPECT_EQ(loaded.rule_count, 38u);
  // Exactly one read, of the home rules file, which fails, so the loader does not go on to the
  // system rules.
  EXPECT_EQ(reads, std::vector<fs::path>{home_kivo() / ".kivoignore"});
}

TEST_F(GlobalIgnoreFiles, TheSystemConfigurationIsUsedWhenTheHomeOneIsMissing) {
  write(etc_kivo() / "config.toml", "");
  write(etc_kivo() / ".kivoignore", "*.never\n!x.never\n");
  auto loaded = kivo::core::load_global_ignore(env_);
  EXPECT_TRUE(loaded.from_disk);
  // Three rules: the file's two lines plus the guard.
  EXPECT_EQ(loaded.rule_count, 3u);
  IgnoreTracker tracker(loaded.matcher);
  EXPECT_TRUE(tracker.is_ignored("a.never", false));
  EXPECT_FALSE(tracker.is_ignored("x.never", false));
  // Built-in "*.swp" no longer applies, so a file's rules replace the built-in text rather than
  // adding to it.
  EXPECT_FALSE(tracker.is_ignored("notes.swp", false));  // the built-in rules are replaced
}

// A directory named config.toml still counts as an existing configuration.
TEST_F(GlobalIgnoreFiles, AConfigurationPathOfAnyKindCounts) {
  fs::create_directories(home_kivo() / "config.toml");
  write(home_kivo() / ".kivoignore", "*.x\n");
  EXPECT_EQ(kivo::core::global_ignore_path(env_), home_kivo() / ".kivoignore");
  EXPECT_TRUE(kivo::core::load_global_ignore(env_).from_disk);
}

TEST_F(GlobalIgnoreFiles, AHomeWithANulByteCountsAsNotExisting) {
  // The home path is base_ followed by a NUL byte and an "x"; it must count as missing, so the
  // system configuration is chosen.
  env_.home_dir = [this] { return std::optional<fs::path>(base_.string() + std::string("\0x", 2)); };
  write(etc_kivo() / "config.toml", "");
  EXPECT_EQ(kivo::core::global_ignore_path(env_), etc_kivo() / ".kivoignore");
}

// An empty file still counts as loaded from disk, leaving only the guard: none of the built-in
// rules apply.
TEST_F(GlobalIgnoreFiles, AnEmptyRulesFileLeavesOnlyTheGuard) {
  write(home_kivo() / "config.toml", "");
  write(home_kivo() / ".kivoignore", "");
  auto loaded = kivo::core::load_global_ignore(env_);
  EXPECT_TRUE(loaded.from_disk);
  EXPECT_EQ(loaded.rule_count, 1u);
  IgnoreTracker tracker(loaded.matcher);
  EXPECT_FALSE(tracker.is_ignored("notes.swp", false));
  EXPECT_FALSE(tracker.is_ignored("core", true));
  EXPECT_EQ(field(compiled_event(), "from_disk"), "true");
}

// A rules file with invalid UTF-8 is rejected as a whole, even its valid first line, and the 38
// built-in rules are used instead.
TEST_F(GlobalIgnoreFiles, UnreadableOrNonUtf8RulesFallBackToTheBuiltInRules) {
  write(home_kivo() / "config.toml", "");
  write(home_kivo() / ".kivoignore", "*.x\n\xff\xfe\n");
  auto non_utf8 = kivo::core::load_global_ignore(env_);
  EXPECT_FALSE(non_utf8.from_disk);
  EXPECT_EQ(non_utf8.rule_count, 38u);
  EXPECT_TRUE(IgnoreTracker(non_utf8.matcher).is_ignored("a.swp", false));

  fs::remove(home_kivo() / ".kivoignore");
  // A directory in place of the rules file makes the read fail, which also falls back to the
  // built-in rules.
  fs::create_directories(home_kivo() / ".kivoignore");
  auto directory = kivo::core::load_global_ignore(env_);
  EXPECT_FALSE(directory.from_disk);
  EXPECT_EQ(directory.rule_count, 38u);
}

// HOME is saved here and restored at the end only if it was set before; the password database
// answer may itself be absent.
TEST(HomeDir, ComesFromHomeElseFromThePasswordDatabase) {
  const char* saved = std::getenv("HOME");
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("HOME", "/some/where", 1);
  EXPECT_EQ(kivo::platform::home_dir(), fs::path("/some/where"));
  ::setenv("HOME", "", 1);
  auto from_passwd = kivo::platform::home_dir();
  ::unsetenv("HOME");
  EXPECT_EQ(kivo::platform::home_dir(), from_passwd);
  if (restore) ::setenv("HOME", restore->c_str(), 1);
  if (from_passwd) {
    EXPECT_FALSE(from_passwd->empty());
    EXPECT_NE(*from_passwd, fs::path("/some/where"));
  }
}

// valid_up_to is the index of the first bad byte and error_len the length of the bad sequence, 0
// when the input ends inside a sequence; in the last case 8 ASCII bytes, 2 bytes and 10 more ASCII
// put the stray byte at index 20.
TEST(Utf8, AcceptsWellFormedTextAndPointsAtTheFirstBadSequence) {
  struct Case {
    std::string bytes;
    bool ok;
    std::size_t valid_up_to;
    std::size_t error_len;
  };
  const std::vector<Case> cases = {
      {"", true, 0, 0},
      {"plain ascii", true, 0, 0},
      {"\xE2\x80\x94 \xF0\x9F\x98\x80 \xC3\xA9", true, 0, 0},
      {"ab\xFF", false, 2, 1},
      {"a\xC0\x80", false, 1, 1},          // overlong NUL
      {"a\xE0\x80\x80", false, 1, 1},      // overlong
      {"a\xED\xA0\x80", false, 1, 1},      // surrogate
      {"a\xF4\x90\x80\x80", false, 1, 1},  // above U+10FFFF
      {"a\xE2\x28\xA1", false, 1, 1},
      {"a\xE2\x82\x28", false, 1, 2},
      {"a\xE2\x82", false, 1, 0},  // cut inside a sequence
      // Long runs of ASCII around the sequences, at every alignment against 8-byte words.
      {"0123456789abcdef\xC3\xA9 then more ascii text", true, 0, 0},
      {"0123456789abcdef\xFF", false, 16, 1},
      {"0123456789abcde\xE2\x82", false, 15, 0},
      {"01234567\xC3\xA9" "0123456789\x80" "tail", false, 20, 1},
  };
  for (const auto& c : cases) {
    auto r = kivo::platform::validate_utf8(c.bytes);
    EXPECT_EQ(r.has_value(), c.ok) << c.bytes;
    // Error fields are read only when both the case and the result fail, so error() is never
    // called on a success.
    if (!c.ok && !r.has_value()) {
      EXPECT_EQ(r.error().valid_up_to, c.valid_up_to) << c.bytes;
      EXPECT_EQ(r.error().error_len, c.error_len) << c.bytes;
    }
  }
  // The message gives the sequence length, then the index.
  EXPECT_EQ(kivo::platform::validate_utf8("ab\xFF").error().to_string(),
            "invalid utf-8 sequence of 1 bytes from index 2");
}

// Per-directory matchers and their order against the global rules.
class Tracker : public ::testing::Test {
 protected:
  // gtest builds a new fixture for every test, so each test starts from a tracker with only the
  // global "*.swp" and no directory rules.
  IgnoreTracker tracker_{compile_global_ignore("*.swp\n")};
};

TEST_F(Tracker, AKivoignoreWhitelistOverridesTheGitignoreOfTheSameDirectory) {
  // The whitelist comes after the ignore in the combined text, so for keep.log it is the last
  // matching rule.
  tracker_.load_dir("a", "*.log\n!keep.log");  // .gitignore text, newline, .kivoignore text
  EXPECT_FALSE(tracker_.is_ignored("a/keep.log", false));
  EXPECT_TRUE(tracker_.is_ignored("a/other.log", false));
  EXPECT_TRUE(tracker_.is_ignored("a/sub/other.log", false));
  EXPECT_FALSE(tracker_.is_ignored("other.log", false));  // outside a
}

// The matcher of a/b is tried before that of a; depth decides, not load order, since the root
// loaded later still yields to c.
TEST_F(Tracker, TheDeeperDirectoryDecidesFirst) {
  tracker_.load_dir("a", "*.log\n");
  tracker_.load_dir("a/b", "!x.log\n");
  EXPECT_FALSE(tracker_.is_ignored("a/b/x.log", false));
  EXPECT_TRUE(tracker_.is_ignored("a/b/y.log", false));
  tracker_.load_dir("", "*.tmp\n");
  tracker_.load_dir("c", "!keep.tmp\n");
  EXPECT_FALSE(tracker_.is_ignored("c/keep.tmp", false));
  EXPECT_TRUE(tracker_.is_ignored("c/other.tmp", false));
}

// A directory whitelist overrides the global "*.swp", but only beneath that directory.
TEST_F(Tracker, DirectoryRulesBeatTheGlobalRulesBothWays) {
  tracker_.load_dir("a", "!x.swp\n.kivoignore\n");
  EXPECT_FALSE(tracker_.is_ignored("a/x.swp", false));
  EXPECT_TRUE(tracker_.is_ignored("b/x.swp", false));
  // The guard only protects rule files from the global rules.
  EXPECT_TRUE(tracker_.is_ignored("a/.kivoignore", false));
  EXPECT_FALSE(tracker_.is_ignored("b/.kivoignore", false));
}

// A leading "/" anchors a rule at its own directory, while "out/" matches a directory at any depth
// and never a file.
TEST_F(Tracker, RulesAreAnchoredAtTheirDirectory) {
  tracker_.load_dir("", "/build\nout/\n");
  EXPECT_TRUE(tracker_.is_ignored("build", true));
  EXPECT_TRUE(tracker_.is_ignored("build", false));
  EXPECT_FALSE(tracker_.is_ignored("src/build", false));
  tracker_.load_dir("src", "/gen\n");
  EXPECT_TRUE(tracker_.is_ignored("src/gen", false));
  EXPECT_FALSE(tracker_.is_ignored("gen", false));
  EXPECT_FALSE(tracker_.is_ignored("src/x/gen", false));
  EXPECT_TRUE(tracker_.is_ignored("x/out", true));
  EXPECT_FALSE(tracker_.is_ignored("x/out", false));
}

// A directory's own rules apply only below it; whether the directory itself is ignored is left to
// its parent's rules and the global rules.
TEST_F(Tracker, ADirectorysOwnRulesNeverDecideAboutTheDirectory) {
  tracker_.load_dir("a", "*\n");
  EXPECT_FALSE(tracker_.is_ignored("a", true));
  EXPECT_TRUE(tracker_.is_ignored("a/x", false));
}

// A second load for the same directory is dropped: the "!*.log" never takes effect.
TEST_F(Tracker, UnprobedDirectoriesContributeNothingAndTheFirstMatcherStays) {
  EXPECT_FALSE(tracker_.is_probed("a"));
  EXPECT_FALSE(tracker_.is_ignored("a/x.log", false));
  tracker_.load_dir("a", "*.log\n");
  EXPECT_TRUE(tracker_.is_probed("a"));
  tracker_.load_dir("a", "!*.log\n");
  EXPECT_TRUE(tracker_.is_ignored("a/x.log", false));
  // mark_probed records a directory without rules, and probing a directory does not mark its
  // subdirectories.
  tracker_.mark_probed("empty");
  EXPECT_TRUE(tracker_.is_probed("empty"));
  EXPECT_FALSE(tracker_.is_probed("a/b"));
}

// Empty text and text with only rejected lines build no matcher, yet the directory still counts as
// probed.
TEST_F(Tracker, EmptyOrRejectedRulesLeaveTheDirectoryProbedWithoutAMatcher) {
  tracker_.load_dir("a", "");
  tracker_.load_dir("b", "bad\\\n");
  EXPECT_TRUE(tracker_.is_probed("a"));
  EXPECT_TRUE(tracker_.is_probed("b"));
  EXPECT_TRUE(tracker_.is_ignored("b/x.swp", false));  // the global rules still answer
  EXPECT_EQ(kivo::core::build_dir_ignore("a", ""), nullptr);
  // A directory's root is "/kivo/" followed by the directory and a "/", and just "/kivo/" for the
  // top.
  EXPECT_EQ(kivo::core::ignore_dir_root(""), "/kivo/");
  EXPECT_EQ(kivo::core::ignore_dir_root("a/b"), "/kivo/a/b/");
}

// Storing a matcher must drop the kept decisions for paths it covers, or the three answers below
// would stay as they were first given.
TEST_F(Tracker, DecisionsMadeBeforeAMatcherIsStoredAreNotKept) {
  // Asked (and kept) as a file and as a directory before the directory's rules are loaded.
  EXPECT_FALSE(tracker_.is_ignored("a/out", false));
  EXPECT_FALSE(tracker_.is_ignored("a/out", true));
  EXPECT_TRUE(tracker_.is_ignored("a/x.swp", false));
  tracker_.load_dir("a", "out/\n!x.swp\n");
  EXPECT_FALSE(tracker_.is_ignored("a/out", false));
  EXPECT_TRUE(tracker_.is_ignored("a/out", true));
  EXPECT_FALSE(tracker_.is_ignored("a/x.swp", false));
  // A directory whose rules were empty stores nothing: the kept decisions stand.
  tracker_.load_dir("b", "");
  EXPECT_TRUE(tracker_.is_ignored("a/out", true));
}

// kMaxDecisions plus one distinct paths overflow the store; it keeps at most the limit, never
// zero, and answers stay correct.
TEST_F(Tracker, KeptDecisionsAreBounded) {
  for (std::size_t i = 0; i <= IgnoreTracker::kMaxDecisions; ++i) {
    tracker_.is_ignored("f" + std::to_string(i), false);
  }
  EXPECT_LE(tracker_.decisions_kept(), IgnoreTracker::kMaxDecisions);
  EXPECT_GE(tracker_.decisions_kept(), 1u);
  EXPECT_TRUE(tracker_.is_ignored("f1.swp", false));
}

// A recursive mkdir decides each new directory from its parent's verdict and its own name: going
// down a chain that way must answer what is_ignored answers for the whole path at every level,
// whichever matcher (a deeper one, a whitelist, an anchored rule, the global rules) decides.
TEST_F(Tracker, VerdictsPassedDownAChainAnswerAsTheWholePathDoes) {
  // Each rule kind that can decide a directory is present: anchored, directory-only, a whitelist,
  // one with a slash, and deeper matchers.
  tracker_.load_dir("", "/build\nout/\n*.tmp\n!important.tmp\nsrc/gen/\n");
  tracker_.load_dir("a", "x/\n!keep/\n");
  tracker_.load_dir("a/b", "deep/\n!deep/y/\n");
  tracker_.load_dir("a/b/deep/y", "*\n");
  const std::vector<std::vector<std::string>> chains = {
      {"a", "b", "deep", "y", "z", "w"},  // ignored, whitelisted below it, then the rules of y itself
      {"a", "b", "c", "deep", "q"},       // deep/ matches at any depth below a/b
      {"a", "x", "keep", "more"},         // a whitelist below an ignored directory
      {"build", "x", "build"},            // anchored: only at the root
      {"src", "gen", "x"},                // anchored with a slash
      {"p", "out", "important.tmp", "x.tmp", "x.swp", "y"},
      {"q", "r.swp", "s"},                // the global rules
  };
  for (const auto& chain : chains) {
    std::string path = chain.front();
    // The first component is decided from scratch; each deeper level is then derived only from its
    // parent's verdict and checked against a full-path answer.
    IgnoreTracker::DirVerdict verdict = tracker_.dir_verdict(path);
    EXPECT_EQ(verdict.ignored, tracker_.is_ignored(path, true)) << path;
    for (std::size_t i = 1; i < chain.size(); ++i) {
      path += "/" + chain[i];
      // An empty result means the parent's verdict is stale; none of these may be, since no rules
      // are loaded during the walk.
      std::optional<IgnoreTracker::DirVerdict> next = tracker_.child_verdict(verdict, path);
      ASSERT_TRUE(next.has_value()) << path;
      EXPECT_EQ(next->ignored, tracker_.is_ignored(path, true)) << path;
      EXPECT_EQ(next->ignored, tracker_.dir_verdict(path).ignored) << path;
      // The child's verdict becomes the parent for the next level.
      verdict = std::move(*next);
    }
  }
}

// A verdict taken before a matcher is stored must be refused afterwards, not carried down with the
// old rules.
TEST_F(Tracker, AVerdictMadeBeforeAMatcherIsStoredIsNotPassedDown) {
  IgnoreTracker::DirVerdict verdict = tracker_.dir_verdict("a");
  ASSERT_TRUE(tracker_.child_verdict(verdict, "a/out").has_value());
  tracker_.load_dir("a", "out/\n");
  EXPECT_FALSE(tracker_.child_verdict(verdict, "a/out").has_value());
  EXPECT_TRUE(tracker_.child_verdict(tracker_.dir_verdict("a"), "a/out")->ignored);
  // Rules that compile to nothing store no matcher: the verdict stays good.
  IgnoreTracker::DirVerdict now = tracker_.dir_verdict("a");
  // Loading rules that build no matcher does not make earlier verdicts stale.
  tracker_.load_dir("b", "");
  EXPECT_TRUE(tracker_.child_verdict(now, "a/out").has_value());
}

// With no global matcher, nothing is ignored until directory rules are loaded.
TEST(TrackerWithoutGlobal, OnlyDirectoryRulesIgnore) {
  IgnoreTracker tracker(nullptr);
  EXPECT_FALSE(tracker.is_ignored("x.swp", false));
  tracker.load_dir("", "*.swp\n");
  EXPECT_TRUE(tracker.is_ignored("x.swp", false));
}

}  // namespace

namespace {

// A query that decided without a matcher stored meanwhile must not keep its answer: once the
// store has returned, every query sees the new rules. (Many global rules and a deep path make
// each decision slow, so stores land in the middle of one.)
TEST(TrackerConcurrency, ADecisionRacingAMatcherStoreIsNotKeptStale) {
  // 400 global rules and a path 41 components deep make each decision slow enough for the store to
  // land during one.
  std::string rules;
  for (int i = 0; i < 400; ++i) rules += "*.other" + std::to_string(i) + "\n";
  const auto global = compile_global_ignore(rules);
  std::string dir = "d";
  for (int i = 0; i < 40; ++i) dir += "/sub";
  for (int round = 0; round < 100; ++round) {
    // A fresh tracker each round, so decisions kept in one round cannot affect the next.
    IgnoreTracker tracker(global);
    std::atomic<bool> stored{false};
    std::atomic<int> asked{0};
    // Every question is a new path, so each one is decided (and kept) afresh.
    std::thread asker([&] {
      // Each question is a new path; asked counts the questions finished so far.
      for (int i = 0; !stored.load(); ++i) {
        tracker.is_ignored(dir + "/x" + std::to_string(i) + ".log", false);
        asked.store(i + 1);
      }
    });
    while (asked.load() < 3) std::this_thread::yield();
    tracker.load_dir("d", "*.log\n");
    stored.store(true);
    asker.join();
    // Every question finished before the asker stopped must now read ignored, including any
    // decided while the matcher was being stored.
    for (int i = 0; i < asked.load(); ++i) {
      ASSERT_TRUE(tracker.is_ignored(dir + "/x" + std::to_string(i) + ".log", false)) << "round " << round;
    }
  }
}

// Two loaders race with opposite rules for the same 300 directories while two threads query them.
TEST(TrackerConcurrency, QueriesRunWhileDirectoriesAreLoaded) {
  IgnoreTracker tracker(compile_global_ignore("*.swp\n"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&tracker, t] {
      for (int i = 0; i < 300; ++i) tracker.load_dir("d" + std::to_string(i), t == 0 ? "*.log\n" : "!*.log\n");
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&tracker] {
      for (int i = 0; i < 300; ++i) {
        std::string dir = "d" + std::to_string(i);
        // Once a directory is probed its matcher is stored, and whichever loader won, the
        // answer no longer changes.
        if (tracker.is_probed(dir)) {
          bool first = tracker.is_ignored(dir + "/x.log", false);
          EXPECT_EQ(tracker.is_ignored(dir + "/x.log", false), first);
        }
        // The global "*.swp" applies whichever loader won, since neither directory rule touches
        // it.
        EXPECT_TRUE(tracker.is_ignored(dir + "/x.swp", false));
      }
    });
  }
  for (auto& th : threads) th.join();
  // After all threads finish, every directory has been probed by at least one loader.
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(tracker.is_probed("d" + std::to_string(i)));
}

}  // namespace
