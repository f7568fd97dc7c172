"""Start the local version-control service (kivo-devserver) and drive its control API from Python.

    server = DevServer.start(fixture)          # free loopback ports; stop() or use as a context manager
    server.grpc, server.grpc_url, server.rest, server.http
    server.control.fault("GetBlob", status=14, times=2)
    server.control.log("ApplyOps")[0]["fields"]
    server.control.add_repo("acme", {"name": "t1", "commits": [...], "bookmarks": {"main": "c1"}})
    server.control.tree("acme", "t1")["entries"]      # the service's own view, not our client's

The process serves until its stdin closes; stop() closes it and waits.
"""
from __future__ import annotations

import asyncio
import contextlib
import json
import os
import pathlib
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request
from typing import Any, Callable

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("KIVO_BUILD_DIR", ROOT / "build"))
BINARY = pathlib.Path(os.environ.get("KIVO_DEVSERVER_PATH", BUILD_DIR / "devserver" / "kivo-devserver"))
BASIC_FIXTURE = ROOT / "tests" / "fixtures" / "devserver" / "basic.json"
TEST_API_KEY = "test-key"
# How long a test waits for what must happen (a call reaching a gate, a state of the service): a bound
# that only a hang meets, never a slow or busy machine.
PATIENCE_S = 120


def blob_fields(oid: str) -> dict:
    """The request fields of a GetBlob of the blob `oid` (hex): a gate's or a fault's `match`."""
    return {"blob_oid": {"value": oid}}


class ControlError(RuntimeError):
    """A control request the service refused: `status` is the HTTP status, `message` its error text."""

    def __init__(self, method: str, path: str, status: int, body: bytes) -> None:
        try:
            message = json.loads(body)["error"]
        except (ValueError, KeyError, TypeError):
            message = body.decode(errors="replace")
        super().__init__(f"control {method} {path}: {status} {message}")
        self.status = status
        self.message = message


class Control:
    """Client of the control port: faults, gates, request log, counters, reset, store summary, and the
    store as tests seed and check it (add_repo, set_prune_empty_dirs, tree, read_file, repo)."""

    def __init__(self, url: str, token: str) -> None:
        self.url = url
        self.token = token

    def raw_request(self, method: str, path: str, body: Any = None, timeout: float = 60) -> bytes:
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"X-Control-Token": self.token,
                                              "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return resp.read()
        except urllib.error.HTTPError as e:
            raise ControlError(method, path, e.code, e.read()) from None

    def request(self, method: str, path: str, body: Any = None, timeout: float = 60) -> Any:
        return json.loads(self.raw_request(method, path, body, timeout) or b"null")

    # faults
    def fault(self, method: str = "*", **fields: Any) -> None:
        """gRPC fault: status, times, skip, probability (chance a matching call is hit), delay_ms, message, after_apply, break_after_chunks,
        oversized_bytes, malformed (list of "empty", "clear:<path>", "id_length:<path>:<n>"), match (request fields the
        calls it is about hold, as the log shows them: {"blob_oid": {"value": oid}})."""
        self.request("POST", "/control/faults", {"method": method, **fields})

    def faults_taken(self) -> int:
        """How many gRPC calls met a fault since the last reset."""
        return self.request("GET", "/control/faults")["taken"]

    def http_fault(self, route: str = "*", **fields: Any) -> None:
        """REST fault: status, times, skip, delay_ms, body, content_type. Routes: list_repos, get_repo."""
        self.request("POST", "/control/http_faults", {"route": route, **fields})

    def clear_faults(self) -> None:
        self.request("DELETE", "/control/faults")

    # gates
    def close_gate(self, method: str, match: dict | None = None) -> None:
        """Holds later calls of `method`; with `match`, only those whose request fields hold it (as the log
        shows them: {"blob_oid": {"value": oid}}), and the others pass."""
        self.request("POST", f"/control/gates/{method}/close", {} if match is None else {"match": match})

    def open_gate(self, method: str) -> None:
        self.request("POST", f"/control/gates/{method}/open", {})

    def release(self, method: str, count: int = 1) -> None:
        self.request("POST", f"/control/gates/{method}/release", {"count": count})

    def held(self, method: str) -> int:
        return self.request("GET", f"/control/gates/{method}")["held"]

    def wait_held(self, method: str, count: int = 1, timeout_ms: int = PATIENCE_S * 1000) -> bool:
        return self.request("POST", f"/control/gates/{method}/wait",
                            {"count": count, "timeout_ms": timeout_ms}, timeout=timeout_ms / 1000 + 30)["ok"]

    # log and counters
    def log(self, method: str | None = None) -> list[dict]:
        path = "/control/log" + (f"?method={method}" if method else "")
        return self.request("GET", path)

    def calls_about(self, org: str, repo: str | None, method: str | None = None) -> list[dict]:
        """log() without the calls that name another repository (repo None: any repository): a test's own
        calls, where an earlier test's engine may still be storing its writes or reading ahead."""
        kept = {None, "", self.repo(org, repo)["id"]} if repo is not None else {None, ""}
        return [call for call in self.log(method) if call.get("fields", {}).get("repo_id") in kept]

    def of_repo(self, org: str, repo: str, **fields: Any) -> dict:
        """A gate's match naming only the calls about this repository (and holding `fields`): an engine
        of an earlier test may still be storing its writes or reading ahead, and a call of its must not
        be held, counted or let through at this test's gate."""
        return {"repo_id": self.repo(org, repo)["id"], **fields}

    def counters(self) -> dict[str, int]:
        return self.request("GET", "/control/counters")

    def wait_count(self, method: str, count: int, timeout_ms: int = PATIENCE_S * 1000) -> bool:
        return self.request("POST", "/control/wait_count",
                            {"method": method, "count": count, "timeout_ms": timeout_ms}, timeout=timeout_ms / 1000 + 30)["ok"]

    def wait_until(self, check: Callable[[], bool], what: str) -> None:
        """Asks `check` (which reads the service through this control) until it holds; AssertionError
        naming `what` when it still does not after PATIENCE_S."""
        deadline = time.monotonic() + PATIENCE_S
        while not check():
            if time.monotonic() > deadline:
                raise AssertionError(f"{what} (waited {PATIENCE_S} s)")
            time.sleep(0.02)

    def reset(self, store: bool = True) -> None:
        """Clears faults, gates, log and counters; with store, reloads the fixture."""
        self.request("POST", "/control/reset", {"store": store})

    def store(self) -> dict:
        """Repositories with their ids, refs and changes."""
        return self.request("GET", "/control/store")

    # the store, seeded and read without a client of the service
    def add_repo(self, org: str, repo: dict) -> dict:
        """Adds one repository object of the fixture format to `org` (made when missing); answers the
        repository as repo() does. ControlError 409 when the name or id is taken, 400 when malformed."""
        return self.request("POST", "/control/repos", {"org": org, "repo": repo})

    def options(self) -> dict:
        return self.request("GET", "/control/options")

    def set_prune_empty_dirs(self, on: bool = True) -> None:
        """Whether operations remove the directories they leave empty (until the next store reset)."""
        self.request("POST", "/control/options", {"prune_empty_dirs": on})

    @staticmethod
    def _query(org: str, repo: str, **selectors: str | None) -> str:
        fields = {"org": org, "repo": repo, **{k: v for k, v in selectors.items() if v is not None}}
        return urllib.parse.urlencode(fields, quote_via=urllib.parse.quote)

    def tree(self, org: str, repo: str, *, change: str | None = None, bookmark: str | None = None,
             commit: str | None = None) -> dict:
        """The whole tree of a revision: {"change_id", "commit", "tree", "entries": [{"path", "kind",
        "mode", "oid", "size"}], "conflicts"}. Without a selector, the working tree of the change whose
        current commit is newest (the one a client created or snapshotted last); `change` reads that
        change's working tree (32 letters k..z or 32 hex digits), `bookmark` and `commit` a commit's tree."""
        return self.request("GET", "/control/tree?" + self._query(org, repo, change=change, bookmark=bookmark,
                                                                   commit=commit))

    def files(self, org: str, repo: str, **selector: str | None) -> dict[str, tuple[str, str, str]]:
        """tree() as {path: (kind, mode, oid)}."""
        return {e["path"]: (e["kind"], e["mode"], e["oid"]) for e in self.tree(org, repo, **selector)["entries"]}

    def read_file(self, org: str, repo: str, path: str, *, change: str | None = None,
                  bookmark: str | None = None, commit: str | None = None) -> bytes:
        """The bytes of a file (a link: its target) at a revision chosen as in tree()."""
        return self.raw_request("GET", "/control/file?" + self._query(org, repo, path=path, change=change,
                                                                       bookmark=bookmark, commit=commit))

    def read_blob(self, org: str, repo: str, oid: str) -> bytes:
        return self.raw_request("GET", "/control/file?" + self._query(org, repo, oid=oid))

    def repo(self, org: str, repo: str) -> dict:
        """The repository's ids, refs ({"refs/heads/<name>": {"target", "change_id"}}) and changes
        (newest current commit first: "change_id", "commit", "parents", "tree", "message", ...)."""
        return self.request("GET", "/control/repo?" + self._query(org, repo))


