"""Property tests of the filesystem methods: Hypothesis draws sequences of calls (read, write, append,
exists, stat, lstat, readdir, realpath, readlink, resolve_path, mkdir, rm, cp, mv, chmod, symlink, utimes,
and a few bash scripts) with odd arguments (paths with spaces, unicode, "." and "..", repeated and
trailing "/", names over 255 bytes or holding NUL, links in every place, contents of 0 bytes to past
64 KiB, any mode, every flag) and runs them against one repository of the local service and against a
model of that repository's tree kept here. After each call the model and the filesystem must agree on
the call's result or its exception (class and message) and, at every step, on the whole tree: names,
kinds, sizes, modes, contents and link targets. Whatever else happens, every exception is one of the
classes the methods raise, and none is an internal fault.

`make test` runs a short, derandomised round (40 sequences of 25 steps). KIVO_PROPS=long runs a long
random one (2000 sequences of 50 steps); KIVO_PROPS_EXAMPLES sets the number of sequences,
KIVO_PROPS_NOSHRINK=1 reports a failure as found (without Hypothesis' shrinking), KIVO_PROPS_SLOW=1
prints every call that takes longer than half a second."""
import asyncio
import os
import random
import re
import shlex
import time
import uuid

import pytest
from hypothesis import HealthCheck, Phase, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule, run_state_machine_as_test

from kivo_devserver import DevServer
from _native import KivoConfig, _NativeKivoFileSystem as FS

ORG = "acme"
LONG = os.environ.get("KIVO_PROPS") == "long"
SETTINGS = settings(
    max_examples=int(os.environ.get("KIVO_PROPS_EXAMPLES", 2000 if LONG else 40)),
    stateful_step_count=50 if LONG else 25,
    deadline=None,
    database=None,
    derandomize=not LONG,
    suppress_health_check=list(HealthCheck),
    print_blob=True,
    **({"phases": [Phase.explicit, Phase.reuse, Phase.generate]} if os.environ.get("KIVO_PROPS_NOSHRINK") else {}),
)

# The classes an operation's failure may raise.
RAISED = (ValueError, FileNotFoundError, FileExistsError, IsADirectoryError, NotADirectoryError,
          NotImplementedError, OSError)
LINK_MAX = 4096
MAX_EXPANSIONS = 31

# Names for entries: plain, with spaces, quotes and unicode, looking like "." or "..", of 255 bytes
# (the longest the service keeps) and past it, with NUL, tab and newline, and matching the seed's
# ignore rule (*.log: such entries stay local).
NAMES = ["a", "b", "sub", "x.log", "with space", " lead", "trail ", "ünï", "日本語", "😀", "-n", "q'uote",
         '"dq"', "back\\slash", "...", ".hidden", "nul\x00byte", "tab\tname", "nl\nname", "L" * 255,
         "M" * 256, "é" * 128, "deep.log"]

SEED = {
    ".gitignore": "*.log\n",
    "a.txt": "alpha\n",
    "bin/run": {"content": "#!/bin/sh\n", "mode": "100755"},
    "dir/b.txt": "beta",
    "dir/sub/c.txt": "gamma",
    "dir/sub/deep/d": "",
    "kept.log": "stored but ignored\n",
    "link": {"symlink": "a.txt"},
    "dlink": {"symlink": "dir"},
    "dangling": {"symlink": "missing"},
    "loop1": {"symlink": "loop2"},
    "loop2": {"symlink": "loop1"},
    "up": {"symlink": "dir/sub/.."},
}


# ---- the model ----

# `stored`: the service holds the entry, and this filesystem shows it (else it exists only in the
# local-only tree).
class File:
    def __init__(self, data=b"", exe=False, stored=False):
        self.data, self.exe, self.stored = data, exe, stored


class Link:
    def __init__(self, target, stored=False):
        self.target, self.stored = target, stored


class Dir:
    def __init__(self, stored=False):
        self.children, self.stored = {}, stored


TOP, ORG_DIR = "TOP", "ORG"  # the root and the organisation: outside the repository


class Refused(Exception):
    """The model's prediction of a failure: the exception class and its message (a regular
    expression when `pattern`)."""

    def __init__(self, cls, message, pattern=False):
        super().__init__(message)
        self.cls, self.message, self.pattern = cls, message, pattern

    def not_found(self):
        return self.cls is FileNotFoundError and self.message.startswith("path not found: ")

    def matches(self, exc):
        if self.cls is None:  # any class the methods raise
            return type(exc) in RAISED
        if type(exc) is not self.cls:
            return False
        return re.fullmatch(self.message, str(exc), re.S) if self.pattern else str(exc) == self.message


class Outside(Exception):
    """The call would reach past the repository (the root, the organisation, another repository):
    the model does not know what is there."""


class Unsure(Exception):
    """The call may stop half-way at a point that depends on the engine's listing order: the test
    takes the tree from the filesystem afterwards."""


ANY = Refused(None, ".*", pattern=True)  # any class the methods raise, and no change


def not_found(path):
    return Refused(FileNotFoundError, f"path not found: {path}")


def invalid(message):
    return Refused(ValueError, f"invalid argument: {message}")


