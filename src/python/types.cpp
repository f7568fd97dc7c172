/*
 * Builds each of the module's classes as a heap type the first time it is asked for, and caches it
 * for the rest of the process. A per-class builder fills a ClassShape and passes it to
 * build_heap_type, which creates the type from slots and then puts one MethodDescriptor per
 * instance method into the new type's dict. The descriptor type is itself a lazily created heap
 * type. When called unbound, a descriptor passes its first positional argument to the method entry
 * as `self`; when read through an instance, it binds a builtin method to that instance. Its
 * __doc__ and __text_signature__ are cut from the method's ml_doc. g_cells and g_descriptor_type
 * are the shared state: each starts null, is filled on first success and is never released.
 */
#include "python/types.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "platform/panic.hpp"
#include "python/gil.hpp"

namespace kivo::py {

namespace {

// One slot per ClassId, indexed by the enumerator's numeric value, so the enumerators must stay 0
// to size-1 in kModuleClasses order. A cell stays null after a failed build, so the next
// type_object call for that class tries again.
std::array<PyTypeObject*, kModuleClasses.size()> g_cells{};

// Maps an id to its class's builder; a value outside the enumerators falls through to null without
// setting a Python error.
PyTypeObject* build(ClassId id) {
  switch (id) {
    case ClassId::RepoConfig: return build_repo_config_type();
    case ClassId::DiskCacheConfig: return build_disk_cache_config_type();
    case ClassId::KivoConfig: return build_kivo_config_type();
    case ClassId::FsStat: return build_fs_stat_type();
    case ClassId::ChangeInfo: return build_change_info_type();
    case ClassId::NativeKivoFileSystem: return build_filesystem_type();
    case ClassId::Bash: return build_bash_type();
    case ClassId::ExecResult: return build_exec_result_type();
  }
  return nullptr;
}

// ---- the method descriptor ----

struct MethodDescriptor {
  // Laid out like any object; the three fields after the header are set by new_descriptor and
  // never change afterwards.
  PyObject_HEAD
  PyMethodDef* def;
  // Borrowed, with no reference taken; it is only read for the qualified name and __objclass__.
  PyTypeObject* owner;  // lives for the process
  // Exposed through __vectorcalloffset__, so the interpreter calls descriptor_call directly
  // instead of going through tp_call.
  vectorcallfunc vectorcall;
};

// The documentation's two parts: "name(sig)\n--\n\ndescription".
struct DocParts {
  std::string_view signature;  // "(...)", empty when the doc has none
  std::string_view description;
};

// Worked example: name "read" and doc "read($self, path)\n--\n\nReads." give the marker at index
// 17, a signature of "($self, path)" and the description "Reads.". A doc that is not in this form,
// such as "Reads a file.", yields an empty signature and the whole doc as the description. A null
// doc yields two empty views, which become None.
DocParts split_doc(const char* name, const char* doc) {
  if (doc == nullptr) return {};
  std::string_view d(doc), n(name);
  constexpr std::string_view kMarker = "\n--\n\n";
  auto marker = d.find(kMarker);
  // All four tests must hold: the doc starts with the exact name, a '(' follows it, the marker
  // comes after the name, and a ')' sits right before the marker.
  if (d.starts_with(n) && d.size() > n.size() && d[n.size()] == '(' && marker != std::string_view::npos &&
      marker > n.size() && d[marker - 1] == ')') {
    return {d.substr(n.size(), marker - n.size()), d.substr(marker + kMarker.size())};
  }
  return {{}, d};
}

// Handles unbound calls such as Class.method(obj, x), and also obj.method(x) when the interpreter
// takes the method-descriptor shortcut. The first positional argument becomes `self` and the rest
// shift down by one. kwnames counts its values from the end of the argument array, so passing args
// + 1 with nargs - 1 keeps the keyword values aligned. The class of `self` is not checked here;
// the method entry does that.
PyObject* descriptor_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* self = reinterpret_cast<MethodDescriptor*>(callable);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs < 1) {
    PyObject* owner = PyType_GetQualName(self->owner);
    if (owner == nullptr) return nullptr;
    PyErr_Format(PyExc_TypeError, "unbound method %U.%s() needs an argument", owner, self->def->ml_name);
    Py_DECREF(owner);
    return nullptr;
  }
  // The cast goes through a plain function pointer because every MethodEntry is registered as a
  // METH_FASTCALL | METH_KEYWORDS entry, whatever type ml_meth is declared with.
  auto entry = reinterpret_cast<FastCallWithKeywords>(reinterpret_cast<void (*)()>(self->def->ml_meth));
  return entry(args[0], args + 1, nargs - 1, kwnames);
}

