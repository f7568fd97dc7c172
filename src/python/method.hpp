// Entry points of the module's methods: one binder turns a method's ArgSpec, the converters of
// its parameters and its work into the vector-call function CPython calls, so that a method is
// one line of its class's table plus the function that does its work.
//
// The entry runs inside the call guard and then, in this order, stopping at the first failure:
// binds the arguments (the binder's TypeErrors), takes the method's object (TypeError when `self`
// is of another class), converts each argument in parameter order with its converter (which sets
// the Python error naming the parameter), and calls the work with the object and the converted
// values. The work runs its own checks and either does its work (synchronous methods) or hands
// it over to the bridge. Interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/binder.hpp"
#include "python/bridge.hpp"
#include "python/call_guard.hpp"
#include "python/convert.hpp"
#include "python/types.hpp"

namespace kivo::py {

using Slots = std::span<PyObject* const>;

template <const ArgSpec& Spec, PyObject* (*Body)(PyObject* self, Slots args)>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, Spec.count()> slots{};
    if (!bind_arguments(Spec, args, nargs, kwnames, slots)) return nullptr;
    return Body(self, slots);
  });
}

// The method's object as `Object`, or null with TypeError "'{type}' object is not an instance of
// '{class}'" when it is of another class.
template <class Object>
Object* take_object(PyObject* self, ClassId id) {
  if (PyObject_TypeCheck(self, required_type(id))) return reinterpret_cast<Object*>(self);
  raise_not_instance(self, std::string(class_name(id)).c_str());
  return nullptr;
}

// The object of a static method: there is none to take.
struct NoObject {};

// ---- converters: one per kind of parameter. `from` turns the parameter's slot (null when the
// argument is absent) into the value the work takes, or returns nothing with the Python error
// set; `name` is the parameter's name for the messages.

struct Text {
  using Value = std::string;
  static std::optional<Value> from(PyObject* o, const char* name) { return extract_text(o, name); }
};
// The text in place, without a copy: valid while the call runs (the argument object outlives it).
struct TextView {
  using Value = std::string_view;
  static std::optional<Value> from(PyObject* o, const char* name) { return extract_text_view(o, name); }
};
// Absent or None: no text.
struct OptionalText {
  using Value = std::optional<std::string>;
  static std::optional<Value> from(PyObject* o, const char* name) { return extract_optional_text(o, name); }
};
// Absent or None: false.
struct Flag {
  using Value = bool;
  static std::optional<Value> from(PyObject* o, const char* name) { return extract_flag(o, name); }
};
struct U32 {
  using Value = std::uint32_t;
  static std::optional<Value> from(PyObject* o, const char* name) { return extract_u32(o, name); }
};
struct F64 {
  using Value = double;
  static std::optional<Value> from(PyObject* o, const char* name) { return extract_f64(o, name); }
};
struct Content {
  using Value = std::vector<std::uint8_t>;
  static std::optional<Value> from(PyObject* o, const char* name) { return extract_content(o, name); }
};
// Absent or None: no number.
struct OptionalU64 {
  using Value = std::optional<std::uint64_t>;
  static std::optional<Value> from(PyObject* o, const char* name) {
    if (o == nullptr || o == Py_None) return Value{};
    auto given = extract_u64(o, name);
    if (!given) return std::nullopt;
    return Value{*given};
  }
};
// Only absence gives `Default`; None is refused like any non-integer.
template <std::uint64_t Default>
struct U64Or {
  using Value = std::uint64_t;
  static std::optional<Value> from(PyObject* o, const char* name) {
    if (o == nullptr) return Default;
    return extract_u64(o, name);
  }
};
// Absent or None: no entries.
struct OptionalTextDict {
  using Value = std::vector<std::pair<std::string, std::string>>;
  static std::optional<Value> from(PyObject* o, const char* name) {
    if (o == nullptr || o == Py_None) return Value{};
    return extract_text_dict(o, name);
  }
};
// An instance of the class `Id` (named `Target` in the message), passed on as a borrowed reference.
template <ClassId Id, const std::string_view& Target>
struct InstanceOf {
  using Value = PyObject*;
  static std::optional<Value> from(PyObject* o, const char* name) {
    if (!check_instance(o, required_type(Id), Target.data(), name)) return std::nullopt;
    return o;
  }
};

// The name of the method's parameter at slot `i` (positional ones first). The names are string
// literals, so `.data()` is a terminated text for the converters' messages.
constexpr std::string_view parameter_name(const ArgSpec& spec, std::size_t i) {
  return i < spec.positional.size() ? spec.positional[i] : spec.keyword_only[i - spec.positional.size()];
}

// The class of the object a work takes first (NoObject for a static method).
template <class Work>
struct WorkShape;
template <class Object, class... Values>
struct WorkShape<PyObject* (*)(Object*, Values...)> {
  using ObjectType = Object;
};

// The body of the entry: the object, the conversions in parameter order, then the work.
template <const ArgSpec& Spec, auto Work, class... Conv>
PyObject* bound_body(PyObject* self, Slots a) {
  static_assert(sizeof...(Conv) == Spec.count(), "one converter per parameter");
  using Object = typename WorkShape<decltype(Work)>::ObjectType;
  Object* object = nullptr;
  if constexpr (!std::is_same_v<Object, NoObject>) {
    object = take_object<Object>(self, Object::kClassId);
    if (object == nullptr) return nullptr;
  }
  std::tuple<std::optional<typename Conv::Value>...> values;
  bool converted = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((std::get<I>(values) = Conv::from(a[I], parameter_name(Spec, I).data()), std::get<I>(values).has_value()) &&
            ...);
  }(std::index_sequence_for<Conv...>{});
  if (!converted) return nullptr;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return Work(object, std::move(*std::get<I>(values))...);
  }(std::index_sequence_for<Conv...>{});
}

template <const ArgSpec& Spec, auto Work, class... Conv>
constexpr PyCFunction bound_function() {
  return reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(&method_entry<Spec, &bound_body<Spec, Work, Conv...>>));
}

// One line of a class's method table: the instance method `Spec.method` whose arguments `Conv...`
// convert and `Work` uses. `doc` is in the text-signature form "name($self, ...)\n--\n\n...".
template <const ArgSpec& Spec, auto Work, class... Conv>
MethodEntry bound_method(const char* doc) {
  return MethodEntry{{Spec.method.data(), bound_function<Spec, Work, Conv...>(), METH_FASTCALL | METH_KEYWORDS, doc}};
}

}  // namespace kivo::py