def components(path):
    """(kind, text, end) for each component, as the path layer splits a path: the root, then every
    piece but empty ones and "." (a leading "." of a relative path is kept)."""
    out = []
    absolute = path.startswith("/")
    pos = 0
    if absolute:
        out.append(("root", "/", 1))
        pos = 1
    while pos < len(path):
        nxt = path.find("/", pos)
        if nxt < 0:
            nxt = len(path)
        piece = path[pos:nxt]
        if piece == ".":
            if not absolute and not out:
                out.append(("cur", piece, nxt))
        elif piece == "..":
            out.append(("parent", piece, nxt))
        elif piece:
            out.append(("normal", piece, nxt))
        pos = nxt + 1
    return out


def parent_of(path):
    comps = components(path)
    if not comps or comps[-1][0] == "root":
        return None
    return "" if len(comps) == 1 else path[:comps[-2][2]]


def file_name_of(path):
    comps = components(path)
    return comps[-1][1] if comps and comps[-1][0] == "normal" else None


def check_name(name):
    """Names no directory holds are refused before anything is asked."""
    if "\x00" in name:
        raise invalid("path contains a NUL byte")
    if len(name.encode()) > 255:
        raise Refused(OSError, f"name too long: {len(name.encode())} > 255")


def normalize(path, clamp=False):
    if not path or path[0] != "/":
        raise invalid(f"path must be absolute, got '{path}'")
    if "\x00" in path:
        raise invalid("path contains a NUL byte")
    names = []
    for kind, text, _ in components(path):
        if len(text.encode()) > 255:
            raise Refused(OSError, f"name too long: {len(text.encode())} > 255")
        if kind == "parent":
            if names:
                names.pop()
            elif not clamp:
                raise invalid("cannot navigate above root directory")
        elif kind == "normal":
            names.append(text)
    return names


def push(left, right):
    if right.startswith("/"):
        return right
    if left and not left.endswith("/"):
        left += "/"
    return left + right


def too_long(names):
    """A path whose names below the repository (after the organisation and the repository) take
    more than 4,096 bytes is refused before anything is asked, local-only or not."""
    rel = names[2:]
    return bool(rel) and len("/".join(rel).encode()) > 4096


def check_length(names):
    if too_long(names):
        raise Refused(OSError, f"name too long: {len('/'.join(names[2:]).encode())} > 4096")


def service_refuses(rel_names):
    """Whether the service refuses a path of the repository (relative, as names)."""
    path = "/".join(rel_names)
    return "\x00" in path or len(path.encode()) > 4096 or any(len(n.encode()) > 255 for n in rel_names)


def ignored(rel_names):
    return any(n.endswith(".log") for n in rel_names)


def tree_from_seed():
    root = Dir(True)
    for path, spec in SEED.items():
        *dirs, leaf = path.split("/")
        here = root
        for d in dirs:
            here = here.children.setdefault(d, Dir(True))
        if isinstance(spec, str):
            here.children[leaf] = File(spec.encode(), stored=True)
        elif "symlink" in spec:
            here.children[leaf] = Link(spec["symlink"], True)
        else:
            here.children[leaf] = File(spec["content"].encode(), spec["mode"] == "100755", True)
    return root


