// Builtins that declare, export, protect and remove variables.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "shell/exec/shell_state.hpp"
#include "shell/parse/deparse.hpp"
#include "shell/parse/parser.hpp"

namespace kivo::shell {

using Args = std::vector<std::string>;

// An argument that is '\x01' followed by decimal digits stands for entry idx of
// pending_decl_assigns, e.g. "\x01" "2" for entry 2. The size limit of 8 keeps idx to seven
// digits; a bare marker, a non-digit or an index out of range gives nullptr.
const ast::Assignment* Shell::decl_assign_for(const std::string& arg) const {
  if (!pending_decl_assigns || arg.size() < 2 || arg[0] != '\x01' || arg.size() > 8) return nullptr;
  std::size_t idx = 0;
  for (std::size_t i = 1; i < arg.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(arg[i]))) return nullptr;
    idx = idx * 10 + (arg[i] - '0');
  }
  return idx < pending_decl_assigns->size() ? &(*pending_decl_assigns)[idx] : nullptr;
}

// ---------- variables ----------

std::string Shell::declare_flags(const Var& v) const {
  // Letters come in a fixed order, so an exported read-only string yields "rx" and prints as
  // "declare -rx NAME=...".
  std::string flags;
  if (v.type == Var::Type::Indexed) flags += 'a';
  if (v.type == Var::Type::Assoc) flags += 'A';
  if (v.integer) flags += 'i';
  if (v.lower) flags += 'l';
  if (v.nameref) flags += 'n';
  if (v.readonly) flags += 'r';
  if (v.upper) flags += 'u';
  if (v.exported) flags += 'x';
  // With no attributes the result is "-", so declare_line prints "declare -- NAME".
  return flags.empty() ? "-" : flags;
}

std::string Shell::array_literal(const Var& v) const {
  std::string line = "(";
  if (v.type == Var::Type::Assoc) {
    // Associative entries follow in_bash_order and each is followed by a space, e.g. "([k]=v )";
    // indexed ones are separated by spaces, e.g. "([0]=a [3]=b)".
    for (const auto* kv : v.assoc.in_bash_order()) line += "[" + declare_key(kv->first) + "]=" + declare_quote(kv->second) + " ";
  } else {
    bool first = true;
    for (auto& [k, x] : v.arr) {
      if (!first) line += ' ';
      first = false;
      line += "[" + std::to_string(k) + "]=" + declare_quote(x);
    }
  }
  return line + ")";
}

std::string Shell::declare_line(const std::string& name, const Var& v) const {
  std::string line = "declare -" + declare_flags(v) + " " + name;
  if (v.type != Var::Type::Str) {
    // An array is printed with "=" when it has a value or any element; a declared but empty array
    // prints its name alone.
    if (v.has_value || !v.arr.empty() || !v.assoc.empty()) line += "=" + array_literal(v);
  } else if (v.has_value) {
    line += "=" + declare_quote(v.value);
  }
  return line;
}

void Shell::list_variables_and_functions(Io& io) {
  // Scopes are visited in order and later ones overwrite earlier ones in the map, so an inner
  // variable hides an outer one of the same name; the map also sorts the names.
  std::map<std::string, const Var*> all;
  for (auto& sc : st.scopes)
    for (auto& [k, v] : sc.vars) all[k] = &v;
  for (auto& [k, v] : all) {
    if (v->type == Var::Type::Str) {
      // An empty string prints as "k=" with nothing quoted; a string without a value is not
      // listed.
      if (v->has_value) io.out().write(k + "=" + (v->value.empty() ? "" : shell_quote(v->value)) + "\n");
    } else if (v->has_value || !v->arr.empty() || !v->assoc.empty()) {
      io.out().write(k + "=" + array_literal(*v) + "\n");
    }
  }
  // then the functions, by name, unless in POSIX mode
  if (set_option_value("posix")) return;
  std::vector<std::string> names;
  for (auto& [k, v] : st.functions) names.push_back(k);
  std::sort(names.begin(), names.end());
  for (auto& n : names) io.out().write(function_definition(*st.functions[n]));
}

