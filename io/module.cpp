/* io/module.cpp: the vorl_io module: VORL rows to and from bytes and binary files */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../codec/bytes_reader.h"
#include "../codec/bytes_writer.h"
#include "../codec/globals.h"
#include "../codec/py_ref.h"
#include "../codec/state.h"
#include "arguments.h"
#include "row_iterator.h"
#include "tally.h"

namespace vorl::io {

namespace {

// Bytes a file is read and written in, by default.
constexpr Py_ssize_t default_buffer_size = 1 << 16;

// Only `rows` may be given by position and only `rows` is required; `encoding` and `errors` are
// keyword-only.
PyObject *dumps(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    static const char *const names[] = {"rows", "encoding", "errors"};
    PyObject *values[3];
    if (!bind_arguments({"dumps", names, 3, 1, 1}, args, nargs, kwnames, values)) return nullptr;
    ByteCodec codec;
    if (!codec_from(values[1], values[2], codec)) return nullptr;
    Ref rows = borrow(values[0]);
    return serialize_bytes(rows.get(), codec);
}

PyObject *loads(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    static const char *const names[] = {"data", "encoding", "errors"};
    PyObject *values[3];
    if (!bind_arguments({"loads", names, 3, 1, 1}, args, nargs, kwnames, values)) return nullptr;
    ByteCodec codec;
    if (!codec_from(values[1], values[2], codec)) return nullptr;
    Ref data = borrow(values[0]);
    Py_buffer view;
    // A simple, contiguous buffer is read in place.
    if (PyObject_GetBuffer(data.get(), &view, PyBUF_SIMPLE) < 0) {
        // A buffer that is not contiguous is read through a contiguous copy, as bytes()
        // makes one.
        if (!PyObject_CheckBuffer(data.get())) return nullptr;
        PyErr_Clear();
        // `data` now owns the copy, which keeps it alive until the view on it is released below.
        data = steal(PyBytes_FromObject(data.get()));
        if (!data || PyObject_GetBuffer(data.get(), &view, PyBUF_SIMPLE) < 0) return nullptr;
    }
    // A bytes object's header lies before its data, so the reader may look 8 bytes back.
    const bool padded = PyBytes_Check(data.get()) && view.buf == PyBytes_AS_STRING(data.get());
    PyObject *rows = parse_bytes(static_cast<const unsigned char *>(view.buf), view.len, padded, codec);
    // The view is released on success and failure alike, which frees the exporter's buffer for
    // resizing.
    PyBuffer_Release(&view);
    return rows;
}

// The arguments are checked in order (binding, codec, then buffer size) before the file itself is
// looked at.
PyObject *iter_rows(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    static const char *const names[] = {"file", "encoding", "errors", "buffer_size"};
    PyObject *values[4];
    if (!bind_arguments({"iter_rows", names, 4, 1, 1}, args, nargs, kwnames, values)) return nullptr;
    ByteCodec codec;
    if (!codec_from(values[1], values[2], codec)) return nullptr;
    const Py_ssize_t buffer_size = size_from(values[3], default_buffer_size, "buffer_size");
    if (buffer_size < 0) return nullptr;
    return row_iterator_new(values[0], codec, buffer_size);
}

PyObject *dump(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    static const char *const names[] = {"rows", "file", "encoding", "errors", "buffer_size"};
    PyObject *values[5];
    // `rows` and `file` may both be given by position and are both required; the rest are
    // keyword-only.
    if (!bind_arguments({"dump", names, 5, 2, 2}, args, nargs, kwnames, values)) return nullptr;
    ByteCodec codec;
    if (!codec_from(values[2], values[3], codec)) return nullptr;
    const Py_ssize_t buffer_size = size_from(values[4], default_buffer_size, "buffer_size");
    if (buffer_size < 0) return nullptr;
    Ref rows = borrow(values[0]);
    // `write` is looked up once, before any row is encoded. A file without it fails with
    // AttributeError and nothing is written.
    Ref write = steal(PyObject_GetAttrString(values[1], "write"));
    if (!write) return nullptr;
    // A negative result means dump_rows left an exception set.
    if (dump_rows(rows.get(), write.get(), codec, buffer_size) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The fastcall functions are cast, through a plain function pointer type, to the PyCFunction type
// the table holds. Their METH_FASTCALL | METH_KEYWORDS flags tell the host how to call them.
template <typename F>
PyCFunction as_method(F f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// _tally is already a one-argument PyCFunction with METH_O, so it needs no cast.
PyMethodDef methods[] = {
    {"dumps", as_method(dumps), METH_FASTCALL | METH_KEYWORDS,
     "dumps($module, /, rows, *, encoding='utf-8', errors=None)\n--\n\n"
     "vorl.stringify(rows).encode(encoding, errors), written without the str in between."},
    {"loads", as_method(loads), METH_FASTCALL | METH_KEYWORDS,
     "loads($module, /, data, *, encoding='utf-8', errors=None)\n--\n\n"
     "vorl.parse(bytes(data).decode(encoding, errors)), read without the str in between."},
    {"iter_rows", as_method(iter_rows), METH_FASTCALL | METH_KEYWORDS,
     "iter_rows($module, /, file, *, encoding='utf-8', errors=None, buffer_size=65536)\n--\n\n"
     "The rows of a binary file, one at a time, read buffer_size bytes at a time."},
    {"dump", as_method(dump), METH_FASTCALL | METH_KEYWORDS,
     "dump($module, /, rows, file, *, encoding='utf-8', errors=None, buffer_size=65536)\n--\n\n"
     "Writes dumps(rows, encoding=encoding, errors=errors) to a binary file, a piece at a time."},
    {"_tally", tally, METH_O,
     "_tally($module, rows, /)\n--\n\n"
     "The figures `vorl stats` prints, over a list of rows of str (private to the vorl command)."},
    {nullptr, nullptr, 0, nullptr},
};

// The codec reads HEX and ErrUnexpectedEndOfInput from the vorl module's namespace, as
// vorl's own functions do: the results are exactly those of vorl.stringify and vorl.parse.
int module_exec(PyObject *module) noexcept {
    // The shared state is filled only once per process, so a later execution of the module reuses
    // it. Because module_dict is set only after the earlier steps succeed, any failure before it
    // leaves the state empty and the whole setup is tried again on the next execution.
    if (state.module_dict == nullptr) {
        Ref vorl_module = steal(PyImport_ImportModule("vorl"));
        if (!vorl_module) return -1;
        Ref builtins = steal(PyImport_AddModuleRef("builtins"));
        if (!builtins) return -1;
        if (make_constant_strings() < 0) return -1;
        // The state keeps its own reference to vorl's namespace for the life of the process.
        state.module_dict = Py_NewRef(PyModule_GetDict(vorl_module.get()));
        state.builtins = builtins.release();
        watch_module_dict();
        read_path_setting();
        learn_string_layout();
    }
    // The type is created once and kept in the iterator file's pointer. PyModule_AddObjectRef adds
    // a separate reference for the module attribute.
    if (row_iterator_ready() < 0) return -1;
    return PyModule_AddObjectRef(module, "RowIterator", reinterpret_cast<PyObject *>(row_iterator_type()));
}

// Only the exec slot runs code. The other two declare that the module neither runs in
// subinterpreters nor runs without the global lock.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    // The codec's state is the process's: one interpreter, with its global lock.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

// A module state size of 0: everything shared lives in the process-wide `state` instead.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vorl_io",
    "VORL rows to and from bytes and binary files, exactly as vorl.stringify and vorl.parse with\n"
    "encode and decode give them, without the whole text as a str in between.",
    0,
    methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace vorl::io

// Multi-phase initialisation: the host gets the definition back and then runs module_exec on the
// new module.
PyMODINIT_FUNC PyInit_vorl_io(void) { return PyModuleDef_Init(&vorl::io::module_def); }
