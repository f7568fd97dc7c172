"""Random concurrent calls from two connections, placed by the local service's gates and faults, checked
against a model of every interleaving (interleave_model.py).

Each seed makes a fresh repository (two areas "a" and "b", each with stored files, stored ignored
files, a directory holding only an ignored file and a stored file below the ignored directory "tmp")
and connects two filesystems, A and B: on two changes of their own, or B on A's change. Then batches of
one to four calls: write, append, truncate (an empty write), create (a write of a new name), mkdir,
rm, rm -r, rm -f, mv of files and directories (across parents, into ignored names and directories,
over existing names), read, readdir, new_change, edit_change onto the other connection's change and
create_bookmark. The seeds that draw every call (all fresh seeds, NEW_CALL_SEEDS) also draw symlink
(to a target outside the organisation: a call that follows it fails), cp of a file (to a new name or
over a file), cp -r of a small directory, chmod (the executable bit: one operation of the service for a
stored file, local for a local one), utimes, and, for about a fifth of the calls, a one-command script
on the connection's Bash (echo > f, printf >> f, mv, rm, cat, mkdir -p, ls), some with a timeout of
0-30 ms; they start from a deeper tree (files four directories down, new files in new directories), and
half of them work on a revision whose ignore file is another one ("build/" instead of "tmp/"), reached
through a bookmark and a switch from the first. The calls of a batch run at once; a batch may first
close a gate of the service (ApplyOps, SnapshotChange, ListTree, GetBlob), so that the calls queue
behind each other and are let through one at a time, or inject one fault (a refused ApplyOps, a
NOT_FOUND about something else than the path, a refused listing, a reply lost after the operation was
applied, a transient failure, a delay; in fresh seeds and LATER_FAULT_SEEDS also a refused snapshot or
a refused read of the commit one made, after which the call whose operation the service applied raises
the refusal and its effect stays, settled by the repository's next turn, and a refused blob read, after
which a call fails with it and changes nothing more, or is decided as if the read had passed; a switch
refused once the service had switched stands). A call may be cancelled by its caller at a random point (a
short `wait_for`), and a script may run out of time: it took effect (as far as its steps went) or did
not happen, and the next check, made once what it set going is done, finds the connection and the
service agreeing. A call by path never answers "stale". In fresh seeds (and SWITCH_CANCEL_SEEDS) a
new_change or edit_change may be cancelled too, sometimes while the service holds what the switch asks
once it switched (the new change's conflicts, its root tree): the connection then either switched
whole (the change it reports afterwards, showing that change's tree and nothing local) or changed
nothing.

While two connections share a change, each works in its own area (nothing tells a connection what
another one committed, so it may go on showing what it saw), except that it also creates fresh files in
the other's area: the owner may or may not see them, and must not lose them; and it writes files of
the other's area it knew from the start that the other has moved or removed since: each lands at its
path. A connection joins the other's change only once everything written is stored (a check runs
first), and no reply is lost after an applied operation while they share one (the service takes a
retry for a replay only when nothing was applied to the change in between). Every third seed the service prunes the directories its
operations leave empty.

Every few batches, once the calls are done, the test compares each connection's whole view (every name,
kind, content, executable bit and link target), the service's tree of each change in use and of each
bookmark made (read through the control port, not through our client), and the create, delete, move,
mode and link operations each connection had the service apply (its request log), with the states the
model reaches through some linearization of the calls consistent with what each returned. At the end
of a seed both filesystem objects (and their Bash objects) are dropped once their views are taken, and
the test waits until the service's trees match the model: everything written was stored on the way
out. A mismatch fails the test with the seed, every call and outcome so far, and the difference from
the nearest state the model allows.

A directory moved out of an ignored place stores what the move makes tracked (changed local copies
of stored files, files made only here) at the new paths.

`make test` runs the fixed seeds below. KIVO_MODEL=long (`make soak`) runs fresh seeds for
KIVO_MODEL_MINUTES (default 30) and prints how many operations, batches and interleavings it tried;
KIVO_MODEL_SEED=N runs one seed as fresh seeds are drawn (KIVO_MODEL_VERBOSE=1 prints each batch;
KIVO_MODEL_EVERY_CALL=switches draws it as the seeds kept from before recordings and blob reads were
refused, =calls as those from before switches were cancelled, =old as those
from before links, copies, modes and scripts were drawn, =0 as those from before cancellation was
drawn)."""
from __future__ import annotations

import asyncio
import gc
import os
import random
import time
import uuid

import pytest

import interleave_model as M
from kivo_devserver import PATIENCE_S, DevServer, blob_fields, gate_closed, start_held
from _native import KivoConfig, _NativeKivoFileSystem as FS

ORG = "acme"
KEYS = {"A": "test-key", "B": "key-b"}
LONG = os.environ.get("KIVO_MODEL") == "long"
VERBOSE = bool(os.environ.get("KIVO_MODEL_VERBOSE"))
BATCHES = 36
# The share of calls cancelled by their caller at a random point, and of change switches.
CANCEL_RATE = 0.08
SWITCH_CANCEL_RATE = 0.25
# The share of injected faults that are one of the later kinds (a refused snapshot, a refused read of
# a commit, a refused blob read), drawn from a stream of their own.
LATER_FAULT_RATE = 0.4
LATER_FAULTS = ["refused snapshot", "refused commit", "refused blob"]
# The share of whole-file writes of a file larger than one 4 MiB piece, and its size.
BIG_WRITE_RATE = 0.1
BIG_SIZE = 5 * 1024 * 1024 + 17
CALL_TIMEOUT_S = 60
# A check waits for the service's trees to match the model while the connections keep storing; it
# gives up once nothing was stored for QUIET_S (the write buffer stores a file about half a second
# after its last write: the margin is for a busy machine), or after SETTLE_BOUND_S in all.
QUIET_S = 15.0
SETTLE_BOUND_S = PATIENCE_S

SEED_FILES = {".gitignore": "*.log\ntmp/\n"}
for _area in ("a", "b"):
    SEED_FILES.update({
        f"{_area}/d/a.txt": f"{_area} d a", f"{_area}/d/b.txt": f"{_area} d b", f"{_area}/d/x.log": "stored ignored",
        f"{_area}/d/sub/a.txt": f"{_area} deep", f"{_area}/d/sub/x.log": "deep ignored",
        f"{_area}/e/a.txt": f"{_area} e a", f"{_area}/logs/app.log": "only an ignored file",
        f"{_area}/tmp/t.txt": "below an ignored directory",
    })

# The seeds that draw every call (symlink, cp, chmod, utimes and scripts too) start from a deeper tree;
# half of them work on a revision whose ignore file is another ("build/" instead of "tmp/"), reached
# through a bookmark and a switch from the first.
DEEP_FILES = {}
for _area in ("a", "b"):
    DEEP_FILES.update({
        f"{_area}/d/sub/deep/f.txt": f"{_area} deeper", f"{_area}/d/sub/deep/er/g.txt": f"{_area} deepest",
        f"{_area}/e/build/o.txt": "below build", f"{_area}/e/x/y/z.log": "deep ignored",
    })
OTHER_RULES = "*.log\nbuild/\n"

AREAS = {"A": "a", "B": "b"}
FILE_NAMES = ["a.txt", "b.txt", "x.log"]
DIR_NAMES = ["d", "e", "sub", "logs", "tmp"]
# The share of calls that are scripts, and of those, the ones run with a timeout of 0-30 ms.
SCRIPT_RATE = 0.2
SCRIPT_TIMEOUT_RATE = 0.15


def seed_tree(files: dict | None = None) -> dict:
    tree: dict = {}
    for path, text in (SEED_FILES if files is None else files).items():
        for a in M.ancestors(path):
            tree[a] = M.DIR
        tree[path] = text.encode()
    return tree


def classify(e: BaseException) -> str:
    text = str(e)
    if "internal kivo bug" in text or "system error" in text:
        return "Internal"
    if "injected" in text:
        return "Injected"
    if "is stale (detached)" in text:
        return "Stale"
    return type(e).__name__


class Failure(AssertionError):
    pass


class Figures:
    def __init__(self) -> None:
        self.seeds = self.calls = self.batches = self.concurrent = self.gated = self.faulted = self.cancelled = 0
        self.checkpoints = self.nodes = self.linearizations = 0
        self.outcomes: dict[str, int] = {}
        self.faults: dict[str, int] = {}

    def line(self) -> str:
        outcomes = ", ".join(f"{k}={v}" for k, v in sorted(self.outcomes.items()))
        faults = ", ".join(f"{k}={v}" for k, v in sorted(self.faults.items()))
        return (f"{self.seeds} seeds, {self.calls} calls in {self.batches} batches ({self.concurrent} concurrent, "
                f"{self.gated} placed by a gate, {self.faulted} with an injected fault; {self.cancelled} calls cancelled), {self.checkpoints} "
                f"checkpoints; the model searched {self.nodes} interleaving steps and kept "
                f"{self.linearizations} distinct outcomes; faults injected: {faults}; call outcomes: {outcomes}")


