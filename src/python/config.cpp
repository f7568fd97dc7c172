/*
 * Exposes three Python classes, RepoConfig, DiskCacheConfig and KivoConfig, whose instances each
 * carry a plain C++ value right after the object header. A constructor binds (args, kwargs) to
 * parameter slots, converts every slot in parameter order and builds the value in place;
 * deallocation destroys it. Properties come from one template that pairs a member pointer with a
 * to-Python function and a converter, and setters convert before assigning, so a rejected value
 * leaves the field as it was. Nested values are copied both ways: a KivoConfig stores copies of
 * the RepoConfig and DiskCacheConfig fields, and reading repos or disk_cache builds fresh objects.
 */
#include "python/config.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/panic.hpp"
#include "python/binder.hpp"
#include "python/call_guard.hpp"
#include "python/convert.hpp"
#include "python/gil.hpp"
#include "python/types.hpp"

namespace kivo::py {

namespace {

// ---- the objects ----

struct RepoConfigObject {
  // The value member follows the header, and value_of reaches it by casting the object pointer. It
  // is alive only between std::construct_at in new_object and std::destroy_at in config_dealloc.
  PyObject_HEAD
  RepoSpec value;
};

// Same layout for a disk cache: the header, then a DiskCacheSpec that the object owns.
struct DiskCacheConfigObject {
  PyObject_HEAD
  DiskCacheSpec value;
};

// Same layout for the top-level configuration. Its value holds the API key, so a copy made from
// it, as snapshot_kivo_config makes, carries the key too.
struct KivoConfigObject {
  PyObject_HEAD
  KivoConfigValue value;
};

// Returns a reference into the object, so setters assign through it. The cast is valid only when
// self really is an Object, which the getset tables, PyObject_TypeCheck in items_as_repos and
// check_instance in extract_disk_cache ensure for their calls.
template <class Object>
auto& value_of(PyObject* self) {
  return reinterpret_cast<Object*>(self)->value;
}

// Destroys the C++ value before free_instance releases the storage. Reversing the two would run
// destructors on freed memory.
template <class Object>
void config_dealloc(PyObject* self) {
  GilHeld held;
  std::destroy_at(&value_of<Object>(self));
  free_instance(self);
}

// The value is taken by value, so callers passing an lvalue such as repos[i] hand over a copy. If
// tp_alloc fails, the value is never constructed and null is returned with the allocator's error
// set.
template <class Object, class Value>
PyObject* new_object(PyTypeObject* type, Value value) {
  auto* o = reinterpret_cast<Object*>(type->tp_alloc(type, 0));
  if (o == nullptr) return nullptr;
  std::construct_at(&o->value, std::move(value));
  return reinterpret_cast<PyObject*>(o);
}

// ---- Python values of the fields ----

PyObject* text_object(const std::string& s) {
  // Passes the length explicitly so embedded NUL characters survive. Bytes that are not valid
  // UTF-8 make it return null with the decoding error set.
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* optional_text_object(const std::optional<std::string>& s) {
  // Py_RETURN_NONE returns a new reference to None, which is what a getter must hand back.
  if (!s) Py_RETURN_NONE;
  return text_object(*s);
}

PyObject* optional_u64_object(const std::optional<std::uint64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}

// The key's bytes are exposed only for this call, but the resulting Python str is an ordinary
// object that SecretString does not wipe.
PyObject* secret_object(const platform::SecretString& s) {
  return PyUnicode_FromStringAndSize(s.expose().data(), static_cast<Py_ssize_t>(s.size()));
}

// PyList_SET_ITEM steals each item's reference. On a failure, releasing the list also releases the
// items already stored, and the still-empty slots are ignored.
PyObject* text_list(const std::vector<std::string>& names) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(names.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* item = text_object(names[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Builds new RepoConfig objects from copies on every read. So config.repos[0].name = "x" changes
// only that temporary object, never the KivoConfig; to change a repo, assign a whole new list to
// repos.
PyObject* repos_object(const std::vector<RepoSpec>& repos) {
  PyTypeObject* type = required_type(ClassId::RepoConfig);
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(repos.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < repos.size(); ++i) {
    PyObject* item = new_object<RepoConfigObject>(type, repos[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Unset reads back as None, All as "all", and Only as a list of its names. So KivoConfig(...,
// mounted_repos=[]) reads back [] rather than None.
PyObject* mounted_repos_object(const MountedRepos& mounted) {
  if (std::holds_alternative<MountedRepos::Unset>(mounted.value)) Py_RETURN_NONE;
  if (std::holds_alternative<MountedRepos::All>(mounted.value)) return PyUnicode_FromString("all");
  return text_list(std::get<MountedRepos::Only>(mounted.value).names);
}

// Like repos, each read gives a fresh DiskCacheConfig holding a copy.
PyObject* disk_cache_object(const std::optional<DiskCacheSpec>& disk_cache) {
  if (!disk_cache) Py_RETURN_NONE;
  return new_object<DiskCacheConfigObject>(required_type(ClassId::DiskCacheConfig), *disk_cache);
}

// ---- conversions from Python, each naming its parameter in its errors ----

template <std::size_t N>
struct FieldName {
  // Lets a string literal be a template argument. For "name", N is 5 and the copied text keeps its
  // terminating NUL, so Name.text works as a C string.
  char text[N];
  constexpr FieldName(const char (&s)[N]) {  // NOLINT: implicit, for template arguments
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// The template argument becomes the parameter name in the error prefix, e.g. "argument 'org':
// ...".
template <FieldName Name>
std::optional<std::string> as_text(PyObject* v) {
  return extract_text(v, Name.text);
}

// Absent (null) or None: no text.
template <FieldName Name>
std::optional<std::optional<std::string>> as_optional_text(PyObject* v) {
  // An outer nullopt means conversion failed with an error set. An engaged outer holding an empty
  // inner means no text was given.
  return extract_optional_text(v, Name.text);
}

std::optional<platform::SecretString> as_api_key(PyObject* v) {
  // The text passes through an ordinary std::string before it is moved into the SecretString.
  auto text = extract_text(v, "api_key");
  if (!text) return std::nullopt;
  return platform::SecretString(std::move(*text));  // wipes the temporary copy
}

// Absent or None: no size.
std::optional<std::optional<std::uint64_t>> as_max_size_bytes(PyObject* v) {
  // None gives an engaged outer with an empty inner, a valid setting distinct from the failure
  // nullopt.
  if (v == nullptr || v == Py_None) return std::optional<std::uint64_t>();
  // Errors differ by kind. max_size_bytes="10" fails in __index__ with a TypeError prefixed
  // "argument 'max_size_bytes': ". -1 gives an OverflowError, which the prefix rule leaves
  // unchanged.
  auto n = extract_u64(v, "max_size_bytes");
  if (!n) return std::nullopt;
  return std::optional<std::uint64_t>(*n);
}

std::optional<std::vector<RepoSpec>> items_as_repos(PyObject* value) {
  // A str is itself a sequence of one-character strs, so it is refused here, before the sequence
  // check would accept it.
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return std::nullopt;
  }
  if (!PySequence_Check(value)) {
    raise_not_instance(value, "Sequence");
    return std::nullopt;
  }
  PyTypeObject* repo_type = required_type(ClassId::RepoConfig);
  PyRef it = PyRef::steal(PyObject_GetIter(value));
  if (!it) return std::nullopt;
  std::vector<RepoSpec> out;
  // PyIter_Next gives a new reference, owned by item, so every return releases it. Instances of a
  // subclass of RepoConfig pass the check and are copied as RepoSpec values.
  while (PyObject* raw = PyIter_Next(it.get())) {
    PyRef item = PyRef::steal(raw);
    if (!PyObject_TypeCheck(raw, repo_type)) {
      raise_not_instance(raw, "RepoConfig");
      return std::nullopt;
    }
    out.push_back(value_of<RepoConfigObject>(raw));
  }
  // PyIter_Next returns null both at the end and on an error raised by the iterator; only the
  // pending error tells them apart.
  if (PyErr_Occurred()) return std::nullopt;
  return out;
}

std::optional<std::vector<RepoSpec>> extract_repos(PyObject* value) {
  auto repos = items_as_repos(value);
  // Prefixes "argument 'repos': " only when the pending error is a plain TypeError, which covers
  // both messages raised in items_as_repos.
  if (!repos) prefix_argument_error("repos");
  return repos;
}

// A sequence of str as UTF-8 texts; nullopt with some error set otherwise.
std::optional<std::vector<std::string>> items_as_texts(PyObject* value) {
  // extract_mounted_repos replaces any failure here with its own ValueError, so only the nullopt
  // result matters to that caller.
  if (!PySequence_Check(value)) return std::nullopt;
  PyRef it = PyRef::steal(PyObject_GetIter(value));
  if (!it) return std::nullopt;
  std::vector<std::string> out;
  while (PyObject* raw = PyIter_Next(it.get())) {
    PyRef item = PyRef::steal(raw);
    if (!PyUnicode_Check(raw)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(raw, &size);
    if (data == nullptr) return std::nullopt;
    out.emplace_back(data, static_cast<std::size_t>(size));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return out;
}

std::optional<MountedRepos> extract_mounted_repos(PyObject* value) {
  // Absent and None both give Unset, which mounts like "all" but reads back as None.
  if (value == nullptr || value == Py_None) return MountedRepos{MountedRepos::Unset{}};
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) return std::nullopt;  // lone surrogates: the interpreter's error
    // The comparison is exact, so "All" or "all " raises the ValueError below.
    // mounted_repos="main" gives a message suggesting ['main'].
    if (std::string_view(data, static_cast<std::size_t>(size)) == "all") return MountedRepos{MountedRepos::All{}};
    // %U takes the str object itself, once for each placeholder, hence value is passed twice.
    PyErr_Format(PyExc_ValueError,
                 "mounted_repos string must be 'all'; got '%U'. To mount a single named repo, pass ['%U'] instead.",
                 value, value);
    return std::nullopt;
  }
  // Any sequence of str is accepted, a tuple as well as a list. Order, duplicates and an empty
  // sequence are kept as given.
  auto names = items_as_texts(value);
  if (!names) {
    PyErr_Clear();  // whatever went wrong, the caller is told what the property takes
    PyErr_SetString(PyExc_ValueError, "mounted_repos must be list[str] or the literal string 'all'");
    return std::nullopt;
  }
  return MountedRepos{MountedRepos::Only{std::move(*names)}};
}

std::optional<std::optional<DiskCacheSpec>> extract_disk_cache(PyObject* value) {
  // Absent or None clears the setting. Otherwise the spec is copied, so later changes to the
  // DiskCacheConfig object do not reach this KivoConfig.
  if (value == nullptr || value == Py_None) return std::optional<DiskCacheSpec>();
  if (!check_instance(value, required_type(ClassId::DiskCacheConfig), "DiskCacheConfig", "disk_cache")) {
    return std::nullopt;
  }
  return std::optional<DiskCacheSpec>(value_of<DiskCacheConfigObject>(value));
}

// ---- properties ----

// A getter's value could not be made: nothing sensible can be returned in its place.
PyObject* checked(PyObject* value) {
  // PyErr_WriteUnraisable reports and clears the pending exception before the Panic is thrown, so
  // the failure is visible even though no value comes back.
  if (value != nullptr) return value;
  PyErr_WriteUnraisable(nullptr);
  throw platform::Panic("PyObject pointer is null");
}

template <class Object, auto Field, auto ToPython>
PyObject* get(PyObject* self, void*) {
  return guarded([&]() -> PyObject* { return checked(ToPython(value_of<Object>(self).*Field)); });
}

// Converts first; the field is replaced only when the conversion succeeded.
template <class Object, auto Field, auto Extract>
int set(PyObject* self, PyObject* value, void*) {
  return guarded_status([&]() -> int {
    // A null value means the attribute is being deleted, as in del obj.org, which every property
    // refuses with AttributeError.
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "property has no deleter");
      return -1;
    }
    // On failure the converter has already set the exception and the field is left untouched. For
    // example, obj.org = 5 raises a TypeError and org keeps its old text.
    auto converted = Extract(value);
    if (!converted) return -1;
    value_of<Object>(self).*Field = std::move(*converted);
    return 0;
  });
}

template <class Object, auto Field, auto ToPython, auto Extract>
constexpr PyGetSetDef property(const char* name, const char* doc = nullptr) {
  return {name, &get<Object, Field, ToPython>, &set<Object, Field, Extract>, doc, nullptr};
}

using R = RepoConfigObject;
using D = DiskCacheConfigObject;
using K = KivoConfigObject;

// Each table ends with the all-null entry that marks where the properties stop; new entries go
// before it.
PyGetSetDef g_repo_getset[] = {
    property<R, &RepoSpec::name, &text_object, &as_text<"name">>("name"),
    property<R, &RepoSpec::bookmark, &optional_text_object, &as_optional_text<"bookmark">>(
        "bookmark",
        "Create a new change from the tip of this bookmark. Mutually exclusive\n"
        "with `change_id`. If neither is set, defaults to the repo's default\n"
        "bookmark."),
    property<R, &RepoSpec::change_id, &optional_text_object, &as_optional_text<"change_id">>(
        "change_id",
        "Create a new change from an existing change's current commit\n"
        "(reverse-hex-encoded `ChangeId`). Mutually exclusive with `bookmark`."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef g_disk_cache_getset[] = {
    property<D, &DiskCacheSpec::path, &text_object, &as_text<"path">>("path"),
    property<D, &DiskCacheSpec::max_size_bytes, &optional_u64_object, &as_max_size_bytes>("max_size_bytes"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef g_kivo_getset[] = {
    property<K, &KivoConfigValue::org, &text_object, &as_text<"org">>("org"),
    property<K, &KivoConfigValue::api_key, &secret_object, &as_api_key>("api_key"),
    property<K, &KivoConfigValue::repos, &repos_object, &extract_repos>("repos"),
    property<K, &KivoConfigValue::mounted_repos, &mounted_repos_object, &extract_mounted_repos>(
        "mounted_repos",
        "`None`/`\"all\"` mounts every repo the API key can see. A list restricts\n"
        "the mount; per-repo `rev` overrides outside the list are silently ignored."),
    property<K, &KivoConfigValue::disk_cache, &disk_cache_object, &extract_disk_cache>("disk_cache"),
    property<K, &KivoConfigValue::api_base_url, &optional_text_object, &as_optional_text<"api_base_url">>(
        "api_base_url"),
    property<K, &KivoConfigValue::vcs_url, &optional_text_object, &as_optional_text<"vcs_url">>("vcs_url"),
    property<K, &KivoConfigValue::mode, &optional_text_object, &as_optional_text<"mode">>(
        "mode",
        "Access mode: `\"ro\"` (read-only, writes return EROFS) or `\"rw\"`\n"
        "(default, full read-write)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- constructors ----

constexpr std::string_view kRepoPositional[] = {"name"};
constexpr std::string_view kRepoKeywords[] = {"bookmark", "change_id"};
constexpr std::string_view kDiskPositional[] = {"path"};
constexpr std::string_view kDiskKeywords[] = {"max_size_bytes"};
// The constructors read their slot arrays in this order, positional names first and then keyword
// names. For KivoConfig, a[0] is org, a[2] repos, a[3] mounted_repos and a[7] mode, so reordering
// a list needs the reads changed to match.
constexpr std::string_view kKivoPositional[] = {"org", "api_key", "repos"};
constexpr std::string_view kKivoKeywords[] = {"mounted_repos", "disk_cache", "api_base_url", "vcs_url", "mode"};

constexpr ArgSpec kRepoNew{"RepoConfig", "__new__", kRepoPositional, kRepoKeywords};
constexpr ArgSpec kDiskNew{"DiskCacheConfig", "__new__", kDiskPositional, kDiskKeywords};
constexpr ArgSpec kKivoNew{"KivoConfig", "__new__", kKivoPositional, kKivoKeywords};

// Binds a constructor's (args, kwargs) with the methods' binder: one borrowed reference or null
// per parameter.
template <std::size_t N>
bool bind_constructor(const ArgSpec& spec, PyObject* args, PyObject* kwargs, std::array<PyObject*, N>& slots) {
  // Rebuilds the vectorcall layout: positional values, then keyword values, with kwnames holding
  // the keys in the same order. KivoConfig("o", "k", [], mode="ro") gives flat = ["o", "k", [],
  // "ro"], nargs 3 and kwnames ("mode",).
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  std::vector<PyObject*> flat;
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  PyRef kwnames;
  // An empty keyword dict is treated like none, leaving kwnames null.
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = PyRef::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return false;
    Py_ssize_t pos = 0, k = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyTuple_SET_ITEM steals a reference, so the key gets a new one. The values in flat stay
      // borrowed from args and kwargs, which live for the whole call.
      PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
      flat.push_back(value);
    }
  }
  return bind_arguments(spec, flat.data(), nargs, kwnames.get(), slots);
}

PyObject* repo_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // Zero-initialised, so a parameter that was not passed stays null, which the optional
    // converters read as None.
    std::array<PyObject*, kRepoNew.count()> a{};
    if (!bind_constructor(kRepoNew, args, kwargs, a)) return nullptr;
    // Slots are converted in parameter order and the first failure returns null with its error.
    // When several arguments are bad, only the earliest is reported.
    auto name = as_text<"name">(a[0]);
    if (!name) return nullptr;
    auto bookmark = as_optional_text<"bookmark">(a[1]);
    if (!bookmark) return nullptr;
    auto change_id = as_optional_text<"change_id">(a[2]);
    if (!change_id) return nullptr;
    // Allocating from type rather than a fixed class lets Python subclasses get instances of
    // themselves.
    return new_object<RepoConfigObject>(type, RepoSpec{std::move(*name), std::move(*bookmark), std::move(*change_id)});
  });
}

PyObject* disk_cache_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, kDiskNew.count()> a{};
    if (!bind_constructor(kDiskNew, args, kwargs, a)) return nullptr;
    auto path = as_text<"path">(a[0]);
    if (!path) return nullptr;
    auto max_size_bytes = as_max_size_bytes(a[1]);
    if (!max_size_bytes) return nullptr;
    return new_object<DiskCacheConfigObject>(type, DiskCacheSpec{std::move(*path), *max_size_bytes});
  });
}

PyObject* kivo_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, kKivoNew.count()> a{};
    if (!bind_constructor(kKivoNew, args, kwargs, a)) return nullptr;
    KivoConfigValue value;
    auto org = as_text<"org">(a[0]);
    if (!org) return nullptr;
    auto api_key = as_api_key(a[1]);
    if (!api_key) return nullptr;
    // The RepoConfig objects passed in are type-checked and copied here; the objects themselves
    // are not kept.
    auto repos = extract_repos(a[2]);
    if (!repos) return nullptr;
    auto mounted_repos = extract_mounted_repos(a[3]);
    if (!mounted_repos) return nullptr;
    auto disk_cache = extract_disk_cache(a[4]);
    if (!disk_cache) return nullptr;
    auto api_base_url = as_optional_text<"api_base_url">(a[5]);
    if (!api_base_url) return nullptr;
    auto vcs_url = as_optional_text<"vcs_url">(a[6]);
    if (!vcs_url) return nullptr;
    auto mode = as_optional_text<"mode">(a[7]);
    if (!mode) return nullptr;
    return new_object<KivoConfigObject>(
        type, KivoConfigValue{std::move(*org), std::move(*api_key), std::move(*repos), std::move(*mounted_repos),
                              std::move(*disk_cache), std::move(*api_base_url), std::move(*vcs_url),
                              std::move(*mode)});
  });
}

}  // namespace

// ---- the type objects ----

PyTypeObject* build_repo_config_type() {
  // The doc string's first line followed by "--" and a blank line is the form the interpreter
  // reads as the class's text signature.
  return build_heap_type(ClassShape{
      .full_name = "builtins.RepoConfig",
      .doc = "RepoConfig(name, *, bookmark=None, change_id=None)\n--\n\n",
      .basicsize = sizeof(RepoConfigObject),
      .dealloc = &config_dealloc<RepoConfigObject>,
      .constructor = &repo_config_new,
      .getset = g_repo_getset,
  });
}

PyTypeObject* build_disk_cache_config_type() {
  return build_heap_type(ClassShape{
      .full_name = "builtins.DiskCacheConfig",
      .doc = "DiskCacheConfig(path, *, max_size_bytes=None)\n--\n\n",
      .basicsize = sizeof(DiskCacheConfigObject),
      .dealloc = &config_dealloc<DiskCacheConfigObject>,
      .constructor = &disk_cache_config_new,
      .getset = g_disk_cache_getset,
  });
}

PyTypeObject* build_kivo_config_type() {
  return build_heap_type(ClassShape{
      .full_name = "builtins.KivoConfig",
      .doc = "KivoConfig(org, api_key, repos, *, mounted_repos=None, disk_cache=None, "
             "api_base_url=None, vcs_url=None, mode=None)\n--\n\n",
      .basicsize = sizeof(KivoConfigObject),
      .dealloc = &config_dealloc<KivoConfigObject>,
      .constructor = &kivo_config_new,
      .getset = g_kivo_getset,
  });
}

// Copies the whole value, the API key included, without checking the type of config.
KivoConfigValue snapshot_kivo_config(PyObject* config) { return value_of<KivoConfigObject>(config); }

// ---- starting revisions ----

std::string to_string(const RevisionOptionsError& error) {
  // Only the invalid-id case carries data; every other error is the mutual-exclusion message.
  if (const auto* invalid = std::get_if<RevisionOptionsError::InvalidChangeId>(&error.value)) {
    return "invalid reverse-hex change ID '" + invalid->id + "': " + client::to_string(invalid->cause);
  }
  return "bookmark and change_id are mutually exclusive";
}

platform::Expected<std::optional<client::Revision>, RevisionOptionsError> revision_from_options(
    const std::optional<std::string>& bookmark, const std::optional<std::string>& change_id) {
  // Having both is refused before the change id is parsed, so a malformed id next to a bookmark
  // still reports mutual exclusion.
  if (bookmark && change_id) {
    return platform::Unexpected(RevisionOptionsError{RevisionOptionsError::MutuallyExclusive{}});
  }
  if (bookmark) return std::optional<client::Revision>(client::Revision::bookmark(*bookmark));
  // Neither given: success holding an empty optional, meaning no starting revision.
  if (!change_id) return std::optional<client::Revision>();
  auto id = client::decode_reverse_hex(*change_id);
  if (!id) {
    return platform::Unexpected(RevisionOptionsError{RevisionOptionsError::InvalidChangeId{*change_id, id.error()}});
  }
  return std::optional<client::Revision>(client::Revision::change(*id));
}

platform::Expected<std::optional<client::Revision>, PendingError> revision_from_py_options(
    const std::optional<std::string>& bookmark, const std::optional<std::string>& change_id) {
  auto revision = revision_from_options(bookmark, change_id);
  // Only the error's wording is kept, as a ValueError pending for the interpreter; nothing here
  // calls into Python.
  if (!revision) return platform::Unexpected(PendingError{ExcClass::ValueError, to_string(revision.error())});
  return std::move(*revision);
}

}  // namespace kivo::py
