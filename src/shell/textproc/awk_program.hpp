// Internal to awk (awk_parse.cpp, awk.cpp): tokens, the syntax tree and the parser's entry
// point. The tree is immutable once parsed and shared by every run of the program.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/textproc/awk.hpp"
#include "shell/textproc/regex.hpp"

namespace kivo::shell::textproc {

namespace awk_syntax {

enum class Tok {
  End, Newline, Semi, LBrace, RBrace, LParen, RParen, LBracket, RBracket, Comma,
  Number, String, Regex, Name, FuncName, Builtin,
  Begin, EndKw, Function, If, Else, While, For, Do, Break, Continue, Next, Nextfile, Exit,
  Return, Delete, In, Getline, Print, Printf,
  Plus, Minus, Star, Slash, Percent, Caret, Not, Gt, Ge, Lt, Le, Eq, Ne, Match, NoMatch,
  And, Or, Question, Colon, Assign, AddAssign, SubAssign, MulAssign, DivAssign, ModAssign,
  PowAssign, Incr, Decr, Dollar, Append, Pipe
};

enum class NK {
  Num, Str, Regex, Var, Field, Index, Group, Assign, Cond, And, Or, Not, Neg, UPlus, Binary,
  Concat, Compare, MatchOp, In, PreInc, PreDec, PostInc, PostDec, Call, Builtin, Getline,
  // statements
  Print, Printf, ExprStmt, If, While, Do, For, ForIn, Block, Next, Nextfile, Exit, Return,
  Break, Continue, Delete
};

}  // namespace awk_syntax

struct AwkNode {
  awk_syntax::NK k;
  // The operator of Assign, Binary and Compare; the redirection of Print and Printf.
  awk_syntax::Tok op = awk_syntax::Tok::End;
  std::string s;      // name, string value, builtin name
  double n = 0;
  std::shared_ptr<Pattern> re;
  std::vector<std::shared_ptr<AwkNode>> a;  // children
  bool negate = false;

  AwkNode() = default;
  AwkNode(const AwkNode&) = delete;
  AwkNode& operator=(const AwkNode&) = delete;
  // Takes the subtree apart with a work list: a tree as deep as a long operator chain (which
  // the parser builds with loops) must not be freed by one recursion per level.
  ~AwkNode();
};

namespace awk_syntax {
using NodeP = std::shared_ptr<AwkNode>;
}  // namespace awk_syntax

struct AwkFunction {
  std::string name;
  std::vector<std::string> params;
  awk_syntax::NodeP body;
};

struct AwkRule {
  enum Kind { Begin, End, Main } kind = Main;
  awk_syntax::NodeP pattern, pattern2;  // pattern2: range end
  awk_syntax::NodeP action;             // null: print $0
};

struct AwkProgram::Impl {
  std::vector<AwkRule> rules;
  std::unordered_map<std::string, AwkFunction> functions;
};

// Parses `source` into `prog`; false with `error` set on a syntax error.
bool parse_awk(std::string_view source, AwkProgram::Impl& prog, std::string& error);

// The end of the unsigned decimal number at s[i]: digits, a fraction, an exponent. `digits`
// counts the digits before the exponent; an "e" without digits after it is not taken. Shared
// by the lexer's numeric constants and the conversion of strings to numbers.
size_t scan_decimal(std::string_view s, size_t i, size_t& digits);

}  // namespace kivo::shell::textproc
