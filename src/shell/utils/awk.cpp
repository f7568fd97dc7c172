/*
 * Compiles awk program text into a syntax tree and runs it over inputs held in memory. A Lexer
 * turns the source into tokens, using the previous token to decide whether '/' starts a regex or
 * divides. A recursive-descent Parser builds AwkNode trees into rules and functions, bounding
 * recursion as it goes, and compile then rejects trees deeper than a fixed limit because
 * evaluation recurses once per level. A Runner sets the special variables, runs the BEGIN rules,
 * reads records from each AwkInput through the main rules, then runs the END rules. Printed text,
 * stderr text and redirected files are gathered in AwkRunResult; a runtime error gives status 2
 * and a stop request sets stopped.
 */
#include "shell/utils/awk.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>

#include "shell/utils/regex.hpp"

namespace kivo::shell::utils {

// ------------------------------------------------------------------------------------ lexer

namespace {

// Token kinds. FuncName is a name followed at once by '(' with no space between them, Name any
// other identifier, and Builtin one of the names in kBuiltins.
enum class Tok {
  End, Newline, Semi, LBrace, RBrace, LParen, RParen, LBracket, RBracket, Comma,
  Number, String, Regex, Name, FuncName, Builtin,
  Begin, EndKw, Function, If, Else, While, For, Do, Break, Continue, Next, Nextfile, Exit,
  Return, Delete, In, Getline, Print, Printf,
  Plus, Minus, Star, Slash, Percent, Caret, Not, Gt, Ge, Lt, Le, Eq, Ne, Match, NoMatch,
  And, Or, Question, Colon, Assign, AddAssign, SubAssign, MulAssign, DivAssign, ModAssign,
  PowAssign, Incr, Decr, Dollar, Append, Pipe
};

// text holds an identifier, the decoded contents of a string literal or the source of a regex
// literal; num is set only for Number; line is where the token started, for error messages.
struct Token {
  Tok t = Tok::End;
  std::string text;
  double num = 0;
  int line = 1;
};

// These names lex as Builtin, never as Name or FuncName, so a user function definition that uses
// one of them fails with "function name expected".
const char* kBuiltins[] = {"length", "substr", "index", "split", "sub", "gsub", "match",
                           "sprintf", "tolower", "toupper", "int", "sqrt", "exp", "log",
                           "sin", "cos", "atan2", "rand", "srand", "system", "close", "fflush"};

// Reads the source one token at a time and remembers the kind of the last token, so that '/' can
// be told apart as division or the start of a regex. The parser copies whole Lexer objects to
// backtrack.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // Skips blanks, comments and backslash-newlines, then reads one token into tok. It returns false
  // with error set for an unterminated string or regex and for a character that starts no token;
  // at the end of the source it keeps returning End. tok is reset before any error, so a failed
  // call leaves tok as End.
  bool next(Token& tok, std::string& error) {
    skip();
    tok = Token{};
    tok.line = line_;
    if (i_ >= s_.size()) {
      tok.t = Tok::End;
      return finish(tok);
    }
    char c = s_[i_];
    // Newlines are tokens because they end statements; line_ counts them for error messages.
    if (c == '\n') {
      ++i_;
      ++line_;
      tok.t = Tok::Newline;
      return finish(tok);
    }
    // A number starts with a digit, or with '.' followed by a digit, so ".5" is a number while a
    // lone '.' falls through to the unexpected-character error.
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1])))) {
      size_t st = i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      }
      // The exponent is taken only when digits follow it: for "1e" i_ goes back to save, giving
      // Number 1 and then Name "e".
      if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        size_t save = i_++;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
          while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        } else {
          i_ = save;
        }
      }
      tok.t = Tok::Number;
      tok.text = std::string(s_.substr(st, i_ - st));
      // text keeps the spelling from the source, and num is its value as read by strtod.
      tok.num = std::strtod(tok.text.c_str(), nullptr);
      return finish(tok);
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t st = i_;
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
      tok.text = std::string(s_.substr(st, i_ - st));
      static const std::pair<const char*, Tok> kKeywords[] = {
          {"BEGIN", Tok::Begin}, {"END", Tok::EndKw}, {"function", Tok::Function},
          {"func", Tok::Function}, {"if", Tok::If}, {"else", Tok::Else}, {"while", Tok::While},
          {"for", Tok::For}, {"do", Tok::Do}, {"break", Tok::Break}, {"continue", Tok::Continue},
          {"next", Tok::Next}, {"nextfile", Tok::Nextfile}, {"exit", Tok::Exit},
          {"return", Tok::Return}, {"delete", Tok::Delete}, {"in", Tok::In},
          {"getline", Tok::Getline}, {"print", Tok::Print}, {"printf", Tok::Printf}};
      // Keywords are checked before builtins and plain names, so "in", "getline" and the like
      // never become variable names.
      for (auto& [w, t] : kKeywords)
        if (tok.text == w) {
          tok.t = t;
          return finish(tok);
        }
      for (const char* b : kBuiltins)
        if (tok.text == b) {
          tok.t = Tok::Builtin;
          return finish(tok);
        }
      // "foo(x)" is a call, while "foo (x)" lexes as Name then LParen, which the parser reads as
      // concatenating variable foo with the group (x).
      tok.t = (i_ < s_.size() && s_[i_] == '(') ? Tok::FuncName : Tok::Name;
      return finish(tok);
    }
    // String literal: escapes are decoded by unescape, and a raw newline before the closing quote
    // is an error.
    if (c == '"') {
      ++i_;
      std::string out;
      while (i_ < s_.size() && s_[i_] != '"') {
        if (s_[i_] == '\n') {
          error = "unterminated string";
          return false;
        }
        // A backslash that is the last byte of the source is copied as it is, and the loop then
        // ends with the unterminated-string error.
        if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
          ++i_;
          out += unescape();
          continue;
        }
        out += s_[i_++];
      }
      if (i_ >= s_.size()) {
        error = "unterminated string";
        return false;
      }
      ++i_;
      tok.t = Tok::String;
      tok.text = std::move(out);
      return finish(tok);
    }
    // Regex literal. The text between the slashes is kept as written except that "\/" becomes "/";
    // other escapes keep their backslash for the regex compiler. A '/' inside a bracket expression
    // does not end it, so /[/]x/ yields "[/]x".
    if (c == '/' && regex_allowed()) {
      ++i_;
      std::string out;
      bool in_bracket = false;
      while (i_ < s_.size() && (s_[i_] != '/' || in_bracket)) {
        if (s_[i_] == '\n') {
          error = "unterminated regexp";
          return false;
        }
        if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
          if (s_[i_ + 1] == '/') out += '/';
          else {
            out += '\\';
            out += s_[i_ + 1];
          }
          i_ += 2;
          continue;
        }
        // in_bracket is set by '[' and cleared by the next ']'.
        if (s_[i_] == '[') in_bracket = true;
        else if (s_[i_] == ']') in_bracket = false;
        out += s_[i_++];
      }
      if (i_ >= s_.size()) {
        error = "unterminated regexp";
        return false;
      }
      ++i_;
      tok.t = Tok::Regex;
      tok.text = std::move(out);
      return finish(tok);
    }
    // From here c is an operator character that has already been consumed.
    ++i_;
    // Consumes the next character and answers yes when it is n; otherwise consumes nothing and
    // answers no.
    auto two = [&](char n, Tok yes, Tok no) {
      if (i_ < s_.size() && s_[i_] == n) {
        ++i_;
        return yes;
      }
      return no;
    };
    switch (c) {
      case '{': tok.t = Tok::LBrace; break;
      case '}': tok.t = Tok::RBrace; break;
      case '(': tok.t = Tok::LParen; break;
      case ')': tok.t = Tok::RParen; break;
      case '[': tok.t = Tok::LBracket; break;
      case ']': tok.t = Tok::RBracket; break;
      case ',': tok.t = Tok::Comma; break;
      case ';': tok.t = Tok::Semi; break;
      case '?': tok.t = Tok::Question; break;
      case ':': tok.t = Tok::Colon; break;
      case '$': tok.t = Tok::Dollar; break;
      case '~': tok.t = Tok::Match; break;
      // "++" is tried before "+=", so "++=" lexes as Incr followed by Assign.
      case '+':
        tok.t = two('+', Tok::Incr, Tok::Plus);
        if (tok.t == Tok::Plus) tok.t = two('=', Tok::AddAssign, Tok::Plus);
        break;
      case '-':
        tok.t = two('-', Tok::Decr, Tok::Minus);
        if (tok.t == Tok::Minus) tok.t = two('=', Tok::SubAssign, Tok::Minus);
        break;
      case '*':
        // "**" and "**=" are spellings of ^ and ^=.
        if (i_ < s_.size() && s_[i_] == '*') {  // ** is ^
          ++i_;
          tok.t = two('=', Tok::PowAssign, Tok::Caret);
        } else {
          tok.t = two('=', Tok::MulAssign, Tok::Star);
        }
        break;
      // Reached only when regex_allowed() is false, that is right after an operand, so this '/'
      // divides.
      case '/': tok.t = two('=', Tok::DivAssign, Tok::Slash); break;
      case '%': tok.t = two('=', Tok::ModAssign, Tok::Percent); break;
      case '^': tok.t = two('=', Tok::PowAssign, Tok::Caret); break;
      case '!':
        tok.t = two('=', Tok::Ne, Tok::Not);
        if (tok.t == Tok::Not) tok.t = two('~', Tok::NoMatch, Tok::Not);
        break;
      case '>':
        tok.t = two('=', Tok::Ge, Tok::Gt);
        // ">=" is tried before ">>"; ">>" is the appending print redirection.
        if (tok.t == Tok::Gt) tok.t = two('>', Tok::Append, Tok::Gt);
        break;
      case '<': tok.t = two('=', Tok::Le, Tok::Lt); break;
      case '=': tok.t = two('=', Tok::Eq, Tok::Assign); break;
      case '&':
        if (i_ < s_.size() && s_[i_] == '&') {
          ++i_;
          tok.t = Tok::And;
          break;
        }
        error = "syntax error at source line " + std::to_string(line_) + ": unexpected '&'";
        return false;
      // A single '|' is Pipe, a print redirection to a command; "||" is Or.
      case '|': tok.t = two('|', Tok::Or, Tok::Pipe); break;
      default:
        error = std::string("syntax error at source line ") + std::to_string(line_) +
                ": unexpected character '" + c + "'";
        return false;
    }
    return finish(tok);
  }

 private:
  // Every token that is returned goes through here, so last_ always holds the kind of the previous
  // token for regex_allowed.
  bool finish(const Token& tok) {
    last_ = tok.t;
    return true;
  }
  // '/' divides after anything that can end an operand (a name, number, string, ')', ']', '$', ++,
  // -- or builtin name) and starts a regex anywhere else. "a / 2" divides, "length / 2" divides,
  // and "x ~ /a/" reads a regex because the last token is Match.
  bool regex_allowed() const {
    switch (last_) {
      case Tok::Name: case Tok::Number: case Tok::String: case Tok::RParen: case Tok::RBracket:
      case Tok::Dollar: case Tok::Incr: case Tok::Decr: case Tok::Builtin:
        return false;
      default:
        return true;
    }
  }
  // Carriage returns count as blanks. A comment runs up to the newline but leaves it in place, so
  // the newline still ends the statement.
  void skip() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        i_ += 2;
        ++line_;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }
  // Called with i_ on the character after the backslash; returns the decoded byte and leaves i_
  // past the escape. Up to three octal digits are read, so "\101" gives 'A' (65) and "\0" gives a
  // NUL byte.
  char unescape() {
    char n = s_[i_++];
    switch (n) {
      case 'n': return '\n';
      case 't': return '\t';
      case 'r': return '\r';
      case '\\': return '\\';
      case '"': return '"';
      case '/': return '/';
      case 'a': return '\a';
      case 'b': return '\b';
      case 'f': return '\f';
      case 'v': return '\v';
      default: break;
    }
    if (n >= '0' && n <= '7') {
      int v = n - '0';
      for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++k) v = v * 8 + (s_[i_++] - '0');
      return static_cast<char>(v);
    }
    // Unknown escapes keep the backslash (as in a dynamic regex).
    --i_;
    return '\\';
  }

  // The source is not owned and has to outlive the lexer.
  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1;
  // Starting as Newline makes a '/' at the very start of the program a regex.
  Tok last_ = Tok::Newline;
};

}  // namespace

