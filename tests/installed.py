"""Building the package and installing it the way a user does, shared by the packaging and
command-line tests: one sdist, one wheel built from it and one virtual environment holding
it, made once per test session."""
import os
import re
import subprocess
import sys
from pathlib import Path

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


def build(out):
    """An sdist, and a wheel built from it, made with `python -m build --no-isolation`."""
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
