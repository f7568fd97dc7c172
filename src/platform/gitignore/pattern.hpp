// One compiled line of the gitignore format.
//
// `GitignorePattern::parse` turns a rule line into a small token program; `matches` runs it
// against a path relative to the directory the rules belong to. The syntax is git's:
// blank lines and lines starting with "#" are no rule; trailing spaces are dropped unless
// escaped with a backslash; a leading "!" makes a whitelist rule; a trailing "/" restricts the
// rule to directories; a rule with a "/" anywhere else is anchored at the rules' directory,
// one without matches the last path component at any depth; "*" and "?" never match "/";
// "[...]" classes with ranges, "!"/"^" negation and [:name:] classes (an unclosed "[" is a
// literal); "**/" at the start, "/**/" inside and "/**" at the end cross directories, any
// other run of stars is one "*"; a backslash quotes the next byte. Matching is byte-wise and
// case-sensitive.
//
// A line ending in an unescaped backslash or naming an unknown [:class:] is rejected (git
// treats such a rule as one that never matches), and so is a line with an unescaped "{" that
// no "}" closes: such a line reads as a brace alternation left open, which is far likelier a
// mistake than a name with a "{" in it. A closed "{...}" is literal, as in git.
//
// Immutable once parsed: share freely between threads. Calls nothing outside the standard
// library.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace kivo::platform {

// Why a rule line (or a rules file) was not taken.
struct GitignoreError {
  enum class Kind {
    TrailingBackslash,      // the pattern ends in an unescaped "\"
    UnknownCharacterClass,  // "[[:name:]]" with a name that is no character class
    UnclosedBrace,          // an unescaped "{" with no "}" after it
    Io,                     // a rules file could not be read
  };
  Kind kind;
  std::string line;    // the rejected line, or the file's path for Io
  std::string detail;  // class name, or the system's reason for Io

  // Display text, e.g. `unknown character class "foo" in rule "x[[:foo:]]"`.
  std::string to_string() const;
};

class GitignorePattern {
 public:
  // The compiled rule, nullopt for a line that holds no rule (blank, comment, or nothing left
  // after trimming), or the reason the line is rejected.
  static Expected<std::optional<GitignorePattern>, GitignoreError> parse(std::string_view line);

  // Whether the rule matches `path` (relative to the rules' directory: components joined by
  // single "/", no leading or trailing "/"), which names a directory when `is_dir` is set.
  bool matches(std::string_view path, bool is_dir) const;

  bool negated() const { return negated_; }
  bool anchored() const { return anchored_; }
  bool dir_only() const { return dir_only_; }
  // The bytes every text the rule matches starts with, and those it ends with (either may be
  // empty). The text is the path's last component for a rule that is not anchored, else the
  // whole path.
  std::string_view leading() const { return all_literal_ ? std::string_view(literal_) : std::string_view(prefix_); }
  std::string_view trailing() const { return all_literal_ ? std::string_view(literal_) : std::string_view(suffix_); }

 private:
  enum class Op : std::uint8_t {
    Literal,     // one byte
    AnyByte,     // "?"
    Class,       // "[...]"
    Star,        // "*": any run of bytes without "/"
    AnyPath,     // "**" at the end (or alone): anything, "/" included
    AnyDirs,     // "**/": nothing, or whole components each followed by "/"
  };
  struct Token {
    Op op;
    unsigned char byte = 0;    // Literal
    std::uint32_t klass = 0;   // Class: index into classes_
  };

  GitignorePattern() = default;
  bool run(std::string_view text) const;

  std::vector<Token> tokens_;
  std::vector<std::bitset<256>> classes_;
  std::string literal_;  // the whole pattern when it has only Literal tokens
  bool all_literal_ = false;
  // Quick rejection before running the tokens: the literal bytes every match starts and ends
  // with, and the fewest bytes a match can have.
  std::string prefix_;
  std::string suffix_;
  std::size_t min_len_ = 0;
  bool negated_ = false;
  bool dir_only_ = false;
  bool anchored_ = false;
};

}  // namespace kivo::platform
