"""Choosing the codec's fast or general paths per call, in this process.

The module built for the tests exports a hook (not reachable from its namespace) that
switches every following call onto the general paths or back. VORL_FORCE_GENERAL=1 in the
environment puts a whole run on the general paths instead.
"""
import contextlib
import ctypes
import os

import vorl
import vorl_io

FORCED_GENERAL = os.environ.get("VORL_FORCE_GENERAL", "") not in ("", "0")


def _load_hook():
    """One hook that sets the paths of both modules (vorl_io has a codec of its own)."""
    hooks = []
    for module in (vorl, vorl_io):
        try:
            # PyDLL: the call keeps the interpreter's lock, like any call into the module.
            hook = ctypes.PyDLL(module.__file__).vorl_testing_use_general_paths
        except AttributeError:
            return None
        hook.argtypes = [ctypes.c_int]
        hook.restype = ctypes.c_int
        hooks.append(hook)
    return lambda general: [hook(general) for hook in hooks][0]


_hook = _load_hook()
available = _hook is not None


@contextlib.contextmanager
def results_taken_as_large():
    """Runs the block with every stringify and vorl_io result handled as only large ones are
    otherwise: widened within its own block, and given to the writer as room it asks for."""
    hooks = []
    for module in (vorl, vorl_io):
        hook = ctypes.PyDLL(module.__file__).vorl_testing_large_result_bytes
        hook.argtypes = [ctypes.c_size_t]
        hook.restype = ctypes.c_size_t
        hooks.append((hook, hook(0)))
    try:
        yield
    finally:
        for hook, previous in hooks:
            hook(previous)


def current():
    """'general' or 'fast': the paths the next call takes."""
    if _hook is None:
        return "general" if FORCED_GENERAL else "fast"
    previous = _hook(0)
    _hook(previous)
    return "general" if previous else "fast"


@contextlib.contextmanager
def use(path):
    """Runs the block on `path` ('fast' or 'general')."""
    if _hook is None:
        raise RuntimeError("vorl was built without its test hook (VORL_TEST_HOOKS)")
    previous = _hook(1 if path == "general" else 0)
    try:
        yield
    finally:
        _hook(previous)


def on_both(func, *args):
    """func(*args) observed on the fast paths and on the general paths, in that order."""
    results = []
    for path in ("fast", "general"):
        with use(path):
            results.append(func(*args))
    return results
