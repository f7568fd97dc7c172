# Type stub of the `_native` extension module: every class, method, property and signature the
# module offers, with the docstrings the module itself carries (help() shows the same texts).
#
# Shipped beside the module: installed next to it in the wheel, copied next to it in the build
# tree. tests/python/test_stub.py checks it against the built module (mypy's stubtest) and checks
# that its docstrings are the module's.
#
# Every asynchronous method returns an asyncio Future of its caller's running loop; the work starts
# at the call. Awaiting it gives the result or raises the operation's error.
import asyncio
from collections.abc import Sequence
from typing import Literal, TypeAlias, final

__all__ = [
    "_uninstall_crash_handler",
    "RepoConfig",
    "DiskCacheConfig",
    "KivoConfig",
    "FsStat",
    "ChangeInfo",
    "_NativeKivoFileSystem",
    "Bash",
    "ExecResult",
]

# What `write` and `append` take: bytes-like objects, or any sequence of integers 0 to 255.
_Content: TypeAlias = bytes | bytearray | memoryview | Sequence[int]

def _uninstall_crash_handler() -> None: ...

@final
class RepoConfig:
    def __new__(cls, name: str, *, bookmark: str | None = None, change_id: str | None = None) -> RepoConfig: ...
    @property
    def name(self) -> str: ...
    @name.setter
    def name(self, value: str) -> None: ...
    @property
    def bookmark(self) -> str | None:
        """Create a new change from the tip of this bookmark. Mutually exclusive
        with `change_id`. If neither is set, defaults to the repo's default
        bookmark."""
    @bookmark.setter
    def bookmark(self, value: str | None) -> None: ...
    @property
    def change_id(self) -> str | None:
        """Create a new change from an existing change's current commit
        (reverse-hex-encoded `ChangeId`). Mutually exclusive with `bookmark`."""
    @change_id.setter
    def change_id(self, value: str | None) -> None: ...

@final
class DiskCacheConfig:
    def __new__(cls, path: str, *, max_size_bytes: int | None = None) -> DiskCacheConfig: ...
    @property
    def path(self) -> str: ...
    @path.setter
    def path(self, value: str) -> None: ...
    @property
    def max_size_bytes(self) -> int | None: ...
    @max_size_bytes.setter
    def max_size_bytes(self, value: int | None) -> None: ...

@final
class KivoConfig:
    def __new__(
        cls,
        org: str,
        api_key: str,
        repos: Sequence[RepoConfig],
        *,
        mounted_repos: Literal["all"] | Sequence[str] | None = None,
        disk_cache: DiskCacheConfig | None = None,
        api_base_url: str | None = None,
        vcs_url: str | None = None,
        mode: Literal["ro", "rw"] | None = None,
    ) -> KivoConfig: ...
    @property
    def org(self) -> str: ...
    @org.setter
    def org(self, value: str) -> None: ...
    @property
    def api_key(self) -> str: ...
    @api_key.setter
    def api_key(self, value: str) -> None: ...
    @property
    def repos(self) -> list[RepoConfig]: ...
    @repos.setter
    def repos(self, value: Sequence[RepoConfig]) -> None: ...
    @property
    def mounted_repos(self) -> Literal["all"] | list[str] | None:
        """`None`/`"all"` mounts every repo the API key can see. A list restricts
        the mount; per-repo `rev` overrides outside the list are silently ignored."""
    @mounted_repos.setter
    def mounted_repos(self, value: Literal["all"] | Sequence[str] | None) -> None: ...
    @property
    def disk_cache(self) -> DiskCacheConfig | None: ...
    @disk_cache.setter
    def disk_cache(self, value: DiskCacheConfig | None) -> None: ...
    @property
    def api_base_url(self) -> str | None: ...
    @api_base_url.setter
    def api_base_url(self, value: str | None) -> None: ...
    @property
    def vcs_url(self) -> str | None: ...
    @vcs_url.setter
    def vcs_url(self, value: str | None) -> None: ...
    @property
    def mode(self) -> str | None:
        """Access mode: `"ro"` (read-only, writes return EROFS) or `"rw"`
        (default, full read-write)."""
    @mode.setter
    def mode(self, value: Literal["ro", "rw"] | None) -> None: ...

@final
class FsStat:
    """Stat result returned from `KivoFileSystem.stat` / `.lstat`."""

    @property
    def is_file(self) -> bool: ...
    @property
    def is_directory(self) -> bool: ...
    @property
    def is_symbolic_link(self) -> bool: ...
    @property
    def mode(self) -> int: ...
    @property
    def size(self) -> int: ...
    @property
    def mtime_ms(self) -> float:
        """Last modification time as epoch milliseconds."""

