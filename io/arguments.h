/* io/arguments.h: binding the arguments of vorl_io's functions, and their codec arguments */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../codec/byte_encodings.h"

namespace vorl::io {

// A function's parameters: the first `positional` may be given by position, all by
// keyword; the first `required` must be given.
struct Signature {
    const char *function;
    const char *const *names;
    int count;
    int positional;
    int required;
};

// Binds a vectorcall's arguments to values[0 .. count) (borrowed; null where not given),
// with the host's messages for what does not fit. Returns false with TypeError set.
bool bind_arguments(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    PyObject **values) noexcept;

// The codec that `encoding` and `errors` name (either may be null: "utf-8", and "strict"
// for UTF-8 or "surrogatepass" for UTF-16). Returns false with an exception set.
bool codec_from(PyObject *encoding, PyObject *errors, ByteCodec &codec) noexcept;

// A size argument (a buffer's), at least 1. Returns -1 with an exception set.
Py_ssize_t size_from(PyObject *value, Py_ssize_t default_size, const char *name) noexcept;

}  // namespace vorl::io
