#!/usr/bin/env python3
"""Fails when a fallible result is dropped unseen.

A fallible result is a value of an Expected type (kivo::platform::Expected or std::expected, under
any alias: Result, LlResult, FsResult, DataResult, ...), of a class marked [[nodiscard]], an
asio::awaitable (a coroutine nobody awaits never runs), or what a function marked [[nodiscard]]
answers, awaited or not. It is dropped unseen when
  - it is the value of an expression statement: `f();`, `co_await f();`, a branch of `if`, the
    body or step of a loop, a `case`, the left operand of a comma;
  - it is cast to void: `(void)f()`, `static_cast<void>(co_await f())`;
  - it is assigned to std::ignore: `std::ignore = f();`, `std::ignore = co_await f();`;
  - it is kept in a local variable that nothing reads.
The one way to drop one on purpose is `platform::discard(result, "why")` (platform/expected.hpp),
whose reason the compiler wants as a non-empty string literal.

The compilers cannot do this: GCC warns about a dropped [[nodiscard]] value only for a plain call,
never through `co_await`, and std::expected (GCC 13 on) is not marked at all. So the check reads
every translation unit of the build's compile_commands.json as clang does (libclang through
Debian's python3-clang-19, on Debian 12 and 13 alike), with the unit's own include paths and
definitions, and walks the function bodies written in the checkout (headers included, each
finding reported once). A unit clang cannot read without errors fails the check: what it could
not read, it could not check.

Most of this the compiler sees itself, far more cheaply: platform::Expected is a [[nodiscard]],
gnu::warn_unused class on every compiler and the build makes -Wunused-result and -Wunused-variable
errors, so a statement dropping a result (a plain call, a branch, a loop's statement, the left of a
comma) or a result kept in a variable nothing names again never builds. What no compiler sees is a
result dropped through `co_await`, cast to void or assigned to std::ignore, so clang reads only the
units whose text (the unit's own file or a header of the checkout it includes) holds a statement
that starts with `co_await` or with an assignment to `ignore`, or a cast to void; a header holding
one is read through one unit that includes it.
--every-unit reads them all.

Results are kept in a cache beside compile_commands.json, per unit, keyed on the flags and on the
size and time of every file the unit read: a second run reads only what changed.

Usage: check_discards.py --build BUILD --root CHECKOUT [--jobs N] [--no-cache] [--every-unit]
       check_discards.py --root DIR --unit FILE... [--include DIR...] --expect FILE:LINE...
       check_discards.py --root DIR --unit FILE... [--include DIR...] --expect-marked TEXT
                         [--expect-read FILE...]
       check_discards.py --root DIR --unit FILE... [--include DIR...] --expect-marked TEXT
                         --compiler CXX [FLAG...]
With --expect the check checks itself: it passes only when the drops it finds are exactly those
given (file relative to --root, and line); --expect-marked expects one on each line holding TEXT
in any file under --root; --expect-read, that clang read exactly these units. With --compiler it
checks the compiler instead: compiling each unit with CXX and FLAGs must fail on exactly the
marked lines.
"""

import argparse
import glob
import hashlib
import json
import multiprocessing
import os
import re
import shlex
import subprocess
import sys
import time

VERSION = "7"  # bump when what the check finds changes, to drop cached answers

# ---------------------------------------------------------------- libclang


def load_cindex():
    """The libclang binding (it loads the library of its own version, libclang-19.so)."""
    try:
        import clang.cindex as cindex
    except ImportError:
        # Debian installs the binding for its own python3; it is plain Python (ctypes) and
        # works from any interpreter.
        sys.path.append("/usr/lib/python3/dist-packages")
        try:
            import clang.cindex as cindex
        except ImportError:
            sys.exit("check_discards: the libclang binding is missing (apt-get install python3-clang-19)")
    return cindex


# ---------------------------------------------------------------- flags


def clang_args(entry):
    """The flags clang needs to read a unit as the build compiles it: include paths, definitions
    and the language standard; code generation, warnings and the output are left out."""
    argv = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    directory = entry.get("directory", ".")
    out = []
    i = 1
    with_value = {"-I", "-isystem", "-iquote", "-idirafter", "-D", "-U", "-include"}
    while i < len(argv):
        a = argv[i]
        if a in with_value and i + 1 < len(argv):
            value = argv[i + 1]
            if a in ("-I", "-isystem", "-iquote", "-idirafter", "-include"):
                value = os.path.normpath(os.path.join(directory, value))
            out += [a, value]
            i += 2
            continue
        if a.startswith("-I") or a.startswith("-isystem"):
            flag = "-I" if a.startswith("-I") else "-isystem"
            out.append(flag + os.path.normpath(os.path.join(directory, a[len(flag):])))
        elif a.startswith(("-D", "-U", "-std=")):
            out.append(a)
        i += 1
    return out + base_args()