void Shell::print_var_decl(const std::string& name, const Var& v, Io& io, bool for_declare) {
  (void)for_declare;
  io.out().write(declare_line(name, v) + "\n");
}

int Shell::export_functions(const std::vector<std::string>& names, bool on, Io& io) {
  // With no names, only exported functions still defined are listed.
  if (names.empty()) {
    for (const auto& n : st.exported_functions)
      if (st.functions.count(n)) io.out().write("declare -fx " + n + "\n");
    return 0;
  }
  int status = 0;
  for (const auto& n : names) {
    // Every name is checked on its own; one that is not a function sets status 1 but the rest are
    // still handled.
    if (!st.functions.count(n)) {
      err(io, "export: " + n + ": not a function");
      status = 1;
    } else if (on) {
      st.exported_functions.insert(n);
    } else {
      st.exported_functions.erase(n);
    }
  }
  return status;
}

Task Shell::b_export(Args& a, Io& io) {
  bool unexport = false, print = false, functions = false;
  std::size_t i = 1;
  // Options end at "--", at the first word not starting with '-', or at a lone "-"; letters may be
  // combined, as in "-nf".
  for (; i < a.size() && a[i].size() > 1 && a[i][0] == '-'; ++i) {
    if (a[i] == "--") {
      ++i;
      break;
    }
    for (char c : a[i].substr(1)) {
      if (c == 'n') unexport = true;
      else if (c == 'p') print = true;
      else if (c == 'f') functions = true;
      else {
        err(io, "export: -" + std::string(1, c) + ": invalid option");
        co_return 2;
      }
    }
  }
  if (functions) co_return export_functions(std::vector<std::string>(a.begin() + static_cast<long>(i), a.end()),
                                            !unexport, io);
  // With no operands, every exported variable is listed as a declare line, innermost scope
  // winning.
  if (i >= a.size()) {
    std::map<std::string, const Var*> all;
    for (auto& sc : st.scopes)
      for (auto& [k, v] : sc.vars) all[k] = &v;
    for (auto& [k, v] : all)
      if (v->exported) print_var_decl(k, *v, io, false);
    (void)print;
    co_return 0;
  }
  int status = 0;
  for (; i < a.size(); ++i) {
    std::string arg = a[i];
    if (!arg.empty() && arg[0] == '\x01' && pending_decl_assigns) {
      const ast::Assignment* found = decl_assign_for(arg);
      // A marker with no pending entry is skipped silently.
      if (!found) continue;
      const auto& as = *found;
      // The parsed assignment goes through assign, non-local and with the export slot set, as
      // declare_impl passes local and has('x').
      if (!co_await assign(as, io, false, true, true)) abandon_failed_assignment(/*by_builtin=*/true);
      continue;
    }
    auto eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    bool append = false;
    // "NAME+=VALUE": the '+' is stripped and the old value prepended, so "PATH+=:/x" gives the
    // current PATH followed by ":/x".
    if (eq != std::string::npos && eq > 0 && name.back() == '+') {
      name.pop_back();
      append = true;
    }
    if (!valid_shell_name(name)) {
      err(io, "export: `" + arg + "': not a valid identifier");
      status = 1;
      continue;
    }
    if (eq != std::string::npos) {
      std::string value = arg.substr(eq + 1);
      if (append) value = get_var(name).value_or("") + value;
      if (!set_var(name, value, &io)) {
        if (posix_mode()) throw ExitSignal{1};  // export is a special builtin
        status = 1;
        continue;
      }
    }
    // The export flag is set on the nameref's target, even when no value was given; -n clears it.
    Var& v = var_for_write(resolve_nameref(name));
    v.exported = !unexport;
  }
  co_return status;
}

