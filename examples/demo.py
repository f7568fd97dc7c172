"""Demo of `_native` against the local version-control service that `make demo` starts.

The Makefile passes the service's addresses as the JSON line it printed, in KIVO_DEVSERVER.
"""
import asyncio
import json
import os
import pathlib
import sys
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
                                api_base_url=service["rest"], vcs_url=service["grpc_url"], mode="ro")
    fs = asyncio.run(connect(config))
    print(f"connected: {type(fs).__name__} over demo/{', demo/'.join(r.name for r in config.repos)} (read-only)")


async def connect(config):
    return await _native._NativeKivoFileSystem.connect(config)


if __name__ == "__main__":
    main()
