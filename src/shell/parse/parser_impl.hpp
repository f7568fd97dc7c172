// Internal: the parser's class, shared by parser.cpp (commands) and parser_words.cpp (words).
//
// Not part of the interface; include only from the parser's own sources.
#pragma once

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/error.hpp"
#include "shell/parse/ast.hpp"
#include "shell/parse/parser.hpp"

namespace kivo::shell::parse_detail {

using namespace ast;
using Clock = std::chrono::steady_clock;

struct ParseFailure {
  Error error;
};

inline bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_meta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' ||
         c == '(' || c == ')';
}
inline bool is_valid_name(std::string_view s) {
  if (s.empty() || !is_name_start(s[0])) return false;
  for (char c : s)
    if (!is_name_char(c)) return false;
  return true;
}

inline const char* const kReserved[] = {"if",    "then",  "elif", "else",     "fi", "do", "done",
                                        "case",  "esac",  "while", "until",   "for", "in", "function",
                                        "{",     "}",     "!",    "[[",       "]]", "time"};

enum class Mode {
  Unquoted,   // ordinary word
  ParamArg,   // inside ${...} operand, unquoted: stops at '}' (or '/' when stop_slash)
  ParamArgDq, // inside ${...} operand within double quotes
  Heredoc,    // here-document body: only $ ` \ special, \ before $ ` \ newline
  Arith,      // arithmetic text: only $ ` special
  Regex,      // right side of =~ : parentheses and | belong to the word
  CasePat,    // case pattern: like Unquoted
};

class Parser {
 public:
  Parser(std::string_view src, const ParseOptions& opts) : s_(src), opts_(opts) {
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(opts.timeout);
  }

  CommandPtr parse_program();
  // The script's top-level list as far as its complete lines go; set while parse_program runs,
  // so that after a syntax error the lines before it can still run.
  CommandPtr top_list;

  Word parse_whole_text(Mode mode);

 private:
  // ---------- low level ----------
  bool eof() const { return pos_ >= s_.size(); }
  char peek(std::size_t off = 0) const { return pos_ + off < s_.size() ? s_[pos_ + off] : '\0'; }
  bool starts(std::string_view t) const { return s_.substr(pos_, t.size()) == t; }

  [[noreturn]] void fail(std::string msg, std::size_t at = std::string::npos);
  [[noreturn]] void fail_unexpected();
  std::string current_token_text();

  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      if (++p.depth_ > p.opts_.max_depth) throw ParseFailure{Error::limit(parse_depth_limit_text(p.opts_.max_depth))};
      if ((++p.ticks_ & 63) == 0 && Clock::now() > p.deadline_)
        throw ParseFailure{Error::limit(parse_timeout_limit_text(p.opts_.timeout))};
    }
    ~DepthGuard() { --p.depth_; }
  };

  std::uint32_t line_at(std::size_t at) const;
  std::uint32_t current_line();

  void skip_blanks();
  void consume_newline();
  void skip_space_newlines();

  // ---------- here-documents ----------
  std::vector<std::pair<std::vector<Redirect>*, std::size_t>> pending_slots_;

  void read_pending_heredocs();
  std::vector<std::string> pending_delims_;
  void finish_heredocs_at_eof();

  // ---------- lists ----------
  bool at_reserved(const char* w);
  bool at_any_terminator(const std::vector<const char*>& terms);

  // Parses commands until EOF, ')' , a case terminator or one of `terms` at command position.
  CommandPtr parse_list(const std::vector<const char*>& terms, bool top = false);

  CommandPtr parse_and_or();

  CommandPtr parse_pipeline();

  // ---------- commands ----------
  CommandPtr parse_command();

  // bash refuses empty command lists in compound commands (`if then`, `do done`, `{ }`).
  CommandPtr nonempty(CommandPtr list);

  void expect_reserved(const char* w);

  void parse_trailing_redirects(Command& cmd);

  CommandPtr parse_if();

  CommandPtr parse_while();

  CommandPtr parse_do_group();

  CommandPtr parse_for();

  CommandPtr parse_case();

  CommandPtr parse_function_body(std::string name);

  CommandPtr parse_function_keyword();

  CommandPtr try_parse_function_paren();

  std::string read_arith_until_close();

  // True when the text from `from` closes with "))" at nesting depth 0, i.e. an opening "(("

  // there starts arithmetic rather than a subshell inside a subshell.

  bool closes_as_arithmetic(std::size_t from) const;

  WordPart arith_part(const std::string& text);

  CommandPtr parse_arith_command();

  // ---------- [[ ]] ----------
  void skip_cond_space();
  std::shared_ptr<CondExpr> parse_cond_or();
  std::shared_ptr<CondExpr> parse_cond_and();
  std::shared_ptr<CondExpr> parse_cond_not();
  std::shared_ptr<CondExpr> parse_cond_primary();
  Word parse_cond_word();

  // ---------- simple commands ----------
  bool at_redirect_start();

  bool try_parse_redirect(Command& cmd);

  // NAME=, NAME+=, NAME[...]= at pos_?
  std::optional<std::size_t> assignment_eq();

  Assignment parse_assignment(std::size_t eq);

  CommandPtr parse_simple();

  static bool is_decl_builtin(const std::string& w);

  // ---------- words ----------
  static void push_literal(std::vector<WordPart>& parts, std::string_view text, WordPart::Kind kind = WordPart::Kind::Literal);

  bool word_stop(Mode mode, char c, int paren_depth, bool stop_slash, bool stop_colon);

  // Parses one word starting at pos_.
  Word parse_word(Mode mode, int, bool assignment_value = false, bool stop_slash = false, bool stop_colon = false);

  static bool has_brace_candidate(const Word& w);

  std::vector<WordPart> parse_dq_parts();

  std::string read_ansi_c();
 public:
 private:

  void parse_backtick(std::vector<WordPart>& parts, bool in_dq = false);

  CommandPtr sub_parse(const std::string& text, std::size_t at);

  void parse_dollar(std::vector<WordPart>& parts, bool in_dq);
  void parse_process_substitution(std::vector<WordPart>& parts);
  bool at_process_substitution() const { return (peek() == '<' || peek() == '>') && peek(1) == '('; }

  WordPart parse_braced_param(bool in_dq, std::size_t start);

  Word parse_word_param(Mode mode, bool slash, bool colon);

  bool read_param_name(WordPart& w);

  std::string_view s_;
  ParseOptions opts_;
  std::size_t pos_ = 0;
  std::uint32_t depth_ = 0;
  std::uint32_t ticks_ = 0;
  std::uint32_t procsubsts_ = 0;  // process substitutions parsed so far
  bool in_assignment_value_ = false;  // parsing the value of NAME=value
  Clock::time_point deadline_;
  std::size_t line_scan_pos_ = 0;
  std::uint32_t line_scan_line_ = 0;
};

}  // namespace kivo::shell::parse_detail
