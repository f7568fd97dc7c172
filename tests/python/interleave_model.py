"""The model behind test_interleavings.py: one repository of the local service as two connections see
it, and every linearization of a batch of concurrent calls.

A state holds the service's working tree of each change in use, and per connection its current change,
its local-only tree (directories made by mkdir, ignored files, local copies of ignored stored files, and
entries moved there), the stored paths it hides (ignored stored entries it removed or moved away), and
the stored paths another connection on the same change made that it may not have seen yet ("foreign":
nothing refreshes a connection's tree when another one commits). A connection's view is its change's
tree, less what it hides, plus its local-only tree.

The local-only tree tells the directories a mkdir made (`MADE`) from the stand-ins it made on the way
to what it holds: when the service prunes a stored directory, the connection that made it do so drops
the stand-in too, unless something is left in it (a file, a link, a directory made here).

A file's value is its bytes, or `Exe` of them when it is executable; a link is `Link` of its target
(every target the test makes names a place outside the organisation, so a call that follows a link
fails and changes nothing).

Every call is a small program of atomic steps, as the path filesystem runs it: a whole-file write of an
existing file is one step; a write that creates a file makes the missing directories, then creates it;
a recursive removal lists, unlinks and removes directory by directory; a copy reads, then writes (a
recursive one makes each directory, lists it, and copies its entries one by one); chmod, utimes and
symlink are one step each. A script (`BashRun`) is the steps of the calls its command makes: a
redirection looks at the file first, `>` of an existing file writes it empty and then appends, `>>`
appends, and the command ends with the store of an existing stored file it wrote (which a refused
request fails, the write standing); its outcome is whether it failed and what it printed. `explore` runs every interleaving
of the steps of one batch of concurrent calls, keeps those whose calls end as the real calls ended, and
returns the states they reach. A call that failed changed nothing, except the steps a multi-step call
had done before (a failure the model allows only where a step can fail: a refused service request, a
name another call removed meanwhile, a switch of the same connection racing with it), and a step whose
operation the service applied while recording it (the snapshot, the read of its commit) or reading the
new trees back was refused: its effect stays (`Call.committed`).

Each state also counts the operations each connection had the service apply (create, delete, move,
link, mode; the stores of buffered content are left out: how often the sweeper stores a file is
timing), so a removal the service applied that no call asked for is caught even when the tree it leaves
is one a call could have left."""
from __future__ import annotations

import copy
import functools
import hashlib
import itertools

DIR = "dir"  # a directory in a tree; files are bytes (or Exe), links Link


class MadeDir(str):
    """A local-only directory a mkdir made (a caller's, or one on the way to a new file), as against a
    stand-in the local-only tree made on the way to what it holds (an ignored file, a local copy, an
    entry moved there). Equal to DIR wherever a kind is asked; told apart only when the service prunes
    the stored directory a stand-in stood for (`drops_stand_in`)."""
    __slots__ = ()


MADE = MadeDir(DIR)


class Unstored:
    """A stored file's content the model does not know: the file was written, then removed here while
    the rules keep its path local (hidden, it stays on the service), and the writes buffered for it
    may or may not have reached the service before the removal dropped them."""

    def __repr__(self) -> str:
        return "unstored"


UNSTORED = Unstored()


class Exe:
    """An executable file's content (mode 100755); a plain file's content is its bytes."""
    __slots__ = ("data",)

    def __init__(self, data) -> None:
        self.data = data

    def __eq__(self, other) -> bool:
        return isinstance(other, Exe) and other.data == self.data

    def __hash__(self) -> int:
        return hash(("exe", self.data))

    def __repr__(self) -> str:
        return f"executable {self.data!r}"


class Link:
    """A symbolic link and its target text."""
    __slots__ = ("target",)

    def __init__(self, target: str) -> None:
        self.target = target

    def __eq__(self, other) -> bool:
        return isinstance(other, Link) and other.target == self.target

    def __hash__(self) -> int:
        return hash(("link", self.target))

    def __repr__(self) -> str:
        return f"link -> {self.target}"


def data_of(v):
    """A file's bytes (or UNSTORED), whatever its mode."""
    return v.data if isinstance(v, Exe) else v


def with_data(old, data):
    """New content of a file that keeps its mode (a write, an append, a truncation)."""
    return Exe(data) if isinstance(old, Exe) and data is not UNSTORED else data


def is_link(v) -> bool:
    return isinstance(v, Link)


def created(path: str, v) -> tuple:
    """The operation the service applies to make `v` at `path`."""
    return ("link", path) if is_link(v) else ("create", path)


# Through a link the calls never reach anything: every target names a place outside the mounted
# organisation. A call that follows one fails and changes nothing.
THROUGH_LINK = ("FileNotFoundError", "PermissionError", "OSError", "NotADirectoryError", "ValueError")

IGNORED_DIR_NAMES = ("tmp",)
# Whether the service removes the directories an operation leaves empty (set by the test per run).
PRUNE = False



def ignored(path: str) -> bool:
    """The seed's rules ("*.log", "tmp/") as the engine asks them for an entry (as a non-directory)."""
    names = path.split("/")
    return names[-1].endswith(".log") or any(n.endswith(".log") or n in IGNORED_DIR_NAMES for n in names[:-1])


def parent(path: str) -> str:
    return path.rsplit("/", 1)[0] if "/" in path else ""


def base(path: str) -> str:
    return path.rsplit("/", 1)[-1]


def join(d: str, n: str) -> str:
    return f"{d}/{n}" if d else n


def ancestors(path: str) -> list[str]:
    """Proper ancestors, the outermost first; the repository root ("") is left out."""
    parts = path.split("/")
    return ["/".join(parts[:i]) for i in range(1, len(parts))]


def under(path: str, top: str) -> bool:
    return path == top or path.startswith(top + "/")


@functools.lru_cache(maxsize=256)
def git_oid(data: bytes) -> str:
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


class Conn:
    __slots__ = ("change", "loc", "hidden", "foreign", "scope")

    def __init__(self, change: str, loc=None, hidden=frozenset(), foreign=frozenset(), scope=""):
        self.change = change
        self.loc: dict[str, object] = loc if loc is not None else {}
        self.hidden: frozenset[str] = hidden
        self.foreign: frozenset[str] = foreign
        # Where the connection's view is known: all of it, or (once it shared its change with another
        # connection, until it switches) its own area: what the other one changed it may not show.
        self.scope = scope

    def copy(self) -> "Conn":
        return Conn(self.change, dict(self.loc), self.hidden, self.foreign, self.scope)

    def key(self):
        return (self.change, frozenset((p, v, type(v) is MadeDir) for p, v in self.loc.items()), self.hidden,
                self.foreign, self.scope)