// -------------------------------------------------------------------------------------- AST

enum class NK {
  Num, Str, Regex, Var, Field, Index, Group, Assign, Cond, And, Or, Not, Neg, UPlus, Binary,
  Concat, Compare, MatchOp, In, PreInc, PreDec, PostInc, PostDec, Call, Builtin, Getline,
  // statements
  Print, Printf, ExprStmt, If, While, Do, For, ForIn, Block, Next, Nextfile, Exit, Return,
  Break, Continue, Delete
};

// One node type for every kind; what s, n, re and the children in a mean depends on k.
struct AwkNode {
  NK k;
  Tok op = Tok::End;  // operator for Assign / Binary / Compare; redirection for Print
  std::string s;      // name, string value, builtin name
  double n = 0;
  // Set only for Regex nodes, compiled once at parse time.
  std::shared_ptr<Pattern> re;
  std::vector<std::shared_ptr<AwkNode>> a;  // children
  // Used only by MatchOp: true for !~.
  bool negate = false;
};
using NodeP = std::shared_ptr<AwkNode>;

// body is always a Block; parameters also serve as the function's local variables.
struct AwkFunction {
  std::string name;
  std::vector<std::string> params;
  NodeP body;
};

// BEGIN and END rules have no pattern; a Main rule with both patterns is a range.
struct AwkRule {
  enum Kind { Begin, End, Main } kind = Main;
  NodeP pattern, pattern2;  // pattern2: range end
  NodeP action;             // null: print $0
};

// Rules are kept in source order, which is the order in which they run; a later function with the
// same name replaces an earlier one.
struct AwkProgram::Impl {
  std::vector<AwkRule> rules;
  std::unordered_map<std::string, AwkFunction> functions;
};

// ------------------------------------------------------------------------------------ parser

namespace {

// A fresh node of kind k with every other field defaulted.
NodeP mk(NK k) {
  auto n = std::make_shared<AwkNode>();
  n->k = k;
  return n;
}

// Recursive-descent parser with one token of lookahead in tok_. On failure it writes the first
// message into the caller's error string and returns null or false. Precedence from lowest:
// ternary and assignment, ||, &&, in, ~ and !~, comparison, concatenation, + and -, *, / and %,
// unary, ^, ++ and --, then primary.
class Parser {
 public:
  Parser(std::string_view src, std::string& error) : lex_(src), error_(error) {}

  // Each turn reads one function definition or one rule; newlines and semicolons between items are
  // skipped.
  bool parse(AwkProgram::Impl& prog) {
    if (!advance()) return false;
    while (true) {
      skip_terms();
      if (tok_.t == Tok::End) return true;
      if (tok_.t == Tok::Function) {
        if (!function(prog)) return false;
        continue;
      }
      AwkRule rule;
      if (tok_.t == Tok::Begin || tok_.t == Tok::EndKw) {
        rule.kind = tok_.t == Tok::Begin ? AwkRule::Begin : AwkRule::End;
        if (!advance()) return false;
        // BEGIN and END must be followed by '{' on the same line.
        if (tok_.t != Tok::LBrace) return fail("BEGIN/END need an action");
      } else if (tok_.t != Tok::LBrace) {
        rule.pattern = expr();
        if (!rule.pattern) return false;
        // "p1, p2" makes a range rule; newlines may follow the comma.
        if (tok_.t == Tok::Comma) {
          if (!advance()) return false;
          skip_newlines();
          rule.pattern2 = expr();
          if (!rule.pattern2) return false;
        }
      }
      if (tok_.t == Tok::LBrace) {
        rule.action = block();
        if (!rule.action) return false;
      }
      prog.rules.push_back(std::move(rule));
      // A rule without an action must be followed by a newline, a ';', the end of the program or a
      // function definition, so "$1 )" is a syntax error.
      if (tok_.t != Tok::Newline && tok_.t != Tok::Semi && tok_.t != Tok::End &&
          tok_.t != Tok::LBrace && tok_.t != Tok::Function && prog.rules.back().action == nullptr)
        return fail("syntax error");
    }
  }

 private:
  // Keeps only the first message, including one written by the lexer; a plain "syntax error" gets
  // no suffix. Returns false so that callers can write "return fail(...)".
  bool fail(const std::string& what) {
    if (error_.empty())
      error_ = "syntax error at source line " + std::to_string(tok_.line) + (what == "syntax error" ? "" : ": " + what);
    return false;
  }
  // Many callers ignore the result: after a lexer error tok_ is End, so parsing stops soon, and
  // error_ keeps the lexer's message because fail never overwrites it.
  bool advance() {
    if (!lex_.next(tok_, error_)) return false;
    return true;
  }
  void skip_newlines() {
    while (tok_.t == Tok::Newline) advance();
  }
  void skip_terms() {
    while (tok_.t == Tok::Newline || tok_.t == Tok::Semi) advance();
  }
  // Consumes a token of kind t, or fails naming what was expected.
  bool expect(Tok t, const char* what) {
    if (tok_.t != t) return fail(std::string("expected ") + what);
    return advance();
  }

  // Parameters are names with newlines allowed after each comma; the body may start on a later
  // line.
  bool function(AwkProgram::Impl& prog) {
    advance();
    if (tok_.t != Tok::Name && tok_.t != Tok::FuncName) return fail("function name expected");
    AwkFunction f;
    f.name = tok_.text;
    advance();
    if (!expect(Tok::LParen, "(")) return false;
    while (tok_.t == Tok::Name) {
      f.params.push_back(tok_.text);
      advance();
      if (tok_.t == Tok::Comma) {
        advance();
        skip_newlines();
      }
    }
    if (!expect(Tok::RParen, ")")) return false;
    skip_newlines();
    f.body = block();
    if (!f.body) return false;
    // A redefinition replaces the earlier function of the same name.
    prog.functions[f.name] = std::move(f);
    return true;
  }

  // nesting_ is shared with statement and the expression levels; Leave gives the level back on
  // every way out, including failures.
  NodeP block() {
    if (tok_.t != Tok::LBrace) {
      fail("expected {");
      return nullptr;
    }
    if (++nesting_ > kMaxNesting) {
      fail("blocks nested too deeply");
      return nullptr;
    }
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{nesting_};
    advance();
    auto b = mk(NK::Block);
    while (true) {
      skip_terms();
      if (tok_.t == Tok::RBrace) {
        advance();
        return b;
      }
      if (tok_.t == Tok::End) {
        fail("unexpected end of program");
        return nullptr;
      }
      auto s = statement();
      if (!s) return nullptr;
      b->a.push_back(s);
    }
  }

  // A simple statement ends at ';' or a newline, which is consumed, or before '}' or the end of
  // the program, which are left for the enclosing block's loop to see.
  bool end_simple() {
    if (tok_.t == Tok::Semi || tok_.t == Tok::Newline) {
      advance();
      return true;
    }
    if (tok_.t == Tok::RBrace || tok_.t == Tok::End) return true;
    return fail("syntax error");
  }

  // Body of if, while, do and for: it may begin on the next line, and a lone ';' is an empty body.
  NodeP simple_or_block() {
    skip_newlines();
    if (tok_.t == Tok::Semi) {
      advance();
      return mk(NK::Block);
    }
    return statement();
  }

  NodeP statement() {
    if (++nesting_ > kMaxNesting) {
      fail("program nested too deeply");
      return nullptr;
    }
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{nesting_};
    switch (tok_.t) {
      case Tok::LBrace: return block();
      case Tok::If: {
        advance();
        if (!expect(Tok::LParen, "(")) return nullptr;
        auto n = mk(NK::If);
        auto c = expr();
        if (!c || !expect(Tok::RParen, ")")) return nullptr;
        auto t = simple_or_block();
        if (!t) return nullptr;
        n->a = {c, t};
        // An else may follow after newlines or a semicolon.
        Lexer save_lex = lex_;
        Token save_tok = tok_;
        while (tok_.t == Tok::Newline || tok_.t == Tok::Semi) advance();
        if (tok_.t == Tok::Else) {
          advance();
          auto e = simple_or_block();
          if (!e) return nullptr;
          n->a.push_back(e);
        } else {
          lex_ = save_lex;
          tok_ = save_tok;
        }
        return n;
      }
      case Tok::While: {
        advance();
        if (!expect(Tok::LParen, "(")) return nullptr;
        auto c = expr();
        if (!c || !expect(Tok::RParen, ")")) return nullptr;
        // "while (c);" has an empty body.
        if (tok_.t == Tok::Semi) {
          advance();
          auto n = mk(NK::While);
          n->a = {c, mk(NK::Block)};
          return n;
        }
        auto body = simple_or_block();
        if (!body) return nullptr;
        auto n = mk(NK::While);
        n->a = {c, body};
        return n;
      }
      case Tok::Do: {
        advance();
        auto body = simple_or_block();
        if (!body) return nullptr;
        // Newlines or a ';' may separate a do body from its while.
        skip_terms();
        if (!expect(Tok::While, "while")) return nullptr;
        if (!expect(Tok::LParen, "(")) return nullptr;
        auto c = expr();
        if (!c || !expect(Tok::RParen, ")")) return nullptr;
        auto n = mk(NK::Do);
        n->a = {body, c};
        // A do-while, unlike while, has to be ended by a terminator.
        if (!end_simple()) return nullptr;
        return n;
      }
      case Tok::For: {
        advance();
        if (!expect(Tok::LParen, "(")) return nullptr;
        // for (var in array)
        if (tok_.t == Tok::Name) {
          Lexer save_lex = lex_;
          Token save_tok = tok_;
          std::string var = tok_.text;
          advance();
          if (tok_.t == Tok::In) {
            advance();
            if (tok_.t != Tok::Name) {
              fail("array name expected");
              return nullptr;
            }
            std::string arr = tok_.text;
            advance();
            if (tok_.t == Tok::RParen) {
              advance();
              auto body = simple_or_block();
              if (!body) return nullptr;
              auto n = mk(NK::ForIn);
              n->s = var;
              auto an = mk(NK::Var);
              an->s = arr;
              n->a = {an, body};
              return n;
            }
          }
          lex_ = save_lex;
          tok_ = save_tok;
        }
        // Each of the three clauses may be left out and is then null; newlines are allowed after
        // each ';'.
        NodeP init, cond, step;
        if (tok_.t != Tok::Semi && !(init = simple_expr_stmt())) return nullptr;
        if (!expect(Tok::Semi, ";")) return nullptr;
        skip_newlines();
        if (tok_.t != Tok::Semi && !(cond = expr())) return nullptr;
        if (!expect(Tok::Semi, ";")) return nullptr;
        skip_newlines();
        if (tok_.t != Tok::RParen && !(step = simple_expr_stmt())) return nullptr;
        if (!expect(Tok::RParen, ")")) return nullptr;
        // "for (...);" has an empty body.
        if (tok_.t == Tok::Semi) {
          advance();
          auto n = mk(NK::For);
          n->a = {init, cond, step, mk(NK::Block)};
          return n;
        }
        auto body = simple_or_block();
        if (!body) return nullptr;
        auto n = mk(NK::For);
        n->a = {init, cond, step, body};
        return n;
      }
      case Tok::Semi:
        advance();
        return mk(NK::Block);
      default: {
        auto s = simple_statement();
        if (!s || !end_simple()) return nullptr;
        return s;
      }
    }
  }

