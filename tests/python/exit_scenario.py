"""Short-lived writer processes that end in different ways, run two at a time against one local service.

Each process connects without a disk cache, writes FILES new files into a repository and then ends:
  sleep     calls current_change, sleeps SLEEP_S seconds, returns (the writes are stored by then)
  buffered  returns at once after the last write (the exit store stores what is still buffered)
  sys_exit  calls sys.exit(0) inside the loop, after half of the files
Used by tests/python/test_exit_modes.py and by the stress driver tests/sanitizers/exit_stress.py.
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
import uuid

ORG = "acme"
FILES = 10
SLEEP_S = 2
MODES = ("sleep", "buffered", "sys_exit")

PROGRAM = """
import asyncio, json, sys, time
args = json.loads(sys.argv[1])
sys.path.insert(0, args["build"])
from _native import KivoConfig, _NativeKivoFileSystem as FS

async def main():
    fs = await FS.connect(KivoConfig("acme", args["key"], [], mounted_repos=[args["repo"]],
                                     api_base_url=args["rest"], vcs_url=args["grpc"]))
    for i in range(args["files"]):
        if args["mode"] == "sys_exit" and i == args["files"] // 2:
            sys.exit(0)
        await fs.write(f"/acme/{args['repo']}/{args['name']}-{i}.txt", f"{args['name']} {i}\\n".encode())
    if args["mode"] == "sleep":
        await fs.current_change(args["repo"])
        time.sleep(args["sleep"])

asyncio.run(main())
"""

# Lines on standard error that mean memory went wrong or the process crashed.
FAULT_MARKS = ("AddressSanitizer", "LeakSanitizer", "runtime error:", "double free", "corruption",
               "free(): ", "Fatal crash", "Fatal Python error", "Segmentation fault")


def add_repo(control) -> str:
    name = "exit-" + uuid.uuid4().hex[:10]
    control.add_repo(ORG, {"name": name, "default_bookmark": "main",
                           "commits": [{"id": "c1", "message": "seed", "files": {"seed.txt": "seed\n"}}],
                           "bookmarks": {"main": "c1"}})
    return name


def stored_count(mode: str) -> int:
    """How many of a process's files end up stored."""
    return FILES // 2 if mode == "sys_exit" else FILES


def start(server, build_dir, repo: str, name: str, mode: str, env: dict | None = None) -> subprocess.Popen:
    args = {"build": str(build_dir), "key": server.api_key, "rest": server.rest, "grpc": server.grpc_url,
            "repo": repo, "name": name, "mode": mode, "files": FILES, "sleep": SLEEP_S}
    return subprocess.Popen([sys.executable, "-c", PROGRAM, json.dumps(args)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**(os.environ if env is None else env), "PYTHONUNBUFFERED": "1"})


def run_pair(server, build_dir, mode: str, timeout: float = 300, env: dict | None = None):
    """Two processes at once on one fresh repository: [(name, returncode, stderr)] and the repository."""
    repo = add_repo(server.control)
    procs = [(name, start(server, build_dir, repo, name, mode, env)) for name in ("p0", "p1")]
    results = []
    for name, proc in procs:
        try:
            _, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
            err += "\n(killed: no exit within the timeout)"
        results.append((name, proc.returncode, err))
    return results, repo


def faults(returncode: int, stderr: str) -> list[str]:
    """What is wrong with one process's end: empty when it exited 0 with no fault on standard error."""
    found = [f"exit status {returncode}"] if returncode != 0 else []
    found += [line for line in stderr.splitlines() if any(mark in line for mark in FAULT_MARKS)]
    return found