class State:
    __slots__ = ("svc", "conns", "bookmarks", "sent", "moves", "written", "maybe", "_key")

    def __init__(self, svc, conns, bookmarks, sent, moves=(), written=frozenset(), maybe=frozenset()):
        self.svc: dict[str, dict[str, object]] = svc
        self.conns: dict[str, Conn] = conns
        self.bookmarks: dict[str, frozenset] = bookmarks
        self.sent: dict[str, tuple] = sent
        # The moves made so far in the batch being explored, (connection, from, to): a call of the
        # same connection that resolved a path before one of them acts where the entry went.
        self.moves: tuple = moves
        # (change, path) of the stored files whose content was changed since the last check: their
        # writes may still be buffered (a check waits until the service has them).
        self.written: frozenset = written
        # (connection, operation) the connection sends when it stores a write, whenever that is: a
        # check finds it sent or not yet (then a later one does).
        self.maybe: frozenset = maybe
        self._key = None

    @classmethod
    def initial(cls, tree: dict[str, object], conns: dict[str, str], areas: dict[str, str]) -> "State":
        changes = set(conns.values())
        st = cls({ch: dict(tree) for ch in changes}, {c: Conn(ch) for c, ch in conns.items()},
                 {"main": frozenset(tree.items())}, {c: () for c in conns})
        st.scope_shared(areas)
        return st

    def scope_shared(self, areas: dict[str, str]) -> None:
        """Connections that share a change keep to their own areas from now on."""
        for c, conn in self.conns.items():
            if self.sharing(c):
                conn.scope = areas[c]

    def copy(self) -> "State":
        return State({ch: dict(t) for ch, t in self.svc.items()}, {c: v.copy() for c, v in self.conns.items()},
                     dict(self.bookmarks), dict(self.sent), self.moves, self.written, self.maybe)

    def key(self):
        if self._key is None:
            self._key = (frozenset((ch, frozenset(t.items())) for ch, t in self.svc.items()),
                         tuple(sorted((c, v.key()) for c, v in self.conns.items())),
                         frozenset(self.bookmarks.items()), tuple(sorted(self.sent.items())), self.moves,
                         self.written, self.maybe)
        return self._key

    def record(self, c: str, op: tuple) -> None:
        self.sent[c] = tuple(sorted(self.sent[c] + (op,)))

    def sharing(self, c: str) -> list[str]:
        """The other connections on c's change."""
        return [o for o, v in self.conns.items() if o != c and v.change == self.conns[c].change]

    def forget_unused_changes(self) -> None:
        used = {v.change for v in self.conns.values()}
        for ch in [ch for ch in self.svc if ch not in used]:
            del self.svc[ch]


def hidden_by(hidden, path: str) -> bool:
    return bool(hidden) and (path in hidden or any(a in hidden for a in ancestors(path)))


def view(st: State, c: str, unseen=frozenset()) -> dict[str, object]:
    """What connection c shows: its change's tree less what it hides and what it has not seen, plus its
    local-only tree (stored names shadow local ones; an ignored stored file's local copy is its
    content)."""
    conn = st.conns[c]
    out: dict[str, object] = {}
    for p, v in st.svc[conn.change].items():
        if hidden_by(conn.hidden, p) or (unseen and hidden_by(unseen, p)):
            continue
        out[p] = v
    for p, v in conn.loc.items():
        if p in out:
            if out[p] != DIR and v != DIR and ignored(p):
                out[p] = v  # an ignored stored file's local copy
            continue
        if any(out.get(a, DIR) != DIR for a in ancestors(p)):
            continue
        out[p] = v
    # An entry whose directory is not shown is not shown either.
    return {p: v for p, v in out.items() if all(out.get(a) == DIR for a in ancestors(p))}


def kind(out: dict, path: str):
    """"d", "f", or None (missing, or a name below a file: the walk does not find it)."""
    if path == "":
        return "d"
    if any(out.get(a) != DIR for a in ancestors(path)):
        return None
    if path not in out:
        return None
    return "d" if out[path] == DIR else "f"


def children(tree: dict, d: str) -> list[str]:
    prefix = d + "/" if d else ""
    return sorted(p[len(prefix):] for p in tree if p.startswith(prefix) and "/" not in p[len(prefix):])


def subtree(tree: dict, top: str) -> list[str]:
    return [p for p in tree if under(p, top)]


def moved_paths(st: State, c: str, path: str) -> list[str]:
    """`path`, and where the moves of connection c made so far in the batch took what it named."""
    found = [path]
    for mc, src, dst in st.moves:
        if mc == c:
            found += [dst + p[len(src):] for p in found if under(p, src)]
    return list(dict.fromkeys(found))


# ---- changes to a state, for one connection


def add_loc_dirs(conn: Conn, path: str, with_path: bool) -> None:
    """Local stand-ins for the directories above `path` (a directory already there stays as it is);
    with `with_path`, `path` itself made here by a mkdir."""
    for a in ancestors(path):
        v = conn.loc.get(a)
        if v != DIR and not isinstance(v, bytes):
            conn.loc[a] = DIR
    if with_path and not isinstance(conn.loc.get(path), bytes):
        conn.loc[path] = MADE


def make_dirs_here(conn: Conn, out: dict, path: str) -> None:
    """A mkdir of each directory down to `path` that `out` does not show (the ones shown get stand-ins)."""
    for a in ancestors(path) + [path]:
        if kind(out, a) is None:
            add_loc_dirs(conn, a, True)


def add_svc_dirs(tree: dict, path: str) -> list[str]:
    made = []
    for a in ancestors(path):
        if a not in tree:
            tree[a] = DIR
            made.append(a)
    return made


def mark_foreign(st: State, c: str, paths) -> None:
    for o in st.sharing(c):
        st.conns[o].foreign = st.conns[o].foreign | frozenset(paths)


def set_content(st: State, c: str, path: str, data: bytes, as_path: str | None = None, unseen=frozenset()) -> None:
    """A whole-file change of an existing file: the service's copy for a stored file (its buffered
    content reaches the service later), the local copy for an ignored or local-only one (the ignore
    rules asked for `as_path`: where the file was when the call found it)."""
    conn = st.conns[c]
    tree = st.svc[conn.change]
    if (path in tree and not hidden_by(conn.hidden, path) and not hidden_by(unseen, path)
            and not ignored(as_path or path)):
        tree[path] = data
        st.written = st.written | {(conn.change, path)}
    else:
        add_loc_dirs(conn, path, False)
        conn.loc[path] = data


def drop_loc(conn: Conn, top: str) -> dict:
    moved = {p: conn.loc.pop(p) for p in subtree(conn.loc, top)}
    return moved


def prune(tree: dict, path: str) -> str | None:
    """With pruning on, the directories above `path` that an operation left empty go, up to (never
    including) the repository root. The outermost one that went, or None."""
    if not PRUNE:
        return None
    top = None
    for a in reversed(ancestors(path)):
        if tree.get(a) != DIR or children(tree, a):
            break
        del tree[a]
        top = a
    return top


def drops_stand_in(conn: Conn, top: str | None) -> bool:
    """Whether the connection whose operation made the service prune the stored directory `top` (and
    what it left empty below it) drops the local stand-in of `top`, with everything below it, when it
    finds the directory gone reading its trees back: unless a file, a link or a directory made here
    is left there."""
    return (top is not None and conn.loc.get(top) == DIR
            and not any(conn.loc[p] != DIR or type(conn.loc[p]) is MadeDir for p in subtree(conn.loc, top)))


def move_tree(tree: dict, src: str, dst: str) -> None:
    moved = {p: tree.pop(p) for p in subtree(tree, src)}
    for p in subtree(tree, dst):
        del tree[p]
    for p, v in moved.items():
        tree[dst + p[len(src):]] = v


# ---- the calls


def err(*classes: str):
    return ("err", frozenset(classes))


OK = ("ok", ())
DONE = "done"
# The outcome of a step inside a script that failed: the script says only that it did, so any
# failure the step may meet is allowed.
ANY_ERROR = "any error"


