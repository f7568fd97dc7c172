// Compiled shell patterns: bash's matching on a table of cases, agreement with a small
// reference matcher on random inputs, linear cost on long subjects, and the deadline.
#include "shell/expand/glob.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

namespace kivo::shell {
namespace {

// Tables below use this value for "no match" in every prefix, suffix and find column.
constexpr std::size_t npos = GlobPattern::npos;

// Each call compiles the pattern afresh with the given options and asks for a whole-subject match
// under its own new Deadline.
bool full(std::string_view pat, std::string_view text, GlobOptions o = {}) {
  Deadline dl;
  return GlobPattern(pat, o).matches(text, dl);
}

TEST(GlobPattern, MatchesLikeBash) {
  struct Case {
    const char* pat;
    const char* text;
    bool match;
  } cases[] = {
      {"*", "", true},          {"?", "", false},          {"a?c", "abc", true},      {"a*c", "ac", true},
      {"a*c", "abcd", false},   {"*.txt", "x.txt", true},  {"[abc]x", "bx", true},    {"[!abc]x", "bx", false},
      {"[^a]", "b", true},      {"[]a]", "]", true},       {"[a-]", "-", true},       {"[a-c]", "d", false},
      {"[[:digit:]]*", "7x", true},   {"[[:alpha:]]", "é", true},  {"[[:upper:]]", "É", true},
      {"[", "[", true},         {"a\\*", "a*", true},      {"a\\*", "ab", false},     {"?", "é", true},
      {"??", "é", false},       {"[é]", "é", true},        {"@(ab|cd)", "cd", true},  {"@(ab|cd)", "abcd", false},
      {"+(ab)", "ababab", true}, {"+(ab)", "", false},     {"*(ab)", "", true},       {"?(ab)x", "x", true},
      {"?(ab)x", "ababx", false}, {"!(ab)", "ab", false},  {"!(ab)", "abc", true},    {"!(ab)", "", true},
      {"!(*.c|*.h)", "main.cpp", true}, {"!(*.c|*.h)", "main.c", false},
      {"@(a|@(b|+(c)))d", "cccd", true}, {"*(a|b)c*(d)", "ababcdd", true},
      {"@(ab", "@(ab", true},   // an unclosed group is literal text
      {"*(a", "*(a", true},     {"*(a", "xx(a", false},  {"x*(a", "x*(a", true},
      {"+(a|)b", "b", true},     // an alternative that matches nothing loops without hanging
  };
  // The failure message names the pattern and subject, so a failing row can be found in the table.
  for (auto& c : cases) EXPECT_EQ(full(c.pat, c.text), c.match) << c.pat << " ~ " << c.text;

  GlobOptions nocase;
  nocase.nocase = true;
  EXPECT_TRUE(full("ÉCOLE*", "école.txt", nocase));
  EXPECT_TRUE(full("[a-c]x", "BX", nocase));
  GlobOptions no_ext;
  no_ext.extglob = false;
  EXPECT_TRUE(full("+(a)", "+(a)", no_ext));
  GlobOptions bytes;
  bytes.bytes = true;
  EXPECT_TRUE(full("??", "é", bytes));  // in the C locale a character is a byte
  EXPECT_FALSE(full("?", "é", bytes));
}

// ${x#p} ${x##p} ${x%p} ${x%%p} and the leftmost-longest search of ${x/p/r}, as bash gives them.
TEST(GlobPattern, PrefixSuffixAndSearch) {
  struct Case {
    const char* pat;
    const char* text;
    // Prefix columns are lengths of the matched head, suffix columns are byte offsets where the
    // matched tail starts, and find gives a byte range. For "é?" on "aébé" (é is two bytes), the
    // find range 1..4 covers "éb".
    std::size_t shortest_prefix, longest_prefix, longest_suffix, shortest_suffix, find_begin, find_end;
  } cases[] = {
      {"*b", "abcabc", 2, 5, npos, npos, 0, 5},
      {"b*", "abcabc", npos, npos, 1, 4, 1, 6},
      {"*(a)", "aaa", 0, 3, 0, 3, 0, 3},
      {"?(b)", "abc", 0, 0, 3, 3, 0, 0},
      {"[a-c]", "xbz", npos, npos, npos, npos, 1, 2},
      {"é?", "aébé", npos, npos, npos, npos, 1, 4},
      {"?é", "aébé", 3, 3, 3, 3, 0, 3},
      {"!(a)", "a", 0, 0, 1, 1, 0, 0},
  };
  for (auto& c : cases) {
    Deadline dl;
    GlobPattern p(c.pat);
    EXPECT_EQ(p.shortest_prefix(c.text, dl), c.shortest_prefix) << c.pat << " " << c.text;
    EXPECT_EQ(p.longest_prefix(c.text, dl), c.longest_prefix) << c.pat << " " << c.text;
    EXPECT_EQ(p.longest_suffix(c.text, dl), c.longest_suffix) << c.pat << " " << c.text;
    EXPECT_EQ(p.shortest_suffix(c.text, dl), c.shortest_suffix) << c.pat << " " << c.text;
    // An unfound search is reported as npos whatever find left in b and e.
    std::size_t b = npos, e = npos;
    bool found = p.find(c.text, 0, b, e, dl);
    EXPECT_EQ(found ? b : npos, c.find_begin) << c.pat << " " << c.text;
    EXPECT_EQ(found ? e : npos, c.find_end) << c.pat << " " << c.text;
  }
}

// An independent, exhaustive matcher over small inputs: the set of positions where a pattern
// (parsed into items) can end, computed by plain recursion.
class Reference {
 public:
  // The pattern is parsed once. Each call to matches then walks the parsed items against the new
  // subject.
  explicit Reference(std::string_view pat) : items_(parse(pat)) {}
  // The subject matches when its full length is among the positions where the item sequence can
  // end, starting from item 0 at offset 0.
  bool matches(std::string_view t) const {
    text_ = t;
    return ends(items_, 0, 0).count(t.size()) > 0;
  }

