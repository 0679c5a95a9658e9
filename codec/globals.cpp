/* codec/globals.cpp: the global lookup rule for the module globals the codec reads */
#include "globals.h"

namespace vorl {

PyObject *lookup_global(PyObject *name) noexcept {
    // The name is an interned constant whose hash was computed when it was made.
    Py_hash_t hash = PyObject_Hash(name);
    PyObject *value = _PyDict_GetItem_KnownHash(state.module_dict, name, hash);
    if (value != nullptr) return Py_NewRef(value);
    if (PyErr_Occurred()) {
        // A failing comparison of some other key: ordinary errors are passed over the way
        // the interpreter's own global lookup does; anything else propagates.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        PyErr_Clear();
    }
    if (PyObject_GetOptionalAttr(state.builtins, name, &value) < 0) return nullptr;
    if (value != nullptr) return value;
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

}  // namespace vorl
