/* codec/vorl_codec.h: the row-list codec's operations on host objects */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorl {

// Serializes an iterable of iterables into a new VORL string. Returns a new reference,
// or null with the host's exception set.
PyObject *serialize(PyObject *lists) noexcept;

// Parses `text`, whose type must be exactly str, into a new list of new lists of str.
// Returns a new reference, or null with the host's exception set (SyntaxError for
// malformed text).
PyObject *parse(PyObject *text) noexcept;

}  // namespace vorl