 private:
  struct Item {
    // Kind 'g' items use c for the group operator and alts for the alternatives. '[' items use set
    // and negate.
    char kind;  // 'c' char, '?' any, '*' star, '[' class, 'g' group
    char c = 0;  // the character, or the group's kind: ? * + @ !
    std::string set;
    bool negate = false;
    std::vector<std::vector<Item>> alts;
  };
  using Seq = std::vector<Item>;

  // Covers only the syntax the random atoms use: plain characters, ? and *, simple brackets with !
  // and ranges, and the five group operators.
  static Seq parse(std::string_view p) {
    Seq out;
    for (std::size_t i = 0; i < p.size(); ++i) {
      char ch = p[i];
      // An operator starts a group only when '(' follows. Otherwise ? and * stay wildcards, and +
      // @ ! fall through as literal characters.
      if (std::strchr("?*+@!", ch) && i + 1 < p.size() && p[i + 1] == '(') {
        // Depth counts from the opening paren, so depth 1 is the group's top level. Only a '|'
        // there splits alternatives, which keeps nested groups whole inside an alternative.
        int depth = 0;
        std::size_t j = i + 1, start = i + 2;
        Item g{'g', ch};
        for (; j < p.size(); ++j) {
          if (p[j] == '(') ++depth;
          else if (p[j] == ')' && --depth == 0) break;
          else if (p[j] == '|' && depth == 1) {
            g.alts.push_back(parse(p.substr(start, j - start)));
            start = j + 1;
          }
        }
        g.alts.push_back(parse(p.substr(start, j - start)));
        out.push_back(std::move(g));
        // i lands on the closing paren, and the loop's ++i steps past it.
        i = j;
      } else if (ch == '[') {
        Item k{'['};
        std::size_t j = i + 1;
        if (p[j] == '!') k.negate = true, ++j;
        for (; p[j] != ']'; ++j) {
          // "a-b" becomes a range only when the character after '-' is not ']'. For example, [a-b]
          // yields the set "ab".
          if (p[j + 1] == '-' && p[j + 2] != ']') {
            for (char x = p[j]; x <= p[j + 2]; ++x) k.set += x;
            j += 2;
          } else {
            k.set += p[j];
          }
        }
        out.push_back(std::move(k));
        // i lands on ']'.
        i = j;
      } else if (ch == '*' || ch == '?') {
        out.push_back(Item{ch});
      } else {
        out.push_back(Item{'c', ch});
      }
    }
    return out;
  }