class Run:
    """One seed: a repository, two connections, the model's states and the history."""

    def __init__(self, server: DevServer, seed: int, figures: Figures, prune: bool | None = None,
                 every_call: bool = True, new_calls: bool = False, cancel_switches: bool = False,
                 later_faults: bool = False) -> None:
        self.server, self.seed, self.figures = server, seed, figures
        # The seeds kept from before cancellation was drawn run without it (every_call false), so that
        # they still make the calls that once showed their fault; the seeds kept from before links,
        # copies, modes and scripts were drawn (new_calls false) draw as they did then; and the seeds
        # kept from before switches were cancelled (cancel_switches false) cancel none; and the seeds
        # kept from before recordings and blob reads were refused (later_faults false) inject none.
        self.every_call = every_call
        self.new_calls = new_calls
        self.cancel_switches = cancel_switches
        self.later_faults = later_faults
        # Their own streams, so that the other draws of a seed are those it made before.
        self.switch_rng = random.Random(seed * 104729 + 3)
        self.fault_rng = random.Random(seed * 15485863 + 5)
        self.seed_files = dict(SEED_FILES, **DEEP_FILES) if new_calls else dict(SEED_FILES)
        self.other_rules = new_calls and seed % 2 == 0
        self.bash: dict[str, object] = {}
        self.cancel_rng = random.Random(seed * 7919 + 1)
        self.barriers = 0
        # Every third seed the service prunes the directories its operations leave empty.
        self.prune = seed % 3 == 0 if prune is None else prune
        self.control = server.control
        self.rng = random.Random(seed)
        self.repo = f"il{seed}-{uuid.uuid4().hex[:6]}"
        self.root = f"/{ORG}/{self.repo}"
        self.fs: dict[str, object] = {}
        self.states: list[M.State] = []
        self.history: list[str] = []
        self.fresh = 0
        self.bookmarks: list[str] = ["main"]
        self.log_cursor = 0

    # -- set-up

    async def setup(self) -> None:
        commits = [{"id": "c1", "message": "seed", "files": self.seed_files}]
        marks = {"main": "c1"}
        other = dict(self.seed_files, **{".gitignore": OTHER_RULES})
        if self.other_rules:
            commits.append({"id": "c2", "message": "other rules", "files": other})
            marks["rules"] = "c2"
        self.control.add_repo(ORG, {"name": self.repo, "default_bookmark": "main", "commits": commits,
                                    "bookmarks": marks})
        for c, key in KEYS.items():
            config = KivoConfig(ORG, key, [], api_base_url=self.server.rest, vcs_url=self.server.grpc_url,
                                mounted_repos=[self.repo])
            self.fs[c] = await FS.connect(config)
            if self.new_calls:
                self.bash[c] = self.fs[c].bash()
        M.PRUNE = self.prune
        M.IGNORED_DIR_NAMES = ("build",) if self.other_rules else ("tmp",)
        self.control.set_prune_empty_dirs(self.prune)
        start = "main"
        if self.other_rules:
            # A looks at the first revision (its rules read), then switches to the other rules.
            await self.fs["A"].new_change(self.repo, bookmark="main")
            assert sorted(await self.fs["A"].readdir(self.path("a/d"))) == ["a.txt", "b.txt", "sub", "x.log"]
            start = "rules"
            self.bookmarks = ["rules"]
        changes = {"A": await self.fs["A"].new_change(self.repo, bookmark=start)}
        shared = self.seed % 2 == 1
        if shared:
            changes["B"] = await self.fs["B"].edit_change(self.repo, change_id=changes["A"])
        else:
            changes["B"] = await self.fs["B"].new_change(self.repo, bookmark=start)
        tree = seed_tree(other if self.other_rules else self.seed_files)
        self.states = [M.State.initial(tree, changes, AREAS)]
        if self.other_rules:
            self.states[0].bookmarks = {"rules": frozenset(tree.items())}
        self.history.append(f"seed {self.seed}: A on {changes['A']}, B "
                            f"{'on the same change' if shared else 'on ' + changes['B']}"
                            f"{', the service prunes empty directories' if M.PRUNE else ''}"
                            f"{', the ignore rules of bookmark rules: ' + repr(OTHER_RULES) if self.other_rules else ''}"
                            f"{', every call drawn' if self.new_calls else ''}")
        self.log_cursor = self.last_seq()

    def path(self, rel: str) -> str:
        return f"{self.root}/{rel}" if rel else self.root

    # -- drawing calls from the model's first state

    def scope(self, st: M.State, c: str) -> str:
        """Where c works and is looked at: its own area once it shared its change, else everywhere."""
        return st.conns[c].scope

    def next_name(self, kind: str) -> str:
        self.fresh += 1
        return {"txt": f"n{self.fresh}.txt", "log": f"n{self.fresh}.log", "dir": f"g{self.fresh}"}[kind]

    def big_content(self, c: str) -> bytes:
        head = self.content(c)
        return head + bytes([head[-1]]) * (BIG_SIZE - len(head))

    def content(self, c: str) -> bytes:
        self.fresh += 1
        return f"{c}{self.fresh}:".encode() + bytes(self.rng.choices(b"abcdefgh\n", k=self.rng.randrange(0, 12)))

    def draw(self, st: M.State, c: str) -> M.Call:
        rng = self.rng
        scope = self.scope(st, c)
        out = M.view(st, c)
        inside = [p for p in sorted(out) if p != ".gitignore" and (not scope or p.startswith(scope + "/"))]
        files = [p for p in inside if out[p] != M.DIR]
        dirs = [p for p in inside if out[p] == M.DIR]
        homes = ([scope] if scope else [""]) + dirs  # where new names go

        def fresh_child(kind: str) -> str:
            d = rng.choice(homes)
            if kind == "file":
                name = rng.choice(FILE_NAMES + [self.next_name("txt"), self.next_name("txt"), self.next_name("log")])
                if self.new_calls and rng.random() < 0.15:
                    # in new directories, which the write makes
                    for _ in range(rng.randrange(1, 3)):
                        d = M.join(d, rng.choice(DIR_NAMES + ["build", self.next_name("dir")]))
            else:
                name = rng.choice(DIR_NAMES + ([M.IGNORED_DIR_NAMES[0]] if self.new_calls else []) +
                                  [self.next_name("dir")])
            return M.join(d, name)

        links: list[str] = []
        if self.new_calls and rng.random() < SCRIPT_RATE:
            return self.draw_script(st, c, files, dirs, homes, out, fresh_child)
        if self.new_calls:
            plain = [p for p in files if not M.is_link(out[p])]
            links = [p for p in files if M.is_link(out[p])]
            op = rng.choices(["symlink", "cp", "cp -r", "chmod", "utimes", "old"], [3, 4, 3, 4, 2, 76])[0]
            if op == "symlink":
                self.fresh += 1
                return M.Symlink(c, f"/{ORG}-elsewhere/t{self.fresh}", fresh_child("file"))
            if op == "cp" and plain:
                src = rng.choice(plain + links[:1])
                dst = rng.choice([fresh_child("file"), fresh_child("file"), rng.choice(plain + dirs[:1])])
                return M.Cp(c, src, dst, recursive=rng.random() < 0.2)
            small = [d for d in dirs if sum(1 for p in out if M.under(p, d)) <= 9]
            if op == "cp -r" and small:
                src = rng.choice(small)
                dst = fresh_child("dir")
                if M.under(dst, src) and rng.random() < 0.8:
                    dst = M.join(M.parent(src), self.next_name("dir"))
                return M.Cp(c, src, dst, recursive=True)
            if op == "chmod" and files:
                return M.Chmod(c, rng.choice(files + dirs[:1]), rng.choice([0o755, 0o644, 0o700, 0o600]))
            if op == "utimes" and inside:
                return M.Utimes(c, rng.choice(inside + [fresh_child("file")]))
            files = plain

        weights = {"create": 10, "write": 7, "truncate": 3, "append": 6, "mkdir": 5, "rm": 6, "rm -r": 6,
                   "rm -f": 2, "mv": 14, "readdir": 5, "read": 4, "new_change": 1, "create_bookmark": 1,
                   "edit_change": 1, "foreign": 5 if st.sharing(c) else 0}
        op = rng.choices(list(weights), list(weights.values()))[0]
        if op in ("write", "truncate", "read") and not files:
            op = "create"
        if op in ("rm -r", "readdir") and not dirs:
            op = "mkdir"
        if op == "rm" and not files + links:
            op = "create"
        if op == "create":
            return M.Write(c, fresh_child("file"), self.content(c))
        if op == "write":
            if self.every_call and self.cancel_rng.random() < BIG_WRITE_RATE:
                # Over one 4 MiB piece: a read racing the write sees the old content or the new, whole.
                return M.Write(c, rng.choice(files), self.big_content(c))
            return M.Write(c, rng.choice(files), self.content(c))
        if op == "truncate":
            return M.Write(c, rng.choice(files), b"")
        if op == "append":
            return M.Write(c, rng.choice(files) if files and rng.random() < 0.7 else fresh_child("file"),
                           self.content(c), append=True)
        if op == "mkdir":
            path = fresh_child("dir")
            if rng.random() < 0.3:
                path = M.join(path, rng.choice(DIR_NAMES))
            return M.Mkdir(c, path, recursive=rng.random() < 0.5)
        if op == "rm":
            return M.Rm(c, rng.choice(files + links))
        if op == "rm -r":
            return M.Rm(c, rng.choice(dirs), recursive=True, force=rng.random() < 0.3)
        if op == "rm -f":
            return M.Rm(c, rng.choice(files + [fresh_child("file")]), force=True, recursive=rng.random() < 0.3)
        if op == "readdir":
            return M.Readdir(c, rng.choice(dirs + homes[:1]) if scope else rng.choice(dirs + [""]))
        if op == "read":
            return M.Read(c, rng.choice(files))
        if op == "mv":
            return self.draw_mv(c, files + links, dirs, homes, out)
        if op == "foreign" and self.every_call and rng.random() < 0.4:
            # A file of the other's area this connection knew from the start, which the other has
            # moved or removed since.
            other = AREAS["B" if c == "A" else "A"]
            tree = st.svc[st.conns[c].change]
            gone = sorted(p for p in self.seed_files if M.under(p, other) and not M.ignored(p) and p not in tree)
            if gone:
                return M.Write(c, rng.choice(gone), self.content(c), gone=True)
        if op == "foreign":
            other = AREAS["B" if c == "A" else "A"]
            theirs = [p for p, v in st.svc[st.conns[c].change].items()
                      if v == M.DIR and p.startswith(other + "/") and not M.ignored(M.join(p, "f"))] + [other]
            return M.Write(c, M.join(rng.choice(theirs), f"from{c}{self.next_name('txt')}"), self.content(c),
                           foreign=True)
        if op == "new_change":
            return M.NewChange(c, rng.choice(self.bookmarks))
        if op == "create_bookmark" and not scope:
            self.fresh += 1
            return M.Bookmark(c, f"bm{self.seed}-{self.fresh}")
        if op == "edit_change":
            other = "B" if c == "A" else "A"
            call = M.EditChange(c, other, AREAS)
            call.change = st.conns[other].change
            return call
        return M.Readdir(c, scope)

    def draw_script(self, st, c, files, dirs, homes, out, fresh_child) -> M.Call:
        """A one-command script on c's Bash, sometimes with a timeout of 0-30 ms."""
        rng = self.rng
        plain = [p for p in files if not M.is_link(out[p])]
        text = bytes(rng.choices(b"abcdefgh", k=rng.randrange(1, 9))).decode()
        kind = rng.choices(["echo", "printf", "mv", "rm", "cat", "mkdir", "ls"], [4, 4, 3, 3, 3, 2, 2])[0]
        if kind in ("cat", "rm") and not files or kind == "mv" and not files + dirs:
            kind = "echo"
        if kind == "ls" and not dirs:
            kind = "mkdir"
        if kind == "echo":
            path = rng.choice(plain + [fresh_child("file")]) if plain else fresh_child("file")
            script, inner = f"echo {text} > {self.path(path)}", M.Write(c, path, f"{text}\n".encode(), append=True)
        elif kind == "printf":
            path = rng.choice(plain + [fresh_child("file")]) if plain else fresh_child("file")
            script, inner = f"printf %s {text} >> {self.path(path)}", M.Write(c, path, text.encode(), append=True)
        elif kind == "mv":
            src = rng.choice(files + dirs)
            dst = M.join(rng.choice(homes), self.next_name("log" if rng.random() < 0.3 else "txt"))
            script, inner = f"mv {self.path(src)} {self.path(dst)}", M.Mv(c, src, dst)
        elif kind == "rm":
            path = rng.choice(files)
            script, inner = f"rm {self.path(path)}", M.Rm(c, path)
        elif kind == "cat":
            path = rng.choice(plain or files)
            script, inner = f"cat {self.path(path)}", M.Read(c, path)
        elif kind == "mkdir":
            path = M.join(fresh_child("dir"), rng.choice(DIR_NAMES)) if rng.random() < 0.5 else fresh_child("dir")
            script, inner = f"mkdir -p {self.path(path)}", M.Mkdir(c, path, recursive=True)
        else:
            path = rng.choice(dirs)
            script, inner = f"ls {self.path(path)}", M.Readdir(c, path)
        timeout = rng.randrange(0, 31) if self.cancel_rng.random() < SCRIPT_TIMEOUT_RATE else None
        return M.BashRun(c, script, inner, kind, timeout)

    def draw_mv(self, c, files, dirs, homes, out) -> M.Call:
        rng = self.rng
        entries = files + dirs
        if not entries:
            return M.Readdir(c, homes[0])
        src = rng.choice(entries)
        how = rng.choice(["rename", "across", "across", "ignored", "over"])
        if how == "rename":
            dst = M.join(M.parent(src), self.next_name("txt" if out[src] != M.DIR else "dir"))
        elif how == "across":
            dst = M.join(rng.choice(homes), rng.choice([M.base(src), self.next_name("dir")]))
        elif how == "ignored":
            tmps = [h for h in homes if M.base(h) in M.IGNORED_DIR_NAMES]
            if tmps and (out[src] == M.DIR or self.rng.random() < 0.5):
                dst = M.join(rng.choice(tmps), self.next_name("txt"))
            else:
                dst = M.join(rng.choice(homes), self.next_name("log"))
        else:
            same_kind = [p for p in entries if p != src and (out[p] == M.DIR) == (out[src] == M.DIR)]
            dst = rng.choice(same_kind or entries)
        return M.Mv(c, src, dst)

    # -- running a batch

    async def call(self, call: M.Call):
        fs = self.fs[call.conn]
        if isinstance(call, M.Symlink):
            return await fs.symlink(call.data.target, self.path(call.path))
        if isinstance(call, M.Chmod):
            return await fs.chmod(self.path(call.path), call.mode)
        if isinstance(call, M.Utimes):
            return await fs.utimes(self.path(call.path), 1.5e12, 1.6e12)
        if isinstance(call, M.Cp):
            return await fs.cp(self.path(call.src), self.path(call.dst), recursive=call.recursive)
        if isinstance(call, M.BashRun):
            bash = self.bash[call.conn] if call.timeout_ms is None else fs.bash(timeout_ms=call.timeout_ms)
            result = await bash.exec(call.script)
            if result.exit_code != 0:
                call.error_text = f"exit {result.exit_code}: {result.stderr!r}"
            return (result.exit_code != 0, result.stdout if result.exit_code == 0 else b"")
        if isinstance(call, M.Write):
            method = fs.append if call.append else fs.write
            return await method(self.path(call.path), call.data)
        if isinstance(call, M.Mkdir):
            return await fs.mkdir(self.path(call.path), recursive=call.recursive)
        if isinstance(call, M.Rm):
            return await fs.rm(self.path(call.path), recursive=call.recursive, force=call.force)
        if isinstance(call, M.Mv):
            return await fs.mv(self.path(call.src), self.path(call.dst))
        if isinstance(call, M.Read):
            return await fs.read(self.path(call.path))
        if isinstance(call, M.Readdir):
            return tuple(sorted(await fs.readdir(self.path(call.path))))
        if isinstance(call, M.NewChange):
            return await fs.new_change(self.repo, bookmark=call.bookmark)
        if isinstance(call, M.EditChange):
            return await fs.edit_change(self.repo, change_id=call.change)
        if isinstance(call, M.Bookmark):
            return await fs.create_bookmark(self.repo, call.bookmark)
        raise AssertionError(call)

    async def timed(self, call: M.Call) -> None:
        call.began = time.monotonic()
        cancel_after = getattr(call, "cancel_after", None)
        try:
            if cancel_after is None:
                value = await asyncio.wait_for(self.call(call), CALL_TIMEOUT_S)
            else:
                try:
                    value = await asyncio.wait_for(self.call(call), cancel_after)
                except asyncio.TimeoutError:
                    # What the call set going may still come after anything that began later.
                    call.outcome, call.ended = ("err", "Cancelled"), float("inf")
                    self.figures.cancelled += 1
                    return
            call.outcome = ("ok", value)
        except asyncio.TimeoutError:
            call.outcome = ("err", "Hung")
        except RuntimeError as e:
            if not (isinstance(call, M.BashRun) and call.timeout_ms is not None
                    and "execution timeout exceeded" in str(e)):
                call.outcome = ("err", classify(e))
                call.error_text = f"{type(e).__name__}: {e}"
            else:
                # A script that ran out of time: its command took effect as far as it went.
                call.outcome, call.ended = ("err", "Cancelled"), float("inf")
                self.figures.cancelled += 1
                return
        except Exception as e:  # noqa: BLE001 - every outcome is compared with the model
            call.outcome = ("err", classify(e))
            call.error_text = f"{type(e).__name__}: {e}"
        call.ended = time.monotonic()
        if getattr(call, "gone", False):
            # Written at a path the other connection emptied: it lands there when the write buffer
            # stores it, which may come after calls that began later.
            call.ended = float("inf")

    async def after_cancel(self, conns: set[str]) -> None:
        """Waits until what a cancelled call of each connection in `conns` set going is done: a
        directory made and removed at once takes the repository's turn twice, after whatever steps
        were queued for it (their effect is nil: a local directory that never reaches the service)."""
        for c in sorted(conns):
            # At the repository's root, which no call moves or removes (a connection's area may be
            # gone); made and removed before anything looks.
            self.barriers += 1
            path = f"after-cancel{self.barriers}"
            await asyncio.wait_for(self.fs[c].mkdir(self.path(path)), CALL_TIMEOUT_S)
            await asyncio.wait_for(self.fs[c].rm(self.path(path), recursive=True), CALL_TIMEOUT_S)

    async def settle_cancelled_switches(self, batch: list[M.Call], before: dict[str, str]) -> None:
        """A cancelled switch either switched whole or changed nothing: which one, the change its
        connection is on tells (asked once what it set going is done). One that switched counts as
        having returned the change, at a time after anything that began later. So does a switch that
        failed with an injected refusal once the service had switched (reading the new change's
        tree refused): the switch stands."""
        for call in batch:
            if not isinstance(call, (M.NewChange, M.EditChange)):
                continue
            refused = call.outcome == ("err", "Injected")
            if not (call.cancelled() or refused):
                continue
            now = (await asyncio.wait_for(self.fs[call.conn].current_change(self.repo), CALL_TIMEOUT_S)).change_id
            if now != before[call.conn]:
                call.outcome = ("ok", now)
                call.settled = "refused after it switched" if refused else "cancelled, switched"
            elif refused:
                pass
            else:
                # An edit onto the change the connection is on may have run or not (the model keeps both).
                call.settled = "cancelled, nothing switched"

    async def ctl(self, fn, *args, **kw):
        return await asyncio.to_thread(fn, *args, **kw)

    async def run_batch(self, batch: list[M.Call]) -> tuple[str, M.Ctx]:
        rng = self.rng
        plan = rng.choices(["together", "staggered", "gate", "fault"], [2, 2, 4, 3])[0]
        refusal = read_refusal = record_refusal = False
        note = plan
        gate = None
        if plan == "gate":
            gate = rng.choices(["ApplyOps", "SnapshotChange", "ListTree", "GetBlob"], [6, 2, 2, 1])[0]
            if (any(getattr(c, "cancel_after", None) is not None for c in batch
                    if isinstance(c, (M.NewChange, M.EditChange)))
                    and self.switch_rng.random() < 0.6):
                # What a switch asks after the service switched (the new change's conflicts, its root
                # tree): its caller is cancelled while one is held, or before.
                gate = self.switch_rng.choice(["GetChange", "GetCommit"])
            note = f"gate {gate}"
            await self.ctl(self.control.close_gate, gate)
            self.figures.gated += 1
        if plan == "fault" or (plan == "gate" and rng.random() < 0.25):
            kinds = ["refused", "not found", "after apply", "transient", "delay", "refused read"]
            if any(self.states[0].sharing(c) for c in KEYS):
                # A reply lost after the operation was applied is retried; the service takes the retry
                # for a replay only when it is the last request applied to the change, which another
                # connection's request in between defeats.
                kinds.remove("after apply")
            fault = rng.choice(kinds)
            skip = rng.randrange(0, 3)
            if self.later_faults and self.fault_rng.random() < LATER_FAULT_RATE:
                fault = self.fault_rng.choice(LATER_FAULTS)
            if fault == "refused snapshot":
                # The operation is applied; recording it is refused (a namespace call's own snapshot,
                # a store of buffered content, the settling of an earlier call).
                record_refusal = True
                await self.ctl(self.control.fault, "SnapshotChange", status=9, times=1, skip=skip,
                               message="injected refusal")
            elif fault == "refused commit":
                # The commit a snapshot made is not read back; a reader asking for a commit's tree
                # may meet it too.
                record_refusal = read_refusal = True
                await self.ctl(self.control.fault, "GetCommit", status=9, times=1, skip=skip,
                               message="injected refusal")
            elif fault == "refused blob":
                # A file's content, a link's target or an ignore file read on the way; mostly the
                # target of a link the service holds, which a walk through the link reads.
                read_refusal = True
                targets = sorted({M.git_oid(v.target.encode()) for tree in self.states[0].svc.values()
                                  for v in tree.values() if M.is_link(v)})
                if targets and self.fault_rng.random() < 0.7:
                    await self.ctl(self.control.fault, "GetBlob", status=9, times=1, message="injected refusal",
                                   match=blob_fields(self.fault_rng.choice(targets)))
                    fault = "refused blob (a link's target)"
                else:
                    await self.ctl(self.control.fault, "GetBlob", status=9, times=1, skip=skip,
                                   message="injected refusal")
            elif fault == "refused":
                refusal = True
                await self.ctl(self.control.fault, "ApplyOps", status=9, times=1, skip=skip,
                               message="injected refusal")
            elif fault == "not found":
                refusal = True
                await self.ctl(self.control.fault, "ApplyOps", status=5, times=1, skip=skip,
                               message="injected: change not found")
            elif fault == "refused read":
                read_refusal = True
                # Listings only: a refused read of an ignore file leaves its directory without rules for
                # good (an open fault, test_an_unreadable_ignore_file_keeps_ignored_files_local).
                await self.ctl(self.control.fault, "ListTree", status=9, times=1, skip=skip, message="injected refusal")
            elif fault == "after apply":
                await self.ctl(self.control.fault, "ApplyOps", status=14, times=1, skip=skip, after_apply=True)
            elif fault == "transient":
                await self.ctl(self.control.fault, rng.choice(["ApplyOps", "ListTree", "SnapshotChange"]),
                               status=14, times=1, skip=skip)
            else:
                await self.ctl(self.control.fault, rng.choice(["ApplyOps", "ListTree", "GetBlob", "SnapshotChange"]),
                               delay_ms=rng.randrange(20, 200), times=rng.randrange(1, 4))
            note += f", fault {fault} (skip {skip})"
            self.figures.faulted += 1
            self.figures.faults[fault] = self.figures.faults.get(fault, 0) + 1
        tasks = []
        for call in batch:
            if plan != "together" and tasks:
                await asyncio.sleep(rng.uniform(0, 0.04 if gate else 0.02))
            tasks.append(asyncio.ensure_future(self.timed(call)))
        if gate:
            while not all(t.done() for t in tasks):
                await asyncio.sleep(rng.uniform(0.01, 0.06))
                await self.ctl(self.control.release, gate, 1)
            await self.ctl(self.control.open_gate, gate)
        await asyncio.gather(*tasks)
        if plan == "fault" or "fault" in note:
            await self.ctl(self.control.clear_faults)
        switching = {c.conn for c in batch if isinstance(c, (M.NewChange, M.EditChange, M.Bookmark))}
        busy = {c.conn for c in batch if sum(o.conn == c.conn for o in batch) > 1}
        return note, M.Ctx(refusal, switching, busy, read_refusal, record_refusal)

    def describe(self, call: M.Call) -> str:
        o = call.outcome
        shown = "hung" if o == ("err", "Hung") else (
            f"raised {getattr(call, 'error_text', o[1])}" if o[0] == "err" else
            "ok" if o[1] == () else f"-> {o[1]!r}"[:120])
        if getattr(call, "settled", None):
            shown = f"{call.settled} ({shown})"
        return f"{call.conn}.{call.describe()} {shown}"

    async def batch(self) -> bool:
        """One batch; true when a check is due right after it."""
        st = self.states[0]
        size = self.rng.choices([1, 2, 3, 4], [4, 4, 3, 1])[0]
        calls = [self.draw(st, self.rng.choice("AB")) for _ in range(size)]
        # At most one switch per connection and batch: a second one would only wait for the first.
        seen = set()
        batch = []
        for call in calls:
            if isinstance(call, (M.NewChange, M.EditChange, M.Bookmark)):
                if call.conn in seen:
                    continue
                seen.add(call.conn)
            batch.append(call)
        joining = [c for c in batch if isinstance(c, M.EditChange)]
        if joining:
            # A connection that joins another's change shows what that one stored: the check before
            # waits until everything written is stored, and the other one does nothing meanwhile.
            await self.checkpoint()
            area = AREAS[joining[0].conn]
            batch = [c for c in batch if c.conn == joining[0].conn
                     and all(M.under(p, area) for p in call_paths(c))]
            joining[0].change = self.states[0].conns[joining[0].of].change
        for call in batch:
            # Cancelled at a random point: before anything, at its first wait, or somewhere later.
            if (self.every_call and not isinstance(call, (M.NewChange, M.EditChange, M.Bookmark))
                    and self.cancel_rng.random() < CANCEL_RATE):
                call.cancel_after = self.cancel_rng.choice([0, 0.001, 0.005, 0.02, 0.05])
            elif (self.cancel_switches and isinstance(call, (M.NewChange, M.EditChange))
                  and self.switch_rng.random() < SWITCH_CANCEL_RATE):
                call.cancel_after = self.switch_rng.choice([0, 0.001, 0.005, 0.02, 0.05, 0.1])
        before = {c: self.states[0].conns[c].change for c in KEYS}
        note, ctx = await self.run_batch(batch)
        cancelled = {c.conn for c in batch if c.cancelled()}
        if cancelled:
            await self.after_cancel(cancelled)
        await self.settle_cancelled_switches(batch, before)
        if ctx.record_refusal:
            # A call whose recording was refused left its operation to its repository's next turn:
            # taken here, once the fault is gone, so that the settling does not meet the next batch's.
            unsettled = {c.conn for c in batch if c.failed_as("Injected")} - cancelled
            if unsettled:
                await self.after_cancel(unsettled)
        # A write of a file the other connection moved or removed lands when it is stored, and what a
        # cancelled call set going is done by now: a check right after the batch (it waits for the
        # stores) keeps their effects from interleaving with later calls.
        check_now = bool(cancelled) or any(getattr(c, "gone", False) for c in batch)
        for call in batch:
            if isinstance(call, M.Bookmark) and call.outcome[0] == "ok":
                self.bookmarks.append(call.bookmark)
        self.history.append(f"[{note}] " + " | ".join(self.describe(c) for c in batch))
        if VERBOSE:
            print(self.history[-1], flush=True)
        self.figures.batches += 1
        self.figures.calls += len(batch)
        self.figures.concurrent += len(batch) > 1
        for call in batch:
            key = f"{call.name} {getattr(call, 'settled', None) or ('ok' if call.outcome[0] == 'ok' else call.outcome[1])}"
            self.figures.outcomes[key] = self.figures.outcomes.get(key, 0) + 1
        if any(c.outcome[1] in ("Hung", "Internal") for c in batch if c.outcome[0] == "err"):
            self.fail("a call hung or reported an internal fault")
        try:
            states, nodes = M.explore(self.states, batch, ctx)
        except M.TooMany as e:
            self.fail(f"the model gave up: {e}")
        self.figures.nodes += nodes
        if not states:
            if os.environ.get("KIVO_MODEL_DUMP"):
                import pickle
                with open(os.environ["KIVO_MODEL_DUMP"], "wb") as f:
                    pickle.dump((self.states, batch, ctx), f)
            alone = []
            for call in batch:
                got = {str(o) for st in self.states for _, p, o in call.step(st, call.start(), ctx) if p == M.DONE}
                alone.append(f"  {call.conn}.{call.describe()} alone, from the states before: {sorted(got)[:4]}")
            self.fail("no interleaving of the calls gives these outcomes\n" + "\n".join(alone))
        self.figures.linearizations += len(states)
        self.states = states
        return check_now

    # -- checking

    def last_seq(self) -> int:
        log = self.control.log("ApplyOps")
        return max((e["seq"] for e in log), default=0)

    def sent_since(self) -> tuple[dict, int]:
        """Per connection, the create, delete and move operations the service applied since the last
        check (a retried request counted once). A store whose modification the service answered "not
        found" makes its file at its path (the same content): that create stands for the modification
        it replaces (an injected "not found" meets stores too), so it is not counted."""
        repo_id = self.control.repo(ORG, self.repo)["id"]
        entries = [e for e in self.control.log("ApplyOps") if e["seq"] > self.log_cursor
                   and e["fields"].get("repo_id") == repo_id]
        by_key = {f"Bearer {k}": c for c, k in KEYS.items()}
        sent = {c: [] for c in KEYS}
        last: dict[str, tuple] = {}
        modify_not_found: dict[str, set] = {c: set() for c in KEYS}
        for e in sorted(entries, key=lambda e: e["seq"]):
            c = by_key[e["metadata"]["authorization"]]
            ops = e["fields"].get("ops", [])
            if e["status"] == 5:
                modify_not_found[c] |= {f["path"] for op in ops for kind, f in op.items() if kind == "modify_file"}
            same = last.get(c)
            if same is not None and same[0] == e["fields"]:
                if same[1] or e["status"] != 0:
                    continue
            last[c] = (e["fields"], e["status"] == 0)
            if e["status"] != 0:
                continue
            for op in ops:
                (kind, f), = op.items()
                if kind == "create_file" and f["path"] in modify_not_found[c]:
                    modify_not_found[c].discard(f["path"])
                elif kind == "create_file":
                    sent[c].append(("create", f["path"]))
                elif kind == "delete_path":
                    sent[c].append(("delete", f["path"], bool(f.get("recursive", False))))
                elif kind == "move_path":
                    sent[c].append(("move", f["from_path"], f["to_path"]))
                elif kind == "set_symlink":
                    sent[c].append(("link", f["path"]))
                elif kind == "set_mode":
                    sent[c].append(("mode", f["path"], bool(int(f.get("mode", 0)) & 0o111)))
                elif kind != "modify_file":
                    sent[c].append((kind, repr(f)))
        seq = max((e["seq"] for e in entries), default=self.log_cursor)
        return {c: tuple(sorted(v)) for c, v in sent.items()}, seq

    async def take_view(self, c: str, st: M.State) -> dict:
        """Connection c's view of the repository (while it shares its change: of its own area)."""
        fs = self.fs[c]
        scope = self.scope(st, c)
        out: dict = {}

        async def walk(rel: str) -> None:
            names = await fs.readdir(self.path(rel))
            for n in names:
                p = M.join(rel, n)
                if scope and rel == "" and n != scope:
                    continue
                stat = await fs.lstat(self.path(p))
                if stat.is_directory:
                    out[p] = M.DIR
                    await walk(p)
                elif stat.is_symbolic_link:
                    out[p] = M.Link(await fs.readlink(self.path(p)))
                else:
                    data = await fs.read(self.path(p))
                    out[p] = M.Exe(data) if stat.mode & 0o111 else data

        await walk("")
        return out

    async def view_once_faults_are_gone(self, c: str, st: M.State) -> dict:
        """take_view, read again while a read meets a fault injected for a batch before: the faults
        are cleared, but a background read (the prefetcher's) may have taken one, and a read of
        the view that came while it was under way shares its download and its failure."""
        deadline = time.monotonic() + PATIENCE_S
        while True:
            try:
                return await self.take_view(c, st)
            except OSError as e:
                if "injected" not in str(e) or time.monotonic() > deadline:
                    raise

    def expected_view(self, st: M.State, c: str, unseen=frozenset()) -> dict:
        scope = self.scope(st, c)
        return {p: v for p, v in M.view(st, c, unseen).items() if not scope or M.under(p, scope)}

    def view_diff(self, st: M.State, c: str, seen: dict) -> list[str]:
        want = self.expected_view(st, c)
        # What another connection made that this one has not seen yet may show or not, and where it
        # does not, what this one holds there shows instead.
        foreign = st.conns[c].foreign
        without = self.expected_view(st, c, foreign) if foreign else want
        diff = []
        for p in sorted(set(want) | set(seen) | set(without)):
            w, g = want.get(p, "missing"), seen.get(p, "missing")
            if w == g or (foreign and without.get(p, "missing") == g):
                continue
            if p in foreign and w not in (M.DIR, "missing") and g not in (M.DIR, "missing") and not M.is_link(g):
                # Another connection wrote a file this one knew: it may go on showing what it saw.
                continue
            if M.data_of(w) is M.UNSTORED and g not in (M.DIR, "missing") and not M.is_link(g):
                continue
            diff.append(f"{c} {p}: model {short(w)}, connection {short(g)}")
        return diff

    def service_diff(self, st: M.State, trees: dict, bookmarks: dict, pending: bool = False) -> list[str]:
        """How the service's trees differ from the state's; with `pending`, a file the state has written
        since the last check and not stored yet may still hold anything."""
        diff = []
        for name, ch, (want, got) in [(f"change {ch}", ch, (st.svc[ch], trees[ch])) for ch in trees] + \
                                     [(f"bookmark {b}", None, (dict(st.bookmarks[b]), bookmarks[b])) for b in bookmarks]:
            for p in sorted(set(want) | set(got)):
                if pending and ch is not None and (ch, p) in st.written and got.get(p) != M.DIR:
                    continue
                w = want.get(p, "missing")
                g = got.get(p, "missing")
                if M.data_of(w) is M.UNSTORED and g not in (M.DIR, "missing"):
                    continue
                if stored_form(w) != g:
                    shown = g if g in (M.DIR, "missing") else \
                        f"{g[0]} {short(self.control.read_blob(ORG, self.repo, g[1]))}"
                    diff.append(f"service {name} {p}: model {short(w)}, service {shown}")
        return diff

    def service_trees(self, st: M.State) -> tuple[dict, dict]:
        trees = {}
        for ch in {v.change for v in st.conns.values()}:
            files = self.control.files(ORG, self.repo, change=ch)
            trees[ch] = {p: service_form(kind, mode, oid) for p, (kind, mode, oid) in files.items()}
        marks = {}
        for b in st.bookmarks:
            if b == "main":
                continue
            files = self.control.files(ORG, self.repo, bookmark=b)
            marks[b] = {p: service_form(kind, mode, oid) for p, (kind, mode, oid) in files.items()}
        return trees, marks

    async def checkpoint(self, drain: bool = False) -> None:
        """Compares the connections' views and the operations the service applied with the model's
        states, then waits until the service's trees match one of those. With `drain` (the end of a
        seed), both filesystem objects are dropped after their views were taken: what they had
        buffered is stored on their way out, and the operations are compared once that is done."""
        self.figures.checkpoints += 1
        st0 = self.states[0]
        views = {c: await self.view_once_faults_are_gone(c, st0) for c in KEYS}
        if drain:
            self.fs.clear()
            self.bash.clear()
            gc.collect()
        sent, seq = await self.ctl(self.sent_since)
        cands = [s for s in self.states if not any(self.view_diff(s, c, views[c]) for c in KEYS)
                 and all(s.sent[c] == tuple(o for o in sent[c] if (c, o) not in s.maybe) for c in KEYS)]
        if drain:
            cands = [s for s in self.states if not any(self.view_diff(s, c, views[c]) for c in KEYS)]
        if not cands:
            if os.environ.get("KIVO_MODEL_DUMP"):
                import pickle
                with open(os.environ["KIVO_MODEL_DUMP"], "wb") as f:
                    pickle.dump((self.states, views, sent), f)
            self.fail("the connections' views or the operations the service applied match no state of the model",
                      views=views, sent=sent)
        began = time.monotonic()
        quiet_since, calls = began, None
        while True:
            trees, marks = await self.ctl(self.service_trees, cands[0])
            matching = [s for s in cands if not self.service_diff(s, trees, marks)]
            # A state whose writes still wait to be stored may come to match too (and the ones matching
            # now stop matching when those writes land): both are kept apart only once they are stored.
            waiting = [s for s in cands if s not in matching and not self.service_diff(s, trees, marks, pending=True)]
            if matching and not waiting:
                break
            counters = await self.ctl(self.control.counters)
            now_calls = counters.get("ApplyOps", 0) + counters.get("SnapshotChange", 0)
            if now_calls != calls:
                calls, quiet_since = now_calls, time.monotonic()
            settled = time.monotonic() - quiet_since > QUIET_S or time.monotonic() - began > SETTLE_BOUND_S
            if matching and settled:
                break
            if settled:
                self.fail("the service's trees match no state of the model once its writes are stored"
                          + (" (the filesystem objects dropped)" if drain else ""),
                          views=views, sent=sent, trees=(trees, marks), cands=cands)
            await asyncio.sleep(0.2)
        if drain:
            # Everything the connections sent, their exit included: each operation one a call made (or
            # one a stored write may make), none of them lost.
            sent, seq = await self.ctl(self.sent_since)
            matching = [s for s in matching
                        if all(s.sent[c] == tuple(o for o in sent[c] if (c, o) not in s.maybe) for c in KEYS)]
            if not matching:
                self.fail("the operations the service applied by the end match no state of the model",
                          views=views, sent=sent, trees=(trees, marks), cands=cands)
        for s in matching:
            s.maybe = s.maybe - {(c, o) for c in KEYS for o in sent[c]}
            s.sent = {c: () for c in KEYS}
            s.written = frozenset()  # the service holds every write made so far
            s.forget_unused_changes()
            s._key = None
        unique = {s.key(): s for s in matching}
        self.states = list(unique.values())
        self.log_cursor = seq

    def fail(self, what: str, views=None, sent=None, trees=None, cands=None) -> None:
        drawn = ("" if self.later_faults else " KIVO_MODEL_EVERY_CALL=switches" if self.cancel_switches else
                 " KIVO_MODEL_EVERY_CALL=calls") if self.new_calls else \
            " KIVO_MODEL_EVERY_CALL=old" if self.every_call else " KIVO_MODEL_EVERY_CALL=0"
        lines = [f"seed {self.seed} (KIVO_MODEL_SEED={self.seed}{drawn}): {what}", "calls:"] + \
                [f"  {h}" for h in self.history]
        states = cands or self.states
        if views is not None and states:
            def differences(s):
                """What sets `s` apart from the run, and how far it is (each operation counted)."""
                out = [d for c in KEYS for d in self.view_diff(s, c, views[c])]
                far = len(out)
                if sent is not None:
                    for c in KEYS:
                        got = tuple(o for o in sent[c] if (c, o) not in s.maybe)
                        if s.sent[c] != got:
                            # As the check compares them: each operation counted, those the model
                            # leaves open (a store's own) left out.
                            out.append(f"{c} service operations: model {s.sent[c]}, service log {got}")
                            far += max(1, len(set(s.sent[c]) ^ set(got)))
                if trees is not None:
                    tree_diff = self.service_diff(s, *trees)
                    out += tree_diff
                    far += len(tree_diff)
                return far, out
            # The nearest states with what sets each apart: which one the run should have reached
            # is often told by the second or third.
            ranked = [out for _, out in sorted((differences(s) for s in states), key=lambda d: d[0])]
            for i, diff in enumerate(ranked[:3]):
                lines.append(f"nearest of {len(states)} model states:" if i == 0 else f"next nearest ({i + 1}):")
                lines += [f"  {d}" for d in diff[:8]] + ([f"  ... {len(diff) - 8} more"] if len(diff) > 8 else [])
        raise Failure("\n".join(lines))

    async def run(self, batches: int) -> None:
        await self.setup()
        until = self.rng.randrange(2, 6)
        for i in range(batches):
            if await self.batch() and i != batches - 1:
                await self.checkpoint()
            until -= 1
            if until == 0 or len(self.states) > 40 or i == batches - 1:
                await self.checkpoint(drain=i == batches - 1)
                until = self.rng.randrange(2, 6)
        self.figures.seeds += 1