  // Wraps an expression so that exec evaluates it and throws the value away.
  NodeP simple_expr_stmt() {
    auto e = expr();
    if (!e) return nullptr;
    auto n = mk(NK::ExprStmt);
    n->a = {e};
    return n;
  }

  NodeP simple_statement() {
    switch (tok_.t) {
      case Tok::Print:
      case Tok::Printf: {
        auto n = mk(tok_.t == Tok::Print ? NK::Print : NK::Printf);
        advance();
        // in_print_ makes compare() leave an unparenthesised '>' to be a redirection; depth_ 0
        // marks print's own expression list.
        in_print_ = true;
        depth_ = 0;
        // With no expression list, print prints $0.
        if (tok_.t != Tok::Semi && tok_.t != Tok::Newline && tok_.t != Tok::RBrace &&
            tok_.t != Tok::Gt && tok_.t != Tok::Append && tok_.t != Tok::Pipe && tok_.t != Tok::End) {
          auto list = expr_list();
          if (list.empty()) return nullptr;
          // "print (a, b)" parses as one Group, which is unwrapped here so that it prints like
          // "print a, b".
          if (list.size() == 1 && list[0]->k == NK::Group) list = list[0]->a;
          n->a = list;
        }
        in_print_ = false;
        if (n->k == NK::Printf && n->a.empty()) {
          fail("printf: no format");
          return nullptr;
        }
        if (tok_.t == Tok::Gt || tok_.t == Tok::Append || tok_.t == Tok::Pipe) {
          n->op = tok_.t;
          advance();
          // The target is one additive expression with no concatenation, so a name built from
          // pieces must be parenthesised: print 1 > ("a" n).
          auto dest = concat(true);
          if (!dest) return nullptr;
          n->a.insert(n->a.begin(), dest);  // a[0] is the destination when op is set
        }
        return n;
      }
      case Tok::Next: advance(); return mk(NK::Next);
      case Tok::Nextfile: advance(); return mk(NK::Nextfile);
      case Tok::Break: advance(); return mk(NK::Break);
      case Tok::Continue: advance(); return mk(NK::Continue);
      case Tok::Exit:
      case Tok::Return: {
        // exit and return take an optional expression.
        auto n = mk(tok_.t == Tok::Exit ? NK::Exit : NK::Return);
        advance();
        if (tok_.t != Tok::Semi && tok_.t != Tok::Newline && tok_.t != Tok::RBrace && tok_.t != Tok::End) {
          auto e = expr();
          if (!e) return nullptr;
          n->a = {e};
        }
        return n;
      }
      // "delete a" empties the whole array, while "delete a[i, j]" removes one key, built as a
      // subscript is.
      case Tok::Delete: {
        advance();
        if (tok_.t != Tok::Name) {
          fail("delete needs an array");
          return nullptr;
        }
        auto n = mk(NK::Delete);
        n->s = tok_.text;
        advance();
        if (tok_.t == Tok::LBracket) {
          advance();
          n->a = expr_list();
          if (n->a.empty() || !expect(Tok::RBracket, "]")) return nullptr;
        }
        return n;
      }
      default:
        return simple_expr_stmt();
    }
  }

  // Parses a comma-separated list, with newlines allowed after commas; an empty result means
  // failure, because a successful list always has at least one item.
  std::vector<NodeP> expr_list() {
    struct Restore {
      bool& flag;
      bool saved;
      ~Restore() { flag = saved; }
    } restore{in_print_, in_print_};
    // Inside brackets and argument lists '>' compares again; print's own list keeps the mode.
    if (depth_++ > 0) in_print_ = false;
    struct Depth {
      int& d;
      ~Depth() { --d; }
    } depth{depth_};
    std::vector<NodeP> out;
    auto e = expr();
    if (!e) return {};
    out.push_back(e);
    while (tok_.t == Tok::Comma) {
      advance();
      skip_newlines();
      e = expr();
      if (!e) return {};
      out.push_back(e);
    }
    return out;
  }

  static bool is_lvalue(const NodeP& n) { return n->k == NK::Var || n->k == NK::Field || n->k == NK::Index; }

  NodeP expr() { return ternary(); }

  // Also parses assignment, which is right-associative: "a = b = 1" sets both. Assignment is taken
  // only when the left side is a variable, field or element; for "1 = 2" the '=' is left to the
  // caller, which then fails.
  NodeP ternary() {
    if (++nesting_ > kMaxNesting) {
      fail("program nested too deeply");
      return nullptr;
    }
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{nesting_};
    auto c = or_expr();
    if (!c) return nullptr;
    // "c ? t : f" is right-associative, and newlines are allowed around '?' and ':'.
    if (tok_.t == Tok::Question) {
      advance();
      skip_newlines();
      auto t = ternary();
      if (!t) return nullptr;
      skip_newlines();
      if (!expect(Tok::Colon, ":")) return nullptr;
      skip_newlines();
      auto f = ternary();
      if (!f) return nullptr;
      auto n = mk(NK::Cond);
      n->a = {c, t, f};
      return n;
    }
    if (is_lvalue(c)) {
      Tok t = tok_.t;
      if (t == Tok::Assign || t == Tok::AddAssign || t == Tok::SubAssign || t == Tok::MulAssign ||
          t == Tok::DivAssign || t == Tok::ModAssign || t == Tok::PowAssign) {
        advance();
        skip_newlines();
        auto v = ternary();
        if (!v) return nullptr;
        auto n = mk(NK::Assign);
        n->op = t;
        n->a = {c, v};
        return n;
      }
    }
    return c;
  }

  NodeP or_expr() {
    auto l = and_expr();
    while (l && tok_.t == Tok::Or) {
      advance();
      skip_newlines();
      auto r = and_expr();
      if (!r) return nullptr;
      auto n = mk(NK::Or);
      n->a = {l, r};
      l = n;
    }
    return l;
  }

  NodeP and_expr() {
    auto l = in_expr();
    while (l && tok_.t == Tok::And) {
      advance();
      skip_newlines();
      auto r = in_expr();
      if (!r) return nullptr;
      auto n = mk(NK::And);
      n->a = {l, r};
      l = n;
    }
    return l;
  }

  // "k in a" tests for a key; a parenthesised list, as in "(i, j) in a", supplies several
  // subscripts from the Group's items.
  NodeP in_expr() {
    auto l = match_expr();
    while (l && tok_.t == Tok::In) {
      advance();
      if (tok_.t != Tok::Name) {
        fail("array name expected after in");
        return nullptr;
      }
      auto n = mk(NK::In);
      n->s = tok_.text;
      advance();
      n->a = l->k == NK::Group ? l->a : std::vector<NodeP>{l};
      l = n;
    }
    return l;
  }

  // The right operand is a regex literal or any expression whose string value is used as a dynamic
  // regex.
  NodeP match_expr() {
    auto l = compare();
    while (l && (tok_.t == Tok::Match || tok_.t == Tok::NoMatch)) {
      bool neg = tok_.t == Tok::NoMatch;
      advance();
      auto r = compare();
      if (!r) return nullptr;
      auto n = mk(NK::MatchOp);
      n->negate = neg;
      n->a = {l, r};
      l = n;
    }
    return l;
  }

  // Non-associative: one comparison at most, so in "a < b < c" the second '<' is left unparsed and
  // the statement fails. Inside print's own list '>' is not taken here.
  NodeP compare() {
    auto l = concat(false);
    if (!l) return nullptr;
    Tok t = tok_.t;
    if (t == Tok::Lt || t == Tok::Le || t == Tok::Ne || t == Tok::Eq || t == Tok::Ge ||
        (t == Tok::Gt && !in_print_)) {
      advance();
      auto r = concat(false);
      if (!r) return nullptr;
      auto n = mk(NK::Compare);
      n->op = t;
      n->a = {l, r};
      return n;
    }
    return l;
  }

  // Concatenation goes on while the next token can start an operand.
  bool starts_operand() const {
    switch (tok_.t) {
      case Tok::Number: case Tok::String: case Tok::Regex: case Tok::Name: case Tok::FuncName:
      case Tok::Builtin: case Tok::Dollar: case Tok::Not: case Tok::LParen: case Tok::Minus:
      case Tok::Plus: case Tok::Incr: case Tok::Decr:
        return true;
      default:
        return false;
    }
  }

  // Concatenation: adjacent operands. `no_gt` is for redirection targets.
  NodeP concat(bool redirect_target) {
    // "a b c" builds left-associated Concat nodes; a redirection target stops after one additive
    // expression.
    auto l = additive();
    if (redirect_target) return l;
    while (l && starts_operand() && tok_.t != Tok::In) {
      auto r = additive();
      if (!r) return nullptr;
      auto n = mk(NK::Concat);
      n->a = {l, r};
      l = n;
    }
    return l;
  }

  // Left-associative: "a - b - c" is (a - b) - c.
  NodeP additive() {
    auto l = multiplicative();
    while (l && (tok_.t == Tok::Plus || tok_.t == Tok::Minus)) {
      Tok op = tok_.t;
      advance();
      auto r = multiplicative();
      if (!r) return nullptr;
      auto n = mk(NK::Binary);
      n->op = op;
      n->a = {l, r};
      l = n;
    }
    return l;
  }

  // Left-associative, like additive.
  NodeP multiplicative() {
    auto l = unary();
    while (l && (tok_.t == Tok::Star || tok_.t == Tok::Slash || tok_.t == Tok::Percent)) {
      Tok op = tok_.t;
      advance();
      auto r = unary();
      if (!r) return nullptr;
      auto n = mk(NK::Binary);
      n->op = op;
      n->a = {l, r};
      l = n;
    }
    return l;
  }

  // Every recursive path of the expression grammar passes through here: bound the nesting so
  // that a hostile program cannot exhaust the stack.
  NodeP unary() {
    if (++nesting_ > kMaxNesting) {
      fail("expression nested too deeply");
      return nullptr;
    }
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{nesting_};
    // Unary operators wrap power, so "-x^2" is -(x^2).
    if (tok_.t == Tok::Not || tok_.t == Tok::Minus || tok_.t == Tok::Plus) {
      Tok op = tok_.t;
      advance();
      auto e = unary();
      if (!e) return nullptr;
      auto n = mk(op == Tok::Not ? NK::Not : op == Tok::Minus ? NK::Neg : NK::UPlus);
      n->a = {e};
      return n;
    }
    return power();
  }