def base_args():
    # Asio enables co_await for clang only with libc++'s <experimental/coroutine>; libstdc++'s
    # <coroutine> serves clang as well.
    return ["-x", "c++", "-DASIO_HAS_CO_AWAIT=1", "-w", "-ferror-limit=0"]


# ---------------------------------------------------------------- the walk

FALLIBLE_TEMPLATES = ("kivo::platform::Expected<", "std::expected<", "asio::awaitable<")


class Walker:
    def __init__(self, cindex, root, skip_dirs):
        self.ci = cindex
        self.K = cindex.CursorKind
        self.root = root.rstrip("/") + "/"
        self.skip_dirs = [d.rstrip("/") + "/" for d in skip_dirs]
        self.own_cache = {}
        self.type_cache = {}
        self.nodiscard_fn_cache = {}
        K = self.K
        self.statement_parents = {K.COMPOUND_STMT, K.IF_STMT, K.WHILE_STMT, K.DO_STMT, K.FOR_STMT,
                                  K.CXX_FOR_RANGE_STMT, K.CASE_STMT, K.DEFAULT_STMT, K.LABEL_STMT,
                                  K.SWITCH_STMT}
        self.void_casts = {K.CSTYLE_CAST_EXPR, K.CXX_STATIC_CAST_EXPR, K.CXX_FUNCTIONAL_CAST_EXPR}
        self.findings = {}
        self.texts = {}

    # Files written in the checkout (not the build's generated ones, not the system's).
    def own(self, file):
        if file is None:
            return False
        name = file.name
        hit = self.own_cache.get(name)
        if hit is None:
            path = os.path.realpath(name)
            hit = path.startswith(self.root) and not any(path.startswith(d) for d in self.skip_dirs)
            self.own_cache[name] = hit
        return hit

    def rel(self, file):
        return os.path.relpath(os.path.realpath(file.name), self.root)

    def report(self, cursor, text):
        loc = cursor.location
        if not self.own(loc.file):
            return
        # the statement GoogleTest's EXPECT_THROW and its kin run to see it throw
        if b"_THROW(" in self.line_text(loc):
            return
        key = (self.rel(loc.file), loc.line, loc.column)
        self.findings.setdefault(key, text)

    # --- what is fallible
    def fallible_type(self, t):
        """A short name of the fallible type, or None."""
        canon = t.get_canonical()
        spelling = canon.spelling
        hit = self.type_cache.get(spelling)
        if hit is not None:
            return hit or None
        name = ""
        bare = spelling
        for q in ("const ", "volatile "):
            while bare.startswith(q):
                bare = bare[len(q):]
        if bare.startswith(FALLIBLE_TEMPLATES):
            name = t.spelling
        elif canon.kind == self.ci.TypeKind.RECORD:
            decl = canon.get_declaration()
            if self.has_nodiscard(decl):
                name = t.spelling
        self.type_cache[spelling] = name
        return name or None

    def expected_type(self, t):
        bare = t.get_canonical().spelling
        for q in ("const ", "volatile "):
            while bare.startswith(q):
                bare = bare[len(q):]
        return bare.startswith(FALLIBLE_TEMPLATES[:2])

    def has_nodiscard(self, decl):
        if decl is None or decl.kind.is_invalid():
            return False
        for child in decl.get_children():
            if child.kind == self.K.WARN_UNUSED_RESULT_ATTR:
                return True
        # a specialisation carries the attribute of its template
        template = self.ci.conf.lib.clang_getSpecializedCursorTemplate(decl)
        if template is not None and not template.kind.is_invalid() and template != decl:
            for child in template.get_children():
                if child.kind == self.K.WARN_UNUSED_RESULT_ATTR:
                    return True
        return False

    def nodiscard_function(self, call):
        fn = call.referenced
        if fn is None:
            return None
        key = fn.hash
        hit = self.nodiscard_fn_cache.get(key)
        if hit is None:
            hit = any(c.kind == self.K.WARN_UNUSED_RESULT_ATTR for c in fn.get_children())
            self.nodiscard_fn_cache[key] = hit
        return fn.spelling if hit else None

    # --- the shape of expressions
    @staticmethod
    def peel(cursor):
        """Below the implicit wrappers (conversions, temporaries, cleanups) of one child."""
        while cursor.kind.name == "UNEXPOSED_EXPR":
            children = list(cursor.get_children())
            if len(children) != 1:
                break
            cursor = children[0]
        return cursor

    def awaited(self, cursor):
        """For a co_await expression: its operand (the children clang adds for the awaiter's
        calls are left out); otherwise None."""
        if cursor.kind != self.K.UNEXPOSED_EXPR:
            return None
        children = list(cursor.get_children())
        if len(children) >= 3 and children[-1].kind == self.K.CALL_EXPR and children[-1].spelling == "await_resume":
            return children[0]
        return None

    def returns_reference(self, call):
        """A call that answers a reference (an assignment, `emplace`): it hands back an object
        that lives on, not a result to look at."""
        fn = call.referenced
        if fn is None:
            return False
        refs = (self.ci.TypeKind.LVALUEREFERENCE, self.ci.TypeKind.RVALUEREFERENCE)
        result = fn.result_type
        # (a member of a class template, such as std::optional<T>::emplace, answers `_Tp &`)
        return result.kind in refs or result.get_canonical().kind in refs or result.spelling.rstrip().endswith("&")

    def what_is_dropped(self, expr):
        """Why dropping the value of `expr` loses a result, or None."""
        e = self.peel(expr)
        if e.kind == self.K.CALL_EXPR and self.returns_reference(e):
            return None
        operand = self.awaited(e)
        name = self.fallible_type(e.type)
        if operand is not None:
            call = self.peel(operand)
            if name:
                return f"the result of `co_await` ({name})"
            if call.kind == self.K.CALL_EXPR:
                fn = self.nodiscard_function(call)
                if fn:
                    return f"the awaited result of `{fn}` (marked [[nodiscard]])"
            return None
        if name:
            return f"a result of type {name}"
        if e.kind == self.K.CALL_EXPR:
            fn = self.nodiscard_function(e)
            if fn:
                return f"the result of `{fn}` (marked [[nodiscard]])"
        return None

    # --- the walk
    def walk_unit(self, tu):
        for top in tu.cursor.get_children():
            if self.own(top.location.file):
                self.walk_scope(top)

    def walk_scope(self, cursor):
        """A declaration: every function body below it gets its own unused-variable count."""
        K = self.K
        for child in cursor.get_children():
            kind = child.kind
            if kind in (K.NAMESPACE, K.CLASS_DECL, K.STRUCT_DECL, K.CLASS_TEMPLATE, K.UNION_DECL,
                        K.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION, K.LINKAGE_SPEC, K.UNEXPOSED_DECL):
                if self.own(child.location.file):
                    self.walk_scope(child)
            elif kind in (K.FUNCTION_DECL, K.CXX_METHOD, K.CONSTRUCTOR, K.DESTRUCTOR, K.FUNCTION_TEMPLATE,
                          K.CONVERSION_FUNCTION, K.VAR_DECL, K.FIELD_DECL):
                if self.own(child.location.file):
                    self.walk_body(child)
        if cursor.kind in (K.FUNCTION_DECL, K.CXX_METHOD, K.CONSTRUCTOR, K.DESTRUCTOR, K.FUNCTION_TEMPLATE,
                           K.CONVERSION_FUNCTION):
            self.walk_body(cursor)

    def walk_body(self, fn):
        variables = {}  # hash -> cursor of a local variable holding a fallible result
        read = set()
        self.walk(fn, None, variables, read)
        for key, var in variables.items():
            if key not in read:
                self.report(var, f"`{var.spelling}` holds a result of type {var.type.spelling} that nothing reads")

    def statement_children(self, stmt, children):
        """The children of a statement that stand as statements of their own (a block's lines, a
        branch, a loop's body, a case), as opposed to its conditions."""
        K = self.K
        kind = stmt.kind
        if kind == K.COMPOUND_STMT:
            return children
        if not children:
            return []
        if kind == K.DO_STMT:
            return children[:1]
        if kind == K.IF_STMT and len(children) >= 3 and self.follows_else(children[-1]):
            return children[-2:]
        return children[-1:]

    def file_text(self, name):
        text = self.texts.get(name)
        if text is None:
            try:
                with open(name, "rb") as f:
                    text = f.read()
            except OSError:
                text = b""
            self.texts[name] = text
        return text

    def line_text(self, loc):
        text = self.file_text(loc.file.name)
        start = text.rfind(b"\n", 0, loc.offset) + 1
        end = text.find(b"\n", loc.offset)
        return text[start:end if end >= 0 else len(text)]

    def follows_else(self, cursor):
        """Whether the word before `cursor` is `else`."""
        start = cursor.extent.start
        if start.file is None:
            return False
        return self.file_text(start.file.name)[:start.offset].rstrip().endswith(b"else")

    def walk(self, cursor, parent_kind, variables, read):
        K = self.K
        children = list(cursor.get_children())
        statements = ()
        if cursor.kind in self.statement_parents:
            statements = {c.hash for c in self.statement_children(cursor, children)}
        for child in children:
            kind = child.kind
            if kind.is_expression():
                if child.hash in statements:
                    what = self.what_is_dropped(child)
                    if what:
                        self.report(child, f"{what} is dropped")
                elif cursor.kind == K.FOR_STMT:
                    # a loop's first and step expressions are dropped too (its condition is a bool)
                    name = self.fallible_type(self.peel(child).type)
                    if name:
                        self.report(child, f"a result of type {name} is dropped")
                if kind == K.BINARY_OPERATOR and self.is_comma(child):
                    lhs = next(iter(child.get_children()), None)
                    what = lhs is not None and self.what_is_dropped(lhs)
                    if what:
                        self.report(lhs, f"{what} is dropped by a comma")
                if kind == K.CALL_EXPR and child.spelling == "operator=":
                    operands = [c for c in child.get_children() if c.kind.is_expression()]
                    what = len(operands) >= 2 and self.is_std_ignore(operands[0]) and \
                        self.what_is_dropped(operands[-1])
                    if what:
                        self.report(child, f"{what} is dropped through std::ignore: use it, or drop it with "
                                           f"platform::discard(result, \"why\")")
                if kind in self.void_casts and child.type.kind == self.ci.TypeKind.VOID:
                    inner = [c for c in child.get_children() if c.kind.is_expression()]
                    what = inner and self.what_is_dropped(inner[-1])
                    if what:
                        self.report(child, f"{what} is cast to void: use it, or drop it with "
                                           f"platform::discard(result, \"why\")")
                if kind == K.DECL_REF_EXPR:
                    ref = child.referenced
                    if ref is not None:
                        read.add(ref.hash)
                operand = self.awaited(child) if kind == K.UNEXPOSED_EXPR else None
                if operand is not None:
                    # the awaiter's calls repeat the operand several times: walk it once
                    self.walk_one(operand, variables, read)
                    continue
            elif kind == K.VAR_DECL and child.spelling and not child.spelling.startswith("__"):
                # (an Expected kept and never read; guards of other [[nodiscard]] types are held
                # for what their destructor does)
                if self.expected_type(child.type) and child.type.kind != self.ci.TypeKind.LVALUEREFERENCE:
                    variables[child.hash] = child
            self.walk(child, kind, variables, read)

    def walk_one(self, cursor, variables, read):
        # `cursor` is itself an expression in an expression's place: check what sits below it
        holder = _Single(cursor)
        self.walk(holder, None, variables, read)

    def is_std_ignore(self, cursor):
        """Whether `cursor` names std::ignore (also through a using-declaration)."""
        ref = self.peel(cursor)
        if ref.kind != self.K.DECL_REF_EXPR or ref.spelling != "ignore":
            return False
        decl = ref.referenced
        scope = decl.semantic_parent if decl is not None else None
        # (the standard library may keep its names in an inline namespace inside std)
        while scope is not None and scope.kind == self.K.NAMESPACE and scope.spelling != "std":
            scope = scope.semantic_parent
        return scope is not None and scope.kind == self.K.NAMESPACE and scope.spelling == "std"

    def is_comma(self, cursor):
        try:
            return cursor.binary_operator.name == "Comma"
        except AttributeError:  # an older binding: read the operator between the operands
            return False


