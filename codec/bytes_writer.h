/* codec/bytes_writer.h: rows written straight into encoded bytes, whole or a piece at a time */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "byte_encodings.h"

namespace vorl {

// serialize(rows) encoded by `codec`, with the same exceptions (a character the encoding
// cannot carry fails as the encoder fails). Returns a new bytes object, or null with the
// host's exception set.
PyObject *serialize_bytes(PyObject *rows, ByteCodec codec) noexcept;

// Writes the same bytes through `write` (a callable taking one bytes object), in pieces
// of about `piece` bytes, walking `rows` (any iterable) one row at a time: the whole text
// is never held. The pieces written before a failure stay written. Returns 0, or -1 with
// the host's exception set.
int dump_rows(PyObject *rows, PyObject *write, ByteCodec codec, Py_ssize_t piece) noexcept;

}  // namespace vorl
