"""Soak: several asyncio tasks read, write, append, move and remove files in two repositories and run bash
scripts over them while the local service fails about a fifth of its calls with codes the client retries,
delays some, breaks blob streams mid-way, and is unreachable once for a few seconds (a proxy in front of
its gRPC port drops every connection and refuses new ones). Every task keeps to its own directory, so
the test's model of each repository is exact: at the end, once the write buffer has drained, the service
holds exactly the model's files, no call that reported success is lost and no call raised.

The client retries a transient failure for at most 30 s per call (its default retry policy), so a call that
meets the outage and then several injected faults in a row may rightly give up: the next delay (up to 12.5 s)
would pass the bound. Such a failure is allowed only for an operation that ran at least RETRY_GIVE_UP_S and
reports a retried code; the names it touched become unknown to the model (the service may or may not hold
the change) and the final check leaves them out. Any other error fails the test.

`make test` runs a short round; `make soak` (KIVO_SOAK=long) a long one. Figures are printed."""
import asyncio
import hashlib
import os
import random
import threading
import time
import uuid

import pytest

from kivo_devserver import PATIENCE_S, DevServer
from _native import KivoConfig, _NativeKivoFileSystem as FS

pytestmark = pytest.mark.soak

ORG = "acme"
LONG = os.environ.get("KIVO_SOAK") == "long"
DURATION_S = 240 if LONG else 25
TASKS_PER_REPO = 4 if LONG else 3
SEED_FILES = 24
OUTAGE_S = 3.0
DRAIN_BOUND_S = PATIENCE_S  # the write buffer drains in seconds: only a fault meets it
TRANSIENT = (4, 8, 13, 14)  # the codes the client retries
# How the client describes those codes in an error.
TRANSIENT_TEXTS = ("Deadline expired before operation could complete", "Some resource has been exhausted",
                   "Internal error", "The service is currently unavailable")
# A call stops retrying once its elapsed time plus the next delay (at most 10 s + 25 %) would pass 30 s.
RETRY_GIVE_UP_S = 30 - 12.5
TEXT_BYTES = b"abcdefghijklmnopqrstuvwxyz0123456789 \n"


def git_oid(data: bytes) -> str:
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


