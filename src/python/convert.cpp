/*
 * Converts Python arguments to C++ values. Each extractor returns nullopt with a Python exception
 * set on failure, and with_name passes that failure through prefix_argument_error. That function
 * rewrites a plain TypeError as "argument 'name': ..." and leaves every other exception as it was,
 * subclasses of TypeError included. Integers go through __index__, and values out of range raise
 * OverflowError with one fixed message. Text comes out as UTF-8, either copied or as a view of the
 * str's own buffer.
 */
#include "python/convert.hpp"

#include <string_view>

namespace kivo::py {

namespace {

// The one message shared by the byte and 32-bit range failures.
constexpr const char kOutOfRange[] = "out of range integral type conversion attempted";

// Runs `extract` and applies the prefix rule to its failure.
template <class F>
auto with_name(const char* name, F&& extract) -> decltype(extract()) {
  auto r = extract();
  if (!r) prefix_argument_error(name);
  return r;
}

// A C long (64 bits here) from anything with __index__, with the interpreter's own TypeError and
// OverflowError.
std::optional<long> as_i64(PyObject* object) {
  // PyLong_AsLong uses __index__, so floats raise TypeError. Since -1 is also a real result, the
  // pending-error check is needed.
  long v = PyLong_AsLong(object);
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return v;
}

std::optional<std::uint8_t> extract_byte(PyObject* item) {
  auto v = as_i64(item);
  if (!v) return std::nullopt;
  // 256 or -1 fails here with OverflowError; 255 becomes the byte 0xFF.
  if (*v < 0 || *v > 255) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(*v);
}

std::optional<std::vector<std::uint8_t>> content_of_sequence(PyObject* object) {
  std::vector<std::uint8_t> out;
  Py_ssize_t hint = PySequence_Size(object);
  if (hint < 0) {
    PyErr_Clear();  // the length only sizes the buffer; the iteration decides the content
  } else {
    out.reserve(static_cast<std::size_t>(hint));
  }
  PyObject* it = PyObject_GetIter(object);
  if (it == nullptr) return std::nullopt;
  // Each item is released right after conversion, and the iterator on every exit. The first bad
  // item ends the whole conversion.
  while (PyObject* item = PyIter_Next(it)) {
    auto byte = extract_byte(item);
    Py_DECREF(item);
    if (!byte) {
      Py_DECREF(it);
      return std::nullopt;
    }
    out.push_back(*byte);
  }
  Py_DECREF(it);
  // PyIter_Next also returns null on an iteration error, which only the pending error reveals.
  if (PyErr_Occurred()) return std::nullopt;
  return out;
}

// Copies the str's UTF-8. A str holding lone surrogates cannot be encoded and gives nullopt with
// the interpreter's error.
std::optional<std::string> utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

void raise_not_instance(PyObject* object, const char* target) {
  // None gets its own wording. Other objects are named by their type's qualified name; if that
  // name cannot be read, that error is left pending instead.
  if (object == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", target);
    return;
  }
  PyObject* qualname = PyType_GetQualName(Py_TYPE(object));
  if (qualname == nullptr) return;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qualname, target);
  Py_DECREF(qualname);
}

void prefix_argument_error(const char* name) {
  // Any pending exception that is not a TypeError, such as an OverflowError, is left unchanged.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type != PyExc_TypeError) {  // a subclass of TypeError goes on unchanged
    PyErr_Restore(type, value, tb);
    return;
  }
  // Normalising makes value an exception instance, so str() gives its message and its __cause__
  // can be carried over. The traceback and context are dropped.
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  PyObject* cause = value ? PyException_GetCause(value) : nullptr;
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  if (text == nullptr) {
    Py_XDECREF(cause);
    return;
  }
  // For example, "'int' object is not an instance of 'str'" becomes "argument 'org': 'int' object
  // is not an instance of 'str'".
  PyObject* message = PyUnicode_FromFormat("argument '%s': %U", name, text);
  Py_DECREF(text);
  PyObject* replaced = message ? PyObject_CallOneArg(PyExc_TypeError, message) : nullptr;
  Py_XDECREF(message);
  // When building the replacement fails, the exception from that failure is the one left pending.
  if (replaced == nullptr) {
    Py_XDECREF(cause);
    return;
  }
  if (cause != nullptr) PyException_SetCause(replaced, cause);  // steals `cause`
  PyErr_SetObject(PyExc_TypeError, replaced);
  Py_DECREF(replaced);
}

std::optional<std::string> extract_text(PyObject* object, const char* name) {
  return with_name(name, [&]() -> std::optional<std::string> {
    if (!PyUnicode_Check(object)) {
      raise_not_instance(object, "str");
      return std::nullopt;
    }
    return utf8_of(object);
  });
}

