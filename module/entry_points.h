/* module/entry_points.h: stringify() and parse() as the host calls them */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorl {

// Method descriptions of the two functions (METH_FASTCALL | METH_KEYWORDS).
extern PyMethodDef stringify_def;
extern PyMethodDef parse_def;

}  // namespace vorl
