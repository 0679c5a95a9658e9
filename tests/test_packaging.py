"""Packaging: the sdist and the wheel build offline without build isolation and leave the
checkout alone; pip installs the checkout and the wheel; the installed module works, its
stub is what mypy reads, and the `vorl` command is installed beside it; auditwheel makes the
wheel a manylinux one that works in a clean environment (tools/wheel.sh). Slow (three builds;
the sdist, the wheel and its virtual environment are the session's, shared with the
command-line tests): deselect with -m "not slow"."""
import email.parser
import importlib.machinery
import importlib.util
import platform
import re
import shutil
import subprocess
import sys
import tarfile
import tomllib
import zipfile
from pathlib import Path

import pytest
from packaging.specifiers import SpecifierSet

from installed import PIP, ROOT, artifacts, environment, require_build_tools, run

pytestmark = pytest.mark.slow

PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
STUB = (ROOT / "vorl.pyi").read_bytes()
EXTENSION = "vorl" + importlib.machinery.EXTENSION_SUFFIXES[0]
CLI = sorted(p.relative_to(ROOT).as_posix() for p in (ROOT / "vorl_cli").glob("*.py"))
# Run by the installed interpreter in a fresh process: the module works as installed.
SMOKE = """
import importlib.metadata, sys, vorl
rows = [["id", "name"], ["1", "Zo\\u00eb \\U0001F98A"], [], [";", "00"]]
assert vorl.parse(vorl.stringify(rows)) == rows
try:
    vorl.parse("05hello;x")
except SyntaxError as error:
    assert error.args == ("Unexpected token 'x' at position 8",)
else:
    raise AssertionError("no SyntaxError")
assert not hasattr(vorl, "__version__")
print(vorl.__file__)
print(importlib.metadata.version("vorl"))
"""


def test_building_leaves_the_checkout_alone(dist):
    assert dist["new_artifacts"] == set()


def test_sdist_holds_what_the_build_needs(dist):
    with tarfile.open(dist["sdist"]) as sdist:
        names = {Path(*Path(n).parts[1:]).as_posix() for n in sdist.getnames()}
    sources = {p.relative_to(ROOT).as_posix() for d in ("codec", "module", "io") for p in (ROOT / d).iterdir()
               if p.suffix in (".cpp", ".h")}
    needed = {"pyproject.toml", "CMakeLists.txt", "LICENSE", "README.md", "vorl.pyi", "PKG-INFO"}
    assert needed | sources | set(CLI) <= names
    assert not [n for n in names if n.startswith(("build/", "dist/", ".git/"))]


def test_wheel_holds_module_stubs_and_licence(dist):
    with zipfile.ZipFile(dist["wheel"]) as wheel:
        names = set(wheel.namelist())
        info = f"vorl-{PROJECT['version']}.dist-info/"
        assert {n for n in names if not n.startswith(info)} == {
            EXTENSION, EXTENSION.replace("vorl", "vorl_io", 1), "vorl.pyi", "vorl-stubs/__init__.pyi", "vorl_io.pyi",
            "vorl_io-stubs/__init__.pyi", *CLI}
        assert {info + "licenses/LICENSE", info + "METADATA", info + "WHEEL", info + "RECORD",
                info + "entry_points.txt"} <= names
        assert wheel.read("vorl.pyi") == STUB
        assert wheel.read("vorl-stubs/__init__.pyi") == STUB
        for name in CLI:
            assert wheel.read(name) == (ROOT / name).read_bytes()
        entry_points = wheel.read(info + "entry_points.txt").decode("utf-8")
        metadata = email.parser.Parser().parsestr(wheel.read(info + "METADATA").decode("utf-8"))
        tags = email.parser.Parser().parsestr(wheel.read(info + "WHEEL").decode("utf-8"))
    assert metadata["Name"] == PROJECT["name"] == "vorl"
    assert metadata["Version"] == PROJECT["version"]
    assert SpecifierSet(metadata["Requires-Python"]) == SpecifierSet(PROJECT["requires-python"])
    assert metadata["License-Expression"] == PROJECT["license"]
    assert metadata["Summary"] == PROJECT["description"]
    assert set(metadata.get_all("Classifier")) == set(PROJECT["classifiers"])
    assert tags["Root-Is-Purelib"] == "false"
    assert re.findall(r"^(\S+) = (\S+)$", entry_points, re.M) == [("vorl", "vorl_cli.main:main")]
    assert all(t.startswith("cp315-cp315-") for t in tags.get_all("Tag"))


