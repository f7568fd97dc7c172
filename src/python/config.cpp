// The configuration classes RepoConfig, DiskCacheConfig and KivoConfig: their type objects, with
// the constructor signatures as documentation. Their fields, constructors and properties come
// with the configuration issue; until then constructing one raises NotImplementedError.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/call_guard.hpp"
#include "python/types.hpp"

namespace kivo::py {

namespace {

struct ConfigObject {
  PyObject_HEAD
};

void config_dealloc(PyObject* self) {
  GilHeld held;
  free_instance(self);
}

PyObject* not_yet_constructible(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    PyObject* name = PyType_GetQualName(type);
    if (name == nullptr) return nullptr;
    PyErr_Format(PyExc_NotImplementedError, "%U cannot be constructed in this build", name);
    Py_DECREF(name);
    return nullptr;
  });
}

PyTypeObject* build_config_type(const char* full_name, const char* doc) {
  return build_heap_type(ClassShape{
      .full_name = full_name,
      .doc = doc,
      .basicsize = sizeof(ConfigObject),
      .dealloc = &config_dealloc,
      .constructor = &not_yet_constructible,
  });
}

}  // namespace

PyTypeObject* build_repo_config_type() {
  return build_config_type("builtins.RepoConfig", "RepoConfig(name, *, bookmark=None, change_id=None)\n--\n\n");
}

PyTypeObject* build_disk_cache_config_type() {
  return build_config_type("builtins.DiskCacheConfig", "DiskCacheConfig(path, *, max_size_bytes=None)\n--\n\n");
}

PyTypeObject* build_kivo_config_type() {
  return build_config_type("builtins.KivoConfig",
                           "KivoConfig(org, api_key, repos, *, mounted_repos=None, disk_cache=None, "
                           "api_base_url=None, vcs_url=None, mode=None)\n--\n\n");
}

}  // namespace kivo::py