class _Single:
    """A stand-in parent with one child, so that walk() can start at an expression."""

    class _Kind:
        name = "SINGLE"

        @staticmethod
        def is_expression():
            return True

    kind = _Kind()

    def __init__(self, child):
        self.child = child

    def get_children(self):
        return [self.child]


# ---------------------------------------------------------------- one unit

_worker = {}


def _init_worker(root, skip_dirs):
    cindex = load_cindex()
    _worker["ci"] = cindex
    _worker["index"] = cindex.Index.create()
    _worker["root"] = root
    _worker["skip"] = skip_dirs


def check_unit(job):
    """(file, findings {key: text}, deps [(path, mtime_ns, size)], errors [text], seconds)."""
    file, args = job
    cindex = _worker["ci"]
    started = time.monotonic()
    tu = _worker["index"].parse(file, args=args)
    errors = []
    for d in tu.diagnostics:
        if d.severity >= cindex.Diagnostic.Error:
            where = f"{d.location.file.name}:{d.location.line}:{d.location.column}" if d.location.file else file
            errors.append(f"{where}: {d.spelling}")
    walker = Walker(cindex, _worker["root"], _worker["skip"])
    walker.walk_unit(tu)
    deps = {os.path.realpath(file)}
    for inc in tu.get_includes():
        deps.add(os.path.realpath(inc.include.name))
    stamped = [stamp(p) for p in sorted(deps)]
    findings = {f"{k[0]}:{k[1]}:{k[2]}": v for k, v in walker.findings.items()}
    return file, findings, stamped, errors, time.monotonic() - started


