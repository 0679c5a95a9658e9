/* module/module.cpp: the vorl module definition, its create and exec steps */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "../codec/format.h"
#include "../codec/globals.h"
#include "../codec/py_ref.h"
#include "../codec/state.h"
#include "../codec/vorl_codec.h"
#include "entry_points.h"
#include "function_type.h"

// The version the module is built for: the headers', unless the build overrides it.
#ifndef VORL_TARGET_MAJOR
#define VORL_TARGET_MAJOR PY_MAJOR_VERSION
#endif
#ifndef VORL_TARGET_MINOR
#define VORL_TARGET_MINOR PY_MINOR_VERSION
#endif

namespace vorl {

namespace {

// All of the module's state is the process's (codec/state.h), so one interpreter owns it.
ProcessState &ps = state;
// Short aliases for the process state and its constant strings, used throughout the module's
// steps.
ConstantStrings &k = state.str;

// ---- create step ---------------------------------------------------------------------

// Copies one spec attribute into the module's dictionary; a missing attribute is skipped.
int copy_spec_attribute(PyObject *spec, const char *attr, PyObject *dict, const char *key, bool store_none) {
    // A missing attribute clears its AttributeError and copies nothing. Any other error fails the
    // create step.
    Ref value = steal(PyObject_GetAttrString(spec, attr));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    // store_none is false only for __path__: a None search location means the module is not a
    // package, and no __path__ should appear.
    if (value.get() == Py_None && !store_none) return 0;
    return PyDict_SetItemString(dict, key, value.get());
}

PyObject *module_create(PyObject *spec, PyModuleDef *) {
    // PyInterpreterState_GetID gives -1 with an exception set when it fails.
    int64_t id = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    if (id == -1) return nullptr;
    // -1 marks no interpreter recorded. The first create records its interpreter, and a create
    // from any other interpreter is refused.
    if (ps.interpreter_record == -1) {
        ps.interpreter_record = id;
    } else if (id != ps.interpreter_record) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    // A repeated create in the same interpreter returns the existing module. module_exec then sees
    // the same object and does nothing.
    if (ps.module_record != nullptr) return Py_NewRef(ps.module_record);

    Ref name = steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject *dict = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, "loader", dict, "__loader__", true) < 0 ||
        copy_spec_attribute(spec, "origin", dict, "__file__", true) < 0 ||
        copy_spec_attribute(spec, "parent", dict, "__package__", true) < 0 ||
        copy_spec_attribute(spec, "submodule_search_locations", dict, "__path__", false) < 0) {
        return nullptr;
    }
    return module.release();
}

// ---- exec step -----------------------------------------------------------------------

// Steals `value` and binds it as `name` in the module's namespace.
int bind(PyObject *name, PyObject *value) noexcept {
    // The value is stolen even on failure. A null value means the call that made it failed with an
    // error set, and that becomes -1 here.
    Ref owned = steal(value);
    if (!owned) return -1;
    return PyDict_SetItem(ps.module_dict, name, owned.get());
}

int warn_on_version_mismatch() noexcept {
    // Py_Version keeps the major version in its top byte and the minor in the next; for example,
    // 0x030C00F0 gives 3 and 12.
    const int major = static_cast<int>((Py_Version >> 24) & 0xFF);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (major == VORL_TARGET_MAJOR && minor == VORL_TARGET_MINOR) return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", VORL_TARGET_MAJOR,
                  VORL_TARGET_MINOR, "vorl", "does not match", major, minor);
    // A null category issues a RuntimeWarning. When warnings are turned into errors, it returns -1
    // and the exec step fails.
    return PyErr_WarnEx(nullptr, message, 1);
}

PyObject *import_sys() noexcept {
    // A sys already in the module table is used as is. Only its absence with no error pending
    // leads to an import.
    PyObject *sys = PyImport_GetModule(k.sys);
    if (sys != nullptr || PyErr_Occurred()) return sys;
    return PyImport_ImportModuleLevelObject(k.sys, ps.module_dict, nullptr, nullptr, 0);
}

// "utf-16-be" when sys.byteorder == "big", else "utf-16-le".
PyObject *utf16_codec_name() noexcept {
    // Read as the module's own code would read its global `sys`.
    Ref sys = steal(lookup_global(k.sys));
    if (!sys) return nullptr;
    Ref order = steal(PyObject_GetAttr(sys.get(), k.byteorder));
    if (!order) return nullptr;
    int differs;
    if (PyUnicode_CheckExact(order.get())) {
        // Identity is tried before comparing contents. Any byteorder other than "big" counts as
        // differing and selects little-endian.
        differs = order.get() != k.big && !PyUnicode_Equal(order.get(), k.big);
    } else {
        Ref result = steal(PyObject_RichCompare(order.get(), k.big, Py_NE));
        if (!result) return nullptr;
        // True and False are read directly. None counts as not differing; any other result goes
        // through truth testing, which may fail.
        if (result.get() == Py_True) differs = 1;
        else if (result.get() == Py_False || result.get() == Py_None) differs = 0;
        else if ((differs = PyObject_IsTrue(result.get())) < 0) return nullptr;
    }
    return PyUnicode_FromString(differs ? "utf-16-le" : "utf-16-be");
}

