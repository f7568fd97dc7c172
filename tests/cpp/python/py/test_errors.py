"""Failures of the path filesystem as Python exceptions: the class chosen by the error's kind (by
the engine error's kind inside `Ll`), the message the whole display text, nothing else set."""
import re

import pytest
import kivo_test_hooks as hooks

LOCATION = r" \(at .+:\d+:\d+\)$"

# case, class, message (a regular expression where it carries a source location)
MAPPING = [
    ("not_found", FileNotFoundError, "path not found: /acme/web/missing"),
    ("not_found_bytes", FileNotFoundError, "path not found: /a/\ufffd\ufffdb"),
    ("already_exists", FileExistsError, "path already exists: /acme/web/d"),
    ("is_directory", IsADirectoryError, "path is a directory: /acme/web"),
    ("not_directory", NotADirectoryError, "path is not a directory: /acme/web/f"),
    ("symlink_loop", OSError, "symlink loop resolving /acme/web/loop"),
    ("invalid_argument", ValueError, "invalid argument: not a symlink"),
    ("name_too_long", OSError, "name too long: 4097 > 4096"),
    ("ll_not_repo_interior", NotImplementedError, "inode 7 is not a repo child"),
    ("ll_outside_repo_interior", FileNotFoundError, "inode 7 is outside any repo interior"),
    ("ll_path_not_found", FileNotFoundError, "'x' not found in inode 3"),
    ("ll_not_empty", OSError, "'d' in inode 3 is not empty"),
    ("ll_symlink_loop", OSError, "symlink loop"),
    ("ll_is_directory", IsADirectoryError, "inode 4 is a directory"),
    ("ll_not_directory", NotADirectoryError, "inode 4 is not a directory"),
    ("ll_unsupported", NotImplementedError, "'hard links' is not supported"),
    ("ll_not_mounted", FileNotFoundError, "repo 'acme/web' is not mounted; run `kivo repo open web --org acme` to mount"),
    ("ll_stale", OSError, "inode 9 is stale (detached)"),
    ("ll_invalid_argument", ValueError, "invalid argument: inode is not a symlink"),
    ("ll_data_read_only", OSError, "mount is read-only"),
    ("ll_data_repo_not_found", OSError, "repo 'acme/nope' not found"),
    ("ll_data_fault", OSError, None),
    ("ll_fault", OSError, None),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("case, cls, message", MAPPING)
async def test_each_error_kind_raises_its_builtin_class_with_the_display_text(case, cls, message):
    with pytest.raises(BaseException) as info:
        await hooks.fs_fail(case)
    assert type(info.value) is cls
    text = str(info.value)
    if message is None:
        assert text.startswith("internal kivo bug: ")
        assert re.search(LOCATION, text), text
    else:
        assert text == message
    if isinstance(info.value, OSError):
        assert (info.value.errno, info.value.strerror, info.value.filename) == (None, None, None)


@pytest.mark.asyncio
async def test_an_oserror_handler_catches_all_but_value_and_not_implemented_errors():
    caught = []
    for case, _, _ in MAPPING:
        try:
            await hooks.fs_fail(case)
        except OSError:
            caught.append(case)
        except (ValueError, NotImplementedError):
            pass
    assert set(caught) == {c for c, cls, _ in MAPPING if issubclass(cls, OSError)}