def stamp(path):
    try:
        st = os.stat(path)
        return [path, st.st_mtime_ns, st.st_size]
    except OSError:
        return [path, 0, -1]


# ---------------------------------------------------------------- which units clang reads

# Comments, string and character literals (raw strings included), blanked before the text is read.
_NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                    re.S)
# What only clang sees: a statement that starts with `co_await` or with an assignment to
# `ignore` (`std::ignore = f();`, or `ignore = f();` after `using std::ignore`), after `;`, a brace,
# a label or case, the parenthesis closing an `if`/`while`/`for` head, an attribute, `else`, `do`;
# or a cast to void: `(void)x` (not `f(void)`, a declaration, nor `(void)!x`, whose operand is a test),
# `static_cast<void>(x)`, and `void(x)` where an expression starts (not the types `void()`,
# `void(*)`, `function<void(int)>`, `void (C::*)()`).
_ONLY_CLANG_SEES = re.compile(r'(?:[;{}:)\]]|\belse|\bdo)\s*(?:co_await\b|(?:std\s*::\s*)?ignore\s*=(?!=))'
                              r'|\(\s*void\s*\)(?=\s*[\w(*&:~+-])'
                              r'|static_cast\s*<\s*void\s*>'
                              r'|(?:[;{}=(?]|\breturn)\s*void\s*\((?!\s*[)*&])(?![\w:\s]*::\s*\*)')
_INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


class Sources:
    """The checkout's files a unit reads (its own and the headers it includes, found on its include
    paths as the compiler finds them, every #if taken) and whether their text holds what only clang
    sees."""

    def __init__(self, root, skip_dirs):
        self.root = root.rstrip("/") + "/"
        self.skip_dirs = [d.rstrip("/") + "/" for d in skip_dirs]
        self.texts = {}
        self.found = {}

    def own(self, path):
        return path.startswith(self.root) and not any(path.startswith(d) for d in self.skip_dirs)

    def text(self, path):
        hit = self.texts.get(path)
        if hit is None:
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    raw = f.read()
            except OSError:
                raw = ""
            includes = [(m.group(1), m.group(2)) for m in _INCLUDE.finditer(raw)]
            code = _NOISE.sub(" ", raw)
            hit = (includes, bool(_ONLY_CLANG_SEES.search(code)))
            self.texts[path] = hit
        return hit

    def resolve(self, includer_dir, quoted, name, search):
        key = (includer_dir if quoted else None, name, search)
        hit = self.found.get(key)
        if hit is None:
            hit = ""
            for d in ((includer_dir,) if quoted else ()) + search:
                candidate = os.path.join(d, name)
                if os.path.isfile(candidate):
                    hit = os.path.realpath(candidate)
                    break
            self.found[key] = hit
        return hit or None

    def files_of(self, unit, args):
        search = []
        for i, a in enumerate(args):
            if a in ("-I", "-isystem", "-iquote", "-idirafter") and i + 1 < len(args):
                search.append(args[i + 1])
            elif a.startswith("-I") and len(a) > 2:
                search.append(a[2:])
            elif a.startswith("-isystem") and len(a) > 8:
                search.append(a[8:])
        search = tuple(search)
        seen = {unit}
        todo = [unit]
        while todo:
            path = todo.pop()
            for bracket, name in self.text(path)[0]:
                found = self.resolve(os.path.dirname(path), bracket == '"', name, search)
                if found and found not in seen and self.own(found):
                    seen.add(found)
                    todo.append(found)
        return seen

    def flagged(self, path):
        return self.text(path)[1]