def call_paths(call: M.Call) -> list[str]:
    if isinstance(call, M.BashRun):
        return call_paths(call.inner_call)
    return [getattr(call, f) for f in ("path", "src", "dst") if hasattr(call, f)]


def service_form(kind: str, mode: str, oid: str):
    """An entry of the service's tree as the comparison takes it: a directory, or (how, blob id)."""
    if kind == "dir":
        return M.DIR
    if kind == "symlink":
        return ("link", oid)
    return ("executable" if int(mode, 8) & 0o111 else "file", oid)


def stored_form(v):
    """The model's entry in service_form's terms."""
    if v in (M.DIR, "missing"):
        return v
    if M.is_link(v):
        return ("link", M.git_oid(v.target.encode()))
    return ("executable" if isinstance(v, M.Exe) else "file", M.git_oid(M.data_of(v)))


def short(v) -> str:
    if v == M.DIR or v == "missing":
        return str(v)
    if isinstance(v, M.Exe):
        return "executable " + short(v.data)
    if isinstance(v, bytes):
        return repr(v) if len(v) <= 40 else f"{v[:40]!r}... ({len(v)} bytes)"
    return str(v)


@pytest.fixture(scope="module")
def server():
    server = DevServer.start(page_size=50, chunk_size=16384, extra_args=["--api-key", KEYS["B"]])
    yield server
    server.stop()