// A new dict mapping the parameter to its type and k.ret to the return type. With no parameter,
// only the return entry is made.
PyObject *annotations_of(PyObject *parameter, PyObject *parameter_type, PyObject *return_type) noexcept {
    Ref dict = steal(PyDict_New());
    if (!dict) return nullptr;
    if (parameter != nullptr && PyDict_SetItem(dict.get(), parameter, parameter_type) < 0) return nullptr;
    if (PyDict_SetItem(dict.get(), k.ret, return_type) < 0) return nullptr;
    return dict.release();
}

int bind_statements(PyObject *module) noexcept {
    // Each producer's new reference, or its null on failure, goes straight to bind, which owns it
    // from then on.
    if (bind(k.sys, import_sys()) < 0) return -1;
    if (bind(k.all, Py_BuildValue("[OO]", k.stringify, k.parse)) < 0) return -1;
    if (bind(k.hex, PyUnicode_FromString(format::hex_alphabet)) < 0) return -1;
    if (bind(k.end_of_input, PyUnicode_FromString(format::end_of_input_message)) < 0) return -1;
    if (bind(k.utf16_codec, utf16_codec_name()) < 0) return -1;
    // stringify's annotations hold only the return entry. parse maps its vorl parameter to str.
    PyObject *stringify_annotations = annotations_of(nullptr, nullptr, k.str);
    if (stringify_annotations == nullptr) return -1;
    // function_new takes over the annotations dict and releases it if it fails.
    if (bind(k.stringify, function_new(&stringify_def, module, k.lists, k.stringify, stringify_annotations)) < 0) {
        return -1;
    }
    PyObject *parse_annotations = annotations_of(k.vorl, k.str, k.list);
    if (parse_annotations == nullptr) return -1;
    if (bind(k.parse, function_new(&parse_def, module, k.vorl, k.parse, parse_annotations)) < 0) {
        return -1;
    }
    return bind(k.test, PyDict_New());
}

int exec_steps(PyObject *module) noexcept {
    PyObject *dict = PyModule_GetDict(module);
    // The module dict is kept in process state before any step, because bind and lookup_global
    // read it from there.
    Py_XSETREF(ps.module_dict, Py_NewRef(dict));
    watch_module_dict();
    // A new reference, handed to ps.builtins; Py_XSETREF releases any older one.
    PyObject *builtins = PyImport_AddModuleRef("builtins");
    if (builtins == nullptr) return -1;
    Py_XSETREF(ps.builtins, builtins);
    if (PyObject_SetAttrString(module, "__builtins__", ps.builtins) < 0) return -1;
    if (warn_on_version_mismatch() < 0) return -1;
    if (make_constant_strings() < 0) return -1;
    if (function_type_ready() < 0) return -1;
    // Catches an error that an earlier step left set while still reporting success.
    if (PyErr_Occurred()) return -1;
    read_path_setting();
    learn_string_layout();

    PyObject *modules = PyImport_GetModuleDict();
    // Adds a "vorl" entry only when none exists, for example when the module was imported under
    // another name. The flag lets a failure undo it.
    if (PyDict_GetItemString(modules, "vorl") == nullptr) {
        if (PyDict_SetItemString(modules, "vorl", module) < 0) return -1;
        ps.entered_in_modules = true;
    }
    return bind_statements(module);
}

int module_exec(PyObject *module) {
    // Running exec again on the same module is a no-op. A second module object is refused because
    // all state is process-wide.
    if (ps.module_record != nullptr) {
        if (ps.module_record == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'vorl' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    // Recorded before the steps run and cleared again on failure, so a later import can try
    // afresh.
    ps.module_record = Py_NewRef(module);
    ps.entered_in_modules = false;
    if (exec_steps(module) < 0) {
        // The import system drops the module's entry under its own name; the extra "vorl"
        // entry made above is dropped too, so no half-built module stays importable.
        if (ps.entered_in_modules) {
            PyObject *exc = PyErr_GetRaisedException();
            PyObject *modules = PyImport_GetModuleDict();
            // The entry is deleted only if it still holds this module. A deletion error is dropped
            // so that the original exception is the one raised.
            if (PyDict_GetItemString(modules, "vorl") == module && PyDict_DelItemString(modules, "vorl") < 0) {
                PyErr_Clear();
            }
            PyErr_SetRaisedException(exc);
        }
        Py_CLEAR(ps.module_record);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},
};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

// m_size 0 gives no per-module state; the module relies on process state and on the create and
// exec slots.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vorl",        // m_name
    nullptr,       // m_doc
    0,             // m_size
    no_methods,    // m_methods
    module_slots,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

}  // namespace

}  // namespace vorl

PyMODINIT_FUNC PyInit_vorl(void) {
    assert(vorl::ends_in_sentinel(vorl::module_slots, &PyModuleDef_Slot::slot) &&
           vorl::ends_in_sentinel(vorl::no_methods, &PyMethodDef::ml_name));
    // Multi-phase initialisation: the def is returned, and the import system then calls
    // module_create and module_exec.
    return PyModuleDef_Init(&vorl::module_def);
}