Task Shell::b_readonly(Args& a, Io& io) {
  // readonly is carried out as "declare -r", with -a, -A and -f passed on and -g added so a
  // function's readonly still reaches the global variable; "readonly" names the messages.
  Args d{"declare", "-r"};
  std::size_t i = 1;
  bool print = false;
  for (; i < a.size() && a[i].size() > 1 && a[i][0] == '-'; ++i) {
    if (a[i] == "--") {
      ++i;
      break;
    }
    // Only these exact words are recognised; any other option word is ignored.
    if (a[i] == "-p") print = true;
    else if (a[i] == "-a" || a[i] == "-A" || a[i] == "-f") d.push_back(a[i]);
  }
  // With no operands, every read-only variable is listed, innermost scope winning.
  if (i >= a.size()) {
    std::map<std::string, const Var*> all;
    for (auto& sc : st.scopes)
      for (auto& [k, v] : sc.vars) all[k] = &v;
    for (auto& [k, v] : all)
      if (v->readonly) print_var_decl(k, *v, io, false);
    (void)print;
    co_return 0;
  }
  d.push_back("-g");
  for (; i < a.size(); ++i) d.push_back(a[i]);
  co_return co_await declare_impl(d, io, "readonly");
}

Task Shell::b_local(Args& a, Io& io) {
  // call_depth 0 means no function is running.
  if (call_depth == 0) {
    err(io, "local: can only be used in a function");
    co_return 1;
  }
  co_return co_await declare_impl(a, io, "local");
}

namespace {
// True when `v` has every attribute named by the option letters in `flags` (`declare -pn` lists
// the namerefs only); letters that are no attribute (p, g, f) are passed over.
bool has_attributes(const Var& v, const std::string& flags) {
  for (char c : flags) {
    // Example: flags "xp" accepts only exported variables, since 'p' matches no branch.
    if ((c == 'a' && v.type != Var::Type::Indexed) || (c == 'A' && v.type != Var::Type::Assoc) ||
        (c == 'x' && !v.exported) || (c == 'r' && !v.readonly) || (c == 'i' && !v.integer) ||
        (c == 'n' && !v.nameref) || (c == 'l' && !v.lower) || (c == 'u' && !v.upper))
      return false;
  }
  return true;
}
}  // namespace

// a[0] is passed as which, so typeset and declare each name themselves in messages and in the
// readonly rule below.
Task Shell::b_declare(Args& a, Io& io) { co_return co_await declare_impl(a, io, a[0]); }