def run_seed(server: DevServer, seed: int, figures: Figures, batches: int = BATCHES, every_call: bool = True,
             new_calls: bool = False, cancel_switches: bool = False, later_faults: bool = False) -> None:
    asyncio.run(Run(server, seed, figures, every_call=every_call, new_calls=new_calls,
                    cancel_switches=cancel_switches, later_faults=later_faults).run(batches))


# Seeds that found faults, kept as found (drawn without cancellation), then a few more; seeds drawn
# with cancellation, before links, copies, modes and scripts were drawn; seeds drawn with every call
# (the last ones found a fault each), before change switches were cancelled; seeds drawn with switches
# cancelled too, before recordings and blob reads were refused (the first five each found a switch
# cancelled after the service switched that left its connection showing the old change's tree; the
# last two an rm and a cp whose walk met a directory retired meanwhile, which answered "stale"); and
# seeds drawn as fresh seeds are (each found an operation the service applied whose recording was
# refused, which its connection did not show).
FIXED_SEEDS = list(range(1, 9)) + [540887, 414603, 769284, 769253, 621380, 168134]
EVERY_CALL_SEEDS = list(range(11, 17)) + [24, 433916]
NEW_CALL_SEEDS = [31, 32, 33, 34, 117, 227, 1003, 2122, 755001]
SWITCH_CANCEL_SEEDS = [100082, 100118, 100140, 200051, 200111, 200001, 200058]
# 400053 found a move of a file whose content a cancelled switch's store may have left to be
# stored again (that store's recording refused, the move fails); 400065 an rm -r
# whose unrecorded removal was settled while the records of the directories it went through had
# left the table; 610068 a switch whose new tree could not be read, which left the old change's
# tree shown under the new one; 710003 an rm -r whose removal of a directory made here was applied
# but not recorded, which left the local directory standing in for it shown; 710025 a write of an
# ignored file decided while its directory's rule file could not be read, which stored the file.
LATER_FAULT_SEEDS = [400019, 400053, 400065, 610068, 710003, 710025]