std::optional<std::string_view> extract_text_view(PyObject* object, const char* name) {
  // The view points into the UTF-8 buffer the str keeps, so it is valid only while the str object
  // lives.
  return with_name(name, [&]() -> std::optional<std::string_view> {
    if (!PyUnicode_Check(object)) {
      raise_not_instance(object, "str");
      return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return std::nullopt;
    return std::string_view(data, static_cast<std::size_t>(size));
  });
}

std::optional<std::optional<std::string>> extract_optional_text(PyObject* object, const char* name) {
  // Absent or None means no text; anything else must be a str.
  if (object == nullptr || object == Py_None) return std::optional<std::string>();
  auto text = extract_text(object, name);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

std::optional<bool> extract_flag(PyObject* object, const char* name) {
  // Absent and None read as false. True and False are matched by identity, so 1 or 0 is refused.
  if (object == nullptr || object == Py_None) return false;
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  return with_name(name, [&]() -> std::optional<bool> {
    PyTypeObject* type = Py_TYPE(object);
    PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__");
    if (module == nullptr) PyErr_Clear();
    PyObject* type_name = PyType_GetName(type);
    if (type_name == nullptr) PyErr_Clear();
    // A numpy boolean is recognised by its type's module "numpy" and name "bool_" or "bool",
    // without importing numpy, and is then read by its truth value.
    const bool numpy_bool = module && type_name && PyUnicode_Check(module) &&
                            PyUnicode_CompareWithASCIIString(module, "numpy") == 0 &&
                            (PyUnicode_CompareWithASCIIString(type_name, "bool_") == 0 ||
                             PyUnicode_CompareWithASCIIString(type_name, "bool") == 0);
    Py_XDECREF(module);
    Py_XDECREF(type_name);
    if (numpy_bool) {
      int truth = PyObject_IsTrue(object);
      if (truth < 0) return std::nullopt;
      return truth != 0;
    }
    raise_not_instance(object, "bool");
    return std::nullopt;
  });
}

std::optional<std::uint32_t> extract_u32(PyObject* object, const char* name) {
  return with_name(name, [&]() -> std::optional<std::uint32_t> {
    auto v = as_i64(object);
    if (!v) return std::nullopt;
    // The range check relies on long being 64 bits. 4294967296 raises OverflowError; 4294967295
    // passes.
    if (*v < 0 || *v > 0xFFFFFFFFL) {
      PyErr_SetString(PyExc_OverflowError, kOutOfRange);
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(*v);
  });
}

std::optional<std::uint64_t> extract_u64(PyObject* object, const char* name) {
  return with_name(name, [&]() -> std::optional<std::uint64_t> {
    // Going through PyNumber_Index first refuses floats with a TypeError. A negative value then
    // raises OverflowError from the conversion, which gets no argument prefix.
    PyObject* index = PyNumber_Index(object);
    if (index == nullptr) return std::nullopt;
    unsigned long long v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // 2**64 - 1 is a valid result equal to the error marker, hence the pending-error check.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  });
}

std::optional<double> extract_f64(PyObject* object, const char* name) {
  return with_name(name, [&]() -> std::optional<double> {
    // PyFloat_AsDouble also accepts ints and objects with __float__.
    double v = PyFloat_AsDouble(object);
    if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
    return v;
  });
}

std::optional<std::vector<std::uint8_t>> extract_content(PyObject* object, const char* name) {
  return with_name(name, [&]() -> std::optional<std::vector<std::uint8_t>> {
    // bytes and bytearray are copied at once, and a str is refused although it is a sequence. Any
    // other sequence goes item by item, so [1, 2, 300] fails on 300 with OverflowError.
    if (PyBytes_Check(object)) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
      return std::vector<std::uint8_t>(data, data + PyBytes_GET_SIZE(object));
    }
    if (PyByteArray_Check(object)) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(object));
      return std::vector<std::uint8_t>(data, data + PyByteArray_GET_SIZE(object));
    }
    if (PyUnicode_Check(object)) {
      PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
      return std::nullopt;
    }
    if (!PySequence_Check(object)) {
      raise_not_instance(object, "Sequence");
      return std::nullopt;
    }
    return content_of_sequence(object);
  });
}

std::optional<std::vector<std::pair<std::string, std::string>>> extract_text_dict(PyObject* object,
                                                                                   const char* name) {
  // A non-dict is refused with a prefixed TypeError. Keys and values must all be str, their errors
  // carry the same name, and pairs keep the dict's order.
  if (!PyDict_Check(object)) {
    raise_not_instance(object, "dict");
    prefix_argument_error(name);
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> out;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(object, &pos, &key, &value)) {
    auto k = extract_text(key, name);
    if (!k) return std::nullopt;
    auto v = extract_text(value, name);
    if (!v) return std::nullopt;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

bool check_instance(PyObject* object, PyTypeObject* type, const char* target, const char* name) {
  // PyObject_TypeCheck accepts instances of subclasses of type as well.
  if (PyObject_TypeCheck(object, type)) return true;
  raise_not_instance(object, target);
  prefix_argument_error(name);
  return false;
}

}  // namespace kivo::py