Task Shell::declare_impl(Args& a, Io& io, const std::string& which) {
  std::string on, off;
  std::size_t i = 1;
  for (; i < a.size(); ++i) {
    const std::string& s = a[i];
    if (s == "--") {
      ++i;
      break;
    }
    // Each letter of a "-" word goes to on and of a "+" word to off: "-ix +r" gives on "ix" and
    // off "r".
    if (s.size() < 2 || (s[0] != '-' && s[0] != '+')) break;
    for (char c : s.substr(1)) {
      if (!std::strchr("aAirxgnpfFltu", c)) {
        err(io, which + ": -" + std::string(1, c) + ": invalid option");
        co_return 2;
      }
      (s[0] == '-' ? on : off) += c;
    }
  }
  auto has = [&](char c) { return on.find(c) != std::string::npos; };
  auto hasoff = [&](char c) { return off.find(c) != std::string::npos; };
  // Variables are local under local, and inside a function unless -g was given or the caller is
  // readonly or export.
  bool local = which == "local" || (call_depth > 0 && !has('g') && which != "readonly" && which != "export");
  if (has('f') && (has('x') || hasoff('x')) && i < a.size())  // declare -fx NAME / +x
    co_return export_functions(std::vector<std::string>(a.begin() + static_cast<long>(i), a.end()), has('x'), io);
  if (has('f') || has('F')) {
    int status = 0;
    // Without names, -F prints "declare -f NAME" lines and -f full definitions, sorted by name.
    if (i >= a.size()) {
      std::vector<std::string> names;
      for (auto& [k, v] : st.functions) names.push_back(k);
      std::sort(names.begin(), names.end());
      for (auto& n : names)
        io.out().write(has('F') ? "declare -f " + n + "\n" : function_definition(*st.functions[n]));
      co_return 0;
    }
    for (; i < a.size(); ++i) {
      if (st.functions.count(a[i])) {
        if (has('F')) io.out().write(a[i] + "\n");
        else io.out().write(function_definition(*st.functions[a[i]]));
      } else {
        // An unknown function name only sets status 1, with no message.
        status = 1;
      }
    }
    co_return status;
  }
  // `local` lists and finds only the running function's own variables
  const Scope* own_scope = nullptr;
  // The innermost function scope; it stays null for declare and typeset, which then look through
  // every scope.
  if (which == "local")
    for (auto it = st.scopes.rbegin(); it != st.scopes.rend() && !own_scope; ++it)
      if (it->is_function) own_scope = &*it;
  // Print mode: -p, or a bare "declare" with neither operands nor options.
  if (has('p') || (i >= a.size() && on.empty() && off.empty())) {
    int status = 0;
    if (i >= a.size()) {
      // A bare declare or typeset lists like set; local and -p list declare lines filtered by the
      // letters in on.
      if (!has('p') && which != "local") {
        list_variables_and_functions(io);  // declare, typeset: as `set` lists
        co_return 0;
      }
      std::map<std::string, const Var*> all;
      if (own_scope) {
        for (auto& [k, v] : own_scope->vars) all[k] = &v;
      } else {
        for (auto& sc : st.scopes)
          for (auto& [k, v] : sc.vars) all[k] = &v;
      }
      for (auto& [k, v] : all)
        if (has_attributes(*v, on)) print_var_decl(k, *v, io, true);
      co_return 0;
    }
    for (; i < a.size(); ++i) {
      // For -p, anything from '=' on is ignored, so "declare -p x=1" prints x.
      std::string n = a[i].substr(0, a[i].find('='));
      const Var* v = nullptr;
      if (own_scope) {
        auto it = own_scope->vars.find(n);
        if (it != own_scope->vars.end()) v = &it->second;
      } else {
        v = find_var(n);
      }
      if (!v) {
        err(io, which + ": " + n + ": not found");
        status = 1;
        continue;
      }
      print_var_decl(n, *v, io, true);
    }
    co_return status;
  }
  // Options without operands, e.g. "declare -x", list the variables that have those attributes.
  if (i >= a.size()) {
    std::map<std::string, const Var*> all;
    if (own_scope) {
      for (auto& [k, v] : own_scope->vars) all[k] = &v;
    } else {
      for (auto& sc : st.scopes)
        for (auto& [k, v] : sc.vars) all[k] = &v;
    }
    for (auto& [k, v] : all)
      if (has_attributes(*v, on)) print_var_decl(k, *v, io, true);
    co_return 0;
  }
  int status = 0;
  for (; i < a.size(); ++i) {
    std::string arg = a[i];
    const ast::Assignment* arr_assign = nullptr;
    if (!arg.empty() && arg[0] == '\x01' && pending_decl_assigns) {
      arr_assign = decl_assign_for(arg);
      if (!arr_assign) continue;
      // From here the marker is handled under the assignment's name.
      arg = arr_assign->name;
    }
    // NAME[SUBSCRIPT]=VALUE: the '=' after the subscript's closing bracket (the subscript may hold
    // one: a[a[0]=1]=X)
    auto eq = arg.find('=');
    // Example: "a[a[0]=1]=X" first finds '=' at 6, inside the subscript; the depth scan closes at
    // 8 and takes the '=' at 9.
    if (auto lb = arg.find('['); lb != std::string::npos && lb < eq) {
      int depth = 0;
      for (std::size_t k = lb; k < arg.size(); ++k) {
        if (arg[k] == '[') ++depth;
        else if (arg[k] == ']' && --depth == 0) {
          eq = arg.find('=', k);
          break;
        }
      }
    }
    std::string name = arg.substr(0, eq);
    bool append = false;
    if (eq != std::string::npos && !name.empty() && name.back() == '+') {
      name.pop_back();
      append = true;
    }
    std::string index;
    auto lb = name.find('[');
    // "a[3]" splits into name "a" and index "3"; the index is assigned below as an element.
    if (lb != std::string::npos && name.back() == ']') {
      index = name.substr(lb + 1, name.size() - lb - 2);
      name = name.substr(0, lb);
    }
    if (!valid_shell_name(name)) {
      err(io, which + ": `" + arg + "': not a valid identifier");
      status = 1;
      continue;
    }
    Var* existing = nullptr;
    if (local) {
      // local looks only in the current local scope, so a global of the same name does not count
      // as existing.
      auto it = local_scope().vars.find(name);
      if (it != local_scope().vars.end()) existing = &it->second;
    } else {
      existing = find_var(name);
    }
    // declare, typeset and local name themselves when a plain NAME=VALUE meets a read-only
    // variable; export, readonly and the other forms do not
    const bool named = eq != std::string::npos && !append && !arr_assign &&
                       (which == "declare" || which == "typeset" || which == "local");
    if (existing && existing->readonly && arr_assign) {
      // a compound assignment to a read-only variable abandons the command line
      err(io, name + ": readonly variable");
      abandon_failed_assignment(/*by_builtin=*/true);
    }
    // Read-only blocks a value or any new '-' attribute; readonly's own case is handled just
    // below. The prefix is added only for the named form: "declare: x: readonly variable" for
    // declare x=1, "x: readonly variable" for declare -i x.
    if (existing && existing->readonly && (eq != std::string::npos || !on.empty()) && which != "readonly") {
      err(io, (named ? which + ": " : std::string()) + name + ": readonly variable");
      status = 1;
      continue;
    }
    // "readonly x" on a read-only x passes through unchanged; only a new value is refused.
    if (existing && existing->readonly && which == "readonly" && eq != std::string::npos) {
      err(io, name + ": readonly variable");
      if (posix_mode()) throw ExitSignal{1};  // readonly is a special builtin
      status = 1;
      continue;
    }
    // The scope just below the new local holds the call's prefix assignments; its x is copied into
    // the local scope and treated as existing.
    if (local && !existing && st.scopes.size() >= 2 && &local_scope() == &st.scopes.back() &&
        st.scopes[st.scopes.size() - 2].is_temp) {
      // `x=1 f` where f declares x local: the local starts from the call's x (`local x` keeps
      // its value)
      Scope& temp = st.scopes[st.scopes.size() - 2];
      if (auto t = temp.vars.find(name); t != temp.vars.end()) existing = &(local_scope().vars[name] = t->second);
    }
    if (local && !existing) {
      // a local cannot hide a read-only variable of an outer scope
      const Var* outer = find_var(name);
      if (outer && outer->readonly) {
        err(io, (named ? which + ": " : std::string()) + name + ": readonly variable");
        status = 1;
        continue;
      }
    }
    // Example: "declare -A a" on an existing indexed a is refused and a keeps its elements.
    if (existing && ((has('A') && existing->type == Var::Type::Indexed) || (has('a') && existing->type == Var::Type::Assoc))) {
      err(io, which + ": " + name + (has('A') ? ": cannot convert indexed to associative array"
                                             : ": cannot convert associative to indexed array"));
      status = 1;
      continue;
    }
    Var* vp;
    if (local && !existing) {
      Var fresh;
      // `local x` inherits nothing; `local x=...` is set below
      local_scope().vars[name] = fresh;
      vp = &local_scope().vars[name];
    } else if (!existing) {
      // A new non-local variable goes into the first scope, the global one.
      vp = &st.scopes.front().vars[name];
    } else {
      vp = existing;
    }
    Var& v = *vp;
    if (has('a') && v.type == Var::Type::Str) {
      v.type = Var::Type::Indexed;
      // An empty or unset string becomes an empty array; otherwise its value is element 0.
      if (v.has_value && !v.value.empty()) v.arr[0] = v.value;
      v.value.clear();
    }
    if (has('A') && v.type != Var::Type::Assoc) {
      // a string's value becomes element "0"
      if (v.type == Var::Type::Str && v.has_value) v.assoc["0"] = v.value;
      v.type = Var::Type::Assoc;
      v.arr.clear();
      v.value.clear();
    }
    if (has('i')) v.integer = true;
    if (hasoff('i')) v.integer = false;
    if (has('x')) v.exported = true;
    if (hasoff('x')) v.exported = false;
    if (has('l')) { v.lower = true; v.upper = false; }
    // -u is checked after -l, so "declare -lu" ends with upper set and lower cleared.
    if (has('u')) { v.upper = true; v.lower = false; }
    if (has('n')) v.nameref = true;
    if (hasoff('n')) v.nameref = false;
    if (arr_assign) {
      // -r is applied only after the assignment so that the new attribute does not refuse the
      // value it comes with; the continue below skips allexport and the +r check.
      bool ro = has('r');
      if (!co_await assign(*arr_assign, io, local, has('x'), true)) abandon_failed_assignment(/*by_builtin=*/true);
      // The assignment may have moved the variable: find it again rather than trust `v`.
      if (Var* again = local ? &local_scope().vars[name] : find_var(name); ro && again) again->readonly = true;
      continue;
    }
    // The value must begin with '(' and end with ')', at least two characters after '='; -n, a
    // subscript or += keep the ordinary string assignment below.
    if (eq != std::string::npos && (has('a') || has('A')) && index.empty() && !append && !has('n') &&
        arg.size() >= eq + 3 && arg[eq + 1] == '(' && arg.back() == ')') {
      // declare -a NAME="(...)": bash reads such a value again as a compound assignment, whose
      // words are expanded as written
      ParseOptions po;
      po.max_depth = limits.max_parse_depth;
      po.timeout = limits.parser_timeout;
      auto tree = parse_script(name + arg.substr(eq), po);
      const ast::Command* c = tree ? tree->get() : nullptr;
      while (c && c->kind == ast::Command::Kind::List && c->children.size() == 1) c = c->children[0].get();
      if (c && c->kind == ast::Command::Kind::Simple && c->words.empty() && c->redirects.empty() &&
          c->assigns.size() == 1 && c->assigns[0].name == name) {
        bool ro = has('r');
        if (!co_await assign(c->assigns[0], io, local, has('x'), true)) {
          status = 1;
          continue;
        }
        if (Var* again = local ? &local_scope().vars[name] : find_var(name); ro && again) again->readonly = true;
        continue;
      }
    }
    if (eq != std::string::npos) {
      std::string value = arg.substr(eq + 1);
      // With -n the value is stored verbatim as the target's name: no integer or case conversion.
      if (v.nameref && has('n')) {
        v.value = value;
        v.has_value = true;
      } else if (!index.empty()) {
        ast::Assignment as;
        as.name = name;
        auto w = parse_word_text(index);
        if (w) as.index = std::make_shared<ast::Word>(*w);
        ast::WordPart part;
        // The value is single-quoted so it is not expanded a second time; only the subscript is
        // parsed as a word.
        part.kind = ast::WordPart::Kind::SingleQuoted;
        part.text = value;
        as.value.parts.push_back(part);
        as.append = append;
        if (!co_await assign(as, io, local, false, true)) {
          status = 1;
          continue;
        }
      } else {
        if (append) {
          // an array's += appends to element 0
          const std::string* old = &v.value;
          // An unset element 0 or key "0" counts as empty, as does a string without a value.
          if (v.type == Var::Type::Indexed) old = v.arr.count(0) ? &v.arr[0] : nullptr;
          else if (v.type == Var::Type::Assoc) old = v.assoc.count("0") ? &v.assoc["0"] : nullptr;
          std::string before = old && (v.has_value || v.type != Var::Type::Str) ? *old : "";
          // Integer append adds arithmetically: for an integer n holding 5, "declare n+=2" gives
          // 7.
          if (v.integer) value = std::to_string(eval_arith_string(before.empty() ? "0" : before, io) + eval_arith_string(value, io));
          else value = before + value;
        }
        // After an append the value is already a computed sum and is not evaluated again.
        if (v.integer && !append) value = std::to_string(eval_arith_string(value, io));
        if (v.lower) for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (v.upper) for (auto& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // A plain NAME=VALUE on an array sets element 0 or key "0" and leaves the other elements.
        if (v.type == Var::Type::Indexed) v.arr[0] = value;
        else if (v.type == Var::Type::Assoc) v.assoc["0"] = value;
        else v.value = value;
        v.has_value = true;
      }
    } else if (which == "local" && existing == nullptr) {
      // declared, without a value
    }
    // allexport exports only variables given a value here, not plain attribute changes.
    if (st.opt.allexport && (eq != std::string::npos || arr_assign)) v.exported = true;
    // -r comes last so "declare -r x=1" sets the value before locking it.
    if (has('r')) v.readonly = true;
    // +r cannot lift read-only: any attribute and value changes above have already been made, but
    // the status is 1.
    if (hasoff('r') && v.readonly) {
      err(io, which + ": " + name + ": readonly variable");
      status = 1;
    }
  }
  co_return status;
}

Task Shell::b_unset(Args& a, Io& io) {
  bool funcs = false, vars = false, names_only = false;
  std::size_t i = 1;
  for (; i < a.size() && a[i].size() > 1 && a[i][0] == '-'; ++i) {
    if (a[i] == "--") {
      ++i;
      break;
    }
    for (char c : a[i].substr(1)) {
      if (c == 'f') funcs = true;
      else if (c == 'v') vars = true;
      else if (c == 'n') vars = names_only = true;
      else {
        err(io, "unset: -" + std::string(1, c) + ": invalid option");
        co_return 2;
      }
    }
  }
  int status = 0;
  for (; i < a.size(); ++i) {
    const std::string& n = a[i];
    if (funcs) {
      // -f removes the function and its export mark, never a variable, and a missing function is
      // no error.
      st.functions.erase(n);
      st.exported_functions.erase(n);
      continue;
    }
    auto lb = n.find('[');
    if (lb != std::string::npos && n.back() == ']') {
      // The name goes through resolve_nameref, so "unset r[1]" on a nameref r acts on its target.
      std::string name = resolve_nameref(n.substr(0, lb));
      std::string idx = n.substr(lb + 1, n.size() - lb - 2);
      if (idx != "@" && idx != "*") {
        // the subscript is expanded like a word: quotes removed, parameters substituted
        auto w = parse_word_text(idx);
        if (w) idx = co_await expand_string(*w, io);
      }
      Var* v = find_var(name);
      // An unknown variable is skipped without error.
      if (!v) continue;
      if (v->readonly) {
        err(io, "unset: " + name + ": cannot unset: readonly variable");
        status = 1;
        continue;
      }
      // "@" and "*" unset the whole variable.
      if (idx == "@" || idx == "*") {
        unset_var(name);
        continue;
      }
      if (v->type == Var::Type::Assoc) {
        // An associative array erases the expanded text as a key, without arithmetic.
        v->assoc.erase(idx);
      } else {
        std::int64_t k = 0;
        try {
          // A subscript whose arithmetic fails sets status 1 and leaves the array as it was.
          k = eval_arith_string(idx, io);
        } catch (CommandAbort&) {
          status = 1;
          continue;
        }
        v = find_var(name);  // the arithmetic may have moved it
        if (!v) continue;
        if (v->type == Var::Type::Str) {
          // a scalar is element 0 of itself; any other element names an array it is not
          if (k == 0) {
            unset_var(name);
          } else {
            err(io, "unset: " + name + ": not an array variable");
            status = 1;
          }
          continue;
        }
        if (k < 0 && !v->arr.empty()) {
          // Negative subscripts count from one past the highest index: with indices 0, 1 and 5, -1
          // gives 5. An empty array erases the negative key as given, which removes nothing.
          k += v->arr.rbegin()->first + 1;
          if (k < 0) {
            err(io, "unset: [" + idx + "]: bad array subscript");
            status = 1;
            continue;
          }
        }
        v->arr.erase(k);
      }
      continue;
    }
    if (!valid_shell_name(n)) {
      err(io, "unset: `" + n + "': not a valid identifier");
      status = 1;
      continue;
    }
    Var* v = find_var(n);
    // Without -v, a name that is no variable but is a function removes the function.
    if (!v && !vars && st.functions.count(n)) {
      st.functions.erase(n);
      continue;
    }
    if (v && v->readonly) {
      err(io, "unset: " + n + ": cannot unset: readonly variable");
      status = 1;
      continue;
    }
    // Passing !names_only lets unset_var follow a nameref unless -n was given.
    unset_var(n, !names_only);
  }
  co_return status;
}

}  // namespace kivo::shell
