// awk's lexer and recursive-descent parser (expression nesting is bounded).
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "shell/parse/escapes.hpp"
#include "shell/scope_exit.hpp"
#include "shell/textproc/awk_program.hpp"

namespace kivo::shell::textproc {

// Frees the tree without recursing through every level. Children go onto a worklist, and each node
// whose last owner is that worklist has its own children moved out first. Its destructor then
// finds `a` empty, so a deep chain is released in a loop rather than by nested destructor calls.
AwkNode::~AwkNode() {
  std::vector<std::shared_ptr<AwkNode>> todo = std::move(a);
  while (!todo.empty()) {
    std::shared_ptr<AwkNode> n = std::move(todo.back());
    todo.pop_back();
    // Only a node this tree owns alone is taken apart here; one shared elsewhere stays whole.
    if (n && n.use_count() == 1) {
      for (auto& k : n->a) todo.push_back(std::move(k));
      n->a.clear();
    }
  }
}

using awk_syntax::NK;
using awk_syntax::NodeP;
using awk_syntax::Tok;

// ------------------------------------------------------------------------------------ lexer

namespace {

// One lexed token. `text` holds an identifier, the decoded bytes of a string, a regex source or a
// number's spelling. `num` is set only for Number. `line` is the source line where the token
// starts, after blanks and comments are skipped.
struct Token {
  Tok t = Tok::End;
  std::string text;
  double num = 0;
  int line = 1;
};

// Words the lexer marks Tok::Builtin instead of Name or FuncName. They are checked after the
// keywords. Of these, the parser lets only `length` appear without parentheses.
const char* kBuiltins[] = {"length", "substr", "index", "split", "sub", "gsub", "match",
                           "sprintf", "tolower", "toupper", "int", "sqrt", "exp", "log",
                           "sin", "cos", "atan2", "rand", "srand", "system", "close", "fflush"};

// Holds a string_view into the source, which must outlive it. It is a plain copyable value: the
// parser saves and restores a whole Lexer to look ahead past newlines and then back out.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // Returns false only after writing `error`. On success `tok` is filled and last_ is updated
  // through finish(), which later decides whether a '/' starts a regex. `tok` is reset to End
  // before any error, so after a failed call the caller sees End.
  bool next(Token& tok, std::string& error) {
    skip();
    tok = Token{};
    tok.line = line_;
    if (i_ >= s_.size()) {
      tok.t = Tok::End;
      return finish(tok);
    }
    char c = s_[i_];
    // Newline is a real token because it ends statements and rules; backslash-newline
    // continuations never reach here, since skip() eats them.
    if (c == '\n') {
      ++i_;
      ++line_;
      tok.t = Tok::Newline;
      return finish(tok);
    }
    // A '.' starts a number only when a digit follows, so ".5" is a Number while a lone '.' falls
    // through to the unexpected-character error.
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1])))) {
      size_t st = i_;
      size_t digits = 0;
      i_ = scan_decimal(s_, i_, digits);
      tok.t = Tok::Number;
      tok.text = std::string(s_.substr(st, i_ - st));
      // scan_decimal backs off an exponent that has no digits: "1e" lexes as Number "1" followed
      // by Name "e".
      tok.num = std::strtod(tok.text.c_str(), nullptr);
      return finish(tok);
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t st = i_;
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
      tok.text = std::string(s_.substr(st, i_ - st));
      // Keywords are matched first, then builtins. Only an identifier that is neither can become
      // Name or FuncName.
      static const std::pair<const char*, Tok> kKeywords[] = {
          {"BEGIN", Tok::Begin}, {"END", Tok::EndKw}, {"function", Tok::Function},
          {"func", Tok::Function}, {"if", Tok::If}, {"else", Tok::Else}, {"while", Tok::While},
          {"for", Tok::For}, {"do", Tok::Do}, {"break", Tok::Break}, {"continue", Tok::Continue},
          {"next", Tok::Next}, {"nextfile", Tok::Nextfile}, {"exit", Tok::Exit},
          {"return", Tok::Return}, {"delete", Tok::Delete}, {"in", Tok::In},
          {"getline", Tok::Getline}, {"print", Tok::Print}, {"printf", Tok::Printf}};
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
      // FuncName only when '(' follows with no blank, so `foo (x)` is Name then LParen, which the
      // parser reads as concatenating variable foo with (x).
      tok.t = (i_ < s_.size() && s_[i_] == '(') ? Tok::FuncName : Tok::Name;
      return finish(tok);
    }
    // Escapes are decoded here, so a String token's text is the final byte string the program
    // uses.
    if (c == '"') {
      ++i_;
      std::string out;
      while (i_ < s_.size() && s_[i_] != '"') {
        if (s_[i_] == '\n') {
          error = "unterminated string";
          return false;
        }
        // A backslash right before a newline is copied as an ordinary byte; the newline then trips
        // the unterminated check on the next pass, so a string cannot be continued across lines.
        if (s_[i_] == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] != '\n') {  // a string ends at its line
          ++i_;
          (void)decode_escape(s_, i_, kAwkStringEscapes, out);  // no Stop; Unknown keeps the backslash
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
    // A '/' opens a regex only where an operand may begin; after an operand-ending token it is
    // division, so in `a / b / c` both slashes divide.
    if (c == '/' && regex_allowed()) {
      ++i_;
      std::string out;
      bool in_bracket = false;
      // Inside a bracket expression a '/' does not end the regex, so /[/]/ matches a slash.
      while (i_ < s_.size() && (s_[i_] != '/' || in_bracket)) {
        if (s_[i_] == '\n') {
          error = "unterminated regexp";
          return false;
        }
        // `\/` becomes a bare '/'. Every other escape keeps its backslash so that Pattern::compile
        // interprets it.
        if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
          if (s_[i_ + 1] == '/') out += '/';
          else {
            out += '\\';
            out += s_[i_ + 1];
          }
          i_ += 2;
          continue;
        }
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
    // The first character is consumed. `two` then takes one more character when it matches `n`,
    // which gives the longest operator.
    ++i_;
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
      // "++" is tried before "+=", so "+++" lexes as Incr then Plus, and "+=" only when no second
      // '+' is present.
      case '+':
        tok.t = two('+', Tok::Incr, Tok::Plus);
        if (tok.t == Tok::Plus) tok.t = two('=', Tok::AddAssign, Tok::Plus);
        break;
      case '-':
        tok.t = two('-', Tok::Decr, Tok::Minus);
        if (tok.t == Tok::Minus) tok.t = two('=', Tok::SubAssign, Tok::Minus);
        break;
      // "**" and "**=" are spelled-out forms of '^' and "^=", and produce the same tokens.
      case '*':
        if (i_ < s_.size() && s_[i_] == '*') {  // ** is ^
          ++i_;
          tok.t = two('=', Tok::PowAssign, Tok::Caret);
        } else {
          tok.t = two('=', Tok::MulAssign, Tok::Star);
        }
        break;
      case '/': tok.t = two('=', Tok::DivAssign, Tok::Slash); break;
      case '%': tok.t = two('=', Tok::ModAssign, Tok::Percent); break;
      case '^': tok.t = two('=', Tok::PowAssign, Tok::Caret); break;
      case '!':
        tok.t = two('=', Tok::Ne, Tok::Not);
        if (tok.t == Tok::Not) tok.t = two('~', Tok::NoMatch, Tok::Not);
        break;
      // ">>" becomes Append and ">=" Ge. Whether a plain '>' compares or redirects is left to the
      // parser (in_print_).
      case '>':
        tok.t = two('=', Tok::Ge, Tok::Gt);
        if (tok.t == Tok::Gt) tok.t = two('>', Tok::Append, Tok::Gt);
        break;
      case '<': tok.t = two('=', Tok::Le, Tok::Lt); break;
      case '=': tok.t = two('=', Tok::Eq, Tok::Assign); break;
      // A single '&' has no meaning in this language and is rejected; only "&&" is a token.
      case '&':
        if (i_ < s_.size() && s_[i_] == '&') {
          ++i_;
          tok.t = Tok::And;
          break;
        }
        error = "syntax error at source line " + std::to_string(line_) + ": unexpected '&'";
        return false;
      // A lone '|' yields Pipe, which print/printf accept as a redirection operator.
      case '|': tok.t = two('|', Tok::Or, Tok::Pipe); break;
      default:
        error = std::string("syntax error at source line ") + std::to_string(line_) +
                ": unexpected character '" + c + "'";
        return false;
    }
    return finish(tok);
  }

 private:
  // Every successful token passes through here so that last_ always names the previous token for
  // regex_allowed().
  bool finish(const Token& tok) {
    last_ = tok.t;
    return true;
  }
  // The tokens listed are those that can end an operand, after which '/' must divide. This
  // includes Builtin, so `length / 2` divides. Since last_ starts as Newline, a program beginning
  // with '/' starts with a regex.
  bool regex_allowed() const {
    switch (last_) {
      case Tok::Name: case Tok::Number: case Tok::String: case Tok::RParen: case Tok::RBracket:
      case Tok::Dollar: case Tok::Incr: case Tok::Decr: case Tok::Builtin:
        return false;
      default:
        return true;
    }
  }
  // Skips blanks, backslash-newline continuations (still counted in line_ so errors report the
  // right line) and '#' comments. A comment stops before its newline, so that newline still
  // becomes a token.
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
  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1;
  // Previous token kind, consulted only by regex_allowed().
  Tok last_ = Tok::Newline;
};

}  // namespace

