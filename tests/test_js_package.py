"""The JavaScript package in js/: its own tests (`npm test`, node's test runner over the
shared vectors, its API and its README's examples) pass, run the way its package.json says."""
import json
import re
import shlex
import shutil
import subprocess
import tomllib

import pytest

from installed import ROOT

PACKAGE = ROOT / "js"
MANIFEST = json.loads((PACKAGE / "package.json").read_text(encoding="utf-8"))
VECTORS = json.loads((ROOT / "tests" / "vectors" / "vorl_vectors.json").read_text(encoding="utf-8"))


def test_manifest_names_the_module_its_types_and_the_test_runner():
    assert MANIFEST["type"] == "module"
    assert MANIFEST["exports"]["."] == {"types": "./index.d.ts", "default": "./index.js"}
    assert MANIFEST["scripts"]["test"] == "node --test"
    assert not MANIFEST.get("dependencies") and not MANIFEST.get("devDependencies")
    for name in MANIFEST["files"]:
        assert (PACKAGE / name).is_file(), name


def test_version_is_the_python_package_s():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    assert MANIFEST["version"] == project["version"]


def test_npm_test_passes():
    """`npm test` where npm is installed; otherwise the same script with node itself."""
    npm, node = shutil.which("npm"), shutil.which("node")
    if node is None:
        pytest.skip("node is not installed: the JavaScript package cannot run")
    command = [npm, "test", "--silent", "--", "--test-reporter=tap"] if npm else [
        *shlex.split(MANIFEST["scripts"]["test"].replace("node", node, 1)), "--test-reporter=tap"]
    done = subprocess.run(command, cwd=PACKAGE, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    counts = dict(re.findall(r"^# (pass|fail) (\d+)$", done.stdout, re.M))
    assert counts["fail"] == "0"
    # Each vector is one test or two (written and read), besides the rest.
    assert int(counts["pass"]) > sum(len(VECTORS[kind]) for kind in ("documents", "readable", "malformed"))