def units_to_read(units, root, skip_dirs):
    """The units clang must read: each whose own file holds what only clang sees, and for each
    header holding it that none of those includes, the first unit that does."""
    sources = Sources(root, skip_dirs)
    files = {unit: sources.files_of(unit, args) for unit, args in sorted(units.items())}
    chosen = {unit for unit in files if sources.flagged(unit)}
    covered = set().union(*(files[u] for u in chosen)) if chosen else set()
    for unit, read in files.items():
        for header in sorted(read - covered):
            if header != unit and sources.flagged(header):
                chosen.add(unit)
                covered |= read
                break
    return chosen


# ---------------------------------------------------------------- driver


_UNITY_FILE = re.compile(r"unity_\d+_cxx\.cxx")
_UNITY_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def unity_units(path):
    """The units a CMake unity file (Unity/unity_N_cxx.cxx) compiles together: one #include each.
    Each is read alone with the unity file's flags, so each must stand on its own includes."""
    if os.path.basename(os.path.dirname(path)) != "Unity" or not _UNITY_FILE.fullmatch(os.path.basename(path)):
        return [path]
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    return [os.path.realpath(os.path.join(os.path.dirname(path), inc)) for inc in _UNITY_INCLUDE.findall(text)]


def units_from_build(build, root, skip_dirs):
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    units = {}
    for e in entries:
        for path in unity_units(os.path.realpath(os.path.join(e.get("directory", "."), e["file"]))):
            if not path.startswith(root + "/") or any(path.startswith(d + "/") for d in skip_dirs):
                continue
            units.setdefault(path, clang_args(e))
    return units


_DIAGNOSTIC = re.compile(r'^(.*?):(\d+):\d+: error: ', re.M)


