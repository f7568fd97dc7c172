// Each utility against what the GNU tools print for the same steps over the same files.
// The expectations come from gen_gnu_cases.py, which runs coreutils, grep, sed, diff and
// findutils on a copy of the same fixture tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "harness.hpp"

namespace kivo::shell::testing {
namespace {

#define S(lit) std::string(lit, sizeof(lit) - 1)

struct Fixture {
  std::string path, content;
  bool symlink;
};

struct Step {
  std::vector<std::string> argv;
  std::string input;
};

struct GnuCase {
  std::string name;
  std::vector<Step> steps;
  std::string out, err;
  std::vector<int> statuses;
};

void PrintTo(const GnuCase& c, std::ostream* os) { *os << c.name; }

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> f = {
#include "gnu_fixtures.inc"
  };
  return f;
}

const std::vector<GnuCase>& cases() {
  static const std::vector<GnuCase> c = {
#include "gnu_cases.inc"
  };
  return c;
}

std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) lines.push_back(l + "\n");
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (auto& x : lines) out += x;
  return out;
}

void make_tree(UtilHarness& h) {
  ASSERT_TRUE(h.memory()->put_dir("/w").has_value());
  for (const auto& f : fixtures()) {
    if (!f.symlink) {
      ASSERT_TRUE(h.memory()->put_file("/w/" + f.path, f.content).has_value());
    }
  }
  for (const auto& f : fixtures()) {
    if (f.symlink) {
      auto r = h.run({"ln", "-s", f.content, f.path});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
}

class GnuTable : public ::testing::TestWithParam<GnuCase> {};

TEST_P(GnuTable, MatchesGnuOutput) {
  const GnuCase& c = GetParam();
  UtilHarness h;
  make_tree(h);
  std::string out, err;
  std::vector<int> statuses;
  for (const auto& step : c.steps) {
    std::vector<std::string> argv = step.argv;
    std::string input = step.input;
    bool sort_output = false;
    if (argv[0] == "@sorted") {
      argv.erase(argv.begin());
      sort_output = true;
    }
    if (input == "@") {
      input.clear();
      sort_output = true;
    }
    if (argv[0] == "sh256") {  // write a checksum list, change a file, then check the list
      std::vector<std::string> sum(argv.begin() + 1, argv.end());
      auto r = h.run(sum);
      ASSERT_TRUE(h.memory()->put_file("/w/sums", r.out).has_value());
      auto old = h.memory()->get_file("/w/f1.txt");
      ASSERT_TRUE(h.memory()->put_file("/w/f1.txt", *old + "changed\n").has_value());
      argv = {"sha256sum", "-c", "sums"};
    }
    auto r = h.run(argv, input);
    out += sort_output ? sorted_lines(r.out) : r.out;
    err += r.err;
    statuses.push_back(r.status);
  }
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(err, c.err);
  EXPECT_EQ(statuses, c.statuses);
}

INSTANTIATE_TEST_SUITE_P(Utilities, GnuTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<GnuCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kivo::shell::testing