class Ctx:
    """What the batch allows besides the plain semantics."""

    def __init__(self, refusal: bool, switching: set[str], busy: set[str], read_refusal: bool = False,
                 record_refusal: bool = False):
        self.refusal = refusal  # a refusal of an ApplyOps request was injected
        self.switching = switching  # connections with a change switch or bookmark in the batch
        self.busy = busy  # connections with more than one call in the batch
        self.read_refusal = read_refusal  # a refusal of a listing, a blob or a commit read was injected
        # A refusal of what records an applied operation (a snapshot, or the read of the commit it
        # made) was injected.
        self.record_refusal = record_refusal


class Call:
    """One call of the batch: its connection, its observed outcome, its real-time interval.

    An outcome is ("ok", value) or ("err", class name): the Python exception's class, except
    "Injected" (a refusal the test injected) and "Stale" (what the call worked on was retired). A
    step produces ("err", set of class names it allows)."""

    name = "call"
    PATHS: tuple = ("path",)  # the attributes that name paths
    # A call by path acts on the path as it is when its turn comes (or is made again from its path
    # when what it resolved was retired under it): it never answers "Stale".
    BY_PATH: bool = True

    def variants(self, st: State, prog) -> list["Call"]:
        """The call, and copies of it acting where a move of its connection earlier in the batch took
        its paths (it resolved them before that move, and acts on what it resolved)."""
        if not st.moves or prog[0] == "tree":
            return [self]
        choices = [moved_paths(st, self.conn, getattr(self, a)) for a in self.PATHS]
        out = []
        for combo in itertools.product(*choices):
            if all(getattr(self, a) == v for a, v in zip(self.PATHS, combo)):
                out.append(self)
                continue
            other = copy.copy(self)
            other.origin = dict(self.origin)
            for a, v in zip(self.PATHS, combo):
                other.origin[v] = getattr(self, a)
                setattr(other, a, v)
            out.append(other)
        return out

    def ign(self, path: str) -> bool:
        """The ignore rules' answer for a path of the call, asked where the call found it."""
        return ignored(self.origin.get(path, path))

    def __init__(self, conn: str):
        self.conn = conn
        self.unseen: frozenset[str] = frozenset()  # foreign entries unseen in the branch being handled
        self.origin: dict[str, str] = {}  # a path the call acts on -> the path it found that under
        self.outcome = None  # ("ok", value) or ("err", class name), set after the call ran
        self.began = 0.0
        self.ended = 0.0

    def start(self):
        return ("start",)

    def cancelled(self) -> bool:
        """Cancelled by its caller (a short `wait_for`): it may have ended after any of its steps, with
        any outcome, or done nothing at all."""
        return self.outcome == ("err", "Cancelled")

    def matches(self, produced) -> bool:
        if self.outcome is None or self.cancelled():
            return True
        if produced[0] == "ok":
            return self.outcome == produced
        return self.outcome[0] == "err" and self.outcome[1] in produced[1]

    def failed_as(self, cls: str) -> bool:
        return self.outcome is not None and self.outcome[0] == "err" and self.outcome[1] in (cls, ANY_ERROR)

    def service_failures(self, st: State, ctx: Ctx):
        """A step that sends one request may fail instead, changing nothing: a refusal the test
        injected, or a switch of the same connection that detached what it worked on."""
        out = []
        if ctx.refusal and self.failed_as("Injected"):
            out.append((st, DONE, err("Injected")))
        if (self.conn in ctx.switching or self.conn in ctx.busy) and self.failed_as("Stale") and not self.BY_PATH:
            out.append((st, DONE, err("Stale")))
        return out

    def committed(self, st: State, ctx: Ctx):
        """A step whose request the service applied may still fail afterwards, when recording it (the
        snapshot, the read of its commit) or reading the new trees back is refused: its effect stays,
        and the call reports the refusal."""
        if (ctx.read_refusal or ctx.record_refusal) and self.failed_as("Injected"):
            return [(st, DONE, err("Injected"))]
        return []

    def applied_pruning(self, s: State, top: str | None, ctx: Ctx):
        """A step whose request the service applied, pruning `top`: the outcomes of reading the trees
        back failing (before or after the connection dropped the stand-in), and the state after."""
        if not drops_stand_in(s.conns[self.conn], top):
            return self.committed(s, ctx), s
        done = s.copy()
        drop_loc(done.conns[self.conn], top)
        return self.committed(s, ctx) + self.committed(done, ctx), done

    def raced(self, st: State, ctx: Ctx):
        """A step of a call racing with another call of its connection that removes, moves or
        switches may find what it works on retired (Stale), and change nothing."""
        if (self.conn in ctx.switching or self.conn in ctx.busy) and self.failed_as("Stale") and not self.BY_PATH:
            return [(st, DONE, err("Stale"))]
        return []

    def missing(self, ctx: Ctx):
        """A name the call needs is gone. Alone, the walk says so; racing with calls of its own
        connection, the call may have found the name first and then meet the service's refusal (an
        OSError) or the removed inode (Stale)."""
        if self.conn in ctx.busy or self.conn in ctx.switching:
            return err("FileNotFoundError", "OSError") if self.BY_PATH else err("FileNotFoundError", "OSError", "Stale")
        return err("FileNotFoundError")

    def partly_made(self, st: State, path: str, shown: dict) -> list:
        """A cancelled call that makes the directories down to `path` (those `shown` does not show)
        may have stopped after any of them: one state for each prefix of them made."""
        if not self.cancelled():
            return []
        out = []
        missing = [a for a in ancestors(path) if kind(shown, a) is None]
        for i in range(1, len(missing) + 1):
            s = st.copy()
            for a in missing[:i]:
                add_loc_dirs(s.conns[self.conn], a, True)
            out.append((s, DONE, err("Cancelled")))
        return out

    def branches(self, st: State, relevant):
        """(state, view) for every choice of which foreign entries among `relevant` this connection sees
        now; the ones it sees are no longer foreign."""
        conn = st.conns[self.conn]
        rel = sorted(f for f in conn.foreign if any(under(f, r) or under(r, f) for r in relevant))[:3]
        if not rel:
            self.unseen = frozenset()
            yield st, view(st, self.conn)
            return
        for n in range(len(rel) + 1):
            for unseen in itertools.combinations(rel, n):
                s = st.copy()
                seen = set(rel) - set(unseen)
                s.conns[self.conn].foreign = conn.foreign - seen
                self.unseen = frozenset(unseen)  # read by the step while it handles this branch
                yield s, view(s, self.conn, self.unseen)

    def sees_stored(self, st: State, path: str) -> bool:
        """Whether the connection takes `path` for a stored entry in the branch being handled."""
        conn = st.conns[self.conn]
        return (path in st.svc[conn.change] and not hidden_by(conn.hidden, path)
                and not hidden_by(self.unseen, path))

    def step(self, st: State, prog, ctx: Ctx):
        raise NotImplementedError

    def describe(self) -> str:
        return self.name