class Proxy:
    """A TCP forwarder in front of the service's gRPC port, on a thread of its own. outage() drops every
    connection and stops listening for a while, then listens on the same port again."""

    def __init__(self, target_port: int) -> None:
        self.target_port = target_port
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.transports: set = set()
        self.server = None
        self.port = 0
        self.call(self._listen())
        self.port = self.server.sockets[0].getsockname()[1]

    def call(self, coro, timeout: float = 30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    async def _listen(self) -> None:
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", self.port, reuse_address=True)

    async def _pump(self, reader, writer) -> None:
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.transport.abort()

    async def _serve(self, reader, writer) -> None:
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        except OSError:
            writer.transport.abort()
            return
        pair = {writer.transport, up_writer.transport}
        self.transports |= pair
        await asyncio.gather(self._pump(reader, up_writer), self._pump(up_reader, writer))
        self.transports -= pair

    async def _outage(self, seconds: float) -> None:
        self.server.close()
        for transport in list(self.transports):
            transport.abort()
        await asyncio.sleep(seconds)
        await self._listen()

    def outage(self, seconds: float) -> None:
        self.call(self._outage(seconds), timeout=seconds + 30)

    def close(self) -> None:
        async def stop():
            self.server.close()
            for transport in list(self.transports):
                transport.abort()
        self.call(stop())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


class Figures:
    def __init__(self) -> None:
        self.ops: dict[str, int] = {}
        self.bytes_written = 0
        self.bytes_read = 0
        self.slowest = (0.0, "")  # seconds, operation

    def timed(self, op: str, seconds: float) -> None:
        self.slowest = max(self.slowest, (seconds, op))

    def count(self, op: str) -> None:
        self.ops[op] = self.ops.get(op, 0) + 1


class ScriptFailed(OSError):
    """A script ended with a status or wrote to standard error: a filesystem failure inside a script is
    reported there (the text names the I/O error, not the service's status)."""


def gave_up_after_retries(e: OSError, took: float) -> bool:
    if took < RETRY_GIVE_UP_S:
        return False
    return isinstance(e, ScriptFailed) or any(t in str(e) for t in TRANSIENT_TEXTS)


class Worker:
    """One task: its own directory of one repository, and the exact model of the files in it."""

    def __init__(self, fs, repo: str, name: str, seeded: dict[str, bytes], rng: random.Random, figures: Figures):
        self.fs, self.repo, self.rng, self.figures = fs, repo, rng, figures
        self.dir = f"/{ORG}/{repo}/{name}"
        self.model = dict(seeded)  # file name in self.dir -> content
        self.unknown: set[str] = set()  # names an operation that gave up left in an unknown state
        self.touching: tuple[str, ...] = ()
        self.next_name = 0
        self.history: list[str] = []  # what this task did, for the message of a failed check

    async def second_look(self, path: str, name: str) -> str:
        """What a failed check saw, looked at again: for the failure's message."""
        st = await self.fs.stat(path)
        again = await self.fs.read(path)
        prefix = len(again) <= len(self.model[name]) and self.model[name].startswith(again)
        # The name's own lines, and those of the names it was moved from.
        names, lines = {name}, []
        for h in reversed(self.history):
            parts = h.split()
            touched = {p.split("=")[0] for p in parts[2:]}
            if names & touched:
                lines.append(h)
                if parts[1] in ("mv", "bash-copy"):
                    names |= touched
        history = "; ".join(reversed(lines))
        return (f"stat size {st.size}, read again {len(again)} bytes (a prefix of the model's: {prefix}); "
                f"history: {history}")

    def gave_up(self) -> None:
        """The last operation failed after its retries: forget what it touched."""
        for name in self.touching:
            self.model.pop(name, None)
            self.unknown.add(name)

    def fresh_name(self) -> str:
        self.next_name += 1
        return f"f{self.next_name:05d}.bin"

    def text(self, size: int) -> bytes:
        # Text: the bash interpreter reads only UTF-8 files.
        return bytes(self.rng.choices(TEXT_BYTES, k=size))

    def content(self) -> bytes:
        return self.text(self.rng.choice([0, 1, 7, 300, 4096, 20000, 70000]))

    def some_file(self):
        return self.rng.choice(sorted(self.model)) if self.model else None

    async def bash(self, script: str):
        r = await self.fs.bash(cwd=self.dir).exec(script)
        if (r.exit_code, r.stderr) != (0, b""):
            raise ScriptFailed(None, f"{script}: status {r.exit_code}: {r.stderr.decode(errors='replace')}")
        return r

    async def step(self) -> None:
        began = time.monotonic()
        op = self.rng.choices(["write", "append", "read", "mv", "rm", "bash-copy", "bash-count", "readdir"],
                              [5, 4, 6, 2, 1, 2, 2, 1])[0]
        name = self.some_file()
        if op in ("write",) or name is None:
            op, name = "write", (name if name and self.rng.random() < 0.4 else self.fresh_name())
        path = f"{self.dir}/{name}"
        self.touching = (name,)
        if op == "write":
            data = self.content()
            await self.fs.write(path, data)
            self.model[name] = data
            self.figures.bytes_written += len(data)
        elif op == "append":
            data = self.text(self.rng.choice([1, 50, 5000]))
            await self.fs.append(path, data)
            self.model[name] += data
            self.figures.bytes_written += len(data)
        elif op == "read":
            got = await self.fs.read(path)
            if got != self.model[name]:
                raise AssertionError(f"read {path}: {len(got)} bytes, model has {len(self.model[name])}; "
                                     f"{await self.second_look(path, name)}")
            self.figures.bytes_read += len(got)
        elif op == "mv":
            target = self.fresh_name()
            self.touching = (name, target)
            await self.fs.mv(path, f"{self.dir}/{target}")
            self.model[target] = self.model.pop(name)
        elif op == "rm":
            await self.fs.rm(path)
            del self.model[name]
        elif op == "bash-copy":
            target = self.fresh_name()
            self.touching = (target,)
            await self.bash(f"cat {name} > {target} && printf 'tag' >> {target}")
            self.model[target] = self.model[name] + b"tag"
            self.figures.bytes_written += len(self.model[target])
        elif op == "bash-count":
            self.touching = ()
            r = await self.bash(f"wc -c < {name}")
            if int(r.stdout) != len(self.model[name]):
                raise AssertionError(f"wc -c {path}: {r.stdout!r}, model has {len(self.model[name])}; "
                                     f"{await self.second_look(path, name)}")
        elif op == "readdir":
            self.touching = ()
            listed = set(await self.fs.readdir(self.dir)) - self.unknown
            assert sorted(listed) == sorted(self.model), self.dir
        self.figures.count(op)
        self.figures.timed(op, time.monotonic() - began)
        names = dict.fromkeys((name, *self.touching))
        sizes = " ".join(f"{n}={len(self.model[n]) if n in self.model else '-'}" for n in names)
        self.history.append(f"{time.monotonic():.2f} {op} {sizes}")


def seed_repo(server, rng: random.Random, workers: int) -> tuple[str, dict[str, dict[str, bytes]]]:
    """A fresh repository whose worker directories hold files the client has to download."""
    name = "soak-" + uuid.uuid4().hex[:8]
    seeded = {f"w{w}": {f"seed{i:03d}.bin": rng.randbytes(rng.choice([10, 3000, 40000]))
                        for i in range(SEED_FILES)} for w in range(workers)}
    files = {f"{d}/{f}": data.hex() for d, entries in seeded.items() for f, data in entries.items()}
    # Files are given as text in a fixture: seed hex text and keep it as the bytes the model holds.
    seeded = {d: {f: data.hex().encode() for f, data in entries.items()} for d, entries in seeded.items()}
    server.control.add_repo(ORG, {"name": name, "default_bookmark": "main",
                                  "commits": [{"id": "c1", "message": "seed", "files": files}],
                                  "bookmarks": {"main": "c1"}})
    return name, seeded


def service_matches(server, repo: str, model: dict[str, bytes], unknown: set[str]) -> bool:
    held = {p: oid for p, (kind, _, oid) in server.control.files(ORG, repo).items()
            if kind == "file" and p not in unknown}
    return held == {p: git_oid(data) for p, data in model.items()}


def test_nothing_is_lost_under_faults_delays_broken_streams_and_an_outage():
    rng = random.Random(int(os.environ.get("KIVO_SOAK_SEED", "29")))
    server = DevServer.start(page_size=50, chunk_size=8192)
    proxy = Proxy(int(server.grpc.rsplit(":", 1)[1]))
    figures = Figures()
    try:
        repos = [seed_repo(server, rng, TASKS_PER_REPO) for _ in range(2)]
        control = server.control
        # About one call in five fails with a retried code; spared calls may meet a delay.
        for status, chance in ((14, 0.10), (13, 0.04), (4, 0.03), (8, 0.03)):
            control.fault("*", status=status, probability=chance, times=-1, message="soak")
        control.fault("ApplyOps", status=14, after_apply=True, probability=0.05, times=-1)
        control.fault("GetBlob", break_after_chunks=1, status=14, probability=0.3, times=-1)
        control.fault("*", delay_ms=40, probability=0.1, times=-1)

        config = KivoConfig(ORG, server.api_key, [], api_base_url=server.rest,
                            vcs_url=f"http://127.0.0.1:{proxy.port}")

        async def run():
            fs = await FS.connect(config)
            workers = [Worker(fs, repo, d, files, random.Random(rng.random()), figures)
                       for repo, seeded in repos for d, files in seeded.items()]
            deadline = time.monotonic() + DURATION_S

            async def loop(worker):
                while time.monotonic() < deadline:
                    began = time.monotonic()
                    try:
                        await worker.step()
                    except OSError as e:
                        took = time.monotonic() - began
                        if not gave_up_after_retries(e, took):
                            raise OSError(e.errno, f"{e} (after {took:.1f} s)") from e
                        worker.gave_up()
                        figures.count("gave up after retrying")

            async def outage():
                await asyncio.sleep(DURATION_S / 3)
                await asyncio.to_thread(proxy.outage, OUTAGE_S)
                figures.count("outage")

            await asyncio.gather(*(loop(w) for w in workers), outage())
            return fs, workers

        began = time.monotonic()
        fs, workers = asyncio.run(run())
        ran = time.monotonic() - began
        taken = control.faults_taken()
        failed_calls = sum(1 for e in control.log() if e["status"] in TRANSIENT)
        control.clear_faults()

        models = {repo: {} for repo, _ in repos}
        unknown = {repo: set() for repo, _ in repos}
        for w in workers:
            d = w.dir.rsplit('/', 1)[1]
            models[w.repo].update({f"{d}/{n}": data for n, data in w.model.items()})
            unknown[w.repo].update(f"{d}/{n}" for n in w.unknown)
        bound = time.monotonic() + DRAIN_BOUND_S
        while not all(service_matches(server, repo, model, unknown[repo]) for repo, model in models.items()):
            assert time.monotonic() < bound, "the service does not hold the model's files after the drain bound"
            time.sleep(0.5)
        verified = 0
        for repo, model in models.items():
            for path, data in model.items():
                assert server.control.read_file(ORG, repo, path) == data, f"{repo}/{path}"
                verified += len(data)
        del fs
        print(f"\nsoak ({'long' if LONG else 'short'}): {sum(figures.ops.values())} operations in {ran:.1f} s "
              f"{dict(sorted(figures.ops.items()))}; faults met at the service: {taken} "
              f"(of which calls failed with a retried code, so retried by the client: {failed_calls}); "
              f"bytes written {figures.bytes_written}, read back {figures.bytes_read}, "
              f"verified at the service {verified} in {sum(len(m) for m in models.values())} files; "
              f"slowest operation: {figures.slowest[1]} {figures.slowest[0]:.1f} s")
    finally:
        proxy.close()
        server.stop()
