// Shell variables: lookup through the scopes, namerefs, special parameters, exports.
#include <cstring>
#include <map>

#include "shell/exec/shell_state.hpp"

namespace kivo::shell {

// ---------- variables ----------

Var* Shell::find_var(const std::string& name) {
  // Scopes are searched from the innermost outward, so a local hides a global of the same name.
  // The call-stack arrays answer only when no scope holds the name.
  for (auto it = st.scopes.rbegin(); it != st.scopes.rend(); ++it) {
    auto f = it->vars.find(name);
    if (f != it->vars.end()) return &f->second;
  }
  return call_stack_var(name);
}

bool Shell::in_function() const {
  // Any function frame counts, not just the top one, so a file sourced inside a function is still
  // inside it.
  for (const auto& f : call_stack)
    if (f.kind == CallFrame::Kind::Function) return true;
  return false;
}

std::string Shell::current_source() const {
  if (!call_stack.empty()) return call_stack.back().source;
  // bash reading a script from standard input calls it "main"; a -c string has no file
  return script_from_stdin ? "main" : "environment";
}

Var* Shell::call_stack_var(const std::string& name) {
  Var* v = name == "FUNCNAME" ? &funcname_var : name == "BASH_SOURCE" ? &bash_source_var
                                                : name == "BASH_LINENO" ? &bash_lineno_var : nullptr;
  // FUNCNAME exists only while a function runs; the other two always (empty in a -c string)
  if (!v || (v == &funcname_var && !in_function())) return nullptr;
  // The array is rebuilt from call_stack on every lookup, so anything the script assigns to it is
  // lost at the next read. The innermost frame is index 0: with frames f then g, FUNCNAME[0] is g
  // and FUNCNAME[1] is f.
  v->type = Var::Type::Indexed;
  v->has_value = true;
  v->arr.clear();
  std::int64_t i = 0;
  for (auto it = call_stack.rbegin(); it != call_stack.rend(); ++it, ++i)
    v->arr.emplace(i, v == &funcname_var ? it->name : v == &bash_source_var ? it->source : std::to_string(it->line));
  return v;
}
// Const is cast away because the call-stack arrays are rebuilt in place on lookup.
const Var* Shell::find_var(const std::string& name) const { return const_cast<Shell*>(this)->find_var(name); }

std::string Shell::resolve_nameref(const std::string& name) const {
  std::string n = name;
  // At most ten hops are followed, so a cycle such as a→b→a ends. The name reached after the tenth
  // hop is returned even if it is still a nameref.
  for (int i = 0; i < 10; ++i) {
    const Var* v = find_var(n);
    // Resolution stops at a name that is not found, is not a nameref, is unset or is empty.
    if (!v || !v->nameref || !v->has_value || v->value.empty()) return n;
    n = v->value;
  }
  return n;
}

bool Shell::is_special_param(const std::string& name) const {
  if (name.empty()) return false;
  char c = name[0];
  if (name.size() == 1 && std::strchr("?$!#-0", c)) return true;
  // Any name starting with a digit counts, such as "12".
  return std::isdigit(static_cast<unsigned char>(c));
}

std::optional<std::string> Shell::special_param(const std::string& name) {
  // The caller must pass a non-empty name, as is_special_param checks.
  char c = name[0];
  switch (c) {
    case '?': return std::to_string(st.last_status);
    case '$': return std::to_string(pid);
    case '!':
      // A value of 0 stands for "no background job yet", which leaves $! unset.
      if (last_bg_pid == 0) return std::nullopt;
      return std::to_string(last_bg_pid);
    case '#': return std::to_string(st.positional.size());
    case '-': return option_flags();
  }
  if (name == "0") return st.arg0;
  // Names of more than nine digits are clamped so that stoul never sees a longer number. For
  // example, "10" reads the tenth positional parameter.
  std::size_t n = std::stoul(name.size() > 9 ? std::string("999999999") : name);
  if (n >= 1 && n <= st.positional.size()) return st.positional[n - 1];
  return std::nullopt;
}

namespace {
// "A[K]" (a nameref's target naming an element): the array's name and the subscript text.
bool split_element(const std::string& name, std::string& base, std::string& subscript) {
  auto lb = name.find('[');
  // "a[1]" gives base "a" and subscript "1". "[1]" and "a[1" are rejected.
  if (lb == std::string::npos || lb == 0 || name.back() != ']') return false;
  base = name.substr(0, lb);
  subscript = name.substr(lb + 1, name.size() - lb - 2);
  return true;
}
}  // namespace

std::optional<std::string> Shell::element_value(const std::string& base, const std::string& subscript) {
  Var* v = find_var(resolve_nameref(base));
  if (!v) return std::nullopt;
  // An associative array takes the subscript as key text, without arithmetic.
  if (v->type == Var::Type::Assoc) {
    auto it = v->assoc.find(assoc_key(subscript));
    if (it == v->assoc.end()) return std::nullopt;
    return it->second;
  }
  // The subscript is evaluated with stderr sent to a null sink, so a bad subscript prints nothing.
  Io quiet;
  NullSink null;
  quiet.fd[2].out = borrow<OutputSink>(&null);
  std::int64_t i = eval_arith_string(subscript, quiet);
  // The variable is looked up again after the subscript is evaluated, instead of reusing the
  // earlier pointer.
  v = find_var(resolve_nameref(base));
  if (!v) return std::nullopt;
  if (v->type == Var::Type::Str) {
    // A plain string acts as element 0 only.
    if (i == 0 && v->has_value) return v->value;
    return std::nullopt;
  }
  // A negative index counts back from the highest index. With elements 0, 1 and 5, -1 gives 5, and
  // -2 gives 4, which is absent.
  if (i < 0 && !v->arr.empty()) i += v->arr.rbegin()->first + 1;
  auto it = v->arr.find(i);
  if (it == v->arr.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Shell::get_var(const std::string& name0) {
  std::string name = resolve_nameref(name0);
  // Only a name reached through a nameref is split as an element; a literal "a[1]" passed in is
  // not.
  if (name != name0) {
    std::string base, subscript;
    if (split_element(name, base, subscript)) return element_value(base, subscript);
  }
  Var* v = find_var(name);
  if (!v) {
    // These dynamic names answer only when no variable of that name exists, so assigning one
    // shadows it.
    if (name == "LINENO") return std::to_string(current_line);
    if (name == "BASH_COMMAND") return st.bash_command ? *st.bash_command : std::string();
    if (name == "RANDOM") {
      // This is a linear congruential step; bits 16 to 30 give a value from 0 to 32767.
      random_state = random_state * 1103515245 + 12345;
      return std::to_string((random_state >> 16) & 0x7fff);
    }
    if (name == "SECONDS") return "0";
    if (name == "BASHPID") return std::to_string(pid + subshell_depth);
    if (name == "_") return last_arg;
    return std::nullopt;
  }
  if (v->type == Var::Type::Str) {
    if (!v->has_value) return std::nullopt;
    return v->value;
  }
  // An array read by its bare name gives element 0, and an associative array gives key "0".
  if (v->type == Var::Type::Indexed) {
    auto it = v->arr.find(0);
    if (it == v->arr.end()) return std::nullopt;
    return it->second;
  }
  auto it = v->assoc.find("0");
  if (it == v->assoc.end()) return std::nullopt;
  return it->second;
}

// Each entry is counted as kEntryBytes plus its text, with array elements and associative keys
// counted the same way.
std::uint64_t Shell::held_bytes(const ShellState& s) {
  std::uint64_t n = 0;
  for (const Scope& sc : s.scopes)
    for (const auto& [name, v] : sc.vars) {
      n += kEntryBytes + name.size() + v.value.size();
      for (const auto& [k, x] : v.arr) n += kEntryBytes + x.size();
      for (const auto& [k, x] : v.assoc) n += kEntryBytes + k.size() + x.size();
    }
  for (const auto& p : s.positional) n += kEntryBytes + p.size();
  return n;
}

std::uint64_t Shell::count_held_values() const { return held_bytes(st); }

void Shell::become_child_shell() {
  Scope globals = initial_globals();
  std::map<std::string, const Var*> exported;  // the innermost of each name
  for (const Scope& sc : st.scopes)
    for (const auto& [name, v] : sc.vars) {
      // Scopes run from outer to inner, so an inner variable of the same name decides. A
      // non-exported one erases the outer export.
      if (v.exported && v.has_value && v.type == Var::Type::Str) exported[name] = &v;
      else exported.erase(name);
    }
  for (const auto& [name, v] : exported) {
    Var copy;
    copy.value = v->value;
    copy.has_value = true;
    copy.exported = true;
    globals.vars[name] = std::move(copy);
  }
  // Only one global scope of exported strings survives; functions, options, traps and the
  // directory stack are reset.
  st.scopes.assign(1, std::move(globals));
  st.functions.clear();
  st.opt = Options{};
  st.traps.clear();
  st.parent_traps.clear();
  st.dir_stack.clear();
  sync_pwd_vars();
}

Scope& Shell::local_scope() {
  // Outside a prefix assignment, the innermost scope that is not temporary is used. During one, or
  // when every scope is temporary, the innermost scope is used.
  if (!prefix_assigning)
    for (auto it = st.scopes.rbegin(); it != st.scopes.rend(); ++it)
      if (!it->is_temp) return *it;
  return st.scopes.back();
}

Var& Shell::var_for_write(const std::string& name, bool local) {
  // A local write creates the variable in the local scope. Otherwise any existing variable is
  // reused, and a new one goes into the outermost, global scope.
  if (local) return local_scope().vars[name];
  if (Var* v = find_var(name)) return *v;
  return st.scopes.front().vars[name];
}

bool Shell::set_var(const std::string& name0, std::string value, Io* io, bool local) {
  std::string name = resolve_nameref(name0);
  std::string base, subscript;
  if (split_element(name, base, subscript)) {
    // a nameref to an element: assign the element
    Var& arr = var_for_write(resolve_nameref(base), local);
    if (arr.readonly) {
      if (io) err(*io, base + ": readonly variable");
      return false;
    }
    // The element is charged before its type decides where it goes.
    hold_value(kEntryBytes + value.size());
    if (arr.type == Var::Type::Assoc) {
      std::string key = assoc_key(subscript);
      var_for_write(resolve_nameref(base), local).assoc[key] = std::move(value);
    } else {
      Io quiet;
      NullSink null;
      quiet.fd[2].out = borrow<OutputSink>(&null);
      std::int64_t i = eval_arith_string(subscript, io ? *io : quiet);
      // The array is fetched again after the subscript is evaluated, rather than reusing `arr`.
      Var& w = var_for_write(resolve_nameref(base), local);
      if (w.type == Var::Type::Str) {
        // Assigning an element of a plain string turns it into an indexed array, with its old
        // value as element 0.
        w.type = Var::Type::Indexed;
        if (w.has_value) w.arr[0] = w.value;
        w.value.clear();
      }
      if (i < 0 && !w.arr.empty()) i += w.arr.rbegin()->first + 1;
      w.arr[i] = std::move(value);
    }
    var_for_write(resolve_nameref(base), local).has_value = true;
    return true;
  }
  // Assigning BASH_ARGV0 also sets $0.
  if (name == "BASH_ARGV0") st.arg0 = value;
  Var& v = var_for_write(name, local);
  if (v.readonly) {
    if (io) err(*io, name + ": readonly variable");
    return false;
  }
  // The integer attribute is applied only when io is given; without io, the text is stored as it
  // is.
  if (v.integer && io) value = std::to_string(eval_arith_string(value, *io));
  if (v.lower) for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The lowercase pass runs first, so when both attributes are set, uppercase wins.
  if (v.upper) for (auto& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  hold_value(value.size(), v.type == Var::Type::Str ? v.value.size() : 0);
  // An assignment without a subscript to an array sets element 0, or key "0".
  if (v.type == Var::Type::Indexed) v.arr[0] = std::move(value);
  else if (v.type == Var::Type::Assoc) v.assoc["0"] = std::move(value);
  else v.value = std::move(value);
  v.has_value = true;
  // With allexport, every assignment also exports the variable.
  if (st.opt.allexport) v.exported = true;
  return true;
}

bool Shell::unset_var(const std::string& name0, bool follow_nameref) {
  std::string name = follow_nameref ? resolve_nameref(name0) : name0;
  for (auto it = st.scopes.rbegin(); it != st.scopes.rend(); ++it) {
    auto f = it->vars.find(name);
    if (f != it->vars.end()) {
      // A readonly variable is not removed, and the false result reports that.
      if (f->second.readonly) return false;
      // A local of the function running now stays local, unset (what it hid stays hidden,
      // and a later assignment is local again); a calling function's local, a prefix
      // assignment or a global goes, revealing what it hid.
      if (it->is_function && &*it == &local_scope()) f->second = Var{};
      else it->vars.erase(f);
      return true;
    }
  }
  // Unsetting a name that no scope holds still succeeds.
  return true;
}

std::vector<std::pair<std::string, std::string>> Shell::exported_env() {
  std::map<std::string, std::string> env;
  for (auto& sc : st.scopes)
    for (auto& [k, v] : sc.vars) {
      // The innermost scope decides, as in become_child_shell, and the std::map gives the pairs
      // sorted by name.
      if (v.exported && v.has_value && v.type == Var::Type::Str) env[k] = v.value;
      else env.erase(k);
    }
  return {env.begin(), env.end()};
}

std::string Shell::ifs() {
  Var* v = find_var("IFS");
  // An unset IFS gives space, tab and newline; an empty IFS stays empty.
  if (!v) return " \t\n";
  if (!v->has_value) return " \t\n";
  return v->value;
}

std::string Shell::positional_joined(char sep) {
  std::string out;
  for (std::size_t i = 0; i < st.positional.size(); ++i) {
    if (i) out += sep;
    out += st.positional[i];
  }
  return out;
}

void Shell::sync_pwd_vars() {
  platform::discard(set_var("PWD", st.cwd), "called on a fresh global scope, which holds nothing read-only");
}

bool Shell::var_is_set(const std::string& spec, Io& io) {
  auto lb = spec.find('[');
  if (lb != std::string::npos && spec.back() == ']') {
    Var* var = find_var(resolve_nameref(spec.substr(0, lb)));
    if (!var) return false;
    std::string idx = spec.substr(lb + 1, spec.size() - lb - 2);
    if (var->type == Var::Type::Assoc) return var->assoc.count(assoc_key(idx)) > 0;
    // For "@" or "*", an indexed array counts as set when it has any element, and other types when
    // they hold a value.
    if (idx == "@" || idx == "*") return var->type == Var::Type::Indexed ? !var->arr.empty() : var->has_value;
    std::int64_t i = eval_arith_string(idx, io);
    // A plain string counts as set only at index 0.
    if (var->type == Var::Type::Str) return i == 0 && var->has_value;
    if (i < 0 && !var->arr.empty()) i += var->arr.rbegin()->first + 1;
    return var->arr.count(i) > 0;
  }
  if (is_special_param(spec)) return special_param(spec).has_value();
  const Var* v = find_var(resolve_nameref(spec));
  // With no variable, get_var decides, so dynamic names such as LINENO count as set. For RANDOM
  // this also advances the generator.
  if (!v) return get_var(spec).has_value();
  if (v->type == Var::Type::Indexed) return v->arr.count(0) > 0;
  if (v->type == Var::Type::Assoc) return v->assoc.count("0") > 0;
  return v->has_value;
}


}  // namespace kivo::shell