class Model:
    def __init__(self, repo):
        self.repo = repo
        self.root = tree_from_seed()
        # The ignore rules stay as seeded: calls that would change or remove them are not made.
        self.rules = self.root.children[".gitignore"]

    def keep_rules(self, *nodes):
        if any(node is self.rules for node in nodes):
            raise Outside()

    # -- resolution, as the path walk does it

    def lookup(self, here, index, name):
        if here is TOP:
            if name != ORG:
                raise Outside()
            return ORG_DIR
        if here is ORG_DIR:
            if name != self.repo:
                raise Outside()
            return self.root
        return here.children.get(name)

    def walk(self, path, follow_final=True):
        """(node, names): the final node and the names of the last pass, or Refused / Outside."""
        current, expansions = path, 0
        while True:
            names = normalize(current)
            check_length(names)
            here, restart = TOP, None
            for i, name in enumerate(names):
                if isinstance(here, File):
                    raise not_found(current)
                child = self.lookup(here, i, name)
                if child is None:
                    raise not_found(current)
                last = i == len(names) - 1
                if isinstance(child, Link) and (not last or follow_final):
                    expansions += 1
                    if expansions > MAX_EXPANSIONS:
                        raise Refused(OSError, f"symlink loop resolving {path}")
                    nxt = "/"
                    for k in range(i):
                        nxt = push(nxt, names[k])
                    nxt = push(push(nxt, child.target), "/".join(names[i + 1:]))
                    restart = nxt
                    break
                here = child
            if restart is None:
                return here, names
            current = restart

    def inside(self, node):
        if node is TOP or node is ORG_DIR:
            raise Outside()
        return node

    def resolve(self, path, follow=True):
        return self.walk(path, follow)[0]

    def resolve_parent(self, path):
        """(directory node, name, names of the directory)."""
        parent = parent_of(path)
        if parent is None:
            raise invalid("path has no parent directory")
        name = file_name_of(path)
        if name is None:
            raise invalid("path has no file name component")
        check_name(name)
        try:
            whole = normalize(path)
        except Refused:
            whole = None
        if whole is not None:
            check_length(whole)
        node, names = self.walk(parent, True)
        if node is TOP or node is ORG_DIR:
            raise Outside()
        if not isinstance(node, Dir):
            raise Refused(NotADirectoryError, f"path is not a directory: {parent}")
        return node, name, names[2:]

    def rel_names(self, path):
        node, names = self.walk(path, True)
        return names[2:]

    # -- operations: each returns the value the method yields or raises Refused, and changes the
    # model as the filesystem changes.

    def read(self, path):
        node = self.inside(self.resolve(path))
        if isinstance(node, Dir):
            raise Refused(IsADirectoryError, f"path is a directory: {path}")
        return node.data

    def exists(self, path):
        try:
            self.resolve(path)
            return True
        except Refused:
            return False

    def stat(self, path, follow=True):
        node = self.inside(self.resolve(path, follow))
        if isinstance(node, Dir):
            return {"is_directory": True, "mode": 0o755}
        if isinstance(node, Link):
            return {"is_symbolic_link": True, "mode": 0o777, "size": len(node.target.encode())}
        return {"is_file": True, "mode": 0o755 if node.exe else 0o644, "size": len(node.data)}

    def readdir(self, path):
        node = self.inside(self.resolve(path))
        if not isinstance(node, Dir):
            raise Refused(NotADirectoryError, f"path is not a directory: {path}")
        return sorted(node.children)

    def realpath(self, path):
        node, names = self.walk(path, True)
        self.inside(node)
        return "/" + "/".join(names)

    def readlink(self, path):
        node = self.inside(self.resolve(path, False))
        if not isinstance(node, Link):
            raise invalid("not a symlink")
        return node.target

    def mark_stored(self, rel):
        """The service holds `rel` now, and so every directory above it."""
        here = self.root
        for name in rel:
            here = here.children[name]
            here.stored = True

    def present(self, path):
        """Whether the name exists, a link to nothing included."""
        try:
            self.resolve(path, False)
            return True
        except Refused:
            return False

    def make_dir(self, path):
        """The engine's mkdir of the last name of `path` in its resolved parent."""
        parent, name, _ = self.resolve_parent(path)
        parent.children[name] = Dir()

    def mkdir(self, path, recursive):
        if not recursive:
            try:
                self.resolve(path)
            except Refused as e:
                if not e.not_found():
                    raise
            else:
                raise Refused(FileExistsError, f"path already exists: {path}")
            if self.present(path):
                raise Refused(FileExistsError, f"path already exists: {path}")
            self.make_dir(path)
            return ()
        try:
            node = self.resolve(path)
        except Refused as e:
            if not e.not_found():
                raise
        else:
            if isinstance(node, Dir) or node is TOP or node is ORG_DIR:
                return ()
            raise Refused(FileExistsError, f"path already exists: {path}")
        prefix = "/"
        for name in normalize(path):
            prefix = push(prefix, name)
            try:
                node = self.resolve(prefix)
            except Refused as e:
                if not e.not_found():
                    raise
                if self.present(prefix):
                    raise Refused(FileExistsError, f"path already exists: {path}")
                self.make_dir(prefix)
                continue
            if not (isinstance(node, Dir) or node is TOP or node is ORG_DIR):
                raise Refused(FileExistsError, f"path already exists: {path}")
        return ()

    def create_file(self, path, data):
        parent = parent_of(path)
        if parent is None:
            raise invalid("path has no parent directory")
        self.mkdir(parent, True)
        directory, name, dir_names = self.resolve_parent(path)
        if name in directory.children:
            # A name the walk could not follow (a dangling link): it is not made again.
            self.resolve(path)
            raise AssertionError("the walk found what it had not found")
        rel = dir_names + [name]
        if service_refuses(rel) and not ignored(rel):
            raise Refused(OSError, r".*invalid path.*", pattern=True)
        directory.children[name] = File(bytes(data))
        if not ignored(rel):
            self.mark_stored(rel)

    def write(self, path, data, append=False):
        try:
            node = self.inside(self.resolve(path))
        except Refused as e:
            if not e.not_found():
                raise
            self.create_file(path, data)
            return ()
        if isinstance(node, Dir):
            raise Refused(IsADirectoryError, f"path is a directory: {path}")
        self.keep_rules(node)
        node.data = node.data + bytes(data) if append else bytes(data)
        return ()

    def rm(self, path, recursive, force):
        try:
            node = self.inside(self.resolve(path, False))
        except Refused as e:
            if force and e.not_found():
                return ()
            raise
        if isinstance(node, Dir) and not recursive:
            raise Refused(IsADirectoryError, f"path is a directory: {path}")
        if node is self.root:
            raise Refused(OSError, f"cannot remove a mount point: {path}")  # whatever names it
        self.keep_rules(node)
        parent, name, _ = self.resolve_parent(path)
        if parent.children.get(name) is not node:
            raise Outside()  # the name in the parent is not what the walk found
        del parent.children[name]
        return ()

    def within(self, outer, inner):
        return len(outer) <= len(inner) and inner[:len(outer)] == outer

    def cp(self, src, dest, recursive):
        node = self.inside(self.resolve(src))
        if not isinstance(node, Dir):
            return self.write(dest, node.data)
        if not recursive:
            raise Refused(IsADirectoryError, f"path is a directory: {src}")
        src_names = self.walk(src)[1]
        dest_dir, dest_name = parent_of(dest), file_name_of(dest)
        if dest_dir is not None and dest_name is not None:
            try:
                to_dir = "/" + "/".join(self.walk(dest_dir)[1])
            except (Refused, Outside):
                to_dir = None  # left for the copy to report
            if to_dir is not None and self.within(src_names, normalize(push(to_dir, dest_name))):
                raise invalid(f"cannot copy a directory into itself: {src} -> {dest}")
        # The first destination directory decides whether anything is made.
        self.mkdir(dest, False)
        copied = self.resolve(dest)
        # Below it: files (created with 0o644), links with their targets, directories with 0o755.
        try:
            dest_rel = self.rel_names(dest)
            self.copy_into(node, copied, dest_rel)
        except Refused:
            raise Unsure()
        return ()

    def copy_into(self, source, target, rel):
        for name, child in list(source.children.items()):
            here = rel + [name]
            if too_long([ORG, self.repo] + here):
                raise Refused(OSError, "")
            if isinstance(child, Dir):
                target.children[name] = Dir()
                self.copy_into(child, target.children[name], here)
            else:
                if service_refuses(here) and not ignored(here):
                    raise Refused(OSError, "")
                if isinstance(child, Link):
                    if not child.target and not ignored(here):
                        raise Refused(OSError, "")
                    target.children[name] = Link(child.target)
                else:
                    target.children[name] = File(child.data)
                if not ignored(here):
                    self.mark_stored(here)

    def mv(self, src, dest):
        sdir, sname, srel = self.resolve_parent(src)
        entry = sdir.children.get(sname)
        if entry is None:
            raise not_found(src)
        ddir, dname, drel = self.resolve_parent(dest)
        if sdir is ddir and sname == dname:
            return ()
        self.keep_rules(entry, ddir.children.get(dname))
        if isinstance(entry, Dir):
            from_names = self.walk(src)[1]
            try:
                to_dir = "/" + "/".join(self.walk(parent_of(dest))[1])
            except (Refused, Outside):
                to_dir = None
            if to_dir is not None and self.within(from_names, normalize(push(to_dir, dname))):
                raise invalid(f"cannot move a directory into itself: {src} -> {dest}")
        there = ddir.children.get(dname)
        if there is not None:
            if isinstance(entry, Dir) and not isinstance(there, Dir):
                raise Refused(NotADirectoryError, f"path is not a directory: {dest}")
            if not isinstance(entry, Dir) and isinstance(there, Dir):
                raise Refused(IsADirectoryError, f"path is a directory: {dest}")
            if isinstance(there, Dir) and there.children:
                raise Refused(OSError, rf"'{re.escape(dname)}' in inode \d+ is not empty", pattern=True)
        # An ignored file or link is local-only, stored or not: it moves here only (the service
        # keeps a stored one at its old path, hidden here). A stored directory moves on the service.
        local = not entry.stored or (not isinstance(entry, Dir) and ignored(srel + [sname]))
        if there is not None and local and there.stored and not ignored(drel + [dname]):
            raise Refused(NotImplementedError, "'moving a local-only entry onto a stored one' is not supported")
        if not local and service_refuses(drel + [dname]):
            raise Unsure()
        del sdir.children[sname]
        ddir.children[dname] = entry
        if local:
            entry.stored = False
        else:
            self.mark_stored(drel + [dname])
        return ()

    def chmod(self, path, mode):
        node = self.inside(self.resolve(path))
        if node is self.root:
            raise Refused(NotImplementedError, r"inode \d+ is not a repo child", pattern=True)
        if isinstance(node, File):
            node.exe = bool(mode & 0o111)
        return ()

    def utimes(self, path):
        node = self.inside(self.resolve(path))
        if node is self.root:
            raise Refused(NotImplementedError, r"inode \d+ is not a repo child", pattern=True)
        return ()

    def symlink(self, target, link):
        size = len(target.encode())
        if size > LINK_MAX:
            raise Refused(OSError, f"name too long: {size} > {LINK_MAX}")
        directory, name, rel = self.resolve_parent(link)
        if name in directory.children:
            raise Refused(FileExistsError, f"path already exists: {link}")
        here = rel + [name]
        if not ignored(here) and (service_refuses(here) or not target or "\x00" in target):
            raise Refused(OSError, r".*", pattern=True)
        directory.children[name] = Link(target)
        if not ignored(here):
            self.mark_stored(here)
        return ()

    @staticmethod
    def resolve_path(base, path):
        candidate = path if path.startswith("/") else (base if not base or base.endswith("/") else base + "/") + path
        names = normalize(candidate, clamp=True)
        return "/" + "/".join(names)