class Write(Call):
    """write (append=False) or append of `data` at `path`; a foreign write is another connection's
    creation of a fresh file in this one's area (its effect is what its outcome says)."""

    BY_PATH = True

    def __init__(self, conn, path, data, append=False, foreign=False, gone=False):
        super().__init__(conn)
        self.path, self.data, self.append, self.foreign, self.gone = path, data, append, foreign or gone, gone
        self.name = "append" if append else "write"

    def describe(self):
        how = ", foreign, moved or removed by the other" if self.gone else ", foreign" if self.foreign else ""
        return f"{self.name}({self.path!r}, {len(self.data)} bytes{how})"

    def step(self, st, prog, ctx):
        if self.foreign:
            return self.foreign_step(st, ctx)
        p = self.path
        out_list = []
        if prog[0] == "start":
            for s, out in self.branches(st, [p]):
                k = kind(out, p)
                if k == "d":
                    out_list.append((s, DONE, err("IsADirectoryError")))
                elif k == "f" and is_link(out[p]):
                    out_list.append((s, DONE, err(*THROUGH_LINK)))
                elif k == "f":
                    out_list += self.raced(s, ctx)
                    s = s.copy()
                    old = out[p]
                    if self.append:
                        new = UNSTORED if data_of(old) is UNSTORED or self.data is UNSTORED else data_of(old) + self.data
                    else:
                        new = self.data
                    found_at = self.origin.get(p)
                    if found_at is not None and not ignored(found_at) and ignored(p):
                        # Found before a move of this connection took it into an ignored place: once
                        # the move has put the file on the ignored road (right after the service moved
                        # it), the change is a local one.
                        local = s.copy()
                        set_content(local, self.conn, p, with_data(old, new), p, self.unseen)
                        out_list.append((local, DONE, OK))
                    set_content(s, self.conn, p, with_data(old, new), found_at, self.unseen)
                    out_list.append((s, DONE, OK))
                else:
                    out_list.append((s, ("mkdir",), None))
            return out_list
        if prog[0] == "create again":
            s = st.copy()
            make_dirs_here(s.conns[self.conn], view(st, self.conn, self.unseen), parent(p))
            return self.step(s, ("create",), ctx)
        if prog[0] == "mkdir":
            for s, out in self.branches(st, [parent(p)]):
                out_list += self.partly_made(s, parent(p), out)
                s = s.copy()
                conn = s.conns[self.conn]
                failed = False
                for a in ancestors(p):
                    k = kind(out, a)
                    if k == "f":
                        failed = err(*THROUGH_LINK) if is_link(out[a]) else err("FileExistsError")
                        break
                    if k is None:
                        add_loc_dirs(conn, a, True)
                out_list.append((s, DONE, failed) if failed else (s, ("create",), None))
            return out_list
        # create
        for s, out in self.branches(st, [p]):
            pk = kind(out, parent(p))
            if pk is None and not self.foreign:
                # The directories a removal or a move took meanwhile are made again, in the create's turn.
                on_way = [a for a in ancestors(p) if kind(out, a) == "f"]
                if on_way:
                    out_list.append((s, DONE, err(*THROUGH_LINK) if is_link(out[on_way[0]]) else err("FileExistsError")))
                    continue
                out_list.append((s, ("create again",), None))
                out_list.append((s, DONE, self.missing(ctx)))
                continue
            if pk is None:
                out_list.append((s, DONE, self.missing(ctx)))
                continue
            if pk == "f":
                out_list.append((s, DONE, err("NotADirectoryError", *THROUGH_LINK) if is_link(out[parent(p)])
                                 else err("NotADirectoryError")))
                continue
            k = kind(out, p)
            if k == "d":
                out_list.append((s, DONE, err("OSError", "FileExistsError", "IsADirectoryError")))
                continue
            if k == "f":
                # Made by another call of the batch since this one looked: written as an existing file.
                out_list += self.step(s, ("start",), ctx)
                continue
            out_list += self.make(s, p, self.data, ctx)
        return out_list

    def make(self, s: State, p: str, value, ctx: Ctx) -> list:
        """Makes `value` (a file's content or a link) at the free name `p` whose directory is there."""
        out_list = self.service_failures(s, ctx) if not self.ign(p) else self.raced(s, ctx)
        s = s.copy()
        conn = s.conns[self.conn]
        if self.ign(p):
            add_loc_dirs(conn, p, False)
            conn.loc[p] = value
            return out_list + [(s, DONE, OK)]
        tree = s.svc[conn.change]
        made = add_svc_dirs(tree, p)
        tree[p] = value
        conn.loc.pop(p, None)
        conn.hidden = frozenset(h for h in conn.hidden if not (h == p or h in ancestors(p)))
        mark_foreign(s, self.conn, made + [p])
        s.record(self.conn, created(p, value))
        return out_list + self.committed(s, ctx) + [(s, DONE, OK)]

    def foreign_step(self, st, ctx):
        if self.outcome is not None and self.outcome[0] == "err" and not self.cancelled():
            failed = [(st, DONE, err(self.outcome[1]))]
            if self.outcome[1] == "Injected" and ctx.record_refusal:
                # Made by the service (made again, for a file the other connection moved or removed),
                # its recording refused: the file is there all the same.
                outcome, self.outcome = self.outcome, None
                try:
                    failed += [(s2, DONE, err("Injected")) for s2, _, _ in self.foreign_step(st, ctx)]
                finally:
                    self.outcome = outcome
            return failed
        if ignored(self.path):
            return [(st, DONE, OK)]  # local to the writer, which never looks there
        s = st.copy()
        change = s.conns[self.conn].change
        tree = s.svc[change]
        made = add_svc_dirs(tree, self.path)
        there = tree.get(self.path)
        tree[self.path] = with_data(there, self.data) if there not in (None, DIR) else self.data
        mark_foreign(s, self.conn, made + [self.path])
        if not self.gone:
            s.record(self.conn, ("create", self.path))
        else:
            # A file the writer still knew, moved or removed by the other connection meanwhile: the
            # write lands at its path, made again there when the writer stores it (or at once, when
            # the writer had learned it was gone).
            s.written = s.written | {(change, self.path)}
            if there is None or self.path in s.conns[self.conn].foreign:
                # Also when the other connection made the file again meanwhile, unseen by the writer:
                # the writer's store makes it again at its path, over the other's.
                s.maybe = s.maybe | {(self.conn, ("create", self.path))}
            if there is None:
                # Made with the mode the writer knew the file by: the other connection may have
                # changed it before the removal (the writer's tree may have come to show that).
                x = s.copy()
                x.svc[change][self.path] = Exe(self.data)
                return [(s, DONE, OK), (x, DONE, OK)]
        return [(s, DONE, OK)]


class Mkdir(Call):
    name = "mkdir"
    BY_PATH = True

    def __init__(self, conn, path, recursive):
        super().__init__(conn)
        self.path, self.recursive = path, recursive

    def describe(self):
        return f"mkdir({self.path!r}{', recursive' if self.recursive else ''})"

    def step(self, st, prog, ctx):
        p = self.path
        res = []
        for s, out in self.branches(st, [p]):
            k = kind(out, p)
            if not self.recursive:
                if k is not None:
                    res.append((s, DONE, err("FileExistsError")))
                    continue
                pk = kind(out, parent(p))
                if pk != "d":
                    res.append((s, DONE, (self.missing(ctx) if pk is None else err("NotADirectoryError"))))
                    continue
                res += self.raced(s, ctx)
                s = s.copy()
                add_loc_dirs(s.conns[self.conn], p, True)
                res.append((s, DONE, OK))
                continue
            if k == "d":
                res.append((s, DONE, OK))
                continue
            if k == "f" or any(kind(out, a) == "f" for a in ancestors(p)):
                res.append((s, DONE, err("FileExistsError")))
                continue
            res += self.raced(s, ctx) + self.partly_made(s, p, out)
            s = s.copy()
            make_dirs_here(s.conns[self.conn], out, p)
            res.append((s, DONE, OK))
        return res