@final
class ChangeInfo:
    """A single entry from `fs.changes.list()`: a change ID paired with
    the commit OID it currently points to. change_id is reverse-hex-encoded, commit_oid is hex-encoded."""

    @property
    def change_id(self) -> str: ...
    @property
    def commit_oid(self) -> str: ...

@final
class _NativeKivoFileSystem:
    @staticmethod
    def connect(config: KivoConfig) -> asyncio.Future[_NativeKivoFileSystem]: ...
    def read(self, path: str) -> asyncio.Future[bytes]:
        """Read file contents as raw bytes."""
    def write(self, path: str, content: _Content) -> asyncio.Future[tuple[()]]:
        """Write raw bytes, creating or truncating."""
    def append(self, path: str, content: _Content) -> asyncio.Future[tuple[()]]:
        """Append raw bytes to an existing file."""
    def exists(self, path: str) -> asyncio.Future[bool]:
        """Check if a path exists. Never raises — missing paths return `False`."""
    def stat(self, path: str) -> asyncio.Future[FsStat]:
        """Return filesystem metadata, following symlinks."""
    def lstat(self, path: str) -> asyncio.Future[FsStat]:
        """Return filesystem metadata without following symlinks."""
    def readdir(self, path: str) -> asyncio.Future[list[str]]:
        """List directory contents as basenames."""
    def realpath(self, path: str) -> asyncio.Future[str]:
        """Resolve the canonical absolute path, following all symlinks."""
    def readlink(self, path: str) -> asyncio.Future[str]:
        """Read the target of a symbolic link."""
    def resolve_path(self, base: str, path: str) -> str:
        """Resolve a path against a base path."""
    def mkdir(self, path: str, *, recursive: bool | None = None) -> asyncio.Future[tuple[()]]:
        """Create a directory. `recursive=True` tolerates existing dirs and creates parents."""
    def rm(self, path: str, *, recursive: bool | None = None, force: bool | None = None) -> asyncio.Future[tuple[()]]:
        """Remove a file or directory. `recursive=True` for non-empty dirs; `force=True` silences `FileNotFoundError`."""
    def cp(self, src: str, dest: str, *, recursive: bool | None = None) -> asyncio.Future[tuple[()]]:
        """Copy a file or directory. `recursive=True` required for directories."""
    def mv(self, src: str, dest: str) -> asyncio.Future[tuple[()]]:
        """Move (rename) a file or directory."""
    def chmod(self, path: str, mode: int) -> asyncio.Future[tuple[()]]:
        """Change file/directory permission bits."""
    def symlink(self, target: str, link: str) -> asyncio.Future[tuple[()]]:
        """Create a symbolic link at `link` pointing to `target`."""
    def utimes(self, path: str, atime_ms: float, mtime_ms: float) -> asyncio.Future[tuple[()]]:
        """Set the access and modification times of a path in epoch milliseconds."""
    def new_change(self, repo: str, *, bookmark: str | None = None, change_id: str | None = None) -> asyncio.Future[str]:
        """Create a new change on a revision and switch to it. Exactly one of
        `bookmark` or `change_id` must be set. Returns the new change's reverse-hex ID."""
    def edit_change(self, repo: str, *, bookmark: str | None = None, change_id: str | None = None) -> asyncio.Future[str]:
        """Switch to the specified revision. Exactly one of `bookmark` or
        `change_id` must be set."""
    def list_changes(self, repo: str, *, limit: int = 50) -> asyncio.Future[list[ChangeInfo]]:
        """List changes reachable from the current checkout, newest first.
        `limit=0` removes the cap."""
    def current_change(self, repo: str) -> asyncio.Future[ChangeInfo]:
        """Return the current checkout's change ID and commit OID."""
    def create_bookmark(self, repo: str, name: str) -> asyncio.Future[tuple[()]]:
        """Create a bookmark at the repo's current checkout without switching to it."""
    def list_bookmarks(self, repo: str) -> asyncio.Future[list[str]]:
        """List all bookmark names for a repo."""
    def bash(self, *, env: dict[str, str] | None = None, cwd: str | None = None, timeout_ms: int | None = None) -> Bash:
        """Build a `Bash` interpreter that executes against this filesystem's
        KivoVfs.

        Unset options fall back to the interpreter's defaults (30s timeout, 10K commands)."""

@final
class Bash:
    """A bash interpreter over the mounted filesystem; concurrent `exec` calls on one object are serialised."""

    def exec(self, commands: str) -> asyncio.Future[ExecResult]:
        """Execute a bash script against the mounted KivoVfs."""

@final
class ExecResult:
    """Result of `Bash.exec`. `stdout` and `stderr` are bytes, as on a completed subprocess,
    and hold everything the script wrote, not the shell's own capped copy of its output."""

    @property
    def stdout(self) -> bytes: ...
    @property
    def stderr(self) -> bytes: ...
    @property
    def exit_code(self) -> int: ...