class DevServer:
    def __init__(self, proc: subprocess.Popen, addresses: dict) -> None:
        self.proc = proc
        self.addresses = addresses
        self.grpc: str = addresses["grpc"]          # "127.0.0.1:PORT"
        self.grpc_url: str = addresses["grpc_url"]  # "http://127.0.0.1:PORT"
        self.http: str = addresses["http"]          # REST base without "/v1"
        self.rest: str = addresses["rest"]          # http + "/v1"
        self.api_key = TEST_API_KEY
        self.control = Control(addresses["control"], addresses["control_token"])

    @classmethod
    def start(cls, fixture: os.PathLike | str = BASIC_FIXTURE, *, page_size: int = 2, chunk_size: int = 4,
              prune_empty_dirs: bool = False, extra_args: list[str] | None = None,
              binary: os.PathLike | str = BINARY) -> "DevServer":
        if not pathlib.Path(binary).exists():
            raise RuntimeError(f"{binary} is not built (make build)")
        args = [str(binary), "--fixture", str(fixture), "--page-size", str(page_size),
                "--chunk-size", str(chunk_size), *(["--prune-empty-dirs"] if prune_empty_dirs else []),
                *(extra_args or [])]
        proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = proc.stdout.readline()
        if not line:
            proc.wait(timeout=10)
            raise RuntimeError(f"kivo-devserver exited with {proc.returncode} before reporting its addresses")
        return cls(proc, json.loads(line))

    def alive(self) -> bool:
        return self.proc.poll() is None

    def stop(self) -> int:
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        return self.proc.returncode

    def __enter__(self) -> "DevServer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


@contextlib.contextmanager
def gate_closed(control: "Control", method: str, match: Any = None):
    """The service holds every `method` call (with `match`: those whose request fields hold it) until
    the block ends."""
    control.close_gate(method, match)
    try:
        yield
    finally:
        control.open_gate(method)


async def start_held(control: "Control", method: str, call, count: int = 1) -> asyncio.Future:
    """Starts `call` and waits until the service holds `count` calls at the closed gate of `method`."""
    task = asyncio.ensure_future(call)
    assert await asyncio.to_thread(control.wait_held, method, count)
    return task
