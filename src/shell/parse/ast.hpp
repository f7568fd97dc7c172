// Syntax tree of a bash script, produced by the parser and walked by the executor.
//
// Nodes are immutable after parsing (except lazily filled caches marked mutable) and shared by
// shared_ptr so that function definitions outlive the script that defined them. Not
// thread-safe to mutate; read-only sharing is fine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivo::shell::ast {

struct Command;
using CommandPtr = std::shared_ptr<Command>;
struct Word;
struct ArithExpr;

// One piece of a word.
struct WordPart {
  enum class Kind {
    Literal,      // unquoted text (subject to splitting when produced by expansion? no: literal)
    SingleQuoted, // '...' or $'...' (text already decoded)
    DoubleQuoted, // "..." with nested parts
    Escaped,      // \c outside quotes (text = c)
    Param,        // $name, ${...}
    CommandSub,   // $(...) or `...`
    ArithSub,     // $((...))
    Tilde,        // ~ or ~user at word start (text = user)
    ProcSubst,    // <(...) or >(...) (text = "<" or ">")
  };
  Kind kind = Kind::Literal;
  std::string text;
  std::vector<WordPart> parts;  // DoubleQuoted children

  // Param
  std::string name;         // variable name, digit(s) or special char
  std::shared_ptr<Word> index;  // ${a[index]}, nullptr if none
  bool index_at = false;    // ${a[@]}
  bool index_star = false;  // ${a[*]}
  enum class Op {
    None,
    Length,            // ${#x}
    Default,           // ${x-w} / ${x:-w}
    Assign,            // ${x=w} / ${x:=w}
    Error,             // ${x?w} / ${x:?w}
    Alternative,       // ${x+w} / ${x:+w}
    RemoveSmallPrefix, // #
    RemoveLargePrefix, // ##
    RemoveSmallSuffix, // %
    RemoveLargeSuffix, // %%
    Replace,           // /pat/rep
    ReplaceAll,        // //pat/rep
    ReplacePrefix,     // /#pat/rep
    ReplaceSuffix,     // /%pat/rep
    Substring,         // :off:len
    UpperFirst,        // ^
    UpperAll,          // ^^
    LowerFirst,        // ,
    LowerAll,          // ,,
    ToggleFirst,       // ~
    ToggleAll,         // ~~
    Indirect,          // ${!x}
    Keys,              // ${!a[@]}
    Prefixes,          // ${!pre*} / ${!pre@}
    Transform,         // ${x@Q} etc (text = operator letter)
  };
  Op op = Op::None;
  bool colon = false;  // the ':' forms of - = ? +
  bool indirect = false;  // ${!x...} combined with another op
  std::shared_ptr<Word> arg;   // operand word (default, pattern, offset)
  std::shared_ptr<Word> arg2;  // replacement / length
  bool has_arg2 = false;

  // CommandSub, ProcSubst
  std::shared_ptr<Command> command;
  // ArithSub: text holds the expression source
  mutable std::shared_ptr<ArithExpr> arith_cache;
};

struct Word {
  std::vector<WordPart> parts;
  std::string raw;          // source text, for brace expansion and error messages
  bool maybe_brace = false; // raw has an unquoted '{' with ',' or '..'
  bool has_assign_prefix = false;
};

struct Redirect {
  enum class Kind { In, Out, Append, Clobber, InOut, DupIn, DupOut, HereDoc, HereString, OutErr, AppendOutErr };
  Kind kind = Kind::Out;
  int fd = -1;  // -1: the operator's default
  std::string fd_var;  // {var}> form: not supported beyond parsing
  Word target;  // file name, fd number, or here-string word
  // HereDoc
  std::string heredoc_text;
  bool heredoc_quoted = false;  // no expansion
  std::shared_ptr<Word> heredoc_word;  // parsed body when expanding
  bool strip_tabs = false;
};

struct Assignment {
  std::string name;
  std::shared_ptr<Word> index;  // a[i]=v
  bool append = false;          // +=
  Word value;
  bool is_array = false;        // a=(...)
  struct Element {
    std::shared_ptr<Word> key;  // [k]=v, nullptr when positional
    Word value;
    bool append = false;
  };
  std::vector<Element> elements;
};

// [[ ... ]] expression
struct CondExpr {
  enum class Kind { Unary, Binary, Not, And, Or, Word };
  Kind kind = Kind::Word;
  std::string op;
  Word left, right;
  std::shared_ptr<CondExpr> a, b;
  bool grouped = false;  // written in parentheses (kept for printing the source back)
};

struct CaseItem {
  std::vector<Word> patterns;
  CommandPtr body;  // may be null
  enum class End { Break, FallThrough, Continue } end = End::Break;  // ;; ;& ;;&
};

struct Command {
  enum class Kind {
    Simple,
    Pipeline,   // children, negate
    AndOr,      // children with ops
    List,       // children in sequence
    Subshell,   // body
    Group,      // body
    If,         // conds/bodies pairs + else
    While,      // cond, body, until flag
    For,        // var, words, body
    ArithFor,   // init, cond, step, body
    Case,       // word, items
    Function,   // name, body
    Arith,      // (( expr ))
    Cond,       // [[ ]]
    Background, // body (run synchronously)
  };
  Kind kind = Kind::Simple;
  std::uint32_t line = 0;
  std::vector<Redirect> redirects;
  // Simple: its words or redirections hold a process substitution; compound: its redirections.
  bool has_procsubst = false;
  // A child of the script's top-level list that ends a line (the unit an arithmetic error
  // abandons).
  bool ends_line = false;

  // Simple
  std::vector<Assignment> assigns;
  std::vector<Word> words;
  std::vector<Assignment> assigns_in_words;  // declare a=(...): words hold "\x01<index>"

  // Pipeline / AndOr / List
  std::vector<CommandPtr> children;
  std::vector<int> ops;  // AndOr: 1 = &&, 2 = ||
  bool negate = false;
  bool time = false;
  std::vector<bool> pipe_stderr;  // |& after child i

  // compound
  CommandPtr body;
  std::vector<CommandPtr> conds;
  std::vector<CommandPtr> bodies;
  CommandPtr else_body;
  bool until = false;
  std::string var;
  std::vector<Word> for_words;
  bool for_has_in = false;
  std::string init, cond, step;  // ArithFor / Arith source
  mutable std::shared_ptr<ArithExpr> arith_init, arith_cond, arith_step;
  std::vector<WordPart> arith_parts;  // init, cond, step (Arith: one) as arithmetic words
  Word case_word;
  std::vector<CaseItem> items;
  std::string name;  // Function
  std::shared_ptr<CondExpr> cond_expr;
  // The command's text as bash prints it (command_text), made the first time it runs as
  // $BASH_COMMAND and kept.
  mutable std::shared_ptr<const std::string> printed;
};

}  // namespace kivo::shell::ast