class Rm(Call):
    name = "rm"

    def __init__(self, conn, path, recursive=False, force=False):
        super().__init__(conn)
        self.path, self.recursive, self.force = path, recursive, force

    def describe(self):
        flags = "".join(f", {f}" for f in ("recursive", "force") if getattr(self, f))
        return f"rm({self.path!r}{flags})"

    def step(self, st, prog, ctx):
        p = self.path
        res = []
        if prog[0] == "start":
            for s, out in self.branches(st, [p]):
                k = kind(out, p)
                if k is None:
                    res.append((s, DONE, OK if self.force else self.missing(ctx)))
                elif k == "d" and not self.recursive:
                    res.append((s, DONE, err("IsADirectoryError")))
                elif k == "f":
                    res += self.unlink(s, out, p, ctx)
                else:
                    res.append((s, ("tree", ((p, False),), ()), None))
            return res
        _, stack, pending = prog
        if pending:
            rest = ("tree", stack, pending[1:])
            for f in moved_paths(st, self.conn, pending[0]):
                for s, out in self.branches(st, [f]):
                    for s2, nxt, outcome in self.unlink(s, out, f, ctx, pending[0]):
                        res.append((s2, rest, None) if outcome == OK else (s2, nxt, outcome))
            return res
        if stack:
            top, visited = stack[-1]
            rest = stack[:-1]
            if visited:
                if top == p:
                    return [(st, ("tree", rest, ()), None)]
                for q in moved_paths(st, self.conn, top):
                    for s2, nxt, outcome in self.rmdir(st, q, ctx, gone_ok=True):
                        res.append((s2, ("tree", rest, ()), None) if outcome == OK else (s2, nxt, outcome))
                return res
            for s, out, at in ((s, out, at) for at in moved_paths(st, self.conn, top)
                               for s, out in self.branches(st, [at])):
                k = kind(out, at)
                if k is None:
                    res.append((s, DONE, self.missing(ctx)))
                    continue
                if k == "f":
                    res.append((s, DONE, err("NotADirectoryError")))
                    continue
                # In the engine's order: the stored entries, then the local-only ones.
                names = sorted(children(out, at), key=lambda n: (not self.sees_stored(s, join(at, n)), n))
                files = tuple(join(top, n) for n in names if out[join(at, n)] != DIR)
                dirs = tuple((join(top, n), False) for n in names if out[join(at, n)] == DIR)
                res.append((s, ("tree", rest + ((top, True),) + dirs, files), None))
            return res
        return [r for q in moved_paths(st, self.conn, p) for r in self.rmdir(st, q, ctx, gone_ok=True)]

    def unlink(self, st, out, f, ctx, found_as=None):
        """One file by its parent: ignored entries are removed here only (a stored one is hidden),
        others on the service; a local-only file that is not ignored (moved from an ignored name) is
        removed here."""
        pk = kind(out, parent(f))
        if pk != "d":
            if pk is None and self.force:
                return [(st, DONE, OK)]
            return [(st, DONE, (self.missing(ctx) if pk is None else err("NotADirectoryError")))]
        s = st.copy()
        conn = s.conns[self.conn]
        tree = s.svc[conn.change]
        if ignored(found_as or self.origin.get(f, f)):
            drop_loc(conn, f)
            if self.sees_stored(s, f):
                conn.hidden = conn.hidden | {f}
                if (conn.change, f) in s.written and tree[f] != DIR:
                    tree[f] = UNSTORED
            return self.raced(st, ctx) + [(s, DONE, OK)]
        if self.sees_stored(s, f):
            if tree[f] == DIR and children(tree, f):
                return [(st, DONE, err("OSError"))]
            res = self.service_failures(st, ctx)
            del tree[f]
            top = prune(tree, f)
            conn.foreign = conn.foreign - {f}
            s.record(self.conn, ("delete", f, False))
            failed, s = self.applied_pruning(s, top, ctx)
            return res + failed + [(s, DONE, OK)]
        if f in conn.loc:
            drop_loc(conn, f)
            return self.raced(st, ctx) + [(s, DONE, OK)]
        # Gone from the service (another call removed it): its refusal, unless forced.
        return self.service_failures(st, ctx) + [(st, DONE, OK if self.force else err("OSError", "FileNotFoundError"))]

    def rmdir(self, st, q, ctx, gone_ok=False):
        res = []
        for s, out in self.branches(st, [q]):
            pk = kind(out, parent(q))
            k = kind(out, q)
            if gone_ok and (pk is None or (pk == "d" and k is None)):
                res.append((s, DONE, OK))
                continue
            if pk != "d" or k is None:
                res.append((s, DONE, self.missing(ctx)))
                continue
            if k == "f":
                res.append((s, DONE, err("NotADirectoryError", "OSError")))
                continue
            if children(out, q):
                res.append((s, DONE, err("OSError")))
                continue
            conn = s.conns[self.conn]
            tree = s.svc[conn.change]
            below = [x for x in subtree(tree, q) if x != q]
            if any(not hidden_by(conn.hidden, x) for x in below):
                # Stored entries this connection has not seen: the service refuses the removal.
                res += self.service_failures(s, ctx) + [(s, DONE, err("OSError"))]
                continue
            s = s.copy()
            conn = s.conns[self.conn]
            tree = s.svc[conn.change]
            if below:
                # Everything the service holds below it is hidden here: the directory is hidden too,
                # and nothing is sent (the hidden entries stay on the service).
                drop_loc(conn, q)
                conn.hidden = conn.hidden | {q}
                res += self.raced(st, ctx) + [(s, DONE, OK)]
                continue
            if self.sees_stored(s, q):
                res += self.service_failures(st, ctx)
                del tree[q]
                top = prune(tree, q)
                s.record(self.conn, ("delete", q, False))
                drop_loc(conn, q)
                failed, s = self.applied_pruning(s, top, ctx)
                res += failed
            else:
                res += self.raced(st, ctx)
                drop_loc(conn, q)
            res.append((s, DONE, OK))
        return res