# ---- running calls ----

LOOP = None


def run(coro):
    began = time.monotonic()
    try:
        return LOOP.run_until_complete(coro)
    finally:
        took = time.monotonic() - began
        if took > 0.5 and os.environ.get("KIVO_PROPS_SLOW"):
            print(f"slow {took:.1f}s: {coro!r}", flush=True)


def shown(value):
    if type(value).__name__ == "FsStat":
        kinds = {k: getattr(value, k) for k in ("is_file", "is_directory", "is_symbolic_link")}
        assert sum(kinds.values()) == 1, kinds
        out = {k: v for k, v in kinds.items() if v} | {"mode": value.mode, "size": value.size}
        if value.is_directory:
            del out["size"]  # the model keeps no size for directories
        return out
    return value


async def outcome(call):
    """The call's value or exception; `call` is made inside the loop (the methods need a running one)."""
    try:
        return "ok", shown(await call())
    except BaseException as e:  # noqa: BLE001 - every exception is looked at
        return "raised", e


def brief(value, limit=300):
    text = repr(value)
    return text if len(text) <= limit else f"{text[:limit]}... ({len(text)} characters)"


def check_error(exc):
    assert type(exc) in RAISED, f"{type(exc).__name__} is not a class the methods raise: {exc!r}"
    assert "internal kivo bug" not in str(exc), f"internal fault: {exc}"
    assert not str(exc).startswith("system error"), f"system fault: {exc}"


