/* codec/globals.cpp: the global lookup rule for the module globals the codec reads */
#include "globals.h"

namespace vorl {

namespace {

Py_ssize_t count_odd_keys(PyObject *dict) noexcept {
    Py_ssize_t pos = 0, odd = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) odd += !PyUnicode_CheckExact(key);
    return odd;
}

// Called before each change of a watched dictionary; runs no host code.
int on_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *key, PyObject *) noexcept {
    if (dict != state.module_dict) return 0;  // one left from a failed import
    Py_ssize_t &odd = state.odd_keys;
    switch (event) {
    case PyDict_EVENT_ADDED:
        if (odd >= 0 && !PyUnicode_CheckExact(key)) ++odd;
        break;
    case PyDict_EVENT_MODIFIED: break;  // the stored key stays
    case PyDict_EVENT_DELETED:
        // The event names the caller's key, which may be an equal key of another type
        // than the stored one: only a count of zero stays certain.
        if (odd > 0) odd = -1;
        break;
    case PyDict_EVENT_CLEARED: odd = 0; break;
    default: odd = -1; break;
    }
    return 0;
}

}  // namespace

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

void watch_module_dict() noexcept {
    state.odd_keys = -1;
    state.dict_watched = false;
    if (state.dict_watcher < 0) state.dict_watcher = PyDict_AddWatcher(on_dict_event);
    // Without a watcher (all taken) the keys are walked instead.
    state.dict_watched = state.dict_watcher >= 0 && PyDict_Watch(state.dict_watcher, state.module_dict) == 0;
    if (!state.dict_watched) PyErr_Clear();
}

bool module_dict_keys_exact() noexcept {
    if (!state.dict_watched) return count_odd_keys(state.module_dict) == 0;
    if (state.odd_keys < 0) state.odd_keys = count_odd_keys(state.module_dict);
    return state.odd_keys == 0;
}

}  // namespace vorl