class Mv(Call):
    name = "mv"
    PATHS = ("src", "dst")

    def __init__(self, conn, src, dst):
        super().__init__(conn)
        self.src, self.dst = src, dst

    def describe(self):
        return f"mv({self.src!r}, {self.dst!r})"

    def step(self, st, prog, ctx):
        src, dst = self.src, self.dst
        res = []
        for s, out in self.branches(st, [src, dst]):
            spk, dpk = kind(out, parent(src)), kind(out, parent(dst))
            if spk != "d":
                res.append((s, DONE, (self.missing(ctx) if spk is None else err("NotADirectoryError"))))
                continue
            k = kind(out, src)
            if k is None:
                res.append((s, DONE, self.missing(ctx)))
                continue
            if dpk != "d":
                res.append((s, DONE, (self.missing(ctx) if dpk is None else err("NotADirectoryError"))))
                continue
            if src == dst:
                res.append((s, DONE, OK))
                continue
            if k == "d" and under(dst, src):
                res.append((s, DONE, err("ValueError")))
                continue
            dk = kind(out, dst)
            if dk == "f" and k == "d":
                res.append((s, DONE, err("NotADirectoryError")))
                continue
            if dk == "d" and k == "f":
                res.append((s, DONE, err("IsADirectoryError")))
                continue
            if dk == "d" and children(out, dst):
                res.append((s, DONE, err("OSError")))
                continue
            conn = s.conns[self.conn]
            tree = s.svc[conn.change]
            # Stored as this connection sees it: a stored entry it has not seen is not in its way.
            src_stored = self.sees_stored(s, src)
            local = not src_stored or (k == "f" and self.ign(src))
            dst_stored = self.sees_stored(s, dst)
            if dk is not None and local and dst_stored and not self.ign(dst):
                res.append((s, DONE, err("NotImplementedError")))
                continue
            if not local:
                res += self.service_failures(s, ctx)
                if ctx.record_refusal and k == "f" and self.failed_as("Injected"):
                    # Its buffered content is stored before it moves: that store's recording refused,
                    # the move fails (the content stays in the change's working tree). Also for a file
                    # whose content the service holds already: a store cancelled with its caller (a
                    # switch cancelled while it stored what was buffered) may have been applied
                    # unknown to the connection, which stores the same content again.
                    res.append((s, DONE, err("Injected")))
                if tree.get(dst) == DIR and any(x != dst for x in subtree(tree, dst)):
                    res.append((s, DONE, err("OSError")))  # the service refuses: not empty there
                    continue
                s = s.copy()
                conn = s.conns[self.conn]
                tree = s.svc[conn.change]
                add_svc_dirs(tree, dst)
                move_tree(tree, src, dst)
                s.written = frozenset((ch, (dst + p[len(src):]) if ch == conn.change and under(p, src) else p)
                                      for ch, p in s.written if not (ch == conn.change and under(p, dst)))
                top = prune(tree, src)
                drop_loc(conn, dst)
                made_tracked = set()
                moved_here = drop_loc(conn, src)
                if moved_here:
                    add_loc_dirs(conn, dst, False)  # the local-only tree's way to what it moved
                for p, v in moved_here.items():
                    q = dst + p[len(src):]
                    if v == DIR or ignored(q) or not ignored(p):
                        conn.loc[q] = v
                        continue
                    # Made tracked by the move (a changed local copy, a file made only here): stored at
                    # its new path, as a write there would be (over a stored file hidden there too).
                    if q not in tree:
                        mark_foreign(s, self.conn, add_svc_dirs(tree, q) + [q])
                        s.record(self.conn, created(q, v))
                    elif (not is_link(v) and tree[q] not in (DIR, UNSTORED) and not is_link(tree[q])
                          and isinstance(tree[q], Exe) != isinstance(v, Exe)):
                        s.record(self.conn, ("mode", q, isinstance(v, Exe)))
                    tree[q] = v
                    made_tracked.add(q)
                # What the service now holds at the destination shows, with the directories above it.
                conn.hidden = frozenset((dst + h[len(src):]) if under(h, src) else h
                                        for h in conn.hidden if not under(h, dst) and h not in ancestors(dst))
                conn.hidden = frozenset(h for h in conn.hidden if h not in made_tracked
                                        and not any(h in ancestors(q) for q in made_tracked))
                conn.foreign = frozenset((dst + f[len(src):]) if under(f, src) else f
                                         for f in conn.foreign if not under(f, dst))
                s.record(self.conn, ("move", src, dst))
                s.moves = s.moves + ((self.conn, src, dst),)
                failed, s = self.applied_pruning(s, top, ctx)
                res += failed + [(s, DONE, OK)]
                continue
            res += self.raced(s, ctx)
            s = s.copy()
            conn = s.conns[self.conn]
            tree = s.svc[conn.change]
            hide = set()
            if dst_stored:
                hide.add(dst)
            if k == "f" and self.ign(src) and src_stored:
                hide.add(src)
            moved = drop_loc(conn, src)
            if not moved:
                moved = {src: tree[src]}
            drop_loc(conn, dst)
            add_loc_dirs(conn, dst, False)
            for p, v in moved.items():
                conn.loc[dst + p[len(src):]] = v
            conn.hidden = conn.hidden | hide
            s.moves = s.moves + ((self.conn, src, dst),)
            res.append((s, DONE, OK))
        return res


class Read(Call):
    name = "read"
    BY_PATH = True

    def __init__(self, conn, path):
        super().__init__(conn)
        self.path = path

    def describe(self):
        return f"read({self.path!r})"

    def step(self, st, prog, ctx):
        res = []
        for s, out in self.branches(st, [self.path]):
            k = kind(out, self.path)
            if k == "f" and is_link(out[self.path]):
                res.append((s, DONE, err(*THROUGH_LINK)))
                continue
            if k == "f" and data_of(out[self.path]) is UNSTORED:
                # Whatever the service kept; the file was written since the last check.
                if self.outcome is not None and self.outcome[0] == "ok":
                    res.append((s, DONE, self.outcome))
                continue
            res.append((s, DONE, self.missing(ctx) if k is None else err("IsADirectoryError") if k == "d"
                        else ("ok", data_of(out[self.path]))))
        return res


class Readdir(Call):
    name = "readdir"
    BY_PATH = True

    def __init__(self, conn, path):
        super().__init__(conn)
        self.path = path

    def describe(self):
        return f"readdir({self.path!r})"

    def step(self, st, prog, ctx):
        res = []
        for s, out in self.branches(st, [self.path]):
            k = kind(out, self.path)
            res.append((s, DONE, self.missing(ctx) if k is None else err("NotADirectoryError") if k == "f"
                        else ("ok", tuple(children(out, self.path)))))
        return res


class Symlink(Write):
    """symlink(target, link): a new name holding a link (stored, or local where the rules ignore it)."""
    name = "symlink"

    def __init__(self, conn, target, path):
        super().__init__(conn, path, Link(target))
        self.name = "symlink"

    def describe(self):
        return f"symlink({self.data.target!r}, {self.path!r})"

    def step(self, st, prog, ctx):
        p = self.path
        res = []
        for s, out in self.branches(st, [p]):
            pk = kind(out, parent(p))
            if pk != "d":
                res.append((s, DONE, self.missing(ctx) if pk is None else err("NotADirectoryError", *THROUGH_LINK)))
            elif kind(out, p) is not None:
                res.append((s, DONE, err("FileExistsError")))
            else:
                res += self.make(s, p, self.data, ctx)
        return res


class Chmod(Call):
    """chmod by path (a link followed): a file's executable bit; a directory keeps its mode. A stored
    file's change is one operation of the service, a local file's (or an ignored file's local copy's)
    stays here."""
    name = "chmod"
    BY_PATH = True

    def __init__(self, conn, path, mode):
        super().__init__(conn)
        self.path, self.mode = path, mode

    def describe(self):
        return f"chmod({self.path!r}, {self.mode:o})"

    def step(self, st, prog, ctx):
        p = self.path
        res = []
        for s, out in self.branches(st, [p]):
            k = kind(out, p)
            if k is None:
                res.append((s, DONE, self.missing(ctx)))
                continue
            if k == "d":
                res.append((s, DONE, OK))
                continue
            v = out[p]
            if is_link(v):
                res.append((s, DONE, err(*THROUGH_LINK)))
                continue
            want = bool(self.mode & 0o111)
            if isinstance(v, Exe) == want and data_of(v) is not UNSTORED:
                res.append((s, DONE, OK))
                continue
            new = Exe(data_of(v)) if want and data_of(v) is not UNSTORED else data_of(v)
            conn = s.conns[self.conn]
            if p in conn.loc and (not self.sees_stored(s, p) or ignored(p)):
                s = s.copy()
                s.conns[self.conn].loc[p] = new
                res.append((s, DONE, OK))
                continue
            if data_of(v) is UNSTORED:
                res.append((s, DONE, OK))  # the mode it has may be the one asked for
            if ignored(p):
                # An ignored stored file a move brought here may have a local copy of its buffered
                # content (how much was buffered is timing): the mode changes there.
                local = s.copy()
                add_loc_dirs(local.conns[self.conn], p, False)
                local.conns[self.conn].loc[p] = new
                res += self.raced(s, ctx) + [(local, DONE, OK)]
            res += self.service_failures(s, ctx)
            s = s.copy()
            s.svc[s.conns[self.conn].change][p] = new
            s.record(self.conn, ("mode", p, want))
            res += self.committed(s, ctx) + [(s, DONE, OK)]
        return res