// ------------------------------------------------------------------------------------ parser


namespace {

// Every node is shared; its operands or statements go in `a`, and `s`, `n`, `op` and `re` are
// filled by callers as the node kind needs.
NodeP mk(NK k, std::vector<NodeP> a = {}) {
  auto n = std::make_shared<AwkNode>();
  n->k = k;
  n->a = std::move(a);
  return n;
}

NodeP mk_op(NK k, Tok op, std::vector<NodeP> a) {
  auto n = mk(k, std::move(a));
  n->op = op;
  return n;
}

// A recursive-descent parser with one token of lookahead in tok_. error_ is the caller's string.
// fail() keeps only the first message, while lexer and regex errors are written into it directly.
class Parser {
 public:
  Parser(std::string_view src, std::string& error) : lex_(src), error_(error) {}

  // Top-level items are function definitions, BEGIN/END blocks, and rules made of an optional
  // pattern or range plus an optional action. A pattern with no action is stored with a null
  // action.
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
        // BEGIN and END must be followed directly by '{'; a bare BEGIN is an error.
        if (tok_.t != Tok::LBrace) return fail("BEGIN/END need an action");
      } else if (tok_.t != Tok::LBrace) {
        rule.pattern = expr();
        if (!rule.pattern) return false;
        // A range pattern `p1, p2` allows newlines after the comma.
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
      // A rule without an action must end at a newline, ';' or end of input. A rule with an action
      // may be followed straight by another rule, as in `{a} {b}`.
      if (tok_.t != Tok::Newline && tok_.t != Tok::Semi && tok_.t != Tok::End &&
          tok_.t != Tok::LBrace && tok_.t != Tok::Function && prog.rules.back().action == nullptr)
        return fail("syntax error");
    }
  }

 private:
  bool fail(const std::string& what) {
    if (error_.empty())
      error_ = "syntax error at source line " + std::to_string(tok_.line) + (what == "syntax error" ? "" : ": " + what);
    return false;
  }
  // On a lexer error tok_ is left as End. Loops that ignore this result, such as skip_newlines,
  // then stop and unwind.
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
  // Consumes the expected token or fails with "expected ..."; the token is not consumed on
  // failure.
  bool expect(Tok t, const char* what) {
    if (tok_.t != t) return fail(std::string("expected ") + what);
    return advance();
  }

  // One level of the recursive grammar for as long as it lives. Every recursive path passes
  // through one of these, so the bound keeps a hostile program from exhausting the stack;
  // past it, ok() is false and the error is recorded.
  class Nest {
   public:
    // Increments the shared counter before checking it. The destructor decrements it even when the
    // limit was exceeded, so the count stays balanced as failures unwind.
    Nest(Parser& p, const char* too_deep) : n_(p.nesting_), ok_(++n_ <= kMaxNesting) {
      if (!ok_) p.fail(too_deep);
    }
    ~Nest() { --n_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    bool ok() const { return ok_; }

   private:
    int& n_;
    bool ok_;
  };

  // Enters with tok_ on `function`/`func`. The name may lex as FuncName when '(' follows directly.
  // Parameters are bare names, and a newline may follow each comma. A later definition with the
  // same name replaces the earlier one in prog.functions.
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
    // The body may start on a later line than the closing parenthesis.
    skip_newlines();
    f.body = block();
    if (!f.body) return false;
    prog.functions[f.name] = std::move(f);
    return true;
  }

  // Statements inside braces may be separated by any run of newlines and semicolons. Reaching End
  // before '}' is an error rather than an implicit close.
  NodeP block() {
    if (tok_.t != Tok::LBrace) {
      fail("expected {");
      return nullptr;
    }
    Nest nest(*this, "blocks nested too deeply");
    if (!nest.ok()) return nullptr;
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

  // A simple statement ends at ';' or newline, which is consumed, or before '}' or end of input,
  // which is left for the caller, so `{ print }` parses.
  bool end_simple() {
    if (tok_.t == Tok::Semi || tok_.t == Tok::Newline) {
      advance();
      return true;
    }
    if (tok_.t == Tok::RBrace || tok_.t == Tok::End) return true;
    return fail("syntax error");
  }

  // The body of if/while/do/for. It may start on the next line, and a lone ';' gives an empty
  // Block.
  NodeP simple_or_block() {
    skip_newlines();
    if (tok_.t == Tok::Semi) {
      advance();
      return mk(NK::Block);
    }
    return statement();
  }

  NodeP statement() {
    Nest nest(*this, "program nested too deeply");
    if (!nest.ok()) return nullptr;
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
        auto body = simple_or_block();
        if (!body) return nullptr;
        return mk(NK::While, {c, body});
      }
      // `do body while (cond)`. Terminators are allowed between the body and `while`, and the
      // statement needs a normal terminator after the closing parenthesis.
      case Tok::Do: {
        advance();
        auto body = simple_or_block();
        if (!body) return nullptr;
        skip_terms();
        if (!expect(Tok::While, "while")) return nullptr;
        if (!expect(Tok::LParen, "(")) return nullptr;
        auto c = expr();
        if (!c || !expect(Tok::RParen, ")")) return nullptr;
        if (!end_simple()) return nullptr;
        return mk(NK::Do, {body, c});
      }
      case Tok::For: {
        advance();
        if (!expect(Tok::LParen, "(")) return nullptr;
        // for (var in array)
        if (tok_.t == Tok::Name) {
          // Looks ahead for exactly `name in name )`. Any other shape, such as `(k in a; ...`,
          // rewinds and is parsed as the three-part form, where `k in a` is an ordinary
          // expression.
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
              // ForIn keeps the array as a Var node in a[0], the body in a[1] and the loop
              // variable's name in s.
              auto an = mk(NK::Var);
              an->s = arr;
              auto n = mk(NK::ForIn, {an, body});
              n->s = var;
              return n;
            }
          }
          lex_ = save_lex;
          tok_ = save_tok;
        }
        // Any of the three parts may be empty. For always has four children, with null for each
        // part that is missing, and a newline may follow each ';'.
        NodeP init, cond, step;
        if (tok_.t != Tok::Semi && !(init = simple_expr_stmt())) return nullptr;
        if (!expect(Tok::Semi, ";")) return nullptr;
        skip_newlines();
        if (tok_.t != Tok::Semi && !(cond = expr())) return nullptr;
        if (!expect(Tok::Semi, ";")) return nullptr;
        skip_newlines();
        if (tok_.t != Tok::RParen && !(step = simple_expr_stmt())) return nullptr;
        if (!expect(Tok::RParen, ")")) return nullptr;
        auto body = simple_or_block();
        if (!body) return nullptr;
        return mk(NK::For, {init, cond, step, body});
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

  NodeP simple_expr_stmt() {
    auto e = expr();
    if (!e) return nullptr;
    return mk(NK::ExprStmt, {e});
  }

  // Parses print/printf, the control words without their own grammar, exit/return, delete, and
  // otherwise an expression statement.
  NodeP simple_statement() {
    switch (tok_.t) {
      case Tok::Print:
      case Tok::Printf: {
        auto n = mk(tok_.t == Tok::Print ? NK::Print : NK::Printf);
        advance();
        // While in_print_ is set, a top-level '>' is left for redirection instead of comparison.
        // depth_ is reset so this statement's own list is the outermost one.
        in_print_ = true;
        depth_ = 0;
        if (tok_.t != Tok::Semi && tok_.t != Tok::Newline && tok_.t != Tok::RBrace &&
            tok_.t != Tok::Gt && tok_.t != Tok::Append && tok_.t != Tok::Pipe && tok_.t != Tok::End) {
          auto list = expr_list();
          if (list.empty()) return nullptr;
          // `print (a, b)` arrives as one Group and is unwrapped, so it prints two arguments just
          // like `print a, b`.
          if (list.size() == 1 && list[0]->k == NK::Group) list = list[0]->a;
          n->a = list;
        }
        in_print_ = false;
        if (n->k == NK::Printf && n->a.empty()) {
          fail("printf: no format");
          return nullptr;
        }
        // The destination is a single additive expression with no concatenation, so a file name
        // built by concatenation has to be parenthesized.
        if (tok_.t == Tok::Gt || tok_.t == Tok::Append || tok_.t == Tok::Pipe) {
          n->op = tok_.t;
          advance();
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
        // exit and return take an optional value. Without one, `a` stays empty.
        auto n = mk(tok_.t == Tok::Exit ? NK::Exit : NK::Return);
        advance();
        if (tok_.t != Tok::Semi && tok_.t != Tok::Newline && tok_.t != Tok::RBrace && tok_.t != Tok::End) {
          auto e = expr();
          if (!e) return nullptr;
          n->a = {e};
        }
        return n;
      }
      // Takes the array name and optionally a bracketed subscript list. An empty `a` means no
      // subscript was given.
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

  // Returns an empty vector on any failure, which every caller treats as an error. Only the first,
  // outermost list of a print keeps in_print_; any nested list, such as `a[x > 1]` inside a print,
  // compares again. The ScopeExits restore both settings on every return path.
  std::vector<NodeP> expr_list() {
    ScopeExit restore([this, saved = in_print_] { in_print_ = saved; });
    // Inside brackets and argument lists '>' compares again; print's own list keeps the mode.
    if (depth_++ > 0) in_print_ = false;
    ScopeExit leave([this] { --depth_; });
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

  // Only a variable, a field or an array element can be assigned, incremented or used as a getline
  // target.
  static bool is_lvalue(const NodeP& n) { return n->k == NK::Var || n->k == NK::Field || n->k == NK::Index; }

  NodeP expr() { return ternary(); }

  // The lowest level: a conditional, or an assignment. The right side of an assignment is itself
  // parsed here, so `a = b = 1` groups right as `a = (b = 1)`. Newlines are allowed around '?' and
  // ':'.
  NodeP ternary() {
    Nest nest(*this, "program nested too deeply");
    if (!nest.ok()) return nullptr;
    auto c = or_expr();
    if (!c) return nullptr;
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
      return mk(NK::Cond, {c, t, f});
    }
    if (is_lvalue(c)) {
      Tok t = tok_.t;
      if (t == Tok::Assign || t == Tok::AddAssign || t == Tok::SubAssign || t == Tok::MulAssign ||
          t == Tok::DivAssign || t == Tok::ModAssign || t == Tok::PowAssign) {
        advance();
        skip_newlines();
        auto v = ternary();
        if (!v) return nullptr;
        return mk_op(NK::Assign, t, {c, v});
      }
    }
    return c;
  }

  // `||` and `&&`: left associative, a newline may follow the operator.
  NodeP logical(NodeP (Parser::*operand)(), Tok op, NK kind) {
    // For example, `a || b || c` builds Or(Or(a, b), c).
    auto l = (this->*operand)();
    while (l && tok_.t == op) {
      advance();
      skip_newlines();
      auto r = (this->*operand)();
      if (!r) return nullptr;
      l = mk(kind, {l, r});
    }
    return l;
  }

  // Precedence rises from here downward: || then && then `in` then ~ and !~ then comparison then
  // concatenation then + - then * / % then unary then ^ then ++/--.
  NodeP or_expr() { return logical(&Parser::and_expr, Tok::Or, NK::Or); }
  NodeP and_expr() { return logical(&Parser::in_expr, Tok::And, NK::And); }

  // `(i, j) in arr` arrives as a Group whose members become the subscript list; a single
  // expression becomes a one-element list.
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

  // Left associative. negate marks `!~` so both operators share one node kind.
  NodeP match_expr() {
    auto l = compare();
    while (l && (tok_.t == Tok::Match || tok_.t == Tok::NoMatch)) {
      bool neg = tok_.t == Tok::NoMatch;
      advance();
      auto r = compare();
      if (!r) return nullptr;
      auto n = mk(NK::MatchOp, {l, r});
      n->negate = neg;
      l = n;
    }
    return l;
  }

  // At most one comparison per level: in `a < b < c` the second '<' is left unconsumed, and the
  // caller then fails. Concatenation binds tighter, so `a b < c` compares "ab" with c.
  NodeP compare() {
    auto l = concat(false);
    if (!l) return nullptr;
    Tok t = tok_.t;
    if (t == Tok::Lt || t == Tok::Le || t == Tok::Ne || t == Tok::Eq || t == Tok::Ge ||
        (t == Tok::Gt && !in_print_)) {
      advance();
      auto r = concat(false);
      if (!r) return nullptr;
      return mk_op(NK::Compare, t, {l, r});
    }
    return l;
  }

  // Concatenation goes on while the next token can begin an operand, e.g. `x y` or `x $1`.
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
    auto l = additive();
    // Redirection targets and getline sources take one additive expression, so `getline < "a" "b"`
    // concatenates the getline result with "b".
    if (redirect_target) return l;
    while (l && starts_operand() && tok_.t != Tok::In) {
      auto r = additive();
      if (!r) return nullptr;
      l = mk(NK::Concat, {l, r});
    }
    return l;
  }

  // Left-associative arithmetic: `+ -` over `* / %` over the unary operators.
  NodeP arithmetic(NodeP (Parser::*operand)(), std::initializer_list<Tok> ops) {
    // For example, `8 - 3 - 2` builds Binary(-, Binary(-, 8, 3), 2), which is 3. Because + and -
    // are taken here first, `"x" -1` is a subtraction rather than a concatenation.
    auto at_op = [&] { return std::find(ops.begin(), ops.end(), tok_.t) != ops.end(); };
    auto l = (this->*operand)();
    while (l && at_op()) {
      Tok op = tok_.t;
      advance();
      auto r = (this->*operand)();
      if (!r) return nullptr;
      l = mk_op(NK::Binary, op, {l, r});
    }
    return l;
  }

  NodeP additive() { return arithmetic(&Parser::multiplicative, {Tok::Plus, Tok::Minus}); }
  NodeP multiplicative() { return arithmetic(&Parser::unary, {Tok::Star, Tok::Slash, Tok::Percent}); }

  // `! - +` in front of a power, any number of times. An exponent gets its own entry
  // (unary_power) so that its nesting error reads as before.
  NodeP prefixed(const char* too_deep) {
    // Each prefix operator recurses and counts one nesting level, so `!!x` and `- -x` work.
    // Prefixes sit above ^, so `-2^2` parses as Neg(2^2), which is -4.
    Nest nest(*this, too_deep);
    if (!nest.ok()) return nullptr;
    if (tok_.t == Tok::Not || tok_.t == Tok::Minus || tok_.t == Tok::Plus) {
      Tok op = tok_.t;
      advance();
      auto e = prefixed(too_deep);
      if (!e) return nullptr;
      return mk(op == Tok::Not ? NK::Not : op == Tok::Minus ? NK::Neg : NK::UPlus, {e});
    }
    return power();
  }

  NodeP unary() { return prefixed("expression nested too deeply"); }

  // The exponent is parsed through prefixed(), which returns to power(), so `2^3^2` is 2^(3^2) =
  // 512 and `2^-1` is allowed.
  NodeP power() {
    auto b = postfix();
    if (b && tok_.t == Tok::Caret) {
      advance();
      auto e = unary_power();  // right associative, binds tighter than unary minus on the left
      if (!e) return nullptr;
      return mk_op(NK::Binary, Tok::Caret, {b, e});
    }
    return b;
  }

  NodeP unary_power() { return prefixed("program nested too deeply"); }

  NodeP postfix() {
    Nest nest(*this, "program nested too deeply");
    if (!nest.ok()) return nullptr;
    // Pre-increment applies to whatever postfix() returns and requires an lvalue there, so `++$1`
    // is valid and `++3` fails.
    if (tok_.t == Tok::Incr || tok_.t == Tok::Decr) {
      NK k = tok_.t == Tok::Incr ? NK::PreInc : NK::PreDec;
      advance();
      auto e = postfix();
      if (!e) return nullptr;
      if (!is_lvalue(e)) {
        fail("++ or -- needs a variable");
        return nullptr;
      }
      return mk(k, {e});
    }
    auto p = primary();
    // Post-increment is taken only directly after an lvalue primary.
    if (p && is_lvalue(p) && (tok_.t == Tok::Incr || tok_.t == Tok::Decr)) {
      auto n = mk(tok_.t == Tok::Incr ? NK::PostInc : NK::PostDec, {p});
      advance();
      return n;
    }
    return p;
  }

  NodeP primary() {
    Nest nest(*this, "program nested too deeply");
    if (!nest.ok()) return nullptr;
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
      // The regex is compiled while parsing, so a bad pattern fails the whole compile, with
      // compile_re's message.
      case Tok::Regex: {
        auto n = mk(NK::Regex);
        n->re = compile_re(tok_.text);
        if (!n->re) return nullptr;
        n->s = tok_.text;
        advance();
        return n;
      }
      case Tok::Dollar: {
        advance();
        NodeP e;
        // After '$', only ++, -- or '-' lead into a full unary. Otherwise the field number is a
        // primary, so `$NF-1` is ($NF)-1 and `$i++` increments the field.
        if (tok_.t == Tok::Incr || tok_.t == Tok::Decr || tok_.t == Tok::Minus) e = unary();
        else e = primary();
        if (!e) return nullptr;
        return mk(NK::Field, {e});
      }
      case Tok::LParen: {
        advance();
        // Parentheses restore comparison inside a print, so `print (a > b)` compares, and `print
        // (a, b) > "f"` still redirects.
        bool saved = in_print_;
        in_print_ = false;
        auto list = expr_list();
        in_print_ = saved;
        if (list.empty() || !expect(Tok::RParen, ")")) return nullptr;
        // One parenthesized expression is returned as itself. A comma list becomes a Group, which
        // only print and `in` unwrap.
        if (list.size() == 1) return list[0];
        return mk(NK::Group, std::move(list));
      }
      case Tok::Name: {
        std::string name = tok_.text;
        advance();
        // `a[i, j]` keeps each subscript as a separate child of the Index node.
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
      // No check is made here that the function exists, so calls may come before the definition.
      case Tok::FuncName: {
        auto n = mk(NK::Call);
        n->s = tok_.text;
        advance();
        if (!expect(Tok::LParen, "(") || !call_args(*n)) return nullptr;
        return n;
      }
      case Tok::Builtin: {
        auto n = mk(NK::Builtin);
        n->s = tok_.text;
        advance();
        if (tok_.t == Tok::LParen) {
          advance();
          if (!call_args(*n)) return nullptr;
        } else if (n->s != "length") {
          fail(n->s + " needs arguments");
          return nullptr;
        }
        return n;
      }
      case Tok::Getline: {
        advance();
        auto n = mk(NK::Getline);
        // The optional target is a variable, array element or field. With `< src`, s becomes
        // "file" and the source is inserted at a[0], ahead of any target.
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

  // The arguments of a call, after its "(": none, or a list, then ")".
  bool call_args(AwkNode& call) {
    if (tok_.t != Tok::RParen) {
      call.a = expr_list();
      if (call.a.empty()) return false;
    }
    return expect(Tok::RParen, ")");
  }

  std::shared_ptr<Pattern> compile_re(const std::string& text) {
    std::string err;
    // The compiled Pattern is moved into a shared_ptr so that copies of the node share one
    // compiled expression.
    auto p = Pattern::compile(text, RegexSyntax::Awk, false, err);
    if (!p) {
      error_ = "regular expression /" + text + "/: " + err;
      return nullptr;
    }
    return std::make_shared<Pattern>(std::move(*p));
  }

  Lexer lex_;
  Token tok_;
  std::string& error_;
  bool in_print_ = false;
  int depth_ = 0;  // nesting of expression lists (0: print's own list)
  // Bound on the number of live Nest guards, i.e. on grammar recursion depth.
  static constexpr int kMaxNesting = 1000;
  int nesting_ = 0;
};

}  // namespace

// Returns the index just past a decimal number starting at i. `digits` counts the mantissa digits
// only. For "12.5e3x" from 0 it returns 6 with digits 3. An exponent without digits is not taken,
// so "1.e" stops after "1.".
size_t scan_decimal(std::string_view s, size_t i, size_t& digits) {
  auto digit_at = [&](size_t k) { return k < s.size() && std::isdigit(static_cast<unsigned char>(s[k])); };
  digits = 0;
  while (digit_at(i)) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (digit_at(i)) ++i, ++digits;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t save = i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digit_at(i)) {
      while (digit_at(i)) ++i;
    } else {
      i = save;
    }
  }
  return i;
}

// `prog` may already hold rules and functions parsed before a failure. On failure `error` always
// has text, falling back to "syntax error".
bool parse_awk(std::string_view source, AwkProgram::Impl& prog, std::string& error) {
  Parser p(source, error);
  if (p.parse(prog)) return true;
  if (error.empty()) error = "syntax error";
  return false;
}

}  // namespace kivo::shell::textproc
