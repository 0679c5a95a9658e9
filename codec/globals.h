/* codec/globals.h: resolving the module globals the codec reads at call time */
#pragma once

#include "state.h"

namespace vorl {

// Looks `name` up as a global of the module's own code would be: the module's dictionary
// first, then the built-ins module, then NameError "name '...' is not defined". Returns a
// new reference, or null with an exception set.
PyObject *lookup_global(PyObject *name) noexcept;

// Watches the module's dictionary, so that whether its keys are all exact str is known
// without walking them. Without a free watcher the keys are walked at every question.
void watch_module_dict() noexcept;

// True when every key of the module's dictionary is an exact str: a lookup in it then
// compares nothing user-defined, so it runs no host code.
bool module_dict_keys_exact() noexcept;

}  // namespace vorl