  // The union over alternatives of every offset each one can reach from pos.
  std::set<std::size_t> alt_ends(const Item& g, std::size_t pos) const {
    std::set<std::size_t> r;
    for (auto& a : g.alts)
      for (auto e : ends(a, 0, pos)) r.insert(e);
    return r;
  }

  std::set<std::size_t> group_ends(const Item& g, std::size_t pos) const {
    std::set<std::size_t> r;
    if (g.c == '@') return alt_ends(g, pos);
    // Negation yields every offset from pos to the end that no alternative reaches. For !(a) on
    // "a" from 0, the alternatives reach {1}, so the result is {0}.
    if (g.c == '!') {
      auto no = alt_ends(g, pos);
      for (std::size_t q = pos; q <= text_.size(); ++q)
        if (!no.count(q)) r.insert(q);
      return r;
    }
    // ? * +: repetitions of the alternatives
    std::set<std::size_t> reach;
    std::vector<std::size_t> frontier{pos};
    if (g.c != '+') reach.insert(pos);
    while (!frontier.empty()) {
      std::size_t q = frontier.back();
      frontier.pop_back();
      // An offset is extended only the first time it enters reach, so an alternative that matches
      // nothing (returning to q) adds no work and the loop ends. '?' never extends, allowing at
      // most one repetition.
      for (auto e : alt_ends(g, q))
        if (reach.insert(e).second && g.c != '?') frontier.push_back(e);
    }
    return reach;
  }

  // Returns every offset where items idx onward can end when started at pos. Past the last item,
  // the only end is pos itself.
  std::set<std::size_t> ends(const Seq& s, std::size_t idx, std::size_t pos) const {
    if (idx == s.size()) return {pos};
    const Item& it = s[idx];
    std::set<std::size_t> next;
    switch (it.kind) {
      case 'c':
        if (pos < text_.size() && text_[pos] == it.c) next.insert(pos + 1);
        break;
      case '?':
        if (pos < text_.size()) next.insert(pos + 1);
        break;
      case '[':
        if (pos < text_.size() && (it.set.find(text_[pos]) != std::string::npos) != it.negate) next.insert(pos + 1);
        break;
      case '*':
        // A star may stop at any offset from pos through the end of the subject.
        for (std::size_t q = pos; q <= text_.size(); ++q) next.insert(q);
        break;
      default:
        next = group_ends(it, pos);
    }
    std::set<std::size_t> out;
    // The rest of the sequence is tried from each offset this item can reach, and the results are
    // merged.
    for (auto q : next)
      for (auto e : ends(s, idx + 1, q)) out.insert(e);
    return out;
  }

