// Shell options: `set` (its flags and -o names), `shopt`, `$-` and `[[ -o name ]]`.
//
// Every option bash 5.2 knows is listed with its default; the ones this interpreter acts on
// are fields of `Options`, the others are remembered by name so that they can be set, shown
// and queried like bash's (they change nothing else).
#include <map>

#include "shell/exec/shell_state.hpp"

namespace kivo::shell {
namespace {

using Args = std::vector<std::string>;

// One row of the `set` option table; when `field` is null the current value lives in
// `st.opt.by_name` under `name`, and `initially` answers until that key is first written.
struct SetOption {
  const char* name;
  char letter;              // its `set -X` flag, or 0
  bool Options::*field;     // null: remembered by name only
  bool initially = false;   // for the remembered ones
};

// The order here is the order in which `set -o`, `set +o` and `shopt -o` list the options. Each
// non-zero letter appears once, so a flag letter maps to a single row.
const SetOption kSetOptions[] = {
    {"allexport", 'a', &Options::allexport},
    {"braceexpand", 'B', nullptr, true},
    {"emacs", 0, nullptr},
    {"errexit", 'e', &Options::errexit},
    {"errtrace", 'E', &Options::errtrace},
    {"functrace", 'T', nullptr},
    {"hashall", 'h', nullptr, true},
    {"histexpand", 'H', nullptr},
    {"history", 0, nullptr},
    {"ignoreeof", 0, nullptr},
    {"interactive-comments", 0, nullptr, true},
    {"keyword", 'k', nullptr},
    {"monitor", 'm', nullptr},
    {"noclobber", 'C', &Options::noclobber},
    {"noexec", 'n', &Options::noexec},
    {"noglob", 'f', &Options::noglob},
    {"nolog", 0, nullptr},
    {"notify", 'b', nullptr},
    {"nounset", 'u', &Options::nounset},
    {"onecmd", 't', nullptr},
    {"physical", 'P', nullptr},
    {"pipefail", 0, &Options::pipefail},
    {"posix", 0, nullptr},
    {"privileged", 'p', nullptr},
    {"verbose", 'v', &Options::verbose},
    {"vi", 0, nullptr},
    {"xtrace", 'x', &Options::xtrace},
};

// A row of the `shopt` table, read the same way as `SetOption` but with no flag letter.
struct ShoptOption {
  const char* name;
  bool Options::*field;
  bool initially = false;
};

const ShoptOption kShoptOptions[] = {
    {"autocd", nullptr},          {"assoc_expand_once", nullptr},     {"cdable_vars", nullptr},
    {"cdspell", nullptr},         {"checkhash", nullptr},             {"checkjobs", nullptr},
    {"checkwinsize", nullptr, true}, {"cmdhist", nullptr, true},      {"compat31", nullptr},
    {"compat32", nullptr},        {"compat40", nullptr},              {"compat41", nullptr},
    {"compat42", nullptr},        {"compat43", nullptr},              {"compat44", nullptr},
    {"complete_fullquote", nullptr, true}, {"direxpand", nullptr},     {"dirspell", nullptr},
    {"dotglob", &Options::dotglob}, {"execfail", nullptr},            {"expand_aliases", &Options::expand_aliases},
    {"extdebug", nullptr},        {"extglob", &Options::extglob},     {"extquote", nullptr, true},
    {"failglob", &Options::failglob}, {"force_fignore", nullptr, true}, {"globasciiranges", nullptr, true},
    {"globskipdots", nullptr, true}, {"globstar", &Options::globstar}, {"gnu_errfmt", nullptr},
    {"histappend", nullptr},      {"histreedit", nullptr},            {"histverify", nullptr},
    {"hostcomplete", nullptr, true}, {"huponexit", nullptr},          {"inherit_errexit", &Options::inherit_errexit},
    {"interactive_comments", nullptr, true}, {"lastpipe", &Options::lastpipe}, {"lithist", nullptr},
    {"localvar_inherit", nullptr}, {"localvar_unset", nullptr},       {"login_shell", nullptr},
    {"mailwarn", nullptr},        {"no_empty_cmd_completion", nullptr}, {"nocaseglob", &Options::nocaseglob},
    {"nocasematch", &Options::nocasematch}, {"noexpand_translation", nullptr}, {"nullglob", &Options::nullglob},
    {"patsub_replacement", nullptr, true}, {"progcomp", nullptr, true}, {"progcomp_alias", nullptr},
    {"promptvars", nullptr, true}, {"restricted_shell", nullptr},     {"shift_verbose", nullptr},
    {"sourcepath", nullptr, true}, {"varredir_close", nullptr},       {"xpg_echo", nullptr},
};

// Linear scan with an exact, case-sensitive match; returns null for unknown names so callers can
// report them.
const SetOption* find_set_option(const std::string& name) {
  for (auto& o : kSetOptions)
    if (name == o.name) return &o;
  return nullptr;
}

const ShoptOption* find_shopt(const std::string& name) {
  for (auto& o : kShoptOptions)
    if (name == o.name) return &o;
  return nullptr;
}

// Pads the name to 15 columns before the tab; e.g. "xtrace" (6 chars) gets 9 spaces, giving
// "xtrace         \ton\n". Names of 15 or more characters, such as "interactive-comments", get no
// padding.
std::string on_off_line(const std::string& name, bool on) {
  return name + std::string(name.size() < 15 ? 15 - name.size() : 0, ' ') + "\t" + (on ? "on" : "off") + "\n";
}

}  // namespace

// Unknown names read as false. A name-only option that was never written falls back to its
// default, so "braceexpand" reads true until something turns it off.
bool Shell::set_option_value(const std::string& name) const {
  const SetOption* o = find_set_option(name);
  if (!o) return false;
  if (o->field) return st.opt.*o->field;
  auto it = st.opt.by_name.find(name);
  return it != st.opt.by_name.end() ? it->second : o->initially;
}

// Returns false and changes nothing for an unknown name; callers use this as the invalid-name
// signal.
bool Shell::change_set_option(const std::string& name, bool on) {
  const SetOption* o = find_set_option(name);
  if (!o) return false;
  if (o->field) {
    st.opt.*o->field = on;
  } else {
    st.opt.by_name[name] = on;
    // the two line-editing modes exclude each other
    if (on && name == "vi") st.opt.by_name["emacs"] = false;
    if (on && name == "emacs") st.opt.by_name["vi"] = false;
  }
  return true;
}

// Builds `$-` by walking the letters in a fixed order rather than table order. E.g. with errexit
// and xtrace on and defaults otherwise: e, h (hashall defaults on), x, B (braceexpand defaults
// on), then 'c', giving "ehxBc".
std::string Shell::option_flags() const {
  std::string f;
  for (const char* order = "aefhknpuvxBCEHPT"; *order; ++order)
    for (auto& o : kSetOptions)
      if (o.letter == *order && set_option_value(o.name)) f += *order;
  // the script text runs as with `bash -c`
  return f + (script_from_stdin ? 's' : 'c');
}

// A bare `set` lists variables and functions. Otherwise flag words are read until one is not an
// option, and whatever follows becomes the positional parameters.
Task Shell::b_set(Args& a, Io& io) {
  if (a.size() == 1) {
    list_variables_and_functions(io);
    co_return 0;
  }
  std::size_t i = 1;
  bool set_positional = false;
  for (; i < a.size(); ++i) {
    const std::string& s = a[i];
    // After `--` the positionals are replaced even when nothing follows, so `set --` empties them.
    if (s == "--") {
      ++i;
      set_positional = true;
      break;
    }
    if (s == "-") {
      // ends the options and turns off -x and -v
      ++i;
      // Unlike `--`, a lone `-` with nothing after it leaves the positionals alone.
      set_positional = i < a.size();
      st.opt.xtrace = st.opt.verbose = false;
      break;
    }
    if (s == "+") continue;
    // A word that is a single character or does not start with a sign ends option parsing. E.g.
    // `set a b` stops at "a" and makes "a b" the positionals.
    if (s.size() < 2 || (s[0] != '-' && s[0] != '+')) break;
    bool on = s[0] == '-';
    for (std::size_t k = 1; k < s.size(); ++k) {
      char c = s[k];
      // `-o` or `+o` as the last word lists every option: `-o` as an on/off table, `+o` as `set`
      // commands that recreate the current state.
      if (c == 'o') {
        if (i + 1 >= a.size()) {
          for (auto& o : kSetOptions) {
            bool v = set_option_value(o.name);
            if (on) io.out().write(on_off_line(o.name, v));
            else io.out().write(std::string("set ") + (v ? "-o " : "+o ") + o.name + "\n");
          }
          co_return 0;
        }
        std::string name = a[++i];
        if (!change_set_option(name, on)) {
          err(io, "set: " + name + ": invalid option name");
          co_return 1;
        }
        // The option name has been consumed, so this word is finished and the outer loop resumes
        // at the argument after the name.
        break;
      }
      // `found` is the result of changing the one row with this letter. An unknown letter leaves
      // it false and ends the builtin with status 2, e.g. "set: -z: invalid option".
      bool found = false;
      for (auto& o : kSetOptions)
        if (o.letter == c) found = change_set_option(o.name, on);
      if (!found) {
        err(io, "set: " + std::string(1, s[0]) + std::string(1, c) + ": invalid option");
        co_return 2;
      }
    }
  }
  // `i` now points at the first non-option word; an empty range still assigns when `--` asked for
  // it.
  if (i < a.size() || set_positional) {
    st.positional.assign(a.begin() + static_cast<long>(i), a.end());
    st.positional_set = true;
  }
  co_return 0;
}

Task Shell::b_shopt(Args& a, Io& io) {
  bool set = false, unset = false, quiet = false, print = false, o_mode = false;
  std::size_t i = 1;
  // Flag words may combine letters (`-sq`). The first word that is "-", does not start with '-',
  // or is `--` (which is also consumed) ends the flags.
  for (; i < a.size() && a[i].size() > 1 && a[i][0] == '-'; ++i) {
    if (a[i] == "--") {
      ++i;
      break;
    }
    for (char c : a[i].substr(1)) {
      if (c == 's') set = true;
      else if (c == 'u') unset = true;
      else if (c == 'q') quiet = true;
      else if (c == 'p') print = true;
      else if (c == 'o') o_mode = true;
      else {
        err(io, "shopt: -" + std::string(1, c) + ": invalid option");
        co_return 2;
      }
    }
  }
  if (set && unset) {
    err(io, "shopt: cannot set and unset shell options simultaneously");
    co_return 1;
  }
  // In `-o` mode the `set` table is consulted. Otherwise `find_shopt` is dereferenced directly,
  // which holds because every caller passes a listed name or one already checked as known.
  auto value = [&](const std::string& name) {
    if (o_mode) return set_option_value(name);
    const ShoptOption* o = find_shopt(name);
    if (o->field) return st.opt.*o->field;
    auto it = st.opt.by_name.find(name);
    return it != st.opt.by_name.end() ? it->second : o->initially;
  };
  auto show = [&](const std::string& name) {
    bool v = value(name);
    if (quiet) return;
    if (print) io.out().write(o_mode ? std::string("set ") + (v ? "-o " : "+o ") + name + "\n"
                                     : std::string("shopt ") + (v ? "-s " : "-u ") + name + "\n");
    else io.out().write(on_off_line(name, v));
  };
  // With `-s` only options that are on are shown, and with `-u` only those that are off, since
  // `set` is false under `-u`.
  if (i >= a.size()) {
    // every option (with -s / -u: those on / off)
    std::vector<std::string> names;
    if (o_mode) for (auto& o : kSetOptions) names.push_back(o.name);
    else for (auto& o : kShoptOptions) names.push_back(o.name);
    for (auto& n : names)
      if ((!set && !unset) || value(n) == set) show(n);
    co_return 0;
  }
  int status = 0;
  for (; i < a.size(); ++i) {
    const std::string& name = a[i];
    bool known = o_mode ? find_set_option(name) != nullptr : find_shopt(name) != nullptr;
    // An unknown name is reported and sets status 1, but the remaining names are still processed.
    if (!known) {
      err(io, "shopt: " + name + ": invalid shell option name");
      status = 1;
      continue;
    }
    // Setting or unsetting prints nothing and leaves the status at 0 unless a name was unknown.
    if (set || unset) {
      if (o_mode) {
        change_set_option(name, set);
      } else {
        const ShoptOption* o = find_shopt(name);
        if (o->field) st.opt.*o->field = set;
        else st.opt.by_name[name] = set;
      }
      continue;
    }
    show(name);
    // Querying fails if any named option is off. E.g. `shopt -q extglob nullglob` returns 0 only
    // when both are on, with `-q` suppressing the output but not the status.
    if (!value(name)) status = 1;
  }
  co_return status;
}

}  // namespace kivo::shell