# The fixed seeds run as SHARDS tests of a few seeds each, so that `make test` can run them side
# by side with the other tests (pytest-xdist): a seed spends most of its time waiting for the service.
SHARDS = 8


def fixed_seeds():
    """(seed, every_call, new_calls, cancel_switches, later_faults) of every fixed seed."""
    return [(s, False, False, False, False) for s in FIXED_SEEDS] + \
        [(s, True, False, False, False) for s in EVERY_CALL_SEEDS] + \
        [(s, True, True, False, False) for s in NEW_CALL_SEEDS] + \
        [(s, True, True, True, False) for s in SWITCH_CANCEL_SEEDS] + \
        [(s, True, True, True, True) for s in LATER_FAULT_SEEDS]


@pytest.mark.skipif(LONG, reason="the long mode runs instead")
@pytest.mark.parametrize("shard", range(SHARDS), ids=[f"shard{i}" for i in range(SHARDS)])
def test_random_interleavings_agree_with_the_model(server, shard):
    figures = Figures()
    only = os.environ.get("KIVO_MODEL_SEED")
    drawn = os.environ.get("KIVO_MODEL_EVERY_CALL", "1")
    if only and shard:
        pytest.skip("KIVO_MODEL_SEED runs its one seed in the first shard")
    seeds = [(int(only), drawn != "0", drawn in ("1", "calls", "switches"), drawn in ("1", "switches"),
              drawn == "1")] if only else fixed_seeds()[shard::SHARDS]
    failures = []
    for seed, every_call, new_calls, cancel_switches, later_faults in seeds:
        try:
            run_seed(server, seed, figures, every_call=every_call, new_calls=new_calls,
                     cancel_switches=cancel_switches, later_faults=later_faults)
        except Failure as e:
            failures.append(str(e))
    print(f"\ninterleavings: {figures.line()}")
    assert not failures, "\n\n".join(failures)