class Utimes(Call):
    """utimes by path (a link followed): found or not; the times are not kept."""
    name = "utimes"
    BY_PATH = True

    def __init__(self, conn, path):
        super().__init__(conn)
        self.path = path

    def describe(self):
        return f"utimes({self.path!r})"

    def step(self, st, prog, ctx):
        res = []
        for s, out in self.branches(st, [self.path]):
            k = kind(out, self.path)
            res.append((s, DONE, self.missing(ctx) if k is None else
                        err(*THROUGH_LINK) if k == "f" and is_link(out[self.path]) else OK))
        return res


def listing_order(call: Call, s: State, out: dict, at: str) -> list[str]:
    """A directory's names in the order the engine lists them: the stored entries, then the local ones."""
    return sorted(children(out, at), key=lambda n: (not call.sees_stored(s, join(at, n)), n))


class Cp(Call):
    """cp (a file: read, then a write of its content) and cp -r (a directory: each directory made by
    a mkdir, then listed; its files read and written and its links read and made, in listing order, its
    directories after). The first failure ends it; what it made stays."""
    name = "cp"
    PATHS = ("src", "dst")

    def __init__(self, conn, src, dst, recursive=False):
        super().__init__(conn)
        self.src, self.dst, self.recursive = src, dst, recursive

    def describe(self):
        return f"cp({self.src!r}, {self.dst!r}{', recursive' if self.recursive else ''})"

    def inner(self, call: Call) -> Call:
        call.outcome = self.outcome
        return call

    def then(self, results, after):
        """The steps of a part of the copy; once it succeeded, the copy goes on with `after`."""
        out = []
        for s2, p2, produced in results:
            if p2 != DONE:
                out.append((s2, p2, None))
            elif produced == OK and after != DONE:
                out.append((s2, after, None))
            else:
                out.append((s2, DONE, produced))
        return out

    def step(self, st, prog, ctx):
        res = []
        if prog[0] == "start":
            for s, out in self.branches(st, [self.src]):
                k = kind(out, self.src)
                if k is None:
                    res.append((s, DONE, self.missing(ctx)))
                elif k == "f" and is_link(out[self.src]):
                    res.append((s, DONE, err(*THROUGH_LINK)))
                elif k == "f":
                    res.append((s, ("write", data_of(out[self.src]), self.dst, ("start",), DONE), None))
                elif not self.recursive:
                    res.append((s, DONE, err("IsADirectoryError")))
                elif under(self.dst, self.src):
                    res.append((s, DONE, err("ValueError")))
                else:
                    res.append((s, ("tree", ((self.src, self.dst),), ()), None))
            return res
        if prog[0] == "write":
            _, data, to, inner_prog, after = prog
            w = self.inner(Write(self.conn, to, data))
            return self.then([(s2, ("write", data, to, p2, after) if p2 != DONE else DONE, o)
                              for s2, p2, o in w.step(st, inner_prog, ctx)], after)
        if prog[0] == "link":
            _, target, to, after = prog
            return self.then(self.inner(Symlink(self.conn, target, to)).step(st, ("start",), ctx), after)
        if prog[0] == "list":
            _, frm, to, stack = prog
            for s, out in self.branches(st, [frm]):
                k = kind(out, frm)
                if k is None:
                    res.append((s, DONE, self.missing(ctx)))
                    continue
                if k == "f":
                    res.append((s, DONE, err("NotADirectoryError", *THROUGH_LINK)))
                    continue
                names = listing_order(self, s, out, frm)
                pending = tuple((join(frm, n), join(to, n), "l" if is_link(out[join(frm, n)]) else "f")
                                for n in names if out[join(frm, n)] != DIR)
                dirs = tuple((join(frm, n), join(to, n)) for n in names if out[join(frm, n)] == DIR)
                res.append((s, ("tree", stack + dirs, pending), None))
            return res
        _, stack, pending = prog
        if pending:
            (frm, to, how), rest = pending[0], ("tree", stack, pending[1:])
            for s, out in self.branches(st, [frm]):
                k = kind(out, frm)
                v = out.get(frm)
                if k is None:
                    res.append((s, DONE, self.missing(ctx)))
                elif how == "l":
                    # readlink, then the link made with the same target
                    res.append((s, ("link", v.target, to, rest), None) if is_link(v) else
                               (s, DONE, err("ValueError", "OSError")))
                elif k == "d":
                    res.append((s, DONE, err("IsADirectoryError")))
                elif is_link(v):
                    res.append((s, DONE, err(*THROUGH_LINK)))
                else:
                    res.append((s, ("write", data_of(v), to, ("start",), rest), None))
            return res
        if stack:
            (frm, to), rest = stack[-1], stack[:-1]
            return self.then(self.inner(Mkdir(self.conn, to, False)).step(st, ("start",), ctx),
                             ("list", frm, to, rest))
        return [(st, DONE, OK)]