class FilesystemMachine(RuleBasedStateMachine):
    server = None
    figures = None

    def __init__(self):
        super().__init__()
        self.repo = "props-" + uuid.uuid4().hex[:8]
        self.server.control.add_repo(ORG, {
            "name": self.repo, "default_bookmark": "main",
            "commits": [{"id": "c1", "message": "seed", "files": SEED}],
            "bookmarks": {"main": "c1"},
        })
        config = KivoConfig(ORG, self.server.api_key, [], api_base_url=self.server.rest,
                            vcs_url=self.server.grpc_url, mounted_repos=[self.repo])

        async def connect():
            fs = await FS.connect(config)
            # One call first: many first calls at once would each fetch the organisation's list of
            # repositories, more at once than the local service's HTTP workers serve without a wait.
            assert await fs.exists(f"/{ORG}/{self.repo}")
            return fs

        self.fs = run(connect())
        self.model = Model(self.repo)
        self.root = f"/{ORG}/{self.repo}"
        self.figures["examples"] += 1

    def teardown(self):
        del self.fs

    # -- drawing arguments

    def existing(self):
        """Paths (relative to the repository, as names) of every entry of the model."""
        out = [[]]
        stack = [([], self.model.root)]
        while stack:
            names, node = stack.pop()
            for name, child in node.children.items():
                out.append(names + [name])
                if isinstance(child, Dir):
                    stack.append((names + [name], child))
        return sorted(out)

    def draw_path(self, data, label="path"):
        kind = data.draw(st.sampled_from(["existing", "existing", "child", "child", "fresh", "odd"]), label=label)
        if kind == "odd":
            return data.draw(st.sampled_from([
                "", "relative/x", "./x", "/", f"/{ORG}", self.root, self.root + "/", self.root + "/..",
                f"/{ORG}/elsewhere/x", "/../x", self.root + "/../../..", self.root + "/a.txt/x",
                self.root + "//dir///sub//", self.root + "/./dir/./b.txt", self.root + "/dir/sub/../b.txt",
                self.root + "/dlink/../a.txt", self.root + "/up/c.txt", self.root + "/dangling/x",
            ]), label=label)
        names = list(data.draw(st.sampled_from(self.existing()), label=label)) if kind != "fresh" else []
        if kind in ("child", "fresh"):
            for _ in range(data.draw(st.integers(1, 2 if kind == "fresh" else 1), label=label)):
                names.append(data.draw(st.sampled_from(NAMES), label=label))
        # Spellings of the same path: "." and "x/.." components, doubled and trailing separators.
        text = self.root
        for name in names:
            sep = data.draw(st.sampled_from(["/"] * 6 + ["//", "/./", "/sub/../", "/./a/../"]), label=label)
            text += sep + name
        text += data.draw(st.sampled_from([""] * 6 + ["/", "//", "/.", "/..", "/./"]), label=label)
        return text

    def draw_content(self, data):
        size = data.draw(st.sampled_from(["small", "small", "small", "big"]), label="content")
        if size == "small":
            return data.draw(st.binary(max_size=40), label="content")
        n = data.draw(st.sampled_from([65536, 65537, 70000, 131075]), label="content")
        return random.Random(data.draw(st.integers(0, 2 ** 16), label="content")).randbytes(n)

    def draw_target(self, data):
        return data.draw(st.one_of(
            st.sampled_from(["a.txt", "dir", "missing", "../a.txt", "dir/sub/..", "", ".", "..", "loop1",
                             "x.log", "ünï", "a" * LINK_MAX, "a" * (LINK_MAX + 1), "é" * 2049,
                             "../../../../../../..", "with space/../a.txt", "nul\x00"]),
            st.sampled_from([self.root + "/a.txt", self.root + "/dir/sub", f"/{ORG}"]),
        ), label="target")

    # -- comparing one call

    def expect(self, name, predict, call):
        """Runs the model's prediction and the call, and compares them. A prediction that leaves the
        repository skips the call; one that depends on the engine's order takes the tree afterwards."""
        try:
            want = ("ok", predict())
        except Outside:
            self.figures["skipped"] += 1
            return
        except Unsure:
            got = run(outcome(call))
            if got[0] == "raised":
                check_error(got[1])
            self.resync()
            self.figures["calls"] += 1
            return
        except Refused as e:
            want = ("raised", e)
        got = run(outcome(call))
        self.figures["calls"] += 1
        if got[0] == "raised":
            check_error(got[1])
            self.figures["raised"] += 1
            self.figures.setdefault(f"raised {name} {type(got[1]).__name__}", 0)
            self.figures[f"raised {name} {type(got[1]).__name__}"] += 1
        if want[0] == "raised":
            assert got[0] == "raised" and want[1].matches(got[1]), \
                f"{name}: the model expects {getattr(want[1].cls, '__name__', 'any')}({want[1].message!r}), " \
                f"the call gave {brief(got)}"
        else:
            assert got == want, f"{name}: the model expects {brief(want)}, the call gave {brief(got)}"

    def resync(self):
        """Takes the tree from the filesystem (after a call whose partial effect the model cannot tell)."""
        async def take(path):
            node = Dir()
            for name in await self.fs.readdir(path):
                child = f"{path}/{name}"
                st_ = await self.fs.lstat(child)
                if st_.is_directory:
                    node.children[name] = await take(child)
                elif st_.is_symbolic_link:
                    node.children[name] = Link(await self.fs.readlink(child))
                else:
                    node.children[name] = File(await self.fs.read(child), st_.mode == 0o755)
            return node

        self.model.root = run(take(self.root))
        self.figures["resyncs"] += 1

    # -- the rules

    @rule(data=st.data())
    def read(self, data):
        path = self.draw_path(data)
        self.expect("read", lambda: self.model.read(path), lambda: self.fs.read(path))

    @rule(data=st.data(), append=st.booleans(), kind=st.sampled_from(["bytes", "bytearray", "memoryview"]))
    def write(self, data, append, kind):
        path = self.draw_path(data)
        content = self.draw_content(data)
        given = {"bytes": bytes, "bytearray": bytearray, "memoryview": memoryview}[kind](content)
        method = self.fs.append if append else self.fs.write
        self.expect("append" if append else "write", lambda: self.model.write(path, content, append),
                    lambda: method(path, given))

    @rule(data=st.data())
    def exists(self, data):
        path = self.draw_path(data)
        self.expect("exists", lambda: self.model.exists(path), lambda: self.fs.exists(path))

    @rule(data=st.data(), follow=st.booleans())
    def stat(self, data, follow):
        path = self.draw_path(data)
        self.expect("stat" if follow else "lstat", lambda: self.model.stat(path, follow),
                    lambda: (self.fs.stat if follow else self.fs.lstat)(path))

    @rule(data=st.data())
    def readdir(self, data):
        path = self.draw_path(data)

        async def listing():
            return sorted(await self.fs.readdir(path))

        self.expect("readdir", lambda: self.model.readdir(path), listing)

    @rule(data=st.data())
    def realpath(self, data):
        path = self.draw_path(data)
        self.expect("realpath", lambda: self.model.realpath(path), lambda: self.fs.realpath(path))

    @rule(data=st.data())
    def readlink(self, data):
        path = self.draw_path(data)
        self.expect("readlink", lambda: self.model.readlink(path), lambda: self.fs.readlink(path))

    @rule(data=st.data(), base=st.sampled_from(["", "/", "rel", "/a/b", "/a//b/", "/x/../..", "/é/."]))
    def resolve_path(self, data, base):
        if data.draw(st.booleans(), label="path kind"):
            path = self.draw_path(data)
        else:
            path = data.draw(st.sampled_from(["", ".", "..", "../c", "/abs/./x", "a//b/", "../../..", "ü"]), label="path")
        try:
            want = ("ok", Model.resolve_path(base, path))
        except Refused as e:
            want = ("raised", e)
        try:
            got = ("ok", self.fs.resolve_path(base, path))
        except Exception as e:  # noqa: BLE001
            got = ("raised", e)
            check_error(e)
        if want[0] == "raised":
            assert got[0] == "raised" and want[1].matches(got[1]), (base, path, got)
        else:
            assert got == want, (base, path)

    @rule(data=st.data(), recursive=st.sampled_from([None, False, True]))
    def mkdir(self, data, recursive):
        path = self.draw_path(data)
        kw = {} if recursive is None else {"recursive": recursive}
        self.expect("mkdir", lambda: self.model.mkdir(path, bool(recursive)), lambda: self.fs.mkdir(path, **kw))

    @rule(data=st.data(), recursive=st.sampled_from([None, False, True]), force=st.sampled_from([None, False, True]))
    def rm(self, data, recursive, force):
        path = self.draw_path(data)
        kw = {k: v for k, v in (("recursive", recursive), ("force", force)) if v is not None}
        self.expect("rm", lambda: self.model.rm(path, bool(recursive), bool(force)), lambda: self.fs.rm(path, **kw))

    @rule(data=st.data(), recursive=st.sampled_from([None, False, True]))
    def cp(self, data, recursive):
        src, dest = self.draw_path(data, "src"), self.draw_path(data, "dest")
        kw = {} if recursive is None else {"recursive": recursive}
        self.expect("cp", lambda: self.model.cp(src, dest, bool(recursive)), lambda: self.fs.cp(src, dest, **kw))

    @rule(data=st.data())
    def mv(self, data):
        src, dest = self.draw_path(data, "src"), self.draw_path(data, "dest")
        self.expect("mv", lambda: self.model.mv(src, dest), lambda: self.fs.mv(src, dest))

    @rule(data=st.data(), mode=st.one_of(st.sampled_from([0o644, 0o755, 0o600, 0o700, 0o001, 0o4777, 0]),
                                         st.integers(0, 2 ** 32 - 1)))
    def chmod(self, data, mode):
        path = self.draw_path(data)
        self.expect("chmod", lambda: self.model.chmod(path, mode), lambda: self.fs.chmod(path, mode))

    @rule(data=st.data(), times=st.tuples(st.floats(-1e12, 1e15), st.floats(-1e12, 1e15)))
    def utimes(self, data, times):
        path = self.draw_path(data)
        self.expect("utimes", lambda: self.model.utimes(path), lambda: self.fs.utimes(path, *times))

    @rule(data=st.data())
    def symlink(self, data):
        target, link = self.draw_target(data), self.draw_path(data, "link")
        self.expect("symlink", lambda: self.model.symlink(target, link), lambda: self.fs.symlink(target, link))

    @rule(mode=st.sampled_from([-1, 2 ** 32, 2 ** 70]), times=st.sampled_from([float("nan"), float("inf"), 1e300]),
          method=st.sampled_from(["read", "exists", "stat", "readdir", "mkdir", "rm", "readlink"]))
    def refused_arguments(self, mode, times, method):
        """Arguments that cannot be converted are refused by the call itself, before any work starts:
        a mode or time out of range, a path that is bytes or has no UTF-8 form, content that is not bytes."""
        async def calls():
            with pytest.raises(OverflowError):
                self.fs.chmod(self.root + "/a.txt", mode)
            with pytest.raises(ValueError, match="^invalid atime_ms "):
                self.fs.utimes(self.root + "/a.txt", times, 0.0)
            with pytest.raises(TypeError, match="^argument 'path': 'bytes' object is not an instance of 'str'$"):
                getattr(self.fs, method)(self.root.encode() + b"/a.txt")
            with pytest.raises(UnicodeEncodeError):
                getattr(self.fs, method)(self.root + "/\udcff")
            with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
                self.fs.write(self.root + "/a.txt", [1, 256])

        run(calls())

    @rule(data=st.data())
    def bash(self, data):
        """A script that writes a file and one that reads one, checked against the model."""
        plain = [n for n in self.existing() if all(re.fullmatch(r"[\w.\- ]+", x) for x in n)]
        files = [n for n in plain if isinstance(self.node(n), File) and self.text(self.node(n).data) is not None]
        dirs = [n for n in plain if isinstance(self.node(n), Dir)]
        if data.draw(st.booleans(), label="bash reads") and files:
            names = data.draw(st.sampled_from(files), label="bash file")
            path = self.root + "/" + "/".join(names)
            run_ = run(self.bash_exec(f"cat {shlex.quote(path)}"))
            assert (run_.stdout, run_.stderr, run_.exit_code) == (self.node(names).data, b"", 0), \
                (path, brief(run_.stdout), run_.stderr)
        else:
            names = data.draw(st.sampled_from(dirs), label="bash dir") + [
                data.draw(st.sampled_from(["made", "a", "x.log", "with space"]), label="bash name")]
            if isinstance(self.node(names), (Dir, Link)) or self.node(names[:-1]) is None:
                return
            text = data.draw(st.text(st.characters(codec="ascii", exclude_characters="\x00"), max_size=20),
                             label="bash text")
            path = self.root + "/" + "/".join(names)
            try:
                self.model.write(path, text.encode())
                refused = None
            except Refused as e:
                refused = e  # a name the service refuses: the redirection fails, nothing is made
            run_ = run(self.bash_exec(f"printf '%s' {shlex.quote(text)} > {shlex.quote(path)}"))
            if refused is None:
                assert (run_.stderr, run_.exit_code) == (b"", 0), (path, run_.stderr)
            else:
                assert run_.exit_code != 0 and run_.stderr, (path, run_.stderr, refused.message)
        self.figures["bash"] += 1

    async def bash_exec(self, script):
        return await self.fs.bash().exec(script)

    def node(self, names):
        here = self.model.root
        for n in names:
            if not isinstance(here, Dir) or n not in here.children:
                return None
            here = here.children[n]
        return here

    @staticmethod
    def text(data):
        try:
            return data.decode()
        except UnicodeDecodeError:
            return None

    # -- the whole tree after every step

    @invariant()
    def tree_agrees(self):
        checks = []

        def visit(names, node):
            path = self.root + "".join("/" + n for n in names)
            if isinstance(node, Dir):
                checks.append((path, "readdir", sorted(node.children)))
                for name, child in node.children.items():
                    visit(names + [name], child)
            elif isinstance(node, Link):
                checks.append((path, "readlink", node.target))
                checks.append((path, "lstat", {"is_symbolic_link": True, "mode": 0o777,
                                               "size": len(node.target.encode())}))
            else:
                checks.append((path, "read", node.data))
                checks.append((path, "lstat", {"is_file": True, "mode": 0o755 if node.exe else 0o644,
                                               "size": len(node.data)}))

        visit([], self.model.root)

        async def one(path, method, want):
            if method == "readdir":
                return sorted(await self.fs.readdir(path))
            return shown(await getattr(self.fs, method)(path))

        async def all_of():
            return await asyncio.gather(*(outcome(lambda c=c: one(*c)) for c in checks))

        for (path, method, want), got in zip(checks, run(all_of())):
            assert got == ("ok", want), f"{method}({path!r}): the model has {brief(want)}, the filesystem {brief(got)}"
        self.figures["tree checks"] += 1