@pytest.mark.soak
@pytest.mark.skipif(not LONG, reason="KIVO_MODEL=long runs it")
def test_random_interleavings_agree_with_the_model_long(server):
    figures = Figures()
    deadline = time.monotonic() + 60 * float(os.environ.get("KIVO_MODEL_MINUTES", "30"))
    failures = []
    seed = int(os.environ.get("KIVO_MODEL_FIRST_SEED", str(random.randrange(1000, 10 ** 6))))
    while time.monotonic() < deadline:
        try:
            run_seed(server, seed, figures, new_calls=True, cancel_switches=True, later_faults=True)
        except Failure as e:
            failures.append(str(e))
            print(f"\n{e}\n", flush=True)
        seed += 1
    print(f"\ninterleavings (long): {figures.line()}; {len(failures)} seeds failed")
    assert not failures, "\n\n".join(failures)


# Faults the model found, each as the shortest sequence that shows it: calls of connection A (and B) in
# order with what each must give ("!" and the exception's class), then the service's files of A's
# change that must (+) or must not (-) be there.
FOUND = [
    ("a file moved from an ignored name to a plain one is removed here, by rm, rm -f and rm -r", [
        ("A", "mv", "a/d/x.log", "a/d/kept.txt"), ("A", "rm", "a/d/kept.txt"), ("A", "exists", "a/d/kept.txt", False),
        ("A", "mv", "a/d/sub/x.log", "a/d/sub/kept.txt"), ("A", "rm -f", "a/d/sub/kept.txt"),
        ("A", "readdir", "a/d/sub", ["a.txt"]),
        ("A", "mv", "a/logs/app.log", "a/logs/kept.txt"), ("A", "rm -r", "a/logs"), ("A", "exists", "a/logs", False),
    ], ["+a/d/x.log", "+a/d/sub/x.log", "-a/d/kept.txt", "-a/d/sub/kept.txt", "-a/logs/kept.txt"]),
    ("a directory hidden by rm -r shows again once a stored entry is put below it", [
        ("A", "rm -r", "a/logs"), ("A", "write", "a/logs/new.txt", b"new"), ("A", "readdir", "a/logs", ["new.txt"]),
        ("A", "mv", "a/logs", "a/moved"), ("A", "readdir", "a/moved", ["new.txt"]),
        ("A", "rm -r", "a/d/sub"), ("A", "mkdir", "a/d/sub"), ("A", "mv", "a/e/a.txt", "a/d/sub/a.txt"),
        ("A", "mv", "a/d/sub", "a/d/sub2"), ("A", "readdir", "a/d/sub2", ["a.txt"]),
    ], ["+a/moved/new.txt", "+a/moved/app.log", "-a/logs/new.txt", "+a/d/sub2/a.txt", "+a/d/sub2/x.log"]),
]


@pytest.mark.parametrize("name, steps, stored", FOUND, ids=[f[0] for f in FOUND])
def test_sequences_the_model_found(server, name, steps, stored):
    run = Run(server, 0, Figures(), prune=False)

    async def go():
        await run.setup()
        got = []
        for conn, method, *args in steps:
            fs = run.fs[conn]
            want = args.pop() if method in ("exists", "readdir", "read") else ()
            kw = {"rm -f": {"force": True}, "rm -r": {"recursive": True}}.get(method, {})
            call = getattr(fs, method.split()[0])
            try:
                value = await call(*[run.path(a) if isinstance(a, str) else a for a in args], **kw)
                got.append((method, args, sorted(value) if method == "readdir" else value))
            except Exception as e:  # noqa: BLE001 - the table says which
                got.append((method, args, f"!{type(e).__name__} {e}"))
        wanted = [(method, args[:len(args) - (method in ("exists", "readdir", "read"))],
                   args[-1] if method in ("exists", "readdir", "read") else ()) for _, method, *args in steps]
        assert got == wanted
        files = server.control.files(ORG, run.repo, change=run.states[0].conns["A"].change)
        for want in stored:
            assert (want[1:] in files) == (want[0] == "+"), want

    asyncio.run(go())




@pytest.mark.parametrize("moved", ["before the copy is placed", "while the copy is placed"])
def test_a_first_local_copy_follows_a_directory_moved_while_it_was_read(server, moved):
    """An ignored stored file's first change reads the stored content, then puts the changed copy in
    the local-only tree: at the path the file has by then, and a move of a directory above it that was
    under way takes the copy along (else the moved file lacks the change and the old directory comes
    back, holding it)."""
    run = Run(server, 0, Figures(), prune=False)

    async def go():
        await run.setup()
        fs = run.fs["A"]
        content = blob_fields(server.control.files(ORG, run.repo, change=run.states[0].conns["A"].change)
                              ["a/d/sub/x.log"][2])
        ours = server.control.of_repo(ORG, run.repo, **content)
        # Looking up "a" sets the prefetcher walking below it, and a read of a blob it is fetching waits
        # for that download instead of asking for its own. The prefetcher asks for each blob once: its
        # one request for the file's content is refused, so that the append's read is a call of its own.
        taken = server.control.faults_taken()
        server.control.fault("GetBlob", status=9, times=1, match=ours, message="refused to the prefetcher")
        assert await fs.exists(run.path("a"))  # the ignore rules are read: only the file's content waits
        await asyncio.to_thread(server.control.wait_until, lambda: server.control.faults_taken() > taken,
                                "the prefetcher never asked for the file's content")
        server.control.close_gate("GetBlob", match=ours)
        try:
            while True:
                appending = asyncio.ensure_future(fs.append(run.path("a/d/sub/x.log"), b"+1"))
                held = asyncio.ensure_future(asyncio.to_thread(server.control.wait_held, "GetBlob", 1))
                await asyncio.wait([appending, held], return_when=asyncio.FIRST_COMPLETED)
                if not appending.done():
                    break
                # It came before the refusal had reached the prefetcher, and shared it: nothing was
                # placed, so it is made again. (The waiter left behind sees the next one held.)
                with pytest.raises(OSError, match="refused to the prefetcher"):
                    await appending
            assert await held, "the append read nothing"
            if moved == "before the copy is placed":
                await asyncio.wait_for(fs.mv(run.path("a/d/sub"), run.path("a/d/moved")), PATIENCE_S)
            else:
                server.control.close_gate("ApplyOps", server.control.of_repo(ORG, run.repo))
                moving = asyncio.ensure_future(fs.mv(run.path("a/d/sub"), run.path("a/d/moved")))
                assert await asyncio.to_thread(server.control.wait_held, "ApplyOps", 1)
                server.control.open_gate("GetBlob")
                await asyncio.wait_for(appending, PATIENCE_S)
                server.control.open_gate("ApplyOps")
                await asyncio.wait_for(moving, PATIENCE_S)
        finally:
            server.control.open_gate("GetBlob")
            server.control.open_gate("ApplyOps")
        await appending
        assert sorted(await fs.readdir(run.path("a/d"))) == ["a.txt", "b.txt", "moved", "x.log"]
        assert await fs.read(run.path("a/d/moved/x.log")) == b"deep ignored+1"

    asyncio.run(go())


