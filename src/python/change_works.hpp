// The works of the six change and bookmark methods of `_NativeKivoFileSystem`.
//
// Each runs the filesystem's change operation for the object's organisation and the given
// repository and turns the result into the plain value the completion step makes a Python object
// of: change ids as 32 characters of reverse hexadecimal, commit ids as 40 hexadecimal
// characters, a list of ChangeInfo values, bookmark names, or nothing for a new bookmark. An
// error becomes its exception through fs_error_to_py.
//
// A work holds owned copies of its arguments and a shared reference to the filesystem (never a
// Python object) and runs on a runtime worker without the interpreter lock. It calls only the
// filesystem's change operations, through the one section of change_works.cpp that knows what a
// `FsHandle` is (the only code to touch when the handle's type changes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/types.hpp"
#include "platform/rt/task.hpp"
#include "python/bridge.hpp"
#include "python/filesystem.hpp"
#include "python/results.hpp"

namespace kivo::py {

platform::rt::Task<Outcome<std::string>> new_change_work(FsHandle fs, std::string org, std::string repo,
                                                         client::Revision rev);
platform::rt::Task<Outcome<std::string>> edit_change_work(FsHandle fs, std::string org, std::string repo,
                                                          client::Revision rev);
// `limit` 0: every change.
platform::rt::Task<Outcome<std::vector<ChangeInfoValue>>> list_changes_work(FsHandle fs, std::string org,
                                                                            std::string repo, std::uint64_t limit);
platform::rt::Task<Outcome<ChangeInfoValue>> current_change_work(FsHandle fs, std::string org, std::string repo);
// A bookmark `name` at the repository's current change.
platform::rt::Task<Outcome<Unit>> create_bookmark_work(FsHandle fs, std::string org, std::string repo,
                                                       std::string name);
platform::rt::Task<Outcome<std::vector<std::string>>> list_bookmarks_work(FsHandle fs, std::string org,
                                                                          std::string repo);

}  // namespace kivo::py
