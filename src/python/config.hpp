// The configuration classes RepoConfig, DiskCacheConfig and KivoConfig, and the starting revision
// built from a bookmark and a change id.
//
// The three classes only store values: each object owns a plain C++ value (below) that its
// constructor and property setters fill from Python after converting; a KivoConfig holds copies
// of the RepoConfig and DiskCacheConfig fields it was given, never the objects. The API key is
// kept in a SecretString (zeroed when dropped) and is shown only by its own getter: the classes
// have the default repr, and no error text or log field carries it.
//
// Everything that touches a Python object runs with the interpreter lock held. The values, the
// snapshot `connect` takes and revision_from_options are plain C++ and travel to workers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/ids.hpp"
#include "client/types.hpp"
#include "platform/expected.hpp"
#include "platform/secret.hpp"
#include "python/errors.hpp"

namespace kivo::py {

struct RepoSpec {
  std::string name;
  std::optional<std::string> bookmark;
  std::optional<std::string> change_id;
};

struct DiskCacheSpec {
  std::string path;
  std::optional<std::uint64_t> max_size_bytes;
};

// What `mounted_repos` holds. Unset and All both mount every repository; only the getter tells
// them apart. Only keeps the names as given, duplicates and an empty list included.
struct MountedRepos {
  struct Unset {};
  struct All {};
  struct Only {
    std::vector<std::string> names;
  };
  std::variant<Unset, All, Only> value;
};

struct KivoConfigValue {
  std::string org;
  platform::SecretString api_key;
  std::vector<RepoSpec> repos;
  MountedRepos mounted_repos;
  std::optional<DiskCacheSpec> disk_cache;
  std::optional<std::string> api_base_url;
  std::optional<std::string> vcs_url;
  std::optional<std::string> mode;
};

// A copy of the value of a KivoConfig object. `config` must be a KivoConfig (checked by the
// caller). Interpreter lock held.
KivoConfigValue snapshot_kivo_config(PyObject* config);

// ---- starting revisions ----

struct RevisionOptionsError {
  struct MutuallyExclusive {};
  struct InvalidChangeId {
    std::string id;
    client::IdParseError cause;
  };
  std::variant<MutuallyExclusive, InvalidChangeId> value;
};

// "bookmark and change_id are mutually exclusive" or
// "invalid reverse-hex change ID '{id}': {cause}".
std::string to_string(const RevisionOptionsError& error);

// Neither given: no revision. Only a bookmark: that bookmark, its name unchanged (an empty one
// too). Only a change id: the parsed change. Both: MutuallyExclusive, without parsing the id.
platform::Expected<std::optional<client::Revision>, RevisionOptionsError> revision_from_options(
    const std::optional<std::string>& bookmark, const std::optional<std::string>& change_id);

// The same, with the error as the ValueError Python sees. Needs no interpreter lock.
platform::Expected<std::optional<client::Revision>, PendingError> revision_from_py_options(
    const std::optional<std::string>& bookmark, const std::optional<std::string>& change_id);

}  // namespace kivo::py
