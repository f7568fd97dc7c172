"""Demo of `_native` against the local version-control service that `make demo` starts.

The Makefile passes the service's addresses as the JSON line it printed, in KIVO_DEVSERVER.
"""
import asyncio
import json
import os
import pathlib
import sys
import time
import urllib.error
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("KIVO_BUILD_DIR", str(ROOT / "build")))

import _native  # noqa: E402


def service_addresses() -> dict:
    text = os.environ.get("KIVO_DEVSERVER")
    if not text:
        sys.exit("KIVO_DEVSERVER is not set: run this through `make demo`")
    return json.loads(text)


def demo_api_key() -> str:
    fixture = json.loads((ROOT / "examples" / "fixture.json").read_text())
    return fixture["api_keys"][0]["key"]


def main() -> None:
    print(f"_native loaded from {_native.__file__}")
    print("offers:", ", ".join(_native.__all__))

    service = service_addresses()
    print(f"version-control service: gRPC {service['grpc_url']}, REST {service['rest']}")
    request = urllib.request.Request(service["rest"] + "/demo/repos",
                                     headers={"Authorization": f"Bearer {demo_api_key()}"})
    with urllib.request.urlopen(request, timeout=10) as resp:
        repos = json.load(resp)["repos"]
    for repo in repos:
        print(f"  demo/{repo['name']}: default bookmark {repo['default_bookmark']}, tags {repo['tags']}")

    config = _native.KivoConfig("demo", demo_api_key(), [_native.RepoConfig(r["name"]) for r in repos],
                                api_base_url=service["rest"], vcs_url=service["grpc_url"])
    asyncio.run(tour(config))


async def tour(config) -> None:
    fs = await _native._NativeKivoFileSystem.connect(config)
    print(f"connected: {type(fs).__name__} over demo/{', demo/'.join(r.name for r in config.repos)}")
    print("/demo:", await fs.readdir("/demo"))
    print("/demo/website:", await fs.readdir("/demo/website"))
    readme = await fs.read("/demo/website/README.md")
    print(f"README.md ({len(readme)} bytes): {readme.splitlines()[0].decode()!r}")
    st = await fs.stat("/demo/website/src")
    print(f"src: directory={st.is_directory} mode={oct(st.mode)}")

    path = "/demo/website/NOTES.md"
    content = b"written by the demo\n"
    await fs.write(path, content)
    print(f"wrote {path}; read back now: {await fs.read(path)!r}")

    # Writes go into a new working change and the write buffer stores them there about half a
    # second later: wait until the service holds the file, then open that change on a second
    # connection and read it back.
    service = service_addresses()
    change_id = await asyncio.to_thread(wait_until_stored, service, "website", "NOTES.md", content)
    second = _native.KivoConfig("demo", demo_api_key(), [_native.RepoConfig("website", change_id=change_id)],
                                api_base_url=service["rest"], vcs_url=service["grpc_url"])
    other = await _native._NativeKivoFileSystem.connect(second)
    print(f"stored in change {change_id}; a second connection reads {await other.read(path)!r}")

    # The same tree from bash: the script sees the file written above and its output comes back.
    shell = fs.bash(cwd="/demo/website")
    ran = await shell.exec("wc -c NOTES.md && grep -rl Website . | sort")
    print(f"bash (exit {ran.exit_code}):\n{ran.stdout.decode().rstrip()}")


def control(service: dict, path: str) -> bytes:
    request = urllib.request.Request(service["control"] + path, headers={"X-Control-Token": service["control_token"]})
    with urllib.request.urlopen(request, timeout=10) as resp:
        return resp.read()


def wait_until_stored(service: dict, repo: str, name: str, content: bytes) -> str:
    """The id of the change whose working tree holds `content` at `name` (the newest one)."""
    for _ in range(200):
        try:
            if control(service, f"/control/file?org=demo&repo={repo}&path={name}") == content:
                return json.loads(control(service, f"/control/repo?org=demo&repo={repo}"))["changes"][0]["change_id"]
        except urllib.error.HTTPError:
            pass  # not there yet
        time.sleep(0.05)
    sys.exit(f"{name} was not stored within 10 s")

if __name__ == "__main__":
    main()