def test_a_name_moved_away_is_not_found_again_while_the_move_refreshes_its_directory(server):
    """After the service moved a directory, the move rewrites its parents' ids from the new tree. A
    walk meanwhile must not find the old name in the parent's older tree: a file changed through it
    would belong to a directory the service no longer has, shown with what the old tree held."""
    run = Run(server, 0, Figures(), prune=False)

    async def go():
        await run.setup()
        fs = run.fs["A"]
        assert sorted(await fs.readdir(run.path("a/d"))) == ["a.txt", "b.txt", "sub", "x.log"]
        assert sorted(await fs.readdir(run.path("a/d/sub"))) == ["a.txt", "x.log"]
        change = run.states[0].conns["A"].change

        def listing_new_root() -> bool:
            # The service's root tree changes with the move alone: a listing of it is the move's,
            # whatever else (the prefetcher) lists meanwhile.
            root = server.control.tree(ORG, run.repo, change=change)["tree"]
            return any(e["status"] == -1 and e["fields"]["tree_oid"]["value"] == root
                       for e in server.control.calls_about(ORG, run.repo, "ListTree"))

        server.control.close_gate("ListTree")
        try:
            moving = asyncio.ensure_future(fs.mv(run.path("a/d/sub"), run.path("a/d/moved")))
            await asyncio.to_thread(server.control.wait_until, listing_new_root, "the move listed nothing")
            appending = asyncio.ensure_future(fs.append(run.path("a/d/sub/x.log"), b"+1"))
        finally:
            server.control.open_gate("ListTree")
        await asyncio.wait_for(asyncio.gather(moving, appending), PATIENCE_S)
        # The append came after the move: it made a new file where the directory was.
        assert await fs.read(run.path("a/d/moved/x.log")) == b"deep ignored"
        assert sorted(await fs.readdir(run.path("a/d/sub"))) == ["x.log"]
        assert await fs.read(run.path("a/d/sub/x.log")) == b"+1"

    asyncio.run(go())


def test_a_directory_the_service_prunes_after_a_file_was_created_in_it(server):
    """A created file leaves its directories owing their ids; when a later move empties the directory
    and the service prunes it, settling those ids drops the directory (that once aborted the process)."""
    run = Run(server, 0, Figures(), prune=False)

    async def go():
        await run.setup()
        fs = run.fs["A"]
        server.control.set_prune_empty_dirs(True)
        try:
            await fs.write(run.path("a/made/n.txt"), b"new")
            await fs.mv(run.path("a/made/n.txt"), run.path("a/n.txt"))
            assert sorted(await fs.readdir(run.path("a"))) == ["d", "e", "logs", "made", "n.txt", "tmp"]
            assert await fs.readdir(run.path("a/made")) == []  # made by the write, here only
        finally:
            server.control.set_prune_empty_dirs(False)
        assert "a/made" not in server.control.files(ORG, run.repo, change=run.states[0].conns["A"].change)

    asyncio.run(go())


def test_an_unreadable_ignore_file_keeps_ignored_files_local(server):
    """The first read of the repository's .gitignore is refused once: ignored files must still never reach
    the service (the call that needs the rules may fail instead, and a later one reads them again)."""
    run = Run(server, 0, Figures(), prune=False)

    async def go():
        await run.setup()
        fs = run.fs["A"]
        rules = server.control.files(ORG, run.repo, change=run.states[0].conns["A"].change)[".gitignore"][2]
        # The rule file's read alone: the prefetcher's reads of other files must not take the refusal.
        server.control.fault("GetBlob", status=9, times=1, message="injected refusal", match=blob_fields(rules))
        try:
            await fs.readdir(run.path("a/d"))
        except OSError:
            pass
        server.control.clear_faults()
        for attempt in range(2):
            try:
                await fs.write(run.path("a/d/new.log"), b"kept here")
                await fs.mv(run.path("a/d/x.log"), run.path("a/d/moved.log"))
                break
            except OSError:
                continue
        ops = [op for e in server.control.log("ApplyOps") for op in e["fields"].get("ops", [])]
        assert not [op for op in ops if "create_file" in op and op["create_file"]["path"] == "a/d/new.log"]
        assert not [op for op in ops if "move_path" in op and op["move_path"]["from_path"] == "a/d/x.log"]

    asyncio.run(go())


@pytest.mark.parametrize("other", ["mv", "rm"])
def test_an_ignored_stored_file_taken_while_a_move_copies_it(server, other, monkeypatch):
    """Moving an ignored stored file first copies its stored content into the local-only tree. A move
    or removal of the same file that runs meanwhile takes it: the other move then finds nothing to
    move, instead of putting the file back at its own destination (shown twice, or back after rm)."""
    names = [f"a/tmp/f{i}.txt" for i in range(12)]
    for i, path in enumerate(names):
        monkeypatch.setitem(SEED_FILES, path, f"file {i}")
    run = Run(server, 0, Figures(), prune=False)

    async def go():
        await run.setup()
        fs = run.fs["A"]
        for i, path in enumerate(names):
            racing = [fs.mv(run.path(path), run.path(f"a/tmp/first{i}.txt")),
                      fs.mv(run.path(path), run.path(f"a/d/second{i}.log")) if other == "mv" else fs.rm(run.path(path))]
            outcomes = await asyncio.wait_for(asyncio.gather(*racing, return_exceptions=True), PATIENCE_S)
            failed = [o for o in outcomes if isinstance(o, BaseException)]
            shown = [p for p in (path, f"a/tmp/first{i}.txt", f"a/d/second{i}.log") if await fs.exists(run.path(p))]
            # One call took the file; the other found it gone.
            assert len(failed) == 1 and isinstance(failed[0], FileNotFoundError), (path, outcomes, shown)
            if other == "mv" or failed[0] is outcomes[1]:
                assert len(shown) == 1, (path, outcomes, shown)
                assert await fs.read(run.path(shown[0])) == f"file {i}".encode()
            else:
                assert shown == [], (path, outcomes, shown)
        files = server.control.files(ORG, run.repo, change=run.states[0].conns["A"].change)
        assert all(p in files for p in names)  # ignored: they stay on the service, hidden here

    asyncio.run(go())


@pytest.mark.parametrize("dest", ["a/d/sub/moved", "a/tmp/moved", "a/made/moved"],
                         ids=["stored", "ignored", "made by mkdir"])
def test_a_directory_removed_while_it_is_moved(server, dest):
    """rm -r of a directory and a move of it at once: the removal holds the directory while it
    empties it, and after the move finds it in a directory that nobody had kept (the move's
    destination). Its path must still be found (it used to be an internal fault)."""
    run = Run(server, 0, Figures(), prune=False)

    async def go():
        await run.setup()
        fs = run.fs["A"]
        if dest.startswith("a/made/"):
            await fs.mkdir(run.path("a/made"))
        await fs.write(run.path("a/e/n.txt"), b"n")
        assert sorted(await fs.readdir(run.path("a/e"))) == ["a.txt", "n.txt"]
        outcomes = await asyncio.wait_for(asyncio.gather(
            fs.rm(run.path("a/e"), recursive=True), fs.mv(run.path("a/e"), run.path(dest)),
            return_exceptions=True), PATIENCE_S)
        assert not [o for o in outcomes if isinstance(o, Exception) and "internal" in str(o)], outcomes
        assert not await fs.exists(run.path("a/e"))
        # Whatever the removal did not reach is at the destination.
        if await fs.exists(run.path(dest)):
            for name in await fs.readdir(run.path(dest)):
                assert await fs.read(run.path(f"{dest}/{name}")) in (b"a e a", b"n")

    asyncio.run(go())


def test_an_entry_moved_into_a_directory_being_removed(server, monkeypatch):
    """A local move (an ignored file) into a directory that rm -r removes meanwhile: either the move
    comes first and the removal takes the entry too, or the move finds the directory gone. It must
    not make the removed directory again around the moved entry."""
    count = 8
    for i in range(count):
        monkeypatch.setitem(SEED_FILES, f"a/x{i}/tmp/t.txt", "in tmp")
        monkeypatch.setitem(SEED_FILES, f"a/x{i}/s.log", f"moved {i}")
    run = Run(server, 0, Figures(), prune=False)

    async def go():
        await run.setup()
        fs = run.fs["A"]
        for i in range(count):
            assert sorted(await fs.readdir(run.path(f"a/x{i}/tmp"))) == ["t.txt"]
            removed, moved = await asyncio.wait_for(asyncio.gather(
                fs.rm(run.path(f"a/x{i}/tmp"), recursive=True), fs.mv(run.path(f"a/x{i}/s.log"), run.path(f"a/x{i}/tmp/g")),
                return_exceptions=True), PATIENCE_S)
            assert not [o for o in (removed, moved) if isinstance(o, Exception) and "internal" in str(o)]
            there = await fs.exists(run.path(f"a/x{i}/tmp"))
            if not isinstance(removed, Exception):
                assert not there, (i, removed, moved, await fs.readdir(run.path(f"a/x{i}/tmp")))
            if isinstance(moved, Exception):
                assert await fs.read(run.path(f"a/x{i}/s.log")) == f"moved {i}".encode()

    asyncio.run(go())


def test_rm_r_of_a_made_directory_the_service_prunes_while_it_is_emptied(server):
    """rm -r of a directory made by mkdir that holds only a file created in it: deleting the file
    makes the service prune the directory and its parent, which drops their records here. The
    directory (still made here) is then removed through its parent found again, not through the
    dropped record (that answered "stale")."""
    run = Run(server, 0, Figures(), prune=False)

    async def go():
        await run.setup()
        fs = run.fs["A"]
        server.control.set_prune_empty_dirs(True)
        try:
            await fs.mkdir(run.path("a/m/e"), recursive=True)
            await fs.write(run.path("a/m/e/a.txt"), b"new")
            assert await fs.readdir(run.path("a/m/e")) == ["a.txt"]
            await asyncio.wait_for(fs.rm(run.path("a/m/e"), recursive=True), PATIENCE_S)
            assert not await fs.exists(run.path("a/m/e"))
        finally:
            server.control.set_prune_empty_dirs(False)
        files = server.control.files(ORG, run.repo, change=run.states[0].conns["A"].change)
        assert "a/m/e/a.txt" not in files and "a/m" not in files

    asyncio.run(go())