def compiler_refuses(opts):
    """Compiles each unit with the compiler and flags given; passes when the errors fall on exactly
    the lines expected."""
    root = os.path.realpath(opts.root)
    includes = [f"-I{os.path.realpath(i)}" for i in opts.include]
    found = set()
    for unit in opts.unit:
        run = subprocess.run(opts.compiler + [f"-std={opts.std}", "-fsyntax-only"] + includes + [unit],
                             capture_output=True, text=True)
        for m in _DIAGNOSTIC.finditer(run.stderr):
            path = os.path.realpath(m.group(1))
            if path.startswith(root + "/"):
                found.add(f"{os.path.relpath(path, root)}:{m.group(2)}")
            else:
                print(run.stderr)
                return 1
        if run.returncode == 0:
            print(f"{unit}: compiled without an error")
    expected = set(opts.expect or [])
    if found != expected:
        print(f"missed: {sorted(expected - found)}; not expected: {sorted(found - expected)}")
        return 1
    print(f"the compiler refused exactly the {len(expected)} drops expected")
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", help="build folder holding compile_commands.json")
    p.add_argument("--root", required=True, help="the checkout (findings are reported inside it)")
    p.add_argument("--unit", nargs="*", default=[], help="check these files instead of the build's units")
    p.add_argument("--include", nargs="*", default=[], help="include folders for --unit")
    p.add_argument("--std", default="c++20")
    p.add_argument("--jobs", type=int, default=int(os.environ.get("KIVO_CHECK_JOBS", "0")) or None)
    p.add_argument("--no-cache", action="store_true")
    p.add_argument("--expect", nargs="*", help="FILE:LINE of every drop expected (self-check)")
    p.add_argument("--expect-marked", help="expect a drop on every line of the files under --root holding this text")
    p.add_argument("--expect-read", nargs="*", help="expect clang to read exactly these units (self-check)")
    p.add_argument("--every-unit", action="store_true", help="read every unit, not only those the compiler cannot check")
    p.add_argument("--compiler", nargs=argparse.REMAINDER,
                   help="CXX FLAG... (last): compiling each --unit must fail on exactly the marked lines (self-check)")
    opts = p.parse_args()
    if opts.expect_marked:
        opts.expect = list(opts.expect or [])
        for path in sorted(glob.glob(os.path.join(opts.root, "**", "*"), recursive=True)):
            if not os.path.isfile(path):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    if opts.expect_marked in line:
                        opts.expect.append(f"{os.path.relpath(os.path.realpath(path), os.path.realpath(opts.root))}:{number}")
    if opts.compiler:
        return compiler_refuses(opts)

    root = os.path.realpath(opts.root)
    skip_dirs = []
    if opts.build:
        skip_dirs.append(os.path.realpath(opts.build))
    # build trees of every name inside the checkout hold generated code only
    for d in glob.glob(os.path.join(root, "build*")):
        if os.path.isdir(d):
            skip_dirs.append(os.path.realpath(d))

    if opts.unit:
        args = [f"-std={opts.std}"] + [f"-I{os.path.realpath(i)}" for i in opts.include] + base_args()
        units = {os.path.realpath(u): args for u in opts.unit}
    elif opts.build:
        units = units_from_build(opts.build, root, skip_dirs)
    else:
        sys.exit("check_discards: give --build or --unit")

    cache_path = os.path.join(opts.build, "check_discards.cache.json") if opts.build and not opts.unit else None
    cache = {}
    if cache_path and not opts.no_cache and os.path.exists(cache_path):
        try:
            with open(cache_path, encoding="utf-8") as f:
                cache = json.load(f)
        except (OSError, ValueError):
            cache = {}

    def key_of(args):
        return hashlib.sha256(json.dumps([VERSION, args]).encode()).hexdigest()

    read = set(units) if opts.every_unit else units_to_read(units, root, skip_dirs)
    results = {}
    todo = []
    for file, args in sorted(units.items()):
        if file not in read:
            continue
        hit = cache.get(file)
        if hit and hit.get("key") == key_of(args) and not hit.get("errors") and \
                all(stamp(d[0]) == d for d in hit.get("deps", [])):
            results[file] = hit
        else:
            todo.append((file, args))

    started = time.monotonic()
    jobs = opts.jobs or max(1, min(4, len(os.sched_getaffinity(0))))
    if todo:
        if jobs == 1 or len(todo) == 1:
            _init_worker(root, skip_dirs)
            answers = map(check_unit, todo)
        else:
            pool = multiprocessing.Pool(jobs, initializer=_init_worker, initargs=(root, skip_dirs))
            answers = pool.imap_unordered(check_unit, todo)
        for file, findings, deps, errors, seconds in answers:
            results[file] = {"key": key_of(units[file]), "findings": findings, "deps": deps, "errors": errors,
                             "seconds": round(seconds, 2)}
        if not (jobs == 1 or len(todo) == 1):
            pool.close()
            pool.join()
    if cache_path and not opts.no_cache:
        tmp = cache_path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(results, f)
        os.replace(tmp, cache_path)

    findings = {}
    failed_units = []
    for file, r in sorted(results.items()):
        for where, text in r["findings"].items():
            findings.setdefault(where, text)
        if r["errors"]:
            failed_units.append((file, r["errors"]))

    def sort_key(where):
        path, line, col = where.rsplit(":", 2)
        return path, int(line), int(col)

    print(f"check_discards: {len(units)} translation units, {len(read)} with what only clang sees: "
          f"{len(todo)} read now ({time.monotonic() - started:.1f} s with {jobs} jobs), "
          f"{len(read) - len(todo)} unchanged")
    for file, errors in failed_units:
        print(f"{os.path.relpath(file, root)}: clang could not read this unit, so it is not checked:")
        for e in errors[:5]:
            print(f"  {e}")
    if opts.expect is not None:
        found = {where.rsplit(":", 1)[0] for where in findings}
        expected = set(opts.expect)
        for where in sorted(findings, key=sort_key):
            print(f"{where}: {findings[where]}")
        if found != expected or failed_units:
            print(f"missed: {sorted(expected - found)}; not expected: {sorted(found - expected)}")
            return 1
        if opts.expect_read is not None:
            wanted = {os.path.realpath(u) for u in opts.expect_read}
            if wanted != read:
                names = lambda files: sorted(os.path.relpath(f, root) for f in files)
                print(f"units read: {names(read)}; expected: {names(wanted)}")
                return 1
        print(f"found exactly the {len(expected)} drops expected")
        return 0
    for where in sorted(findings, key=sort_key):
        print(f"{where}: {findings[where]}")
    if findings or failed_units:
        print(f"{len(findings)} dropped results, {len(failed_units)} units not read")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
