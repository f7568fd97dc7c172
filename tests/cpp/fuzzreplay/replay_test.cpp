// Every kept input of every fuzz target (its seeds and the inputs that once found a fault) goes
// through the target's check again; a failed check names the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_check.hpp"

namespace fs = std::filesystem;

namespace {

// The exception thrown in place of a failed check; each one is caught per file, so a single bad
// input does not stop the remaining replays.
struct CheckFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Installed as the fuzz failure handler; throwing unwinds out of the target's check back into the
// test loop.
[[noreturn]] void throw_failure(const std::string& message) { throw CheckFailed(message); }

using Check = int (*)(const std::uint8_t*, std::size_t);

// Pairs the directory name used under seeds/ and regressions/ with the check that replays its
// inputs.
struct Target {
  const char* name;
  Check check;
};

const Target kTargets[] = {
    {"paths", &kivo::fuzz::check_paths},
    {"conflict", &kivo::fuzz::check_conflict},
    {"config", &kivo::fuzz::check_config},
};

// Collects regular files from KIVO_FUZZ_DIR/seeds/<target> and KIVO_FUZZ_DIR/regressions/<target>,
// skipping either directory when absent. The files are sorted so the replay order does not depend
// on directory listing order.
std::vector<fs::path> kept_inputs(const std::string& target) {
  std::vector<fs::path> files;
  for (const char* kind : {"seeds", "regressions"}) {
    const fs::path dir = fs::path(KIVO_FUZZ_DIR) / kind / target;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {
 protected:
  // The throwing handler is in place only for this test; TearDown puts back whatever handler was
  // set before.
  void SetUp() override { previous_ = kivo::fuzz::set_failure_handler(&throw_failure); }
  void TearDown() override { kivo::fuzz::set_failure_handler(previous_); }

 private:
  kivo::fuzz::FailureHandler previous_ = nullptr;
};

TEST_P(FuzzReplay, EveryKeptInputPassesTheTargetsCheck) {
  const Target& target = GetParam();
  const auto files = kept_inputs(target.name);
  // A target with no kept inputs fails instead of passing with nothing replayed.
  ASSERT_FALSE(files.empty()) << "no seeds for " << target.name;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      // The check's return value is ignored; only a thrown CheckFailed counts as a failure.
      // ADD_FAILURE is non-fatal, so the remaining files still run.
      target.check(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    } catch (const CheckFailed& e) {
      ADD_FAILURE() << file.string() << ": " << e.what();
    }
  }
}

// One test instance per target, each named by the target's name.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
