"""The documentation's examples are tests. Every ```python block of the README and of docs/
runs, an interactive one as a doctest with its output compared (the blocks are cut at their
fences, so a closing fence is never read as output); the examples in the stub's docstrings
hold; every ```console block of docs/cli.md prints what it shows with the installed `vorl`
command. (The ```js blocks run in the JavaScript package's own tests, js/test/.)"""
import ast
import doctest
import os
import re
import subprocess

import pytest

import vorl
from installed import ROOT, environment

PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md")), ROOT / "js" / "README.md"]
FENCE = re.compile(r"^```(?P<language>[\w-]*)\n(?P<body>.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)


def fenced(page, language):
    """(line number of the block's first line, its text) for each block in `language`."""
    text = page.read_text(encoding="utf-8")
    return [(text.count("\n", 0, found.start("body")) + 1, found["body"])
            for found in FENCE.finditer(text) if found["language"] == language]


def name(page):
    return page.relative_to(ROOT).as_posix()


def run_doctests(tests):
    """Runs doctest.DocTest objects in order; returns (examples tried, failure report)."""
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    for test in tests:
        runner.run(test, out=report.append, clear_globs=False)
    return runner.tries, "".join(report)


PYTHON_PAGES = [page for page in PAGES if fenced(page, "python")]


def test_the_pages_with_python_examples_are_found():
    assert {name(p) for p in PYTHON_PAGES} >= {"README.md", "docs/bytes.md"}
    assert len(fenced(ROOT / "docs" / "cli.md", "console")) >= 4


@pytest.mark.parametrize("page", PYTHON_PAGES, ids=name)
def test_python_examples_run(page, tmp_path, monkeypatch):
    """A page's blocks share one namespace, in order, as a reader types them; files they
    write go to a fresh folder."""
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__docs__"}
    parser = doctest.DocTestParser()
    tried = 0
    for line, body in fenced(page, "python"):
        where = f"{name(page)}:{line}"
        if re.search(r"^>>> ", body, re.MULTILINE):
            test = parser.get_doctest(body, namespace, where, str(page), line - 1)
            count, report = run_doctests([test])
            assert not report, report
            tried += count
            namespace = test.globs  # a doctest runs in a copy of the namespace it is given
        else:
            exec(compile(body, where, "exec"), namespace)
            tried += 1
    assert tried > 0


def test_stub_docstrings_hold():
    """The docstrings an editor shows for the module's names: each public name has one, and
    their examples give the output shown."""
    stub = ast.parse((ROOT / "vorl.pyi").read_text(encoding="utf-8"))
    docs = {node.name: ast.get_docstring(node) for node in stub.body if isinstance(node, ast.FunctionDef)}
    for before, after in zip(stub.body, stub.body[1:]):
        if isinstance(before, ast.AnnAssign) and isinstance(after, ast.Expr):
            docs[before.target.id] = after.value.value
    assert set(docs) == {"stringify", "parse", "HEX", "ErrUnexpectedEndOfInput", "UTF16_CODEC"}
    assert all(docs.values())
    parser = doctest.DocTestParser()
    tests = [parser.get_doctest(text, dict(vars(vorl)), f"vorl.pyi:{key}", "vorl.pyi", 0)
             for key, text in docs.items()]
    tried, report = run_doctests(tests)
    assert not report, report
    assert tried >= 2


def transcript(body):
    """(command, expected output) for each `$ ` line of a console block."""
    steps = []
    for line in body.splitlines():
        if line.startswith("$ "):
            steps.append((line[2:], []))
        else:
            steps[-1][1].append(line)
    return [(command, "".join(out + "\n" for out in output)) for command, output in steps]


@pytest.mark.slow
def test_cli_page_transcripts(venv, tmp_path):
    """Each command of docs/cli.md, run by bash with the installed command first on PATH, in
    one folder for the whole page, prints exactly what the page shows (stdout and stderr)."""
    env = environment() | {"PATH": f"{venv.parent}{os.pathsep}{os.environ['PATH']}"}
    for line, body in fenced(ROOT / "docs" / "cli.md", "console"):
        for command, expected in transcript(body):
            done = subprocess.run(["bash", "-c", command], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=120)
            assert done.stdout.decode("utf-8") == expected, f"docs/cli.md:{line}: {command}"