// Read through the class (object is null), the descriptor returns itself. Read through an
// instance, it returns a new builtin method bound to that instance, whose calls follow the def's
// own ml_flags.
PyObject* descriptor_get(PyObject* self, PyObject* object, PyObject*) {
  if (object == nullptr) return Py_NewRef(self);
  return PyCFunction_NewEx(reinterpret_cast<MethodDescriptor*>(self)->def, object, nullptr);
}

// Instances of a heap type own a reference to their type. The type is read first because tp_free
// needs it, and it is released only after the memory is gone.
void descriptor_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Produces CPython's form, for example "<method 'read' of '_NativeKivoFileSystem' objects>".
PyObject* descriptor_repr(PyObject* self) {
  auto* d = reinterpret_cast<MethodDescriptor*>(self);
  PyObject* owner = PyType_GetQualName(d->owner);
  if (owner == nullptr) return nullptr;
  PyObject* r = PyUnicode_FromFormat("<method '%s' of '%U' objects>", d->def->ml_name, owner);
  Py_DECREF(owner);
  return r;
}

// An empty part becomes None, so a method whose doc has no signature line reports
// __text_signature__ as None.
PyObject* text_or_none(std::string_view text) {
  if (text.empty()) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* descriptor_doc(PyObject* self, void*) {
  auto* d = reinterpret_cast<MethodDescriptor*>(self);
  return text_or_none(split_doc(d->def->ml_name, d->def->ml_doc).description);
}

PyObject* descriptor_signature(PyObject* self, void*) {
  auto* d = reinterpret_cast<MethodDescriptor*>(self);
  return text_or_none(split_doc(d->def->ml_name, d->def->ml_doc).signature);
}

PyObject* descriptor_name(PyObject* self, void*) {
  return PyUnicode_FromString(reinterpret_cast<MethodDescriptor*>(self)->def->ml_name);
}

PyObject* descriptor_qualname(PyObject* self, void*) {
  auto* d = reinterpret_cast<MethodDescriptor*>(self);
  PyObject* owner = PyType_GetQualName(d->owner);
  if (owner == nullptr) return nullptr;
  PyObject* r = PyUnicode_FromFormat("%U.%s", owner, d->def->ml_name);
  Py_DECREF(owner);
  return r;
}

PyObject* descriptor_objclass(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<PyObject*>(reinterpret_cast<MethodDescriptor*>(self)->owner));
}

// Every attribute is read-only (no setter) and is recomputed from def and owner on each access.
PyGetSetDef g_descriptor_getset[] = {
    {"__doc__", &descriptor_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", &descriptor_signature, nullptr, nullptr, nullptr},
    {"__name__", &descriptor_name, nullptr, nullptr, nullptr},
    {"__qualname__", &descriptor_qualname, nullptr, nullptr, nullptr},
    {"__objclass__", &descriptor_objclass, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A type that sets Py_TPFLAGS_HAVE_VECTORCALL through a spec must name, by this member, the offset
// where each instance stores its vectorcall pointer.
PyMemberDef g_descriptor_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MethodDescriptor, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* g_descriptor_type = nullptr;

// Created once. If PyType_FromSpec fails, the global stays null with the error set, and the next
// new_descriptor call retries.
PyTypeObject* descriptor_type() {
  if (g_descriptor_type != nullptr) return g_descriptor_type;
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&descriptor_dealloc)},
      {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(&descriptor_get)},
      {Py_tp_repr, reinterpret_cast<void*>(&descriptor_repr)},
      {Py_tp_getset, g_descriptor_getset},
      {Py_tp_members, g_descriptor_members},
      {0, nullptr},
  };
  // With Py_TPFLAGS_METHOD_DESCRIPTOR, obj.method(...) can skip creating a bound method and call
  // the descriptor with obj first. The name "builtins.method_descriptor" makes it print like
  // CPython's own descriptors, and Python code cannot instantiate it.
  PyType_Spec spec = {"builtins.method_descriptor", sizeof(MethodDescriptor), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                          Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                      slots};
  g_descriptor_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return g_descriptor_type;
}

