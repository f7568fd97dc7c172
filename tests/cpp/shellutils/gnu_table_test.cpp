// Each utility against what the GNU tools print for the same steps over the same files.
// The expectations come from gen_gnu_cases.py, which runs coreutils, grep, sed, diff and
// findutils on a copy of the same fixture tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <sstream>
#include <string_view>

#include "harness.hpp"

namespace kivo::shell::testing {
namespace {

// The generated tables are plain literal data (views and initializer lists): built from
// std::string and std::vector in place, the compiler spent minutes on the initialiser code of a
// few hundred cases.
#define S(lit) std::string_view(lit, sizeof(lit) - 1)

struct Fixture {
  std::string_view path, content;
  bool symlink;
};

struct StepText {
  std::initializer_list<std::string_view> argv;
  std::string_view input;
};

struct CaseText {
  std::string_view name;
  std::initializer_list<StepText> steps;
  std::string_view out, err;
  std::initializer_list<int> statuses;
};

const Fixture kFixtures[] = {
#include "gnu_fixtures.inc"
};

const CaseText kCases[] = {
#include "gnu_cases.inc"
};

void PrintTo(const CaseText& c, std::ostream* os) { *os << c.name; }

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
  for (const auto& f : kFixtures) {
    if (!f.symlink) {
      ASSERT_TRUE(h.memory()->put_file("/w/" + std::string(f.path), std::string(f.content)).has_value());
    }
  }
  for (const auto& f : kFixtures) {
    if (f.symlink) {
      auto r = h.run({"ln", "-s", std::string(f.content), std::string(f.path)});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
}

class GnuTable : public ::testing::TestWithParam<CaseText> {};

TEST_P(GnuTable, MatchesGnuOutput) {
  const CaseText& c = GetParam();
  UtilHarness h;
  make_tree(h);
  std::string out, err;
  std::vector<int> statuses;
  for (const auto& step : c.steps) {
    std::vector<std::string> argv(step.argv.begin(), step.argv.end());
    std::string input(step.input);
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
  EXPECT_EQ(statuses, std::vector<int>(c.statuses));
}

INSTANTIATE_TEST_SUITE_P(Utilities, GnuTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CaseText>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kivo::shell::testing
