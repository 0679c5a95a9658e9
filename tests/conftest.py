"""Shared fixtures: every codec test on both paths, module globals put back after a test,
snippets run in a fresh interpreter, and the package built and installed once for the
session."""
import builtins
import os
import subprocess
import sys
import textwrap

import pytest

import vorl
import codec_paths
import installed

# Tests of the module's frame, packaging and tooling: they run once, on the default paths.
SINGLE_PATH_MODULES = {
    "test_bench_smoke", "test_exec_failure", "test_fast_paths", "test_function_type",
    "test_leaks", "test_module", "test_packaging", "test_cli", "test_cli_diagnose",
    "test_js_package", "test_docs",
}


def pytest_generate_tests(metafunc):
    """Every other test runs twice: on the fast paths and on the general paths."""
    if codec_paths.FORCED_GENERAL or "codec_path" not in metafunc.fixturenames:
        return
    if metafunc.module.__name__.rpartition(".")[2] in SINGLE_PATH_MODULES:
        return
    metafunc.parametrize("codec_path", ["fast", "general"], indirect=True)


@pytest.fixture(autouse=True)
def codec_path(request):
    """The paths this test runs on ('fast' or 'general')."""
    path = getattr(request, "param", None)
    if path is None:
        yield codec_paths.current()
        return
    with codec_paths.use(path):
        yield path


_MISSING = object()
_GLOBALS = ("HEX", "ErrUnexpectedEndOfInput")


@pytest.fixture
def module_globals():
    """Lets a test rebind or delete HEX and ErrUnexpectedEndOfInput (also in builtins)."""
    saved = {name: vorl.__dict__.get(name, _MISSING) for name in _GLOBALS}
    saved_builtins = {name: builtins.__dict__.get(name, _MISSING) for name in _GLOBALS}
    yield vorl
    for where, values in ((vorl.__dict__, saved), (builtins.__dict__, saved_builtins)):
        for name, value in values.items():
            if value is _MISSING:
                where.pop(name, None)
            else:
                where[name] = value


@pytest.fixture
def run_python():
    """Runs a snippet with this interpreter in a new process; the built module is importable.

    Returns the finished process (text output). `path` replaces where vorl is found;
    `env` adds variables; `flags` go before -c. The child takes the paths the calling test
    runs on.
    """
    module_dir = os.path.dirname(vorl.__file__)

    def run(code, *, path=None, env=None, flags=()):
        full_env = dict(os.environ)
        full_env["PYTHONPATH"] = path if path is not None else module_dir
        if codec_paths.current() == "general":
            full_env["VORL_FORCE_GENERAL"] = "1"
        full_env.update(env or {})
        return subprocess.run(
            [sys.executable, *flags, "-c", textwrap.dedent(code)],
            env=full_env, capture_output=True, text=True, timeout=120,
        )

    return run


@pytest.fixture(scope="session")
def dist(tmp_path_factory):
    """The sdist and the wheel, built once for the session."""
    return installed.build(tmp_path_factory.mktemp("dist"))


@pytest.fixture(scope="session")
def venv(dist, tmp_path_factory):
    """The python of a virtual environment with the wheel installed, once for the session."""
    return installed.install(dist["wheel"], tmp_path_factory.mktemp("venv"))
