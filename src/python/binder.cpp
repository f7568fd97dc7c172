/*
 * Binds one vector call's arguments to a method's ArgSpec in a fixed order: positional arguments
 * fill the first slots, each keyword name is then matched to its slot, and only after that are
 * absent positional parameters reported. The first failure sets TypeError and stops binding.
 */
#include "python/binder.hpp"

#include <string>
#include <vector>

namespace kivo::py {

namespace {

// For class "Bash" and method "exec" this gives "Bash.exec()".
std::string qualified(const ArgSpec& spec) {
  std::string q(spec.class_name);
  q += '.';
  q += spec.method;
  q += "()";
  return q;
}

void raise_too_many(const ArgSpec& spec, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", qualified(spec).c_str(),
               spec.positional.size(), given, given == 1 ? "was" : "were");
}

// Joins the names in English: one gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c'.
void raise_missing(const ArgSpec& spec, const std::vector<std::string_view>& missing) {
  std::string list;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      if (missing.size() == 2) {
        list += " and ";
      } else {
        list += i + 1 == missing.size() ? ", and " : ", ";
      }
    }
    list += '\'';
    list += missing[i];
    list += '\'';
  }
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", qualified(spec).c_str(),
               missing.size(), missing.size() == 1 ? "argument" : "arguments", list.c_str());
}

// The index of the parameter named `keyword` (keyword-only names first), or -1.
Py_ssize_t find_parameter(const ArgSpec& spec, PyObject* keyword) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(keyword, &size);
  if (text == nullptr) {
    PyErr_Clear();  // a name that cannot be UTF-8 matches no parameter
    return -1;
  }
  std::string_view name(text, static_cast<std::size_t>(size));
  // A keyword-only name's slot comes after every positional one: with one positional parameter,
  // keyword-only entry 0 maps to index 1.
  for (std::size_t i = 0; i < spec.keyword_only.size(); ++i) {
    if (spec.keyword_only[i] == name) return static_cast<Py_ssize_t>(spec.positional.size() + i);
  }
  for (std::size_t i = 0; i < spec.positional.size(); ++i) {
    if (spec.positional[i] == name) return static_cast<Py_ssize_t>(i);
  }
  return -1;
}

}  // namespace

bool bind_arguments(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots) {
  // Cleared first because a null slot is what marks an argument as absent, both for the duplicate
  // check and the missing check below.
  for (auto& s : slots) s = nullptr;
  if (static_cast<std::size_t>(nargs) > spec.positional.size()) {
    raise_too_many(spec, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t index = find_parameter(spec, keyword);
    if (index < 0) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", qualified(spec).c_str(), keyword);
      return false;
    }
    auto& slot = slots[static_cast<std::size_t>(index)];
    // Already filled by a positional argument or an earlier keyword with the same name.
    if (slot != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%U'", qualified(spec).c_str(), keyword);
      return false;
    }
    // In a vector call the keyword values follow the positional ones in `args`.
    slot = args[nargs + k];
  }
  std::vector<std::string_view> missing;
  // Only positional parameters are checked; absent keyword-only slots stay null.
  for (std::size_t i = 0; i < spec.positional.size(); ++i) {
    if (slots[i] == nullptr) missing.push_back(spec.positional[i]);
  }
  if (!missing.empty()) {
    raise_missing(spec, missing);
    return false;
  }
  return true;
}

}  // namespace kivo::py