class BashRun(Call):
    """Bash.exec of a one-command script, as the steps of the filesystem calls its command makes.
    Its outcome is ("ok", (failed, stdout)); a script that ran out of time is cancelled. A command
    that wrote an existing stored file ends with its store, which a refused request fails."""
    name = "bash"
    PATHS = ()

    def __init__(self, conn, script: str, inner: Call, kind_: str, timeout_ms=None):
        super().__init__(conn)
        self.script, self.inner_call, self.kind, self.timeout_ms = script, inner, kind_, timeout_ms
        self.name = f"bash {kind_}"

    def describe(self):
        return f"bash({self.script!r}{f', timeout {self.timeout_ms} ms' if self.timeout_ms is not None else ''})"

    def variants(self, st, prog):
        inner_prog = prog[2] if prog[0] == "bash" else prog
        out = []
        for v in self.inner_call.variants(st, inner_prog):
            other = copy.copy(self)
            other.inner_call = v
            out.append(other)
        return out

    def failed_as(self, cls: str) -> bool:
        """A script that failed may have failed for any reason a step of its command can meet."""
        o = self.outcome
        return o is not None and (o[0] == "ok" and o[1][0] or o[0] == "err" and o[1] == cls)

    def inner_outcome(self):
        o = self.outcome
        if o is None or o[0] == "err":
            return o
        failed, stdout = o[1]
        if failed:
            return ("err", ANY_ERROR)
        return ("ok", stdout) if self.kind == "cat" else OK

    def as_script(self, produced):
        if produced[0] == "err":
            return ("ok", (True, b""))
        if self.kind == "cat":
            return ("ok", (False, produced[1]))
        if self.kind == "ls":
            return ("ok", (False, b"".join(n.encode() + b"\n" for n in produced[1] if not n.startswith("."))))
        return ("ok", (False, b""))

    def run_inner(self, call, st, prog, ctx, stage, after=DONE, stored=False):
        call.outcome = self.inner_outcome()
        res = []
        for s2, p2, produced in call.step(st, prog, ctx):
            if p2 != DONE:
                res.append((s2, ("bash", stage, p2, stored), None))
            elif produced == OK and after != DONE:
                res.append((s2, after, None))
            else:
                res.append((s2, DONE, self.as_script(produced)))
                if (stored and produced == OK and (ctx.refusal or ctx.record_refusal)
                        and self.failed_as("Injected")):
                    # The command ends with a store of the stored file it wrote (its status says
                    # whether its writes were kept): a refusal, or a refused recording of the
                    # store, fails the script, and the write stands (its content stays buffered,
                    # stored again later).
                    res.append((s2, DONE, ("ok", (True, b""))))
        return res

    def step(self, st, prog, ctx):
        inner = self.inner_call
        if prog[0] == "bash":
            _, stage, inner_prog, stored = prog
            if stage == "truncate":
                w = Write(self.conn, inner.path, b"")
                return self.run_inner(w, st, inner_prog, ctx, "truncate", ("bash", "append", ("start",), stored),
                                      stored)
            return self.run_inner(inner, st, inner_prog, ctx, stage, stored=stored)
        if self.kind not in ("echo", "printf"):
            return self.run_inner(inner, st, prog, ctx, "inner")
        # A redirection looks at the file (and, when it is missing, at its directory) first. An
        # existing file the rules do not keep local is written into the write buffer, and stored
        # when the command ends.
        res = []
        for s, out in self.branches(st, [inner.path]):
            k = kind(out, inner.path)
            stored = k == "f" and not inner.ign(inner.path)
            if k == "d" or (k is None and kind(out, parent(inner.path)) != "d"):
                res.append((s, DONE, ("ok", (True, b""))))
            elif k == "f" and self.kind == "echo":
                res.append((s, ("bash", "truncate", ("start",), stored), None))
            else:
                res.append((s, ("bash", "append", ("start",), stored), None))
        return res


class NewChange(Call):
    """new_change at a bookmark: the connection's buffered content is stored in its change first, then
    it works in a new change holding the bookmark's tree, with nothing local. Cancelled, it switched
    whole (the test then gives it the outcome of a call that returned the change it reports) or
    changed nothing; the same holds for EditChange."""
    name = "new_change"
    PATHS = ()

    def __init__(self, conn, bookmark):
        super().__init__(conn)
        self.bookmark = bookmark

    def describe(self):
        return f"new_change(bookmark={self.bookmark!r})"

    def step(self, st, prog, ctx):
        if self.bookmark not in st.bookmarks:
            return [(st, DONE, err("OSError"))]
        if self.outcome is None or self.outcome[0] != "ok":
            return [(st, DONE, err(self.outcome[1] if self.outcome else "OSError"))]
        s = st.copy()
        s.svc[self.outcome[1]] = dict(s.bookmarks[self.bookmark])
        s.conns[self.conn] = Conn(self.outcome[1])
        return [(s, DONE, ("ok", self.outcome[1]))]


class EditChange(Call):
    """edit_change to another connection's change: its tree, nothing local."""
    name = "edit_change"
    PATHS = ()

    def __init__(self, conn, of, areas):
        super().__init__(conn)
        self.of = of  # the connection whose change this one switches to
        self.change = None  # filled when the call is made
        self.areas = areas

    def describe(self):
        return f"edit_change(to {self.of}'s change {self.change})"

    def step(self, st, prog, ctx):
        if self.cancelled() and self.change == st.conns[self.conn].change:
            # Onto the change the connection is on: it switched whole (its local entries gone) or
            # changed nothing; the change it reports afterwards cannot tell which.
            s = st.copy()
            s.conns[self.conn] = Conn(self.change)
            s.scope_shared(self.areas)
            return [(st, DONE, err("Cancelled")), (s, DONE, err("Cancelled"))]
        if self.outcome is None or self.outcome[0] != "ok":
            return [(st, DONE, err(self.outcome[1] if self.outcome else "OSError"))]
        if self.change not in st.svc:
            return []
        s = st.copy()
        s.conns[self.conn] = Conn(self.change)
        s.scope_shared(self.areas)
        return [(s, DONE, ("ok", self.change))]


class Bookmark(Call):
    """create_bookmark: the connection's buffered content is stored, then the bookmark names its
    change's commit."""
    name = "create_bookmark"
    PATHS = ()

    def __init__(self, conn, bookmark):
        super().__init__(conn)
        self.bookmark = bookmark

    def describe(self):
        return f"create_bookmark({self.bookmark!r})"

    def step(self, st, prog, ctx):
        if self.outcome is not None and self.outcome[0] == "err":
            return [(st, DONE, err(self.outcome[1]))]
        s = st.copy()
        s.bookmarks[self.bookmark] = frozenset(s.svc[s.conns[self.conn].change].items())
        return [(s, DONE, OK)]


def check_trees(st: State, call) -> None:
    """Every entry of a tree sits in a directory of that tree (a fault of the model otherwise)."""
    for ch, tree in st.svc.items():
        for p in tree:
            for a in ancestors(p):
                assert tree.get(a) == DIR, f"model: {call.describe()} left {p} without its directory {a}"


class TooMany(Exception):
    """The batch has more linearizations than the model follows."""


def explore(states: list[State], batch: list[Call], ctx: Ctx, limit: int = 200000) -> tuple[list[State], int]:
    """Every state a linearization of the batch's steps reaches in which each call ends as it really
    ended, from any of `states`; a call that ended before another began is ordered before it. Returns
    the states (without duplicates) and the number of search nodes visited."""
    found: dict = {}
    seen = set()
    nodes = 0
    before = [[j for j, o in enumerate(batch) if o.ended < c.began] for c in batch]
    for start in states:
        start = start.copy()
        start.moves = ()
        stack = [(start, tuple(c.start() for c in batch))]
        while stack:
            s, progs = stack.pop()
            k = (s.key(), progs)
            if k in seen:
                continue
            seen.add(k)
            nodes += 1
            if nodes > limit:
                raise TooMany(f"more than {limit} search nodes")
            if all(p == DONE for p in progs):
                s = s.copy()
                s.moves = ()
                found.setdefault(s.key(), s)
                continue
            for i, call in enumerate(batch):
                p = progs[i]
                if p == DONE:
                    continue
                if p == ("start",) and any(progs[j] != DONE for j in before[i]):
                    continue
                if call.cancelled():
                    # Stopped here by its cancellation: what its steps so far did stays.
                    stack.append((s, progs[:i] + (DONE,) + progs[i + 1:]))
                if ctx.read_refusal and call.failed_as("Injected"):
                    # A step that reads a tree or a file fails there, changing nothing more.
                    stack.append((s, progs[:i] + (DONE,) + progs[i + 1:]))
                for variant in call.variants(s, p):
                    for s2, p2, produced in variant.step(s, p, ctx):
                        if p2 == DONE and not call.matches(produced):
                            continue
                        check_trees(s2, variant)
                        stack.append((s2, progs[:i] + (p2,) + progs[i + 1:]))
    return list(found.values()), nodes