def test_a_file_written_again_after_its_removal_could_not_refresh_the_directory(server):
    """The service deleted the file, but reading its directory's new tree back was refused. A write of the same name afterwards must make a new file, not find
    the old one in the directory's older tree (the content then went nowhere)."""
    run = Run(server, 0, Figures(), prune=False)

    async def go():
        await run.setup()
        fs = run.fs["A"]
        assert sorted(await fs.readdir(run.path("a/d/sub"))) == ["a.txt", "x.log"]
        server.control.fault("ListTree", status=9, times=1, message="injected refusal")
        try:
            await fs.rm(run.path("a/d/sub/a.txt"))
        except OSError as e:  # the refusal, when no later listing made up for it
            assert "injected" in str(e)
        finally:
            server.control.clear_faults()
        assert "a/d/sub/a.txt" not in server.control.files(ORG, run.repo, change=run.states[0].conns["A"].change)
        await fs.write(run.path("a/d/sub/a.txt"), b"new")
        assert await fs.read(run.path("a/d/sub/a.txt")) == b"new"
        change = run.states[0].conns["A"].change
        await asyncio.to_thread(
            server.control.wait_until,
            lambda: server.control.files(ORG, run.repo, change=change).get("a/d/sub/a.txt", (None,) * 3)[2]
            == M.git_oid(b"new"), "the service never got the file")

    asyncio.run(go())


async def queued_behind(call, task_held: asyncio.Future):
    """Starts `call` while another call (`task_held`) is held by the service; gives it time to reach
    the place it waits. Where it waits decides nothing: a call that acts on its path as it is when
    its turn comes gives the same answer whether it got there before the held call's end or after."""
    task = asyncio.ensure_future(call)
    await asyncio.sleep(0.3)
    assert not task_held.done()
    return task


@pytest.mark.parametrize("removal", ["rm", "mv onto it"])
def test_a_mode_change_queued_behind_the_removal_of_its_file(server, removal):
    """chmod by path that waits behind the removal of its file (rm, or a move of another file onto
    it) acts on the path as it is when its turn comes: missing, or the file moved there. It never
    answers "stale" and never changes the retired file."""
    run = Run(server, 0, Figures(), prune=False)

    async def go():
        await run.setup()
        fs = run.fs["A"]
        change = run.states[0].conns["A"].change
        assert sorted(await fs.readdir(run.path("a/d"))) == ["a.txt", "b.txt", "sub", "x.log"]
        server.control.close_gate("ApplyOps", server.control.of_repo(ORG, run.repo))
        try:
            removing = fs.rm(run.path("a/d/a.txt")) if removal == "rm" else \
                fs.mv(run.path("a/d/b.txt"), run.path("a/d/a.txt"))
            held = await start_held(server.control, "ApplyOps", removing)
            changing = await queued_behind(fs.chmod(run.path("a/d/a.txt"), 0o755), held)
        finally:
            server.control.open_gate("ApplyOps")
        await asyncio.wait_for(held, PATIENCE_S)
        outcome = await asyncio.wait_for(asyncio.gather(changing, return_exceptions=True), PATIENCE_S)
        files = server.control.files(ORG, run.repo, change=change)
        if removal == "rm":
            assert isinstance(outcome[0], FileNotFoundError), outcome
            assert "a/d/a.txt" not in files
        else:
            assert outcome == [()], outcome
            assert files["a/d/a.txt"][1] == "100755"
            assert (await fs.lstat(run.path("a/d/a.txt"))).mode & 0o777 == 0o755
            assert await fs.read(run.path("a/d/a.txt")) == b"a d b"

    asyncio.run(go())


def test_a_mode_change_cancelled_after_it_reached_the_service(server):
    """chmod cancelled while the service holds its operation: the service applies it, and the
    connection shows the new mode once the repository's next call has its turn."""
    run = Run(server, 0, Figures(), prune=False)

    async def go():
        await run.setup()
        fs = run.fs["A"]
        change = run.states[0].conns["A"].change
        assert (await fs.lstat(run.path("a/d/a.txt"))).mode & 0o777 == 0o644
        with gate_closed(server.control, "ApplyOps", server.control.of_repo(ORG, run.repo)):
            changing = await start_held(server.control, "ApplyOps", fs.chmod(run.path("a/d/a.txt"), 0o755))
            changing.cancel()
            with pytest.raises(asyncio.CancelledError):
                await changing
        await run.after_cancel({"A"})  # the repository's next calls: after the cancelled one's turn
        assert server.control.files(ORG, run.repo, change=change)["a/d/a.txt"][1] == "100755"
        assert (await fs.lstat(run.path("a/d/a.txt"))).mode & 0o777 == 0o755
        # Back to plain: the connection knows the file is executable, so it sends the change.
        await fs.chmod(run.path("a/d/a.txt"), 0o644)
        assert server.control.files(ORG, run.repo, change=change)["a/d/a.txt"][1] == "100644"

    asyncio.run(go())


def test_a_mode_change_whose_trees_could_not_be_read_back(server):
    """The service applied the mode change, but reading the new trees back was refused. The file's
    name is owed: once its record is gone, the next look at it reads the service's newest tree, not
    the directory's older one (which still has the old mode)."""
    run = Run(server, 0, Figures(), prune=False)

    async def go():
        await run.setup()
        fs = run.fs["A"]
        change = run.states[0].conns["A"].change
        assert sorted(await fs.readdir(run.path("a/d/sub"))) == ["a.txt", "x.log"]
        server.control.fault("ListTree", status=9, times=1, message="injected refusal")
        try:
            await fs.chmod(run.path("a/d/sub/a.txt"), 0o755)
        except OSError as e:  # the refusal, when no later listing made up for it
            assert "injected" in str(e)
        finally:
            server.control.clear_faults()
        assert server.control.files(ORG, run.repo, change=change)["a/d/sub/a.txt"][1] == "100755"
        assert (await fs.lstat(run.path("a/d/sub/a.txt"))).mode & 0o777 == 0o755
        assert await fs.read(run.path("a/d/sub/a.txt")) == b"a deep"

    asyncio.run(go())


def test_a_mode_changed_on_an_ignored_files_local_copy_goes_with_it_when_a_move_makes_it_tracked(server):
    """An ignored stored file changed here (a local copy) and made executable here; a move of its
    directory out of the ignored place stores the copy at the new path: with its mode, not only its
    content."""
    run = Run(server, 0, Figures(), prune=False)

    async def go():
        await run.setup()
        fs = run.fs["A"]
        change = run.states[0].conns["A"].change
        await fs.append(run.path("a/tmp/t.txt"), b"+1")
        await fs.chmod(run.path("a/tmp/t.txt"), 0o755)
        await fs.mv(run.path("a/tmp"), run.path("a/moved"))
        files = server.control.files(ORG, run.repo, change=change)
        assert files["a/moved/t.txt"][1] == "100755"
        assert server.control.read_file(ORG, run.repo, "a/moved/t.txt", change=change) == \
            b"below an ignored directory+1"
        assert (await fs.lstat(run.path("a/moved/t.txt"))).mode & 0o777 == 0o755

    asyncio.run(go())


def test_a_mode_change_of_an_ignored_stored_file_racing_with_its_first_local_copy(server):
    """chmod of an ignored stored file goes to the service while a write makes the file's first local
    copy: the copy, which is what the path shows from then on, must have the new mode too."""
    run = Run(server, 0, Figures(), prune=False)

    async def go():
        await run.setup()
        fs = run.fs["A"]
        change = run.states[0].conns["A"].change
        assert await fs.read(run.path("a/tmp/t.txt")) == b"below an ignored directory"
        with gate_closed(server.control, "ApplyOps", server.control.of_repo(ORG, run.repo)):
            changing = await start_held(server.control, "ApplyOps", fs.chmod(run.path("a/tmp/t.txt"), 0o755))
            writing = await queued_behind(fs.write(run.path("a/tmp/t.txt"), b"copied"), changing)
        await asyncio.wait_for(asyncio.gather(changing, writing), PATIENCE_S)
        assert server.control.files(ORG, run.repo, change=change)["a/tmp/t.txt"][1] == "100755"
        assert (await fs.lstat(run.path("a/tmp/t.txt"))).mode & 0o777 == 0o755
        assert await fs.read(run.path("a/tmp/t.txt")) == b"copied"

    asyncio.run(go())


@pytest.mark.parametrize("gated", ["a", "a/o"], ids=["the area's listing", "the directory's listing"])
@pytest.mark.parametrize("call", ["rm", "cp"])
def test_a_removal_or_copy_whose_walk_meets_a_switch(server, call, gated, monkeypatch):
    """rm and cp walk their path before they act. A switch that retires the repository's inodes while
    the walk waits for a directory's listing on the way must not make them answer "stale": they walk
    the path again and act on what it names in the new change (a removal of a directory the walk
    went through, by another call, retires it in the same way)."""
    monkeypatch.setitem(SEED_FILES, "a/o/s/t.txt", "only")
    run = Run(server, 0, Figures(), prune=False)

    async def go():
        await run.setup()
        fs = run.fs["A"]
        tree = server.control.files(ORG, run.repo, change=run.states[0].conns["A"].change)[gated][2]
        with gate_closed(server.control, "ListTree", {"tree_oid": {"value": tree}}):
            acting = fs.rm(run.path("a/o/s/t.txt")) if call == "rm" else \
                fs.cp(run.path("a/o/s/t.txt"), run.path("a/c.txt"))
            held = await start_held(server.control, "ListTree", acting)
            change = await asyncio.wait_for(fs.new_change(run.repo, bookmark="main"), PATIENCE_S)
        assert await asyncio.wait_for(asyncio.gather(held, return_exceptions=True), PATIENCE_S) == [()]
        files = server.control.files(ORG, run.repo, change=change)
        if call == "rm":
            assert "a/o/s/t.txt" not in files and not await fs.exists(run.path("a/o/s/t.txt"))
        else:
            assert await fs.read(run.path("a/c.txt")) == b"only"
            assert server.control.read_file(ORG, run.repo, "a/c.txt", change=change) == b"only"

    asyncio.run(go())
