"""Building the package and installing it the way a user does, shared by the packaging and
command-line tests: one sdist, one wheel built from it and one virtual environment holding
it, made once per test session."""
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PIP = ["-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index",
       "--no-cache-dir", "--root-user-action=ignore", "--disable-pip-version-check", "-q"]

# What a build could leave in the checkout: CMake trees, wheels and metadata.
ARTIFACTS = re.compile(r"^(dist|_skbuild|wheelhouse|CMakeFiles|CMakeCache\.txt|build\.ninja"
                       r"|.*\.egg-info|vorl\..*\.so|cp3\d+-.*|.*-linux_.*)$")


def environment():
    """This process's environment without the path to the build tree's module."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    return env


def run(*args, cwd):
    done = subprocess.run([str(a) for a in args], cwd=cwd, env=environment(),
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"{args}\n{done.stdout}\n{done.stderr}"
    return done.stdout


def artifacts():
    """Build leftovers at the top of the checkout and in build/."""
    found = set()
    for folder in (ROOT, ROOT / "build"):
        if folder.is_dir():
            found |= {folder / name for name in os.listdir(folder) if ARTIFACTS.match(name)}
    return found


def require_build_tools():
    """Skips the calling test where this interpreter cannot build the package (the Python of
    an emulated architecture has neither the build tools nor a compiler of its own)."""
    missing = [name for name in ("build", "pip", "scikit_build_core") if importlib.util.find_spec(name) is None]
    if missing:
        pytest.skip(f"no {', '.join(missing)} for this interpreter: the package cannot be built here")


def build(out):
    """An sdist, and a wheel built from it, made with `python -m build --no-isolation`."""
    require_build_tools()
    before = artifacts()
    run(sys.executable, "-m", "build", "--no-isolation", "--outdir", out, ROOT, cwd=out)
    return {"dir": out, "new_artifacts": artifacts() - before,
            "sdist": next(out.glob("*.tar.gz")), "wheel": next(out.glob("*.whl"))}


def install(wheel, where):
    """A virtual environment (seeing the system's packages) with `wheel` installed; returns
    its python."""
    run(sys.executable, "-m", "venv", "--without-pip", "--system-site-packages", where, cwd=where)
    python = where / "bin" / "python"
    run(python, *PIP, wheel, cwd=where)
    return python
