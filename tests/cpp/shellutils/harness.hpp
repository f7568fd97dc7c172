// Runs standard utilities directly (without the interpreter) over a MemoryFs, for the tests of
// this folder. Provides echo, printf (%s only), true and false as stand-ins for the builtins
// that find -exec and xargs call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/fs.hpp"
#include "shell/memory_fs.hpp"
#include "shell/utility.hpp"

namespace kivo::shell::testing {

struct UtilResult {
  std::string out;
  std::string err;
  int status = -1;
};

class UtilHarness {
 public:
  explicit UtilHarness(std::shared_ptr<Fs> fs = nullptr, std::string cwd = "/w");

  // Runs argv[0] with the given standard input.
  UtilResult run(std::vector<std::string> argv, std::string input = "");

  MemoryFs* memory() { return memory_; }
  Fs& fs() { return *fs_; }
  const std::string& cwd() const { return cwd_; }
  // Output bytes a sink accepts before refusing (for output-cap tests).
  size_t out_limit = SIZE_MAX;
  bool stop = false;

 private:
  std::shared_ptr<Fs> fs_;
  MemoryFs* memory_ = nullptr;
  std::string cwd_;
  UtilityRegistry registry_;
};

}  // namespace kivo::shell::testing