// Returns a new reference. The object refers to no other Python object it would own, so it is
// allocated without garbage-collector tracking.
PyObject* new_descriptor(PyMethodDef* def, PyTypeObject* owner) {
  PyTypeObject* type = descriptor_type();
  if (type == nullptr) return nullptr;
  auto* d = PyObject_New(MethodDescriptor, type);
  if (d == nullptr) return nullptr;
  d->def = def;
  d->owner = owner;
  d->vectorcall = &descriptor_call;
  return reinterpret_cast<PyObject*>(d);
}

}  // namespace

// The names Python sees; NativeKivoFileSystem is exposed with a leading underscore, and an unknown
// id gives an empty view.
std::string_view class_name(ClassId id) {
  switch (id) {
    case ClassId::RepoConfig: return "RepoConfig";
    case ClassId::DiskCacheConfig: return "DiskCacheConfig";
    case ClassId::KivoConfig: return "KivoConfig";
    case ClassId::FsStat: return "FsStat";
    case ClassId::ChangeInfo: return "ChangeInfo";
    case ClassId::NativeKivoFileSystem: return "_NativeKivoFileSystem";
    case ClassId::Bash: return "Bash";
    case ClassId::ExecResult: return "ExecResult";
  }
  return "";
}

// The cell keeps the reference returned by the builder for the process's lifetime, so callers get
// a borrowed pointer.
PyTypeObject* type_object(ClassId id) {
  auto& cell = g_cells[static_cast<std::size_t>(id)];
  if (cell == nullptr) cell = build(id);
  return cell;
}

PyTypeObject* required_type(ClassId id) {
  PyTypeObject* type = type_object(id);
  if (type != nullptr) return type;
  // Reports the pending Python error and clears it, so no error stays set while the Panic unwinds
  // through C++.
  PyErr_WriteUnraisable(nullptr);
  throw platform::Panic("failed to create type object for `" + std::string(class_name(id)) + "`");
}

// The spec sets no Py_TPFLAGS_BASETYPE, so the class cannot be subclassed.
// Py_TPFLAGS_DISALLOW_INSTANTIATION is added exactly when there is no tp_new. The slot vector ends
// with the {0, nullptr} terminator that PyType_FromSpec requires.
PyTypeObject* build_heap_type(const ClassShape& shape) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(shape.dealloc)});
  if (shape.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(shape.doc)});
  if (shape.constructor != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(shape.constructor)});
  if (shape.getset != nullptr) slots.push_back({Py_tp_getset, shape.getset});
  if (shape.members != nullptr) slots.push_back({Py_tp_members, shape.members});
  if (shape.static_methods != nullptr) slots.push_back({Py_tp_methods, shape.static_methods});
  slots.push_back({0, nullptr});
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (shape.constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  // The spec stores full_name by pointer, which is why ClassShape requires a literal. itemsize is
  // 0 because every instance has a fixed size.
  PyType_Spec spec = {shape.full_name, static_cast<int>(shape.basicsize), 0, flags, slots.data()};
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (type == nullptr) return nullptr;
  // Each descriptor stores &method.def, an address inside the caller's span, so those entries must
  // stay alive as long as the type.
  for (auto& method : shape.methods) {
    PyObject* descriptor = new_descriptor(&method.def, type);
    // Writing into tp_dict from C works even on an immutable type, which only blocks attribute
    // assignment from Python. On failure the half-built type is released and null returns with the
    // error set.
    if (descriptor == nullptr || PyDict_SetItemString(type->tp_dict, method.def.ml_name, descriptor) != 0) {
      Py_XDECREF(descriptor);
      Py_DECREF(type);
      return nullptr;
    }
    Py_DECREF(descriptor);
  }
  // Required after editing tp_dict directly, so that the type's attribute cache does not keep
  // returning stale lookups.
  PyType_Modified(type);
  return type;
}

// Same order as descriptor_dealloc: free the memory, then drop the reference the instance held on
// its heap type.
void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace kivo::py