  Seq items_;
  // Mutable so the const matches can point the const recursion at the current subject.
  mutable std::string_view text_;
};

// Random patterns over a small alphabet agree with the reference on every operation.
TEST(GlobPattern, AgreesWithAReferenceMatcher) {
  // Atoms cover each group operator, nesting, alternatives of unequal length, and negation inside
  // repetition.
  const char* atoms[] = {"a", "b", "c", "*", "?", "[ab]", "[!a]", "[a-b]", "@(a|b)", "*(a)", "+(ab)",
                         "?(b)", "!(a)", "@(ab|a)", "*(a|b)", "+(a|bc)", "!(b|ab)", "@(a|!(b))", "*(!(a)b)"};
  // A fixed seed makes every run draw the same 3000 cases, so a failure can be reproduced.
  std::mt19937 rng(26);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string pat, text;
    for (int k = std::uniform_int_distribution<int>(1, 4)(rng); k > 0; --k)
      pat += atoms[std::uniform_int_distribution<std::size_t>(0, std::size(atoms) - 1)(rng)];
    for (int k = std::uniform_int_distribution<int>(0, 6)(rng); k > 0; --k)
      text += "abc"[std::uniform_int_distribution<int>(0, 2)(rng)];
    Reference ref(pat);
    GlobPattern p(pat);
    Deadline dl;
    ASSERT_EQ(p.matches(text, dl), ref.matches(text)) << pat << " ~ " << text;
    std::size_t sp = npos, lp = npos, ls = npos, ss = npos;
    // Brute force with the reference: the prefix of length k, and the suffix starting at k. The
    // first prefix hit is the shortest, and the first suffix hit starts earliest, so it is the
    // longest.
    for (std::size_t k = 0; k <= text.size(); ++k) {
      if (ref.matches(text.substr(0, k))) {
        if (sp == npos) sp = k;
        lp = k;
      }
      if (ref.matches(text.substr(k))) {
        if (ls == npos) ls = k;
        ss = k;
      }
    }
    ASSERT_EQ(p.shortest_prefix(text, dl), sp) << "shortest_prefix " << pat << " ~ " << text;
    ASSERT_EQ(p.longest_prefix(text, dl), lp) << "longest_prefix " << pat << " ~ " << text;
    ASSERT_EQ(p.longest_suffix(text, dl), ls) << "longest_suffix " << pat << " ~ " << text;
    ASSERT_EQ(p.shortest_suffix(text, dl), ss) << "shortest_suffix " << pat << " ~ " << text;
    std::size_t fb = npos, fe = npos;
    // Begins are tried left to right and ends from the far end down, so the first hit is the
    // leftmost-longest range. fb then stops the outer loop.
    for (std::size_t b = 0; b <= text.size() && fb == npos; ++b)
      for (std::size_t e = text.size() + 1; e-- > b;)
        if (ref.matches(text.substr(b, e - b))) {
          fb = b;
          fe = e;
          break;
        }
    std::size_t b = npos, e = npos;
    bool found = p.find(text, 0, b, e, dl);
    ASSERT_EQ(found ? b : npos, fb) << "find " << pat << " ~ " << text;
    ASSERT_EQ(found ? e : npos, fe) << pat << " ~ " << text;
  }
}

// Long subjects match in time linear in their length (a backtracking matcher gives up or takes
// minutes on these).
TEST(GlobPattern, LongSubjectsMatch) {
  std::string abab;
  // A 100000-byte subject.
  for (int i = 0; i < 50000; ++i) abab += "ab";
  Deadline dl;
  EXPECT_TRUE(GlobPattern("+(ab)").matches(abab, dl));
  EXPECT_TRUE(GlobPattern("*(a|b|ab)b").matches(abab, dl));
  // The subject has no 'c', so this can only fail. The twenty stars would make a backtracking
  // matcher try a huge number of splits.
  EXPECT_FALSE(GlobPattern("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*c").matches(abab, dl));
  std::size_t b = 0, e = 0;
  EXPECT_FALSE(GlobPattern("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*c").find(abab, 0, b, e, dl));
  // The whole subject matches, so the longest suffix starts at 0. The shortest is the lone "x",
  // starting at abab.size().
  EXPECT_EQ(GlobPattern("*(ab)x").longest_suffix(abab + "x", dl), 0u);
  EXPECT_EQ(GlobPattern("*(ab)x").shortest_suffix(abab + "x", dl), abab.size());
  // None of the calls above ran into the shared deadline.
  EXPECT_FALSE(dl.check_now());
}

// An expired deadline stops a match early (answering "no match"); the caller reports it.
TEST(GlobPattern, StopsAtTheDeadline) {
  std::string a(20000, 'a');
  // A deadline already a second in the past, so the first check stops the match.
  Deadline past(Deadline::Clock::now() - std::chrono::seconds(1));
  // Nested negation is costly on a long subject, which is why it is used here to test the early
  // stop.
  GlobPattern nested("!(!(!(b)))c");
  auto t0 = std::chrono::steady_clock::now();
  std::size_t b = 0, e = 0;
  EXPECT_FALSE(nested.find(a, 0, b, e, past));
  EXPECT_TRUE(past.expired());
  // The expired deadline makes find return within 5 seconds instead of finishing the full search.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  bool cancelled = false;
  // With the latest possible time point, only the callback can stop the match. It reads cancelled
  // by reference, which is set before the call.
  Deadline cancellable(Deadline::Clock::time_point::max(), [&] { return cancelled; });
  cancelled = true;
  EXPECT_FALSE(GlobPattern("*(a)b").matches(a, cancellable));
  EXPECT_TRUE(cancellable.cancelled());
}

}  // namespace
}  // namespace kivo::shell