  // Right-associative through unary_power: "2^3^2" is 2^9, which is 512.
  NodeP power() {
    auto b = postfix();
    if (b && tok_.t == Tok::Caret) {
      advance();
      auto e = unary_power();  // right associative, binds tighter than unary minus on the left
      if (!e) return nullptr;
      auto n = mk(NK::Binary);
      n->op = Tok::Caret;
      n->a = {b, e};
      return n;
    }
    return b;
  }

  // The exponent may carry its own sign: "2^-1" is 0.5.
  NodeP unary_power() {
    if (++nesting_ > kMaxNesting) {
      fail("program nested too deeply");
      return nullptr;
    }
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{nesting_};
    if (tok_.t == Tok::Minus || tok_.t == Tok::Plus || tok_.t == Tok::Not) {
      Tok op = tok_.t;
      advance();
      auto e = unary_power();
      if (!e) return nullptr;
      auto n = mk(op == Tok::Not ? NK::Not : op == Tok::Minus ? NK::Neg : NK::UPlus);
      n->a = {e};
      return n;
    }
    return power();
  }

  // A prefix ++ or -- needs a variable, field or element after it; a postfix one is taken only
  // when the primary is one of these.
  NodeP postfix() {
    if (++nesting_ > kMaxNesting) {
      fail("program nested too deeply");
      return nullptr;
    }
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{nesting_};
    if (tok_.t == Tok::Incr || tok_.t == Tok::Decr) {
      NK k = tok_.t == Tok::Incr ? NK::PreInc : NK::PreDec;
      advance();
      auto e = postfix();
      if (!e) return nullptr;
      if (!is_lvalue(e)) {
        fail("++ or -- needs a variable");
        return nullptr;
      }
      auto n = mk(k);
      n->a = {e};
      return n;
    }
    auto p = primary();
    if (p && is_lvalue(p) && (tok_.t == Tok::Incr || tok_.t == Tok::Decr)) {
      auto n = mk(tok_.t == Tok::Incr ? NK::PostInc : NK::PostDec);
      advance();
      n->a = {p};
      return n;
    }
    return p;
  }

  // Every operand form; each case consumes its tokens and leaves tok_ on the token after them.
  NodeP primary() {
    if (++nesting_ > kMaxNesting) {
      fail("program nested too deeply");
      return nullptr;
    }
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{nesting_};
    switch (tok_.t) {
      case Tok::Number: {
        auto n = mk(NK::Num);
        n->n = tok_.num;
        advance();
        return n;
      }
      case Tok::String: {
        auto n = mk(NK::Str);
        n->s = tok_.text;
        advance();
        return n;
      }
      case Tok::Regex: {
        auto n = mk(NK::Regex);
        // The regex is compiled once, here; compile_re writes the error itself.
        n->re = compile_re(tok_.text);
        if (!n->re) return nullptr;
        n->s = tok_.text;
        advance();
        return n;
      }
      // '$' binds to a primary, so "$NF-1" is ($NF)-1 and "$i++" increments field i; "$-1", "$++i"
      // and "$--i" go through unary for the operand.
      case Tok::Dollar: {
        advance();
        NodeP e;
        if (tok_.t == Tok::Incr || tok_.t == Tok::Decr || tok_.t == Tok::Minus) e = unary();
        else e = primary();
        if (!e) return nullptr;
        auto n = mk(NK::Field);
        n->a = {e};
        return n;
      }
      // A list in parentheses yields its single expression, or a Group when it has several items,
      // which only 'in' and print use. in_print_ is off so that '>' compares inside the
      // parentheses.
      case Tok::LParen: {
        advance();
        bool saved = in_print_;
        in_print_ = false;
        auto list = expr_list();
        in_print_ = saved;
        if (list.empty() || !expect(Tok::RParen, ")")) return nullptr;
        if (list.size() == 1) return list[0];
        auto g = mk(NK::Group);
        g->a = list;
        return g;
      }
      // A name followed by '[' is an array element, with a comma list of subscripts.
      case Tok::Name: {
        std::string name = tok_.text;
        advance();
        if (tok_.t == Tok::LBracket) {
          advance();
          auto n = mk(NK::Index);
          n->s = name;
          n->a = expr_list();
          if (n->a.empty() || !expect(Tok::RBracket, "]")) return nullptr;
          return n;
        }
        auto n = mk(NK::Var);
        n->s = name;
        return n;
      }
      // A user function call, which may have no arguments.
      case Tok::FuncName: {
        auto n = mk(NK::Call);
        n->s = tok_.text;
        advance();
        if (!expect(Tok::LParen, "(")) return nullptr;
        if (tok_.t != Tok::RParen) {
          n->a = expr_list();
          if (n->a.empty()) return nullptr;
        }
        if (!expect(Tok::RParen, ")")) return nullptr;
        return n;
      }
      // Builtins need parentheses, except length: a bare "length" means the length of $0.
      case Tok::Builtin: {
        auto n = mk(NK::Builtin);
        n->s = tok_.text;
        advance();
        if (tok_.t == Tok::LParen) {
          advance();
          if (tok_.t != Tok::RParen) {
            n->a = expr_list();
            if (n->a.empty()) return nullptr;
          }
          if (!expect(Tok::RParen, ")")) return nullptr;
        } else if (n->s != "length") {
          fail(n->s + " needs arguments");
          return nullptr;
        }
        return n;
      }
      // "getline", "getline var" and "getline < src". For the file form s is "file", a[0] is the
      // source and any target moves to a[1]; in the plain form a[0], when present, is the target.
      case Tok::Getline: {
        advance();
        auto n = mk(NK::Getline);
        if (tok_.t == Tok::Name || tok_.t == Tok::Dollar) {
          auto target = primary();
          if (!target) return nullptr;
          n->a.push_back(target);
        }
        if (tok_.t == Tok::Lt) {
          advance();
          auto src = concat(true);
          if (!src) return nullptr;
          n->s = "file";
          n->a.insert(n->a.begin(), src);
        }
        return n;
      }
      default:
        fail("syntax error");
        return nullptr;
    }
  }

  // Parse-time regex compilation; the error names the regex as written.
  std::shared_ptr<Pattern> compile_re(const std::string& text) {
    std::string err;
    auto p = Pattern::compile(text, RegexSyntax::Extended, false, err);
    if (!p) {
      error_ = "regular expression /" + text + "/: " + err;
      return nullptr;
    }
    return std::make_shared<Pattern>(std::move(*p));
  }

  // lex_ is copied when the parser backtracks; tok_ is the current lookahead.
  Lexer lex_;
  Token tok_;
  std::string& error_;
  bool in_print_ = false;
  int depth_ = 0;  // nesting of expression lists (0: print's own list)
  // Bounds nesting_, the number of active calls among block, statement, ternary, unary,
  // unary_power, postfix and primary. Each parenthesis level costs several of them, so the limit
  // is reached well before 1000 source levels.
  static constexpr int kMaxNesting = 1000;
  int nesting_ = 0;
};

}  // namespace

AwkProgram::AwkProgram() = default;
AwkProgram::~AwkProgram() = default;
AwkProgram::AwkProgram(AwkProgram&&) noexcept = default;
AwkProgram& AwkProgram::operator=(AwkProgram&&) noexcept = default;

namespace {

// Depth of the deepest tree, walked without recursion. Long operator chains (a a a ..., 1+1+...)
// are parsed by loops but evaluated recursively, so their depth is bounded here.
size_t tree_depth(const NodeP& root) {
  size_t deepest = 0;
  // An explicit stack of (node, depth) pairs, so measuring even a long degenerate chain cannot
  // overflow the call stack. "1+1+1" is Binary(Binary(1, 1), 1), with depth 3.
  std::vector<std::pair<const AwkNode*, size_t>> todo;
  if (root) todo.emplace_back(root.get(), 1);
  while (!todo.empty()) {
    auto [n, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    for (const auto& k : n->a)
      if (k) todo.emplace_back(k.get(), d + 1);
  }
  return deepest;
}

}  // namespace

// Parses, makes sure a failure always comes with a message, then rejects any rule or function
// whose tree is deeper than 2000, because eval and exec recurse once per tree level.
std::optional<AwkProgram> AwkProgram::compile(std::string_view source, std::string& error) {
  auto impl = std::make_shared<Impl>();
  Parser p(source, error);
  if (!p.parse(*impl)) {
    if (error.empty()) error = "syntax error";
    return std::nullopt;
  }
  constexpr size_t kMaxTreeDepth = 2000;
  size_t depth = 0;
  for (const auto& r : impl->rules)
    depth = std::max({depth, tree_depth(r.pattern), tree_depth(r.pattern2), tree_depth(r.action)});
  for (const auto& [name, f] : impl->functions) depth = std::max(depth, tree_depth(f.body));
  if (depth > kMaxTreeDepth) {
    error = "program nested too deeply";
    return std::nullopt;
  }
  AwkProgram prog;
  prog.impl_ = impl;
  return prog;
}

// ------------------------------------------------------------------------------- interpreter

namespace {

// Num comes from arithmetic, Str from literals, concatenation and string functions, and StrNum
// from input (fields, records, ENVIRON, ARGV, -v assignments), which carries both the text and its
// leading number. Truth and comparison depend on the type.
struct Value {
  enum Type : unsigned char { Num, Str, StrNum } type = StrNum;  // StrNum "" is uninitialised
  double n = 0;
  std::string s;

  static Value num(double d) {
    Value v;
    v.type = Num;
    v.n = d;
    return v;
  }
  static Value str(std::string s) {
    Value v;
    v.type = Str;
    v.s = std::move(s);
    return v;
  }
};

// Reads the leading number of a string as awk does ("3x" is 3, "x" is 0).
double to_number(std::string_view s, bool* whole = nullptr) {
  // whole is set true only when nothing but blanks follows the number: " 12 " is whole, "12x" and
  // "" are not, and "1e5x" gives 100000 but not whole.
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  size_t st = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) {
    if (whole) *whole = false;
    return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t save = i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    } else {
      i = save;
    }
  }
  // strtod sees only the prefix scanned above, so text such as "inf" or "0x10" gives 0, because
  // the scan finds no digits or stops at 'x'.
  double d = std::strtod(std::string(s.substr(st, i - st)).c_str(), nullptr);
  if (whole) {
    size_t j = i;
    while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    *whole = j == s.size();
  }
  return d;
}

// Integral values smaller than 1e16 in magnitude print as integers whatever the format: 3.0 gives
// "3". Others use fmt (CONVFMT or OFMT): 1e20 gives "1e+20" and 0.1 gives "0.1" with "%.6g".
std::string format_number(double d, const std::string& fmt) {
  if (std::isnan(d)) return d < 0 || std::signbit(d) ? "-nan" : "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == std::floor(d) && std::fabs(d) < 1e16) {
    char buf[32];
    // The value is integral and below 1e16 in magnitude, so it fits in a long long.
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(d));
    return buf;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt.c_str(), d);
  return buf;
}

