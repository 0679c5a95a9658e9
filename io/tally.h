/* io/tally.h: the figures `vorl stats` prints, counted over a batch of rows */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorl::io {

// vorl_io._tally(rows): for a list of lists of str, the tuple (rows, items, empty rows,
// empty items, fewest items in a row, most, code points in items, UTF-16 units in items,
// items of 1, 2 and 4 bytes a character, the longest item's UTF-16 units, its row, its
// index in the row); fewest and most are None without rows, the longest -1, None, None
// without items. The first of several longest is named.
PyObject *tally(PyObject *module, PyObject *rows) noexcept;

}  // namespace vorl::io