def test_pip_installs_the_checkout(tmp_path):
    require_build_tools()
    target = tmp_path / "site"
    before = artifacts()
    run(sys.executable, *PIP, "--target", target, ROOT, cwd=tmp_path)
    assert artifacts() - before == set()
    assert (target / "vorl.pyi").read_bytes() == STUB
    assert (target / "vorl-stubs" / "__init__.pyi").read_bytes() == STUB
    env = environment() | {"PYTHONPATH": str(target)}
    done = subprocess.run([sys.executable, "-c", SMOKE], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    module_file, version = done.stdout.split()
    assert Path(module_file) == target / EXTENSION
    assert version == PROJECT["version"]


def test_installed_wheel_works(venv, tmp_path):
    module_file, version = run(venv, "-c", SMOKE, cwd=tmp_path).split()
    assert Path(module_file).parent.name == "site-packages"
    assert Path(module_file).is_relative_to(venv.parent.parent)
    assert version == PROJECT["version"]
    run(venv, ROOT / "tests" / "typing_example.py", cwd=tmp_path)


def test_repaired_wheel_is_manylinux_and_self_contained(dist, tmp_path):
    """tools/wheel.sh on the session's wheel: tagged manylinux, every module imported in a clean venv."""
    if shutil.which("auditwheel") is None:
        pytest.skip("auditwheel is not installed")
    shown = run("bash", ROOT / "tools" / "wheel.sh", dist["wheel"], tmp_path / "out", cwd=tmp_path)
    [wheel] = (tmp_path / "out").glob("*.whl")
    with zipfile.ZipFile(wheel) as repaired, zipfile.ZipFile(dist["wheel"]) as built:
        wheel_info = repaired.read(f"vorl-{PROJECT['version']}.dist-info/WHEEL").decode("utf-8")
        tags = email.parser.Parser().parsestr(wheel_info).get_all("Tag")
        suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
        modules = {n.removesuffix(suffix).replace("/", ".") for n in built.namelist() if n.endswith(suffix)}
    assert tags and all(re.fullmatch(rf"cp315-cp315-manylinux(_2_\d+|2014)_{platform.machine()}", t) for t in tags)
    imported = dict(re.findall(r"^imported (\S+) from (\S+)$", shown, re.M))
    assert set(imported) == modules
    assert all("/clean/lib/python3.15/site-packages/" in path for path in imported.values())


def mypy(venv, tmp_path, *args):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed for this interpreter")
    return subprocess.run([str(venv), "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", str(tmp_path / "cache"), *map(str, args)],
                          cwd=tmp_path, env=environment(), capture_output=True, text=True, timeout=300)


def test_mypy_strict_accepts_the_typed_example(venv, tmp_path):
    done = mypy(venv, tmp_path, ROOT / "tests" / "typing_example.py")
    assert done.returncode == 0, done.stdout + done.stderr


MISUSE = {
    'vorl.parse(b"01a;")': "arg-type",
    'vorl.parse(text="01a;")': "call-arg",
    "vorl.stringify(5)": "arg-type",
    "vorl.stringify([1])": "list-item",
    "number: int = vorl.stringify([])": "assignment",
    'cell: int = vorl.parse(";")[0][0]': "assignment",
    "vorl.HEX = 16": "assignment",
    "vorl.missing": "attr-defined",
}


def test_mypy_strict_rejects_misuse(venv, tmp_path):
    """Each line is one mistake that the stub must catch (so the stub, not Any, is in use)."""
    source = tmp_path / "misuse.py"
    source.write_text("import vorl\n" + "".join(line + "\n" for line in MISUSE), encoding="utf-8")
    done = mypy(venv, tmp_path, source)
    found = dict(re.findall(r"^misuse\.py:(\d+): error: .*\[([a-z-]+)\]$", done.stdout, re.M))
    assert found == {str(n): code for n, code in enumerate(MISUSE.values(), start=2)}, done.stdout


def test_stub_matches_the_module(venv, tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed for this interpreter")
    run(venv, "-m", "mypy.stubtest", "vorl", cwd=tmp_path)
