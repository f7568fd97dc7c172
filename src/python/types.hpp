// The module's classes as heap types: one process-wide type object per class, built the first
// time it is needed (in practice by the module's exec step) and kept until the process ends.
//
// Every class is built with base object, the full name "builtins.<class>" (so __module__ reads
// "builtins" and __qualname__ is the bare name), no subclassing, no instance dict or weak
// references, instantiation refused when the class has no constructor, and an immutable type
// dict. Instance methods are installed as method descriptors of our own
// (builtins.method_descriptor): they bind like CPython's, carry the same __doc__ /
// __text_signature__ / __qualname__, and leave the check of the object's class to the method,
// which raises the binding's own "'{type}' object is not an instance of '{class}'".
// The cells are filled and read with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <array>
#include <span>
#include <string_view>

namespace kivo::py {

// The signature of METH_FASTCALL | METH_KEYWORDS entries (public under this name from 3.13).
#if PY_VERSION_HEX >= 0x030D0000
using FastCallWithKeywords = PyCFunctionFastWithKeywords;
#else
using FastCallWithKeywords = _PyCFunctionFastWithKeywords;
#endif

enum class ClassId {
  RepoConfig,
  DiskCacheConfig,
  KivoConfig,
  FsStat,
  ChangeInfo,
  NativeKivoFileSystem,
  Bash,
  ExecResult,
};

// The classes in the order the module adds them.
inline constexpr std::array<ClassId, 8> kModuleClasses = {
    ClassId::RepoConfig, ClassId::DiskCacheConfig,      ClassId::KivoConfig, ClassId::FsStat,
    ClassId::ChangeInfo, ClassId::NativeKivoFileSystem, ClassId::Bash,       ClassId::ExecResult};

std::string_view class_name(ClassId id);

// The type object (borrowed), built now if its cell is empty; null with the error set when it
// cannot be built.
PyTypeObject* type_object(ClassId id);
// For code outside the module's exec step, where the type must exist: a failure is reported as
// unraisable and ends the operation with a Panic "failed to create type object for `{class}`".
PyTypeObject* required_type(ClassId id);

// An instance method: its entry point (vector call with keyword names, `self` first) and its
// documentation in the text-signature form "name($self, ...)\n--\n\ndescription".
struct MethodEntry {
  PyMethodDef def;
};

struct ClassShape {
  const char* full_name;  // "builtins.<class>", a literal (the type keeps the pointer)
  const char* doc = nullptr;
  Py_ssize_t basicsize = 0;
  destructor dealloc = nullptr;
  newfunc constructor = nullptr;  // none: calling the class raises TypeError
  PyGetSetDef* getset = nullptr;
  PyMemberDef* members = nullptr;
  PyMethodDef* static_methods = nullptr;  // METH_STATIC entries, in the class's method order
  std::span<MethodEntry> methods = {};    // instance methods, after the static ones
};

PyTypeObject* build_heap_type(const ClassShape& shape);

// Each class's builder, defined next to the class.
PyTypeObject* build_repo_config_type();
PyTypeObject* build_disk_cache_config_type();
PyTypeObject* build_kivo_config_type();
PyTypeObject* build_fs_stat_type();
PyTypeObject* build_change_info_type();
PyTypeObject* build_filesystem_type();
PyTypeObject* build_bash_type();
PyTypeObject* build_exec_result_type();

// Frees an instance of a heap type after its payload was destroyed.
void free_instance(PyObject* self);

}  // namespace kivo::py