// A name holds either a scalar in v or an array in arr; arr is shared so that an array parameter
// aliases the caller's array.
struct Var {
  Value v;
  std::shared_ptr<std::unordered_map<std::string, Value>> arr;
};

// How a statement ended. Loops consume Break and Continue, main_rules consumes Next and Nextfile,
// call consumes Return, and Exit goes up to run.
enum class Flow { Normal, Break, Continue, Next, Nextfile, Exit, Return };

// Thrown anywhere during evaluation; run turns it into "awk: message" on stderr and status 2.
struct RuntimeError {
  std::string message;
};

constexpr size_t kMaxString = 64u << 20;  // longest string a program may build

// One execution of a program. It holds globals, call frames, the current record and the input
// cursor, and writes everything into res_.
class Runner {
 public:
  // prog and opts are kept by reference and must outlive the Runner. rng_ starts from seed 0, so
  // rand() gives the same sequence on every run until srand is called.
  Runner(const AwkProgram::Impl& prog, const AwkOptions& opts, std::vector<AwkInput> inputs,
         AwkRunResult& result)
      : prog_(prog), opts_(opts), inputs_(std::move(inputs)), res_(result), rng_(0) {}

  // Special variables are set first and -v assignments after them, so an assignment such as FS=:
  // overrides the default. ENVIRON and ARGV values are StrNum.
  void run() {
    set_special("FS", Value::str(opts_.field_separator));
    set_special("OFS", Value::str(" "));
    set_special("ORS", Value::str("\n"));
    set_special("RS", Value::str("\n"));
    set_special("SUBSEP", Value::str("\x1c"));
    set_special("CONVFMT", Value::str("%.6g"));
    set_special("OFMT", Value::str("%.6g"));
    set_special("NR", Value::num(0));
    set_special("FNR", Value::num(0));
    set_special("RSTART", Value::num(0));
    set_special("RLENGTH", Value::num(-1));
    set_special("FILENAME", Value::str(""));
    auto& env = array("ENVIRON");
    for (auto& [k, v] : opts_.environ) env[k] = strnum(v);
    auto& argv = array("ARGV");
    for (size_t i = 0; i < opts_.argv.size(); ++i) argv[std::to_string(i)] = strnum(opts_.argv[i]);
    globals_["ARGC"].v = Value::num(static_cast<double>(opts_.argv.size()));
    for (auto& [k, v] : opts_.assignments) globals_[k].v = strnum(v);
    // One range flag per rule, indexed like prog_.rules.
    range_active_.assign(prog_.rules.size(), false);

    // The outer try turns RuntimeError and StopRun into results; the inner ones treat an exit
    // raised inside a function like an exit at the top level.
    try {
      bool exiting = false;
      try {
        for (const auto& r : prog_.rules) {
          if (r.kind != AwkRule::Begin) continue;
          if (exec(r.action) == Flow::Exit) {
            exiting = true;
            break;
          }
        }
        bool has_main = false;
        // END counts here, so a program with only BEGIN rules reads no input, while an END rule
        // makes every record be read, which sets NR.
        for (const auto& r : prog_.rules) has_main |= r.kind != AwkRule::Begin;
        if (!exiting && has_main) {
          std::string rec;
          // Each record becomes $0 before the main rules run; an exit stops reading.
          while (next_record(rec, true)) {
            set_record(rec);
            if (main_rules() == Flow::Exit) break;
          }
        }
      } catch (const ExitFromFunction&) {
      }
      // exit in BEGIN or in a main rule still runs the END rules; exit there ends them.
      try {
        for (const auto& r : prog_.rules) {
          if (r.kind != AwkRule::End) continue;
          if (exec(r.action) == Flow::Exit) break;
        }
      } catch (const ExitFromFunction&) {
      }
    } catch (const RuntimeError& e) {
      res_.err += "awk: " + e.message + "\n";
      res_.status = 2;
      return;
    } catch (const StopRun&) {
      res_.stopped = true;
      return;
    }
    // The status given by exit, or 0.
    res_.status = exit_code_;
  }

 private:
  // Thrown when should_stop answers true; it ends the run at once without END rules.
  struct StopRun {};

  // Input text keeps its string and also caches its leading number, so it can compare numerically
  // when it looks like a number.
  Value strnum(const std::string& s) {
    Value v;
    v.type = Value::StrNum;
    v.s = s;
    v.n = to_number(s);
    return v;
  }

  void set_special(const std::string& name, Value v) { globals_[name].v = std::move(v); }

  // Creates the array on first use; lookup creates an unknown name as a global.
  std::unordered_map<std::string, Value>& array(const std::string& name) {
    Var* var = lookup(name);
    if (!var->arr) var->arr = std::make_shared<std::unordered_map<std::string, Value>>();
    return *var->arr;
  }

  // Only the innermost frame, the current function's parameters, is searched before the globals,
  // so a function never sees its caller's locals. An unknown name is inserted into globals_ as an
  // uninitialised value.
  Var* lookup(const std::string& name) {
    if (!frames_.empty()) {
      auto it = frames_.back().find(name);
      if (it != frames_.back().end()) return &it->second;
    }
    return &globals_[name];
  }

  // ---- values
  std::string to_str(const Value& v) {
    // Strings come back unchanged; numbers go through CONVFMT, except integral ones, which print
    // exactly.
    if (v.type != Value::Num) return v.s;
    return format_number(v.n, globals_["CONVFMT"].v.s);
  }
  // Like to_str but with OFMT; used for print items and %s.
  std::string to_output_str(const Value& v) {
    if (v.type != Value::Num) return v.s;
    return format_number(v.n, globals_["OFMT"].v.s);
  }
  // A Str is parsed each time, while a StrNum uses the number cached by strnum.
  static double to_num(const Value& v) { return v.type == Value::Str ? to_number(v.s) : v.n; }
  // A StrNum is true when it is a whole number other than 0, and otherwise when it is not empty:
  // "0" and " 0 " are false, "0x" is true.
  static bool to_bool(const Value& v) {
    if (v.type == Value::Num) return v.n != 0;
    if (v.type == Value::Str) return !v.s.empty();
    bool whole = false;
    double d = to_number(v.s, &whole);
    return whole ? d != 0 : !v.s.empty();
  }
  // An unset variable counts as numeric, so x == 0 holds for it; the StrNum "10" is numeric, "10a"
  // is not.
  static bool looks_numeric(const Value& v) {
    if (v.type == Value::Num) return true;
    if (v.type == Value::Str) return false;
    if (v.s.empty()) return true;  // uninitialised
    bool whole = false;
    to_number(v.s, &whole);
    return whole;
  }

