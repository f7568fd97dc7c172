// The script-facing side of the path filesystem's paths and errors: the lexical normalisation of
// a script's path and the interpreter's I/O error for a path-filesystem failure. Split from the
// adapter (kivo_vfs.hpp) so that these pure conversions can be used and tested without an engine.
//
// Pure functions on values: thread-safe, no state, no I/O. May call the path texts of the path
// filesystem (core/kivo_fs/path.hpp) and its error texts only.
#pragma once

#include <string>
#include <string_view>

#include "core/kivo_fs/error.hpp"
#include "shell/error.hpp"

namespace kivo::shell_adapter {

// The interpreter's I/O error for a path-filesystem failure: the kind by the error's variant (for
// an engine error by the engine's variant), the message the error's text by path (text_by_path:
// the display text, an engine error about an entry told by its path), and the system
// error the failure amounts to where the kind does not say it (a read-only mount EROFS, a refusal
// of the service for want of permission EACCES, an engine fault of a system call its own code,
// such as ENOSPC for a full disk), so that the interpreter names the reason as a system would.
// Total.
shell::Error fs_error_to_io(core::fs::FsError error);

// The absolute path the path filesystem is given for a script's path: "." dropped, ".." pops
// (staying at the root), runs of "/" and a trailing "/" ignored, a relative path read from the
// root. A component that is not valid UTF-8 is refused (kind InvalidInput) rather than dropped:
// dropping it would make the operation act on another path.
shell::Result<std::string> normalize_vfs_path(std::string_view path);

}  // namespace kivo::shell_adapter