@pytest.fixture(scope="module")
def server():
    server = DevServer.start(page_size=50, chunk_size=16384)
    yield server
    server.stop()


def test_random_call_sequences_agree_with_a_model_of_the_tree(server):
    global LOOP
    LOOP = asyncio.new_event_loop()
    figures = {k: 0 for k in ("examples", "calls", "raised", "skipped", "resyncs", "bash", "tree checks")}
    FilesystemMachine.server, FilesystemMachine.figures = server, figures
    try:
        run_state_machine_as_test(FilesystemMachine, settings=SETTINGS)
    finally:
        LOOP.close()
        LOOP = None
        summary = {k: v for k, v in figures.items() if not k.startswith("raised ")}
        print(f"\nproperties ({'long' if LONG else 'short'}): {summary}")
        print("  raised: " + ", ".join(f"{k[7:]}={v}" for k, v in sorted(figures.items()) if k.startswith("raised ")))


# Sequences the random runs found wrong, kept as they were found: each call and what it yields or
# raises ("!" and the class name, then the message), in order, on a fresh repository.
FOUND = [
    ("a name below a file", [
        (("mkdir", "{r}/a.txt/x"), "!NotADirectoryError path is not a directory: {r}/a.txt"),
        (("symlink", "t", "{r}/a.txt/l"), "!NotADirectoryError path is not a directory: {r}/a.txt"),
        (("mv", "{r}/dir/b.txt", "{r}/a.txt/b"), "!NotADirectoryError path is not a directory: {r}/a.txt"),
        (("readdir", "{r}/dir"), ["b.txt", "sub"]),
    ]),
    ("a link to nothing is an existing name", [
        (("mkdir", "{r}/dangling"), "!FileExistsError path already exists: {r}/dangling"),
        (("mkdir", "{r}/dangling/x", True), "!FileExistsError path already exists: {r}/dangling/x"),
        (("readlink", "{r}/dangling"), "missing"),
    ]),
    ("a link never replaces an entry", [
        (("symlink", "zz", "{r}/a.txt"), "!FileExistsError path already exists: {r}/a.txt"),
        (("symlink", "zz", "{r}/bin"), "!FileExistsError path already exists: {r}/bin"),
        (("read", "{r}/a.txt"), b"alpha\n"),
    ]),
    ("an ignored stored file written longer reads back whole", [
        (("write", "{r}/kept.log", b"0123456789" * 3), ()),
        (("read", "{r}/kept.log"), b"0123456789" * 3),
        (("append", "{r}/kept.log", b"+"), ()),
        (("read", "{r}/kept.log"), b"0123456789" * 3 + b"+"),
    ]),
    ("an ignored stored file is removed and moved for good", [
        (("rm", "{r}/kept.log"), ()),
        (("exists", "{r}/kept.log"), False),
        (("mv", "{r}/dir/sub/deep/d", "{r}/d.log"), ()),
        (("mv", "{r}/d.log", "{r}/e.log"), ()),
        (("readdir", "{r}"), [".gitignore", "a.txt", "bin", "dangling", "dir", "dlink", "e.log", "link", "loop1",
                              "loop2", "up"]),
    ]),
    ("an ignored stored file moves here only, changed or not, wherever it goes", [
        (("append", "{r}/kept.log", b"+"), ()),
        (("mv", "{r}/kept.log", "{r}/dir/kept"), ()),
        (("read", "{r}/dir/kept"), b"stored but ignored\n+"),
        (("exists", "{r}/kept.log"), False),
        (("mv", "{r}/dir/kept", "{r}/a.txt"), "!NotImplementedError 'moving a local-only entry onto a stored one' is "
                                              "not supported"),
        (("write", "{r}/kept.log", b"new"), ()),
        (("read", "{r}/kept.log"), b"new"),
    ]),
    ("a stored file moved onto a local-only one replaces it", [
        (("write", "{r}/x.log", b"local"), ()),
        (("mv", "{r}/a.txt", "{r}/x.log"), ()),
        (("read", "{r}/x.log"), b"alpha\n"),
    ]),
    ("a directory moved onto itself keeps what only this machine holds in it", [
        (("mkdir", "{r}/dir/made"), ()),
        (("mv", "{r}/dir", "{r}/dir/./"), ()),
        (("readdir", "{r}/dir"), ["b.txt", "made", "sub"]),
    ]),
    ("a recursive removal by a path ending in '..' removes nothing", [
        (("rm", "{r}/dir/sub/..", True), "!ValueError invalid argument: path has no file name component"),
        (("read", "{r}/dir/sub/c.txt"), b"gamma"),
    ]),
    ("moves that rename(2) refuses", [
        (("mv", "{r}/nothing.log", "{r}/x.log"), "!FileNotFoundError path not found: {r}/nothing.log"),
        (("mv", "{r}/dir", "{r}/dir/sub/in"), "!ValueError invalid argument: cannot move a directory into itself: "
                                             "{r}/dir -> {r}/dir/sub/in"),
        (("mv", "{r}/a.txt", "{r}/dir"), "!IsADirectoryError path is a directory: {r}/dir"),
        (("write", "{r}/x.log", b"local"), ()),
        (("mv", "{r}/x.log", "{r}/a.txt"), "!NotImplementedError 'moving a local-only entry onto a stored one' is "
                                           "not supported"),
        (("read", "{r}/a.txt"), b"alpha\n"),
    ]),
]


@pytest.mark.parametrize("name, steps", FOUND, ids=[f[0] for f in FOUND])
def test_sequences_the_random_runs_found(server, name, steps):
    repo = "found-" + uuid.uuid4().hex[:8]
    server.control.add_repo(ORG, {"name": repo, "default_bookmark": "main",
                                  "commits": [{"id": "c1", "message": "seed", "files": SEED}],
                                  "bookmarks": {"main": "c1"}})
    config = KivoConfig(ORG, server.api_key, [], api_base_url=server.rest, vcs_url=server.grpc_url,
                        mounted_repos=[repo])
    root = f"/{ORG}/{repo}"

    def fill(v):
        return v.replace("{r}", root) if isinstance(v, str) else v

    async def go():
        fs = await FS.connect(config)
        got = []
        for (method, *args), _ in steps:
            kw = {"recursive": args.pop()} if method in ("mkdir", "rm") and isinstance(args[-1], bool) else {}
            try:
                value = await getattr(fs, method)(*map(fill, args), **kw)
                got.append(sorted(value) if method == "readdir" else value)
            except Exception as e:  # noqa: BLE001 - the table says which
                got.append(f"!{type(e).__name__} {e}")
        return got

    assert asyncio.run(go()) == [fill(want) for _, want in steps]
