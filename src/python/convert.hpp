// Argument conversions: Python objects into owned C++ values, with the module's error texts.
//
// Every conversion takes the parameter's name for its errors. A failure whose exception class is
// exactly TypeError is re-raised as TypeError "argument '{name}': " + the first message (keeping
// the first one's cause); any other exception (OverflowError, UnicodeEncodeError, a TypeError
// subclass) is raised unchanged. "'{type}' object is not an instance of '{target}'" names the
// argument type's __qualname__, or reads "'None' is not an instance of '{target}'" for None.
// All functions return nullopt with the Python error set on failure. Interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::py {

// Raises TypeError "'{type}' object is not an instance of '{target}'" (no prefix).
void raise_not_instance(PyObject* object, const char* target);
// Applies the prefix rule to the error that is set.
void prefix_argument_error(const char* name);

// A str (or subclass) as UTF-8. Lone surrogates raise the interpreter's UnicodeEncodeError.
std::optional<std::string> extract_text(PyObject* object, const char* name);
// The same text as a view of the str's own UTF-8 form, valid while the object lives.
std::optional<std::string_view> extract_text_view(PyObject* object, const char* name);
// Absent (null) or None: no text.
std::optional<std::optional<std::string>> extract_optional_text(PyObject* object, const char* name);
// Absent or None: false; True/False; a numpy boolean scalar through its __bool__.
std::optional<bool> extract_flag(PyObject* object, const char* name);
// An integer (anything with __index__) from 0 to 2^32-1.
std::optional<std::uint32_t> extract_u32(PyObject* object, const char* name);
// An integer (anything with __index__) from 0 to 2^64-1.
std::optional<std::uint64_t> extract_u64(PyObject* object, const char* name);
// A real number (float, int, __float__ or __index__).
std::optional<double> extract_f64(PyObject* object, const char* name);
// bytes and bytearray (and subclasses) copied; any other sequence iterated, each item 0 to 255.
std::optional<std::vector<std::uint8_t>> extract_content(PyObject* object, const char* name);
// A dict (or subclass) of str to str, in the dictionary's order.
std::optional<std::vector<std::pair<std::string, std::string>>> extract_text_dict(PyObject* object,
                                                                                   const char* name);
// True when `object` is an instance of `type`; else TypeError naming `target` with the prefix.
bool check_instance(PyObject* object, PyTypeObject* type, const char* target, const char* name);

}  // namespace kivo::py
