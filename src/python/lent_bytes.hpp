// Bytes objects lent to the engine as download storage, so that a large file read whole from the
// service reaches Python as the very bytes object it was downloaded into, without a copy.
//
// The module installs a storage lender (platform::set_storage_lender) at its exec step. The data
// layer asks it for storage on the thread that starts a download of a whole blob above 1 MiB;
// only a thread holding the interpreter lock (a call starting its work there, GilHeld) gets
// some: a new bytes object of exactly that size, whose storage the download then fills on a
// worker while no Python code can see the object. The blob's buffer (in the blobs cache, in the
// reader's result) keeps the object through a keeper that, dropped on any thread, releases it
// the way PyRef does (at once with the lock, else queued). to_python of a file's content asks
// lent_bytes_of for the object whose storage holds exactly that content, and returns it.
// Thread-safe: the objects lent are listed behind a mutex.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/kivo_fs/kivo_fs.hpp"

namespace kivo::py {

// Makes the data layer's downloads ask this module for storage. Once; interpreter lock held.
void install_bytes_lender() noexcept;
// A new reference to the lent bytes object whose storage is exactly `content` (one piece, the
// whole object), or null (no Python error set). Interpreter lock held.
PyObject* lent_bytes_of(const core::fs::FileContent& content) noexcept;

}  // namespace kivo::py
