// A scratch directory per test, removed afterwards, and small helpers for heap tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kivo::core::testing {

// Gives each test its own fresh directory under the system temporary directory, made by mkdtemp,
// and TearDown deletes it with everything in it, ignoring any error so that a failed removal never
// fails the test.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-heap-test-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX of tmpl in place, so tmpl holds the created path once
    // it returns; a null result stops SetUp before root_ is set.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }

  static void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream(p) << content;
  }
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    // lstat reports a symlink's own mode rather than its target's; ~0u on failure can never equal
    // a real mode.
    if (::lstat(p.c_str(), &st) != 0) return ~0u;
    // Masks with 07777 to keep the permission, setuid, setgid and sticky bits and drop the
    // file-type bits.
    return st.st_mode & 07777;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace kivo::core::testing
