// `Bash` objects: a bash interpreter over a filesystem object's KivoVfs, and the run of one
// script by `Bash.exec`.
//
// A Bash object holds one shared reference to its session: the interpreter behind an
// asynchronous mutex. The interpreter owns its KivoVfs, which holds the KivoFs, so a Bash object
// (or a running exec) keeps the filesystem alive after the _NativeKivoFileSystem is gone. Runs of
// one object are serialised by the mutex; a waiting run holds no thread. Each run's output reaches
// two buffers of ours through the interpreter's streaming callback, so the interpreter's cap on its
// own captured texts never applies; the two together are bounded (kMaxExecOutputBytes), past which
// the run ends with the interpreter's limit error. Interpreter lock held in new_bash_object and the
// type's slots; the run itself needs none.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/errors.hpp"
#include "shell/error.hpp"
#include "shell/interpreter.hpp"

namespace kivo::core::fs {
class KivoFs;
}

namespace kivo::py {

// Standard output and standard error of one run, together.
inline constexpr std::uint64_t kMaxExecOutputBytes = std::uint64_t{1} << 30;

// The longest execution timeout given to the interpreter: 100 years, in milliseconds.
inline constexpr std::uint64_t kLongestTimeoutMs = std::uint64_t{100} * 365 * 24 * 3600 * 1000;

// The interpreter's limits for a Bash object: its defaults, the timeout replaced when given
// (whole seconds plus the remaining milliseconds as nanoseconds, at most kLongestTimeoutMs), and the streamed output
// bounded by kMaxExecOutputBytes.
shell::ExecutionLimits bash_limits(std::optional<std::uint64_t> timeout_ms);

// The Python exception for an error that ended a run: the class by the error's kind (an I/O error
// by its I/O kind), the message the error's display text (for an I/O error its own text).
PendingError shell_error_to_py(const shell::Error& error);

// A new Bash object (new reference) over `fs`, or null with the error set. Touches no file.
PyObject* new_bash_object(std::shared_ptr<core::fs::KivoFs> fs, std::vector<std::pair<std::string, std::string>> env,
                          std::optional<std::string> cwd, std::optional<std::uint64_t> timeout_ms);

}  // namespace kivo::py
