// The argument binder of the module's methods (vector calls with keyword names).
//
// Each method describes its parameters once in an ArgSpec: the class and method names (which make
// the "{class}.{method}()" shown in messages), the positional parameters (all required, each also
// accepted by keyword) and the keyword-only ones (all optional). bind_arguments fills one slot per
// parameter, positional ones first, with a borrowed reference or null when the argument is absent,
// and raises TypeError with the binder's messages:
//   "{qualified} takes {n} positional arguments but {m} was|were given"
//   "{qualified} got an unexpected keyword argument '{name}'"
//   "{qualified} got multiple values for argument '{name}'"
//   "{qualified} missing {k} required positional argument(s): 'a', 'b', and 'c'"
// Interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <span>
#include <string_view>

namespace kivo::py {

struct ArgSpec {
  std::string_view class_name;
  std::string_view method;
  std::span<const std::string_view> positional;
  std::span<const std::string_view> keyword_only;

  constexpr std::size_t count() const { return positional.size() + keyword_only.size(); }
};

// False with TypeError set when the arguments do not fit. `slots` has spec.count() entries.
bool bind_arguments(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots);

}  // namespace kivo::py
