// Buffered writes outliving their filesystem object, and the store at interpreter exit.
//
// File content written through a filesystem stays in the engine's write buffer until the sweeper
// stores it, about half a second later. Two moments would lose it: the Python object going away
// (the engine would go with it) and the interpreter exiting (the runtime's threads stop with the
// process). So:
// - connect registers every engine it makes here (weakly, with its filesystem: the registry
//   keeps nothing alive) and, once per process, the exit hook with atexit;
// - when an object (a filesystem or a Bash) goes while its engine has unstored entries,
//   keep_until_stored starts a background task that holds the filesystem until flush_all has
//   stored them, or until nothing could be stored for kStoreBound; what it could not store is
//   kept here, by path and reason, for the exit line;
// - the exit hook runs flush_all on every engine whose filesystem is still in use, all at once,
//   each going on while it stores files and ending once nothing could be stored for kStoreBound,
//   waiting with the interpreter lock released, and prints one warning on standard error naming
//   each file not stored and why: the drain's, and those of filesystems that went before (their
//   background store's answer, or, for an engine still alive without its filesystem, the files
//   it still holds). A slow service so receives everything an exiting program wrote; a dead one
//   ends the wait after the bound (a store still waiting for the service then names its
//   engine's unstored files "still being stored at exit").
//   Then it removes the local files (KivoLL::remove_local_files) of every engine still alive,
//   found through the engine itself (a flush in flight can hold an engine whose filesystem is
//   gone), whatever they hold: nothing replays them.
//
// Thread-safe: the registry is a mutex-guarded list. The exit hook and keep_until_stored are
// called with the interpreter lock held; flush_engines needs no lock and must not run on a
// runtime worker (it blocks until the flushes end).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kivo::core::fs {
class KivoFs;
}  // namespace kivo::core::fs

namespace kivo::py {

inline constexpr std::chrono::seconds kStoreBound{30};

void track_engine(const std::shared_ptr<core::fs::KivoFs>& fs);

// Registers the exit hook with atexit, once per process. False with the Python error set when
// atexit refuses. Interpreter lock held.
bool register_exit_flush();

// Keeps `fs` alive in the background until its write buffer is stored or the bound passes; does
// nothing when nothing is dirty (or `fs` is null).
void keep_until_stored(std::shared_ptr<core::fs::KivoFs> fs);

// One file the exit store could not store: "org/repo/path" (or its inode number when the path is
// unknown) and why.
struct Unstored {
  std::string path;
  std::string reason;
};

// Flushes the engines of `engines` at once, each until its buffer is stored or nothing could be
// stored for `stall`; blocks until they end (or shortly after no file was stored for `stall`)
// and reports the files left unstored, ordered by path.
std::vector<Unstored> flush_engines(std::vector<std::shared_ptr<core::fs::KivoFs>> engines,
                                    std::chrono::steady_clock::duration stall);

// The warning line for files left unstored; empty for none.
std::string unstored_warning(const std::vector<Unstored>& files);

}  // namespace kivo::py
