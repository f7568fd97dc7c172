// The CPython extension module `_native`: multi-phase initialisation and module state.
// Classes are added here as the binding grows; the module holds no state of its own yet.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kivo::py {
namespace {

PyModuleDef_Slot module_slots[] = {
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "Asynchronous filesystem over the repositories of one organisation.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kivo::py

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&kivo::py::module_def); }