  // ---- records and fields
  void set_record(const std::string& text) {
    // Fields are split again lazily, on first access.
    record_ = text;
    fields_split_ = false;
    record_dirty_ = false;
  }
  // Splitting happens on first field access, with FS as it is then, so changing FS inside a main
  // rule already affects $1 of the current record if no field was read yet.
  void split_fields() {
    if (fields_split_) return;
    fields_.clear();
    split_into(record_, globals_["FS"].v, fields_);
    fields_split_ = true;
  }
  // Three modes. FS " " splits on runs of spaces, tabs and newlines and ignores them at both ends
  // ("  a b " gives a, b). Any other single character except backslash separates literally and
  // keeps empty fields (':' on "a::b" gives a, "", b). Anything else is a regex. Empty text gives
  // no fields.
  void split_into(const std::string& text, const Value& fsv, std::vector<std::string>& out) {
    std::string fs = to_str(fsv);
    if (fs == " ") {
      size_t i = 0;
      while (true) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
        if (i >= text.size()) break;
        size_t st = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
        out.push_back(text.substr(st, i - st));
      }
      return;
    }
    if (text.empty()) return;
    if (fs.size() == 1 && fs != "\\") {
      // Any single character other than a space separates fields literally.
      char c = fs[0];
      {
        size_t st = 0;
        while (true) {
          size_t e = text.find(c, st);
          if (e == std::string::npos) {
            out.push_back(text.substr(st));
            break;
          }
          out.push_back(text.substr(st, e - st));
          st = e + 1;
        }
        return;
      }
    }
    const Pattern& re = regex_for(fs);
    size_t st = 0, pos = 0;
    Match m;
    // Empty regex matches are stepped over without moving st, so no text is lost; FS "[,;]" on
    // "a,b;c" gives a, b, c.
    while (pos <= text.size() && re.search(text, pos, m)) {
      if (m.end == m.begin) {
        pos = m.begin + 1;
        continue;
      }
      out.push_back(text.substr(st, m.begin - st));
      st = pos = m.end;
    }
    out.push_back(text.substr(st));
  }
  // Joins the fields with the current OFS: after $2 = "x" on "a b c" with OFS "-", $0 is "a-x-c".
  void rebuild_record() {
    std::string ofs = to_str(globals_["OFS"].v);
    std::string r;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i) r += ofs;
      r += fields_[i];
    }
    record_ = std::move(r);
    record_dirty_ = false;
  }
  // A negative index is a runtime error; an index past NF gives an uninitialised value, empty and
  // equal to 0.
  Value get_field(long long i) {
    if (i < 0) throw RuntimeError{"trying to access out of range field " + std::to_string(i)};
    if (i == 0) {
      if (record_dirty_) rebuild_record();
      return strnum(record_);
    }
    split_fields();
    if (static_cast<size_t>(i) > fields_.size()) return Value{};
    return strnum(fields_[static_cast<size_t>(i) - 1]);
  }
  // Assigning past NF pads with empty fields: $5 = "x" on "a b c" gives NF 5 and "a b c  x".
  // Assigning $0 replaces the record, which is split again on the next field access.
  void set_field(long long i, const std::string& s) {
    if (i < 0) throw RuntimeError{"trying to access out of range field " + std::to_string(i)};
    if (i == 0) {
      set_record(s);
      return;
    }
    split_fields();
    if (static_cast<size_t>(i) > fields_.size()) fields_.resize(static_cast<size_t>(i));
    fields_[static_cast<size_t>(i) - 1] = s;
    rebuild_record();
  }

  // ---- input
  bool next_record(std::string& out, bool main) {
    (void)main;
    while (true) {
      if (cur_input_ >= inputs_.size() && !(inputs_.empty() && !used_stdin_)) return false;
      if (inputs_.empty()) {
        // no operands: standard input was supplied as the only input by the caller
        return false;
      }
      // Operands of the form name=value are applied when reading reaches them, so they take effect
      // between the files around them. An empty input list gives no records.
      AwkInput& in = inputs_[cur_input_];
      if (in.is_assignment) {
        size_t eq = in.name.find('=');
        globals_[in.name.substr(0, eq)].v = strnum(in.name.substr(eq + 1));
        ++cur_input_;
        continue;
      }
      // FNR restarts and FILENAME changes at the start of each input.
      if (input_pos_ == 0 && !input_started_) {
        input_started_ = true;
        globals_["FNR"].v = Value::num(0);
        globals_["FILENAME"].v = Value::str(in.name);
      }
      // RS is read for every record, so a change applies from the next one; only its first byte is
      // used, so RS "ab" splits at 'a'.
      std::string rs = to_str(globals_["RS"].v);
      const std::string& t = in.text;
      // Paragraph mode: leading newlines are skipped, a record ends at a blank line, and trailing
      // newlines are dropped from the last one. "a\nb\n\n\nc\n" gives "a\nb" and "c".
      if (rs.empty()) {
        // Paragraph mode: records are separated by blank lines.
        while (input_pos_ < t.size() && t[input_pos_] == '\n') ++input_pos_;
        if (input_pos_ >= t.size()) {
          advance_input();
          continue;
        }
        size_t e = t.find("\n\n", input_pos_);
        if (e == std::string::npos) {
          out = t.substr(input_pos_);
          while (!out.empty() && out.back() == '\n') out.pop_back();
          input_pos_ = t.size();
        } else {
          out = t.substr(input_pos_, e - input_pos_);
          input_pos_ = e + 2;
        }
      } else {
        if (input_pos_ >= t.size()) {
          advance_input();
          continue;
        }
        char sep = rs[0];
        size_t e = t.find(sep, input_pos_);
        // A last record without a trailing separator is still returned, and a trailing separator
        // makes no empty record: "a\nb\n" gives 2 records.
        if (e == std::string::npos) {
          out = t.substr(input_pos_);
          input_pos_ = t.size();
        } else {
          out = t.substr(input_pos_, e - input_pos_);
          input_pos_ = e + 1;
        }
      }
      globals_["NR"].v = Value::num(to_num(globals_["NR"].v) + 1);
      globals_["FNR"].v = Value::num(to_num(globals_["FNR"].v) + 1);
      // should_stop is asked once every 1024 records.
      if (opts_.should_stop && (++records_ & 0x3FF) == 0 && opts_.should_stop()) throw StopRun{};
      return true;
    }
  }
  // Also used by nextfile: the next read starts the following input.
  void advance_input() {
    ++cur_input_;
    input_pos_ = 0;
    input_started_ = false;
  }

  // ---- rules
  Flow main_rules() {
    // Runs each Main rule in order against the current record. A range starts on a record matching
    // pattern and includes the record matching pattern2: /a/,/b/ over the lines a, x, b, y matches
    // a, x and b.
    for (size_t i = 0; i < prog_.rules.size(); ++i) {
      const AwkRule& r = prog_.rules[i];
      if (r.kind != AwkRule::Main) continue;
      bool match;
      if (r.pattern2) {
        if (range_active_[i]) {
          match = true;
          if (to_bool(eval(r.pattern2))) range_active_[i] = false;
        } else if (to_bool(eval(r.pattern))) {
          match = true;
          // When the same record matches both ends, the range closes at once.
          range_active_[i] = !to_bool(eval(r.pattern2));
        } else {
          match = false;
        }
      } else {
        match = !r.pattern || to_bool(eval(r.pattern));
      }
      if (!match) continue;
      Flow f;
      if (!r.action) {
        // A rule with no action prints $0 followed by ORS.
        out(to_str(get_field(0)) + to_str(globals_["ORS"].v));
        f = Flow::Normal;
      } else {
        f = exec(r.action);
      }
      // next ends the rules for this record; nextfile also moves the input on, so the following
      // read starts the next input.
      if (f == Flow::Next) return Flow::Normal;
      if (f == Flow::Nextfile) {
        advance_input();
        return Flow::Normal;
      }
      if (f == Flow::Exit) return Flow::Exit;
    }
    return Flow::Normal;
  }

  // Output accumulates in res_.out; going past max_output is a runtime error, which gives status
  // 2.
  void out(const std::string& s) {
    res_.out += s;
    if (res_.out.size() > opts_.max_output) throw RuntimeError{"output too large"};
  }

  // ---- statements
  Flow exec(const NodeP& n) {
    // Returns how the statement ended; loops absorb Break and Continue and hand every other flow
    // up.
    if (!n) return Flow::Normal;
    switch (n->k) {
      case NK::Block:
        for (const auto& s : n->a) {
          Flow f = exec(s);
          if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
      case NK::ExprStmt: eval(n->a[0]); return Flow::Normal;
      case NK::Print:
      case NK::Printf: return print(n);
      case NK::If:
        if (to_bool(eval(n->a[0]))) return exec(n->a[1]);
        if (n->a.size() > 2) return exec(n->a[2]);
        return Flow::Normal;
      case NK::While:
        // tick() polls for a stop request in every kind of loop.
        while (to_bool(eval(n->a[0]))) {
          tick();
          Flow f = exec(n->a[1]);
          if (f == Flow::Break) break;
          if (f == Flow::Continue) continue;
          if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
      case NK::Do:
        do {
          tick();
          Flow f = exec(n->a[0]);
          if (f == Flow::Break) break;
          // continue in a do loop still evaluates the condition.
          if (f == Flow::Continue) continue;
          if (f != Flow::Normal) return f;
        } while (to_bool(eval(n->a[1])));
        return Flow::Normal;
      case NK::For:
        if (n->a[0]) exec(n->a[0]);
        // A missing condition loops until break; continue still runs the step clause.
        while (!n->a[1] || to_bool(eval(n->a[1]))) {
          tick();
          Flow f = exec(n->a[3]);
          if (f == Flow::Break) break;
          if (f != Flow::Normal && f != Flow::Continue) return f;
          if (n->a[2]) exec(n->a[2]);
        }
        return Flow::Normal;
      case NK::ForIn: {
        // The keys are copied and sorted first, so the order is fixed and the body may change the
        // array; keys deleted meanwhile are skipped. Numeric keys come first by value, then the
        // others by byte order: {"10", "9", "b", "a"} run as 9, 10, a, b.
        auto& arr = array(n->a[0]->s);
        std::vector<std::string> keys;
        keys.reserve(arr.size());
        for (auto& [k, v] : arr) keys.push_back(k);
        std::sort(keys.begin(), keys.end(), [](const std::string& x, const std::string& y) {
          bool wx = false, wy = false;
          double a = to_number(x, &wx), b = to_number(y, &wy);
          if (wx && wy && !x.empty() && !y.empty() && a != b) return a < b;
          if (wx != wy && !x.empty() && !y.empty()) return wx;
          return x < y;
        });
        for (const auto& k : keys) {
          tick();
          if (!arr.count(k)) continue;
          // The loop variable gets the key as a StrNum, so numeric keys compare numerically in the
          // body.
          assign_name(n->s, strnum(k));
          Flow f = exec(n->a[1]);
          if (f == Flow::Break) break;
          if (f == Flow::Continue) continue;
          if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
      }
      case NK::Next: return Flow::Next;
      case NK::Nextfile: return Flow::Nextfile;
      case NK::Break: return Flow::Break;
      case NK::Continue: return Flow::Continue;
      case NK::Exit:
        // The exit code is the number truncated to int: "exit 3.7" gives 3.
        if (!n->a.empty()) exit_code_ = static_cast<int>(to_num(eval(n->a[0])));
        exit_requested_ = true;
        return Flow::Exit;
      case NK::Return:
        // return without a value yields an uninitialised value.
        return_value_ = n->a.empty() ? Value{} : eval(n->a[0]);
        return Flow::Return;
      case NK::Delete: {
        auto& arr = array(n->s);
        if (n->a.empty()) arr.clear();
        else arr.erase(subscript(n->a));
        return Flow::Normal;
      }
      default:
        // Expression kinds used as statements, such as a bare getline.
        eval(n);
        return Flow::Normal;
    }
  }

  void tick() {
    // should_stop is asked once every 65536 loop turns.
    if (opts_.should_stop && (++ticks_ & 0xFFFF) == 0 && opts_.should_stop()) throw StopRun{};
  }

  Flow print(const NodeP& n) {
    // With a redirection, a[0] is the destination, so the items start at a[1]. print joins its
    // items with OFS and adds ORS; printf formats its first item with the rest as arguments and
    // adds nothing.
    size_t first = n->op == Tok::End ? 0 : 1;
    std::string text;
    if (n->k == NK::Print) {
      std::string ofs = to_str(globals_["OFS"].v);
      if (n->a.size() == first) {
        text = to_str(get_field(0));
      } else {
        for (size_t i = first; i < n->a.size(); ++i) {
          if (i > first) text += ofs;
          // Numbers go through OFMT, so print 3.14159265 gives "3.14159" with the default "%.6g".
          text += to_output_str(eval(n->a[i]));
        }
      }
      text += to_str(globals_["ORS"].v);
    } else {
      std::vector<Value> args;
      for (size_t i = first + 1; i < n->a.size(); ++i) args.push_back(eval(n->a[i]));
      text = sprintf(to_str(eval(n->a[first])), args);
    }
    if (n->op == Tok::End) {
      out(text);
      return Flow::Normal;
    }
    std::string dest = to_str(eval(n->a[0]));
    if (n->op == Tok::Pipe) throw RuntimeError{"output to a command is not supported"};
    // "/dev/stdout" and "-" go to the normal output and "/dev/stderr" to res_.err. Any other name
    // gets one entry in res_.files, to which every later write in the run appends; the first
    // write's operator decides the append flag.
    if (dest == "/dev/stdout" || dest == "-") {
      out(text);
    } else if (dest == "/dev/stderr") {
      res_.err += text;
    } else {
      auto it = file_index_.find(dest);
      if (it == file_index_.end()) {
        file_index_[dest] = res_.files.size();
        res_.files.push_back({dest, text, n->op == Tok::Append});
      } else {
        res_.files[it->second].content += text;
      }
    }
    return Flow::Normal;
  }

  // Copies plain text and rebuilds each conversion for snprintf. Flags are copied, width and
  // precision are clamped to 1 << 20, and length modifiers are dropped, with ll or s added so the
  // C type matches the value passed. Missing arguments are uninitialised (0 or ""); extra ones are
  // ignored.
  std::string sprintf(const std::string& fmt, const std::vector<Value>& args) {
    std::string outs;
    size_t ai = 0;
    auto next_arg = [&]() -> Value { return ai < args.size() ? args[ai++] : Value{}; };
    for (size_t i = 0; i < fmt.size(); ++i) {
      char c = fmt[i];
      if (c != '%') {
        outs += c;
        continue;
      }
      // "%%" prints one '%'.
      if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
        outs += '%';
        ++i;
        continue;
      }
      std::string spec = "%";
      size_t j = i + 1;
      while (j < fmt.size() && std::strchr("-+ #0", fmt[j])) spec += fmt[j++];
      // Widths and precisions are clamped so that a format cannot ask for gigabytes.
      constexpr long long kMaxWidth = 1 << 20;
      auto number_part = [&]() {
        long long v = 0;
        bool any = false;
        if (j < fmt.size() && fmt[j] == '*') {
          double d = to_num(next_arg());
          // A negative '*' width adds the '-' flag (left-justify); a negative '*' precision
          // becomes 0.
          if (d < 0 && spec.back() != '.') {
            spec += '-';
            d = -d;
          }
          v = d > kMaxWidth ? kMaxWidth : static_cast<long long>(d < 0 ? 0 : d);
          any = true;
          ++j;
        } else {
          while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) {
            // Digits accumulate up to the clamp: "%99999999d" gets width 1048576.
            v = std::min(kMaxWidth, v * 10 + (fmt[j++] - '0'));
            any = true;
          }
        }
        if (any) spec += std::to_string(v);
      };
      number_part();
      if (j < fmt.size() && fmt[j] == '.') {
        spec += fmt[j++];
        number_part();
      }
      while (j < fmt.size() && std::strchr("hlLqjzt", fmt[j])) ++j;  // length modifiers ignored
      // A format that ends inside a conversion is copied literally from its '%': "abc%5" prints
      // "abc%5".
      if (j >= fmt.size()) {
        outs += fmt.substr(i);
        break;
      }
      char conv = fmt[j];
      auto format = [&](auto value) {
        // Measures the text with a null buffer, then formats into a string of that size plus room
        // for the terminating NUL, which is then cut off.
        int need = std::snprintf(nullptr, 0, spec.c_str(), value);
        if (need <= 0) return std::string();
        std::string text(static_cast<size_t>(need) + 1, '\0');
        std::snprintf(text.data(), text.size(), spec.c_str(), value);
        text.resize(static_cast<size_t>(need));
        return text;
      };
      std::string piece;
      switch (conv) {
        case 'd': case 'i': {
          double d = to_num(next_arg());
          spec += "lld";
          // The value is truncated toward zero: 3.9 prints 3 and -2.5 prints -2.
          piece = format(static_cast<long long>(d));
          break;
        }
        case 'o': case 'x': case 'X': case 'u': {
          double d = to_num(next_arg());
          spec += "ll";
          spec += conv;
          // Unsigned conversions go through long long, so -1 with %x prints ffffffffffffffff.
          piece = format(static_cast<unsigned long long>(static_cast<long long>(d)));
          break;
        }
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': {
          spec += conv;
          piece = format(to_num(next_arg()));
          break;
        }
        case 'c': {
          Value v = next_arg();
          std::string ch;
          // A number gives the byte with that code (65 gives "A"); anything else gives its first
          // byte.
          if (v.type == Value::Num) ch = std::string(1, static_cast<char>(static_cast<int>(v.n)));
          else ch = to_str(v).substr(0, 1);
          spec += 's';
          piece = format(ch.c_str());
          break;
        }
        case 's': {
          std::string str = to_output_str(next_arg());
          spec += 's';
          piece = format(str.c_str());
          break;
        }
        default:
          // An unknown conversion prints the specification as written in the format, and consumes
          // no argument.
          piece = fmt.substr(i, j - i + 1);
          break;
      }
      outs += piece;
      i = j;
    }
    return outs;
  }

  // ---- expressions
  std::string subscript(const std::vector<NodeP>& subs) {
    // Several subscripts are joined with SUBSEP. Numbers go through CONVFMT, so a[1.0] and a[1]
    // are the same key "1".
    if (subs.size() == 1) return to_str(eval(subs[0]));
    std::string sep = to_str(globals_["SUBSEP"].v);
    std::string k;
    for (size_t i = 0; i < subs.size(); ++i) {
      if (i) k += sep;
      k += to_str(eval(subs[i]));
    }
    return k;
  }

  // Dynamic regexes are compiled once per run and cached by their text; references stay valid
  // because unordered_map does not move its elements on rehash. A compile error is a runtime
  // error.
  const Pattern& regex_for(const std::string& text) {
    auto it = dynamic_re_.find(text);
    if (it != dynamic_re_.end()) return it->second;
    std::string err;
    auto p = Pattern::compile(text, RegexSyntax::Extended, false, err);
    if (!p) throw RuntimeError{"regular expression " + text + ": " + err};
    return dynamic_re_.emplace(text, std::move(*p)).first->second;
  }
  const Pattern& pattern_of(const NodeP& n) {
    // A regex literal uses its precompiled pattern; any other expression's string value is the
    // regex, so $0 ~ "a+" uses a+.
    if (n->k == NK::Regex) return *n->re;
    return regex_for(to_str(eval(n)));
  }

  Value assign_name(const std::string& name, Value v) {
    // Assigning NF truncates or pads the fields and rebuilds $0: NF = 2 on "a b c" gives "a b". A
    // negative value counts as 0.
    if (name == "NF") {
      split_fields();
      fields_.resize(static_cast<size_t>(std::max(0.0, to_num(v))));
      rebuild_record();
      return Value::num(static_cast<double>(fields_.size()));
    }
    Var* var = lookup(name);
    if (var->arr) throw RuntimeError{"can't assign to " + name + "; it's an array name."};
    var->v = v;
    return v;
  }

  Value assign_to(const NodeP& target, Value v) {
    switch (target->k) {
      case NK::Var: return assign_name(target->s, std::move(v));
      case NK::Field: {
        // The field index is truncated, and the value is stored in the field as its string.
        long long i = static_cast<long long>(to_num(eval(target->a[0])));
        set_field(i, to_str(v));
        return v;
      }
      case NK::Index: {
        std::string k = subscript(target->a);
        array(target->s)[k] = v;
        return v;
      }
      default: throw RuntimeError{"assignment to a non-variable"};
    }
  }

  Value eval_var(const std::string& name) {
    // NF is not stored; it is the field count, which splits the record when needed.
    if (name == "NF") {
      split_fields();
      return Value::num(static_cast<double>(fields_.size()));
    }
    Var* var = lookup(name);
    if (var->arr) throw RuntimeError{"attempt to use array " + name + " in a scalar context"};
    return var->v;
  }

  Value eval(const NodeP& n) {
    switch (n->k) {
      case NK::Num: return Value::num(n->n);
      case NK::Str: return Value::str(n->s);
      case NK::Regex: {
        Match m;
        // A bare regex in an expression matches against $0.
        return Value::num(n->re->search(to_str(get_field(0)), 0, m) ? 1 : 0);
      }
      // A group used as a value yields its last item.
      case NK::Group: return n->a.empty() ? Value{} : eval(n->a.back());
      case NK::Var: return eval_var(n->s);
      case NK::Field: return get_field(static_cast<long long>(to_num(eval(n->a[0]))));
      case NK::Index: {
        std::string k = subscript(n->a);
        // Reading a[k] creates the element as uninitialised, so "k in a" is true afterwards.
        return array(n->s)[k];
      }
      case NK::Assign: {
        // A plain assignment evaluates the right side before the target's subscripts, which
        // assign_to evaluates. A compound one reads the right side, then the current left value: x
        // += 2 with x = 3 stores 5.
        if (n->op == Tok::Assign) return assign_to(n->a[0], eval(n->a[1]));
        double r = to_num(eval(n->a[1]));
        double l = to_num(eval(n->a[0]));
        return assign_to(n->a[0], Value::num(arith(n->op, l, r)));
      }
      case NK::Cond: return to_bool(eval(n->a[0])) ? eval(n->a[1]) : eval(n->a[2]);
      // && and || short-circuit through the C++ operators and always yield 0 or 1.
      case NK::And: return Value::num(to_bool(eval(n->a[0])) && to_bool(eval(n->a[1])) ? 1 : 0);
      case NK::Or: return Value::num(to_bool(eval(n->a[0])) || to_bool(eval(n->a[1])) ? 1 : 0);
      case NK::Not: return Value::num(to_bool(eval(n->a[0])) ? 0 : 1);
      case NK::Neg: return Value::num(-to_num(eval(n->a[0])));
      case NK::UPlus: return Value::num(to_num(eval(n->a[0])));
      case NK::Binary: {
        double l = to_num(eval(n->a[0]));
        double r = to_num(eval(n->a[1]));
        return Value::num(arith(n->op, l, r));
      }
      case NK::Concat: {
        std::string l = to_str(eval(n->a[0]));
        std::string r = to_str(eval(n->a[1]));
        // A concatenation may not exceed kMaxString bytes.
        if (l.size() + r.size() > kMaxString) throw RuntimeError{"string too long"};
        return Value::str(l + r);
      }
      case NK::Compare: {
        Value l = eval(n->a[0]);
        Value r = eval(n->a[1]);
        int c;
        // Numeric only when both sides look numeric: StrNum "10" < "9" from input is false, while
        // the string literals "10" < "9" compare as strings and give true.
        if (looks_numeric(l) && looks_numeric(r)) {
          double a = to_num(l), b = to_num(r);
          c = a < b ? -1 : a > b ? 1 : 0;
        } else {
          int x = to_str(l).compare(to_str(r));
          c = x < 0 ? -1 : x > 0 ? 1 : 0;
        }
        bool res = false;
        switch (n->op) {
          case Tok::Lt: res = c < 0; break;
          case Tok::Le: res = c <= 0; break;
          case Tok::Gt: res = c > 0; break;
          case Tok::Ge: res = c >= 0; break;
          case Tok::Eq: res = c == 0; break;
          case Tok::Ne: res = c != 0; break;
          default: break;
        }
        return Value::num(res ? 1 : 0);
      }
      case NK::MatchOp: {
        std::string s = to_str(eval(n->a[0]));
        Match m;
        bool hit = pattern_of(n->a[1]).search(s, 0, m);
        return Value::num(hit != n->negate ? 1 : 0);
      }
      case NK::In: {
        auto& arr = array(n->s);
        // Unlike reading a[k], 'in' does not create the element.
        return Value::num(arr.count(subscript(n->a)) ? 1 : 0);
      }
      case NK::PreInc:
      case NK::PreDec: {
        // Prefix forms yield the new value, postfix forms the old value as a number.
        double v = to_num(eval(n->a[0])) + (n->k == NK::PreInc ? 1 : -1);
        return assign_to(n->a[0], Value::num(v));
      }
      case NK::PostInc:
      case NK::PostDec: {
        double v = to_num(eval(n->a[0]));
        assign_to(n->a[0], Value::num(v + (n->k == NK::PostInc ? 1 : -1)));
        return Value::num(v);
      }
      case NK::Call: return call(n);
      case NK::Builtin: return builtin(n);
      case NK::Getline: return getline(n);
      default: throw RuntimeError{"bad expression"};
    }
  }

  // Division and modulo by zero are runtime errors. % is fmod, which keeps the sign of the left
  // side: -7 % 3 is -1.
  static double arith(Tok op, double l, double r) {
    switch (op) {
      case Tok::Plus: case Tok::AddAssign: return l + r;
      case Tok::Minus: case Tok::SubAssign: return l - r;
      case Tok::Star: case Tok::MulAssign: return l * r;
      case Tok::Slash: case Tok::DivAssign:
        if (r == 0) throw RuntimeError{"division by zero"};
        return l / r;
      case Tok::Percent: case Tok::ModAssign:
        if (r == 0) throw RuntimeError{"division by zero in %"};
        return std::fmod(l, r);
      case Tok::Caret: case Tok::PowAssign: return std::pow(l, r);
      default: return 0;
    }
  }

  // Plain getline takes the next record from the same input as the main loop, advancing NR and
  // FNR; it yields 1, or 0 when no input is left. With a variable, $0 stays unchanged.
  Value getline(const NodeP& n) {
    if (n->s == "file") throw RuntimeError{"getline from a file is not supported"};
    std::string rec;
    if (!next_record(rec, false)) return Value::num(0);
    if (n->a.empty()) set_record(rec);
    else assign_to(n->a[0], strnum(rec));
    return Value::num(1);
  }

  // Each call gets a new frame holding every parameter; missing arguments leave the rest as
  // uninitialised locals, and more arguments than parameters is an error. Nesting stops at about
  // 200 frames.
  Value call(const NodeP& n) {
    auto it = prog_.functions.find(n->s);
    if (it == prog_.functions.end()) throw RuntimeError{"calling undefined function " + n->s};
    const AwkFunction& f = it->second;
    if (n->a.size() > f.params.size())
      throw RuntimeError{"function " + f.name + " called with more arguments than declared"};
    if (frames_.size() > 200) throw RuntimeError{"function call nesting too deep"};
    std::unordered_map<std::string, Var> frame;
    for (size_t i = 0; i < f.params.size(); ++i) {
      Var v;
      if (i < n->a.size()) {
        const NodeP& arg = n->a[i];
        // Arrays are passed by reference; a bare name that is (or becomes) an array shares it.
        if (arg->k == NK::Var) {
          Var* src = lookup(arg->s);
          if (src->arr) {
            v.arr = src->arr;
            frame[f.params[i]] = v;
            continue;
          }
          // An unset variable passed to a parameter used as an array in the body becomes an array
          // in the caller: after function f(a) { a[1] = 1 } and f(x), x[1] is 1.
          if (src->v.type == Value::StrNum && src->v.s.empty() && is_array_param(f, i)) {
            src->arr = std::make_shared<std::unordered_map<std::string, Value>>();
            v.arr = src->arr;
            frame[f.params[i]] = v;
            continue;
          }
        }
        // Anything other than an array is passed by value.
        v.v = eval(arg);
      }
      frame[f.params[i]] = v;
    }
    frames_.push_back(std::move(frame));
    // Cleared so a function that ends without return yields an uninitialised value.
    return_value_ = Value{};
    Flow fl = exec(f.body);
    frames_.pop_back();
    // exit inside a function leaves by exception up to run, which treats it like an exit at the
    // top level.
    if (fl == Flow::Exit) throw ExitFromFunction{};
    Value r = return_value_;
    return_value_ = Value{};
    return r;
  }

 public:
  struct ExitFromFunction {};

 private:
  // Whether parameter i is used as an array inside the function (subscripted or passed to split).
  bool is_array_param(const AwkFunction& f, size_t i) {
    // Walks the body recursively; std::function lets the lambda call itself.
    const std::string& name = f.params[i];
    std::function<bool(const NodeP&)> uses = [&](const NodeP& n) -> bool {
      if (!n) return false;
      if ((n->k == NK::Index || n->k == NK::In || n->k == NK::Delete) && n->s == name) return true;
      if (n->k == NK::ForIn && n->a[0]->s == name) return true;
      if (n->k == NK::Builtin && n->s == "split" && n->a.size() > 1 && n->a[1]->k == NK::Var &&
          n->a[1]->s == name)
        return true;
      for (const auto& c : n->a)
        if (uses(c)) return true;
      return false;
    };
    return uses(f.body);
  }

  // Dispatches on the builtin's name; need() checks the argument count, and arguments are
  // evaluated only when arg(i) is called.
  Value builtin(const NodeP& n) {
    const std::string& name = n->s;
    auto arg = [&](size_t i) { return eval(n->a[i]); };
    auto nargs = n->a.size();
    auto need = [&](size_t lo, size_t hi) {
      if (nargs < lo || nargs > hi) throw RuntimeError{"function " + name + " called with wrong number of arguments"};
    };
    if (name == "length") {
      // Counts UTF-8 characters, not bytes ("é" is 1); for an array name it gives the number of
      // elements.
      if (nargs == 0) return Value::num(static_cast<double>(utf8_len(to_str(get_field(0)))));
      if (n->a[0]->k == NK::Var) {
        Var* v = lookup(n->a[0]->s);
        if (v->arr) return Value::num(static_cast<double>(v->arr->size()));
      }
      return Value::num(static_cast<double>(utf8_len(to_str(arg(0)))));
    }
    // Positions are 1-based bytes, with start and length rounded: substr("hello", 2, 3) is "ell".
    // Positions before 1 still use up the length, so substr("hello", 0, 2) is "h".
    if (name == "substr") {
      need(2, 3);
      std::string s = to_str(arg(0));
      double m = to_num(arg(1));
      double start = std::round(m);
      double end = nargs == 3 ? start + std::round(to_num(arg(2))) : 1e300;
      if (std::isnan(start)) start = 1;
      if (start < 1) start = 1;
      double limit = static_cast<double>(s.size()) + 1;
      if (end > limit) end = limit;
      if (end <= start) return Value::str("");
      return Value::str(s.substr(static_cast<size_t>(start) - 1, static_cast<size_t>(end - start)));
    }
    if (name == "index") {
      need(2, 2);
      std::string s = to_str(arg(0)), t = to_str(arg(1));
      size_t at = s.find(t);
      // A 1-based byte position, or 0 when absent; an empty t gives 1.
      return Value::num(at == std::string::npos ? 0 : static_cast<double>(at + 1));
    }
    // The second argument must be a bare name; the array is emptied, then filled with elements 1
    // to n as StrNum. A regex literal separator is passed as its source text and goes through
    // split_into's rules, so a one-byte literal splits literally.
    if (name == "split") {
      need(2, 3);
      std::string s = to_str(arg(0));
      if (n->a[1]->k != NK::Var) throw RuntimeError{"split: second argument is not an array"};
      std::vector<std::string> parts;
      if (nargs == 3) {
        Value fs = n->a[2]->k == NK::Regex ? Value::str(n->a[2]->s) : arg(2);
        split_into(s, fs, parts);
      } else {
        split_into(s, globals_["FS"].v, parts);
      }
      auto& arr = array(n->a[1]->s);
      arr.clear();
      for (size_t i = 0; i < parts.size(); ++i) arr[std::to_string(i + 1)] = strnum(parts[i]);
      return Value::num(static_cast<double>(parts.size()));
    }
    if (name == "sub" || name == "gsub") {
      need(2, 3);
      const Pattern& re = pattern_of(n->a[0]);
      std::string repl = to_str(arg(1));
      Value target = nargs == 3 ? eval(n->a[2]) : get_field(0);
      std::string s = to_str(target);
      std::string result;
      size_t pos = 0, copied = 0;
      int count = 0;
      Match m;
      while (pos <= s.size() && re.search(s, pos, m)) {
        result.append(s, copied, m.begin - copied);
        for (size_t k = 0; k < repl.size(); ++k) {
          if (repl[k] == '\\' && k + 1 < repl.size() && (repl[k + 1] == '&' || repl[k + 1] == '\\')) {
            result += repl[++k];
          } else if (repl[k] == '&') {
            result.append(s, m.begin, m.end - m.begin);
          } else {
            result += repl[k];
          }
        }
        ++count;
        if (m.end == m.begin) {
          if (m.begin < s.size()) result += s[m.begin];
          copied = m.begin + 1;
          pos = m.begin + 1;
        } else {
          copied = pos = m.end;
        }
        if (name == "sub") break;
      }
      // The target is rewritten only when something matched; without a third argument it is $0.
      // The count of replacements is returned.
      if (count > 0) {
        if (copied < s.size()) result.append(s, copied, std::string::npos);
        if (nargs == 3) assign_to(n->a[2], Value::str(result));
        else set_field(0, result);
      }
      return Value::num(count);
    }
    if (name == "match") {
      need(2, 2);
      std::string s = to_str(arg(0));
      Match m;
      bool hit = pattern_of(n->a[1]).search(s, 0, m);
      // RSTART is 1-based and 0 on no match; RLENGTH is -1 on no match.
      globals_["RSTART"].v = Value::num(hit ? static_cast<double>(m.begin + 1) : 0);
      globals_["RLENGTH"].v = Value::num(hit ? static_cast<double>(m.end - m.begin) : -1);
      return Value::num(hit ? static_cast<double>(m.begin + 1) : 0);
    }
    if (name == "sprintf") {
      if (nargs == 0) throw RuntimeError{"sprintf: no format"};
      std::vector<Value> args;
      for (size_t i = 1; i < nargs; ++i) args.push_back(arg(i));
      return Value::str(sprintf(to_str(arg(0)), args));
    }
    if (name == "tolower" || name == "toupper") {
      need(1, 1);
      // Case is mapped byte by byte with the C library's functions.
      std::string s = to_str(arg(0));
      for (auto& c : s)
        c = static_cast<char>(name == "tolower" ? std::tolower(static_cast<unsigned char>(c))
                                                : std::toupper(static_cast<unsigned char>(c)));
      return Value::str(s);
    }
    if (name == "int") {
      need(1, 1);
      // Truncates toward zero: int(-3.7) is -3.
      return Value::num(std::trunc(to_num(arg(0))));
    }
    if (name == "sqrt" || name == "exp" || name == "log" || name == "sin" || name == "cos") {
      need(1, 1);
      double x = to_num(arg(0));
      double r = name == "sqrt" ? std::sqrt(x) : name == "exp" ? std::exp(x) : name == "log" ? std::log(x)
               : name == "sin" ? std::sin(x) : std::cos(x);
      return Value::num(r);
    }
    if (name == "atan2") {
      need(2, 2);
      return Value::num(std::atan2(to_num(arg(0)), to_num(arg(1))));
    }
    // Uniform in [0, 1), drawn from the Mersenne Twister.
    if (name == "rand") return Value::num(std::uniform_real_distribution<double>(0, 1)(rng_));
    if (name == "srand") {
      double prev = seed_;
      // Returns the previous seed. Without an argument the current time is used; the seed is
      // truncated to unsigned. seed_ starts at 0, matching rng_'s first seed.
      seed_ = nargs ? to_num(arg(0)) : static_cast<double>(std::time(nullptr));
      rng_.seed(static_cast<unsigned>(seed_));
      return Value::num(prev);
    }
    // close and fflush do nothing and return 0.
    if (name == "close" || name == "fflush") return Value::num(0);
    if (name == "system") throw RuntimeError{"system() is not supported"};
    throw RuntimeError{"unknown function " + name};
  }

  static size_t utf8_len(const std::string& s) {
    size_t n = 0;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx).
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  }

  // prog_ and opts_ refer to the caller's objects.
  const AwkProgram::Impl& prog_;
  const AwkOptions& opts_;
  std::vector<AwkInput> inputs_;
  AwkRunResult& res_;
  std::unordered_map<std::string, Var> globals_;
  // One map of locals per active call; lookup searches only the last one.
  std::vector<std::unordered_map<std::string, Var>> frames_;
  std::unordered_map<std::string, Pattern> dynamic_re_;
  // Maps a redirection name to its entry in res_.files, so later writes append there.
  std::unordered_map<std::string, size_t> file_index_;
  std::vector<bool> range_active_;
  std::string record_;
  // Fields of record_, valid only while fields_split_ is true.
  std::vector<std::string> fields_;
  bool fields_split_ = false;
  bool record_dirty_ = false;
  // Index into inputs_ and byte offset inside the current input's text.
  size_t cur_input_ = 0;
  size_t input_pos_ = 0;
  bool input_started_ = false;
  bool used_stdin_ = true;  // an empty input list means nothing to read
  Value return_value_;
  int exit_code_ = 0;
  bool exit_requested_ = false;
  unsigned long long records_ = 0, ticks_ = 0;
  std::mt19937 rng_;
  double seed_ = 0;
};

}  // namespace

// Each call builds a fresh Runner, so runs of the same compiled program share no variables, regex
// caches or random state.
AwkRunResult AwkProgram::run(std::vector<AwkInput> inputs, const AwkOptions& opts) const {
  AwkRunResult res;
  Runner r(*impl_, opts, std::move(inputs), res);
  r.run();
  return res;
}

}  // namespace kivo::shell::utils
