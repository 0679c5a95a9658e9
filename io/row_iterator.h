/* io/row_iterator.h: vorl_io.RowIterator, the rows of a binary file read a window at a time */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../codec/byte_encodings.h"

namespace vorl::io {

// Readies the type once per process. Returns 0, or -1 with an exception set.
int row_iterator_ready() noexcept;

PyTypeObject *row_iterator_type() noexcept;

// A new iterator over the rows of `file` (anything with readinto or read), reading
// `buffer_size` bytes at a time.
PyObject *row_iterator_new(PyObject *file, ByteCodec codec, Py_ssize_t buffer_size) noexcept;

}  // namespace vorl::io
