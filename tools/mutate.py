"""tools/mutate.py: how many small faults in codec/ and module/ the tests catch.

Each mutant is one small fault put into a copy of the sources: an operator swapped, a
constant moved by one, a comparison flipped, a reference count call or a statement
removed, or one of the faults in NAMED. The copy is built for the debug interpreter (the
module's and CPython's assertions on, every string checked, the lane counters flushed
early, freed memory poisoned, reference counts checked), and the tests in SUBSET run
against it until the first failure. Each mutant ends as one of:

  caught     a test failed, the run crashed, or it passed the time limit;
  survived   every test passed;
  same code  the module built is the one the unchanged sources give, debug information
             aside (the fault lies in code this build leaves out, or it changes nothing);
  no build   the mutant does not compile.

The sample is a fixed seeded draw from every site in codec/ and module/. --confirm runs
the survivors of the last campaign through the whole suite on both paths, to show that the
subset catches what the suite catches. --ids runs given mutants of the results again (once
a test is sharpened), each on the line that now reads as its line read. Results go to build/mutate/ (results.jsonl, one
line per mutant as it ends, and report.md). Runs niced: it is a long job on a shared machine.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import queue
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import asdict, dataclass

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(os.environ.get("VORL_BUILD_DIR", os.path.join(TOP, "build")), "mutate")
SOURCES = ("codec", "module")
TREE = ("dev", "CMakeLists.txt", "codec", "module", "io")  # what a build needs
BUILD = "dbg"  # ./dev's build for the debug interpreter
V316 = "dbg-v316"  # the same, declaring another version: for the version-warning tests

# The tests run on each mutant, the quickest first so that most mutants end in seconds.
# The ones left out (the command line tool, packaging, documentation, benchmarks, stress)
# build on these; --confirm shows they catch nothing more. test_bytes reads the codec
# through the companion module (the byte reader and writer live in codec/ too).
SUBSET = [
    "tests/test_arguments.py", "tests/test_parse_errors.py", "tests/test_parser.py",
    "tests/test_serializer.py", "tests/test_function_type.py", "tests/test_interop.py",
    "tests/test_fast_paths.py", "tests/test_module.py", "tests/test_exec_failure.py",
    "tests/test_leaks.py", "tests/test_differential.py", "tests/test_nomemory.py",
    "tests/test_roundtrip.py", "tests/test_bytes.py",
]


@dataclass
class Mutant:
    id: str
    kind: str
    path: str
    line: int  # 1-based
    start: int
    end: int
    after: str
    before: str = ""

    def apply(self, text):
        lines = text.split("\n")
        row = lines[self.line - 1]
        lines[self.line - 1] = row[:self.start] + self.after + row[self.end:]
        return "\n".join(lines)

    def describe(self):
        return f"{self.path}:{self.line}: {self.before.strip()!r} -> {self.after.strip() or '(removed)'!r}"


# ---- the named faults: each a text in one line of a file, and what replaces it ------------

NAMED = [
    ("row items not released on the general parse path", "codec/parser.cpp",
     "for (Py_ssize_t k = 0; k < n; ++k) Py_DECREF(items_[k]);", "Py_DECREF(items_[k]);", "{}"),
    ("char_class's UCS-4 limit one higher", "codec/growing_string.h",
     "inline unsigned char_class(Py_UCS4 ch)", "ch < 0x10000", "ch < 0x10001"),
    ("module dictionary kept without its own reference", "module/module.cpp",
     "Py_XSETREF(ps.module_dict, Py_NewRef(dict));", "Py_NewRef(dict)", "dict"),
    ("a function's __doc__ not released when it is freed", "module/function_type.cpp",
     "Py_CLEAR(f->doc);", "Py_CLEAR(f->doc);", ""),
    ("constant strings not released after a failed import", "codec/state.cpp",
     "for (PyObject **slot : slots) Py_CLEAR(*slot);", "for (PyObject **slot : slots) Py_CLEAR(*slot);", ""),
    ("the UTF-16 count's sum over blocks dropped", "codec/format.h",
     "hits += static_cast<Py_ssize_t>(block_hits);", "hits += static_cast<Py_ssize_t>(block_hits);", ""),
    ("the HEX table loop starting at index 0", "codec/serializer.cpp",
     "for (int digits = 1; digits <= format::max_length_digits; ++digits)", "digits = 1", "digits = 0"),
    ("the function type's slot table without its terminator", "module/function_type.cpp",
     "{0, nullptr},", "{0, nullptr},", ""),
]


def named_mutants(read):
    found = []
    for number, (label, path, anchor, old, new) in enumerate(NAMED, 1):
        lines = read(path).split("\n")
        rows = [i for i, row in enumerate(lines) if anchor in row]
        if len(rows) != 1:
            raise SystemExit(f"mutate: named fault {number} ({label}): {len(rows)} lines of {path} hold {anchor!r}")
        row = lines[rows[0]]
        start = row.index(old)
        found.append(Mutant(f"named-{number}", "named: " + label, path, rows[0] + 1, start, start + len(old), new,
                            row))
    return found


# ---- the sites of a source file -------------------------------------------------------------

def code_view(text):
    """The text with comments and string and character literals blanked, same length."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif text[i] in "\"'":
            quote, j = text[i], i + 1
            while j < n and text[j] != quote:
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, j)
            i = j + 1
        else:
            i += 1
    return "".join(out)


SWAPS = {
    "<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "==",
    "+": "-", "-": "+", "*": "/", "/": "*", "%": "/", "<<": ">>", ">>": "<<",
    "&&": "||", "||": "&&", "&": "|", "|": "&", "^": "|",
    "+=": "-=", "-=": "+=", "*=": "/=", "/=": "*=", "|=": "&=", "&=": "|=", "<<=": ">>=", ">>=": "<<=",
}
# Binary operators stand between spaces in this code's format; a template's brackets, a
# pointer's star and a reference's ampersand never do.
BINARY = re.compile(r"(?<= )(<<=|>>=|<=|>=|==|!=|&&|\|\||<<|>>|\+=|-=|\*=|/=|\|=|&=|[-+*/%&|^<>])(?= )")
STEP = re.compile(r"\+\+|--")
NUMBER = re.compile(r"(?<![\w.])(0[xX][0-9a-fA-F]+|[0-9]+)(?=[uUlL]*(?![\w.]))")
BOOLEAN = re.compile(r"\b(true|false)\b")
REFCOUNT_CALL = re.compile(r"\bPy_(?:X?INCREF|X?DECREF|CLEAR)\(")
NEW_REF = re.compile(r"\bPy_X?NewRef\(")
KEYWORDS = {"return", "if", "else", "for", "while", "do", "break", "continue", "switch", "goto", "delete"}


def is_declaration(statement):
    """A type and a name before the initializer, the parameters or the end."""
    head = re.split(r"[=({;]", statement, maxsplit=1)[0]
    head = re.sub(r"\[[^\]]*\]|<[^<>]*>", " ", head)
    words = [w for w in re.split(r"[\s*&]+", head) if w]
    return len(words) >= 2 and words[0] not in KEYWORDS


def closing(code, opening):
    """Index of the parenthesis that closes the one at `opening`."""
    depth = 0
    for k in range(opening, len(code)):
        depth += {"(": 1, ")": -1}.get(code[k], 0)
        if depth == 0:
            return k
    return -1


def number_moved(literal, delta):
    base = 16 if literal[:2].lower() == "0x" else 10
    value = int(literal, base) + delta
    if value < 0:
        return None
    if base == 10:
        return str(value)
    digits = f"{value:x}"
    return literal[:2] + (digits.upper() if any(c in "ABCDEF" for c in literal[2:]) else digits)


def sites(path, text):
    """Every mutant of one file, in order."""
    code_lines = code_view(text).split("\n")
    found = []
    previous_end = ";"
    continued = False
    for index, code in enumerate(code_lines):
        line = index + 1
        stripped = code.strip()
        is_directive = stripped.startswith("#") or continued
        continued = code.rstrip().endswith("\\") and is_directive
        if not stripped or is_directive or "static_assert" in code:
            if stripped and not is_directive:
                previous_end = stripped[-1]
            continue

        def add(kind, start, end, after, line=line):
            found.append(Mutant(f"{path}:{line}:{start}:{kind}:{after}", kind, path, line, start, end, after))

        for m in BINARY.finditer(code):
            add("operator", m.start(), m.end(), SWAPS[m.group()])
        for m in STEP.finditer(code):
            add("operator", m.start(), m.end(), "--" if m.group() == "++" else "++")
        for m in NUMBER.finditer(code):
            for delta in (1, -1):
                moved = number_moved(m.group(), delta)
                if moved is not None:
                    add("constant", m.start(), m.end(), moved)
        for m in BOOLEAN.finditer(code):
            add("constant", m.start(), m.end(), "false" if m.group() == "true" else "true")
        for m in REFCOUNT_CALL.finditer(code):
            end = closing(code, m.end() - 1)
            if end > 0 and code[end + 1:end + 2] == ";":
                add("refcount", m.start(), end + 2, "{}")
        for m in NEW_REF.finditer(code):
            end = closing(code, m.end() - 1)
            if end > 0:
                add("refcount", m.start(), end + 1, code[m.end():end])
        # A whole statement on its own line: removed, as an empty block so that an if or a
        # loop before it keeps its meaning for the rest.
        statement_start = previous_end in ";{}:" or stripped in ("else",)
        if (statement_start and stripped.endswith(";") and stripped.count("(") == stripped.count(")")
                and not is_declaration(stripped) and not stripped.startswith(("case ", "default:", "using ", "}"))
                and not re.search(r"= (delete|default);$", stripped)
                and not REFCOUNT_CALL.match(stripped)):
            start = len(code) - len(code.lstrip())
            add("statement", start, len(code.rstrip()), "{}")
        previous_end = stripped[-1]
    return found


def all_sites(read):
    found = []
    for top in SOURCES:
        for name in sorted(os.listdir(os.path.join(TOP, top))):
            if name.endswith((".cpp", ".h")):
                path = f"{top}/{name}"
                text = read(path)
                for m in sites(path, text):
                    m.before = text.split("\n")[m.line - 1]
                    found.append(m)
    return found


# ---- building and testing in a worker's copy ------------------------------------------------

def debug_python():
    python = shutil.which("python3.15d") or shutil.which("python3.15-dbg")
    if python is None:
        raise SystemExit("mutate: no python3.15d (run it through ./dev mutate)")
    return python


class Worker:
    def __init__(self, number):
        self.dir = os.path.join(WORK, f"worker{number}")
        self.src = os.path.join(self.dir, "src")
        self.builds = os.path.join(self.dir, "build")

    def prepare(self):
        # A clean copy and build: ninja goes by times, and a copy keeping the sources' older
        # times would pass for the objects a mutant left.
        shutil.rmtree(self.dir, ignore_errors=True)
        for name in TREE:
            source = os.path.join(TOP, name)
            if os.path.isdir(source):
                shutil.copytree(source, os.path.join(self.src, name), copy_function=shutil.copy)
            else:
                os.makedirs(self.src, exist_ok=True)
                shutil.copy(source, os.path.join(self.src, name))
        if not self.build(BUILD, V316):
            raise SystemExit(f"mutate: the unchanged sources do not build in {self.src}")
        self.original = self.code_digest()

    def build(self, *names):
        env = {**os.environ, "VORL_BUILD_DIR": self.builds}
        for name in names:
            done = subprocess.run([os.path.join(self.src, "dev"), "_inner", "build", name], env=env,
                                  capture_output=True, text=True)
            self.build_log = done.stdout + done.stderr
            if done.returncode != 0:
                return False
        return True

    def code_digest(self):
        """The digest of both modules built over the codec, debug information and build id aside."""
        module_dir = os.path.join(self.builds, BUILD)
        digest = hashlib.sha256()
        with tempfile.TemporaryDirectory() as tmp:
            for name in sorted(n for n in os.listdir(module_dir) if n.startswith("vorl") and n.endswith(".so")):
                stripped = os.path.join(tmp, name)
                subprocess.run(["objcopy", "--strip-debug", "--remove-section=.note.gnu.build-id",
                                os.path.join(module_dir, name), stripped], check=True)
                with open(stripped, "rb") as f:
                    digest.update(f.read())
        return digest.hexdigest()

    def debug_run(self, tests, timeout, seed, extra_env=None):
        """The tests under the debug interpreter: (passed, what failed first, seconds)."""
        module_dir = os.path.join(self.builds, BUILD)
        env = {"PYTHONPATH": module_dir, "VORL_BUILD_DBG": module_dir,
               "VORL_BUILD_V316": os.path.join(self.builds, V316), **(extra_env or {})}
        # Under this interpreter test_leaks measures references and blocks, a stronger
        # measure than traced memory and a quicker one.
        return run_pytest(debug_python(), tests, ["tests/test_leaks.py::test_no_growth_in_traced_memory"], env,
                          timeout, seed)

    def sanitized_run(self, tests, timeout, seed):
        """The tests under the release interpreter, the module built with the address and
        undefined-behaviour sanitizers and every object a heap block of its own."""
        runtime = subprocess.run(["gcc", "-print-file-name=libasan.so"], capture_output=True, text=True).stdout.strip()
        env = {"PYTHONPATH": os.path.join(self.builds, "asan"), "PYTHONMALLOC": "malloc", "LD_PRELOAD": runtime,
               "ASAN_OPTIONS": "detect_leaks=0:halt_on_error=1",
               "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1"}
        # Leaks are the debug run's.
        return run_pytest(shutil.which("python3.15"), [t for t in tests if "test_leaks" not in t], [], env, timeout,
                          seed)

    def try_mutant(self, mutant, timeout, seed):
        path = os.path.join(self.src, mutant.path)
        with open(path, encoding="utf-8") as f:
            original = f.read()
        started = time.monotonic()
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(mutant.apply(original))
            if not self.build(BUILD, V316):
                errors = [line for line in self.build_log.splitlines() if "error" in line]
                return "no build", (errors or [""])[0][:200], time.monotonic() - started
            if self.code_digest() == self.original and not mutant.kind.startswith("named"):
                return "same code", "", time.monotonic() - started
            passed, detail, _ = self.debug_run(SUBSET, timeout, seed)
            if passed:
                # What the debug build cannot see (a read past a block, undefined arithmetic)
                # the sanitizers may.
                if not self.build("asan"):
                    return "no build", "asan", time.monotonic() - started
                passed, detail, _ = self.sanitized_run(SUBSET, timeout, seed)
                detail = detail and "sanitizers: " + detail
            return ("survived" if passed else "caught"), detail, time.monotonic() - started
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)


def run_pytest(python, tests, deselect, env_extra, timeout, seed):
    """(passed, what failed first, seconds) of one pytest run, stopped at the first failure."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("VORL_FORCE_GENERAL", "VORL_GATE_REPORT", "VORL_BUILD_V316")}
    env.update(env_extra)
    args = [python, "-m", "pytest", "-x", "-q", "-rfE", "-p", "no:cacheprovider", f"--hypothesis-seed={seed}",
            *tests, *[f"--deselect={d}" for d in deselect]]
    started = time.monotonic()
    proc = subprocess.Popen(args, cwd=TOP, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    try:
        output, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return False, f"timed out after {timeout} s", time.monotonic() - started
    seconds = time.monotonic() - started
    if proc.returncode == 0:
        return True, "", seconds
    lines = output.splitlines()
    first = [line for line in lines if line.startswith(("FAILED ", "ERROR "))]
    if first:
        return False, first[0][:200], seconds
    fatal = [line for line in lines if re.search(r"Fatal Python error|Assertion|ERROR: AddressSanitizer|runtime error",
                                                 line)]
    how = f"signal {-proc.returncode}" if proc.returncode < 0 else f"exit {proc.returncode}"
    return False, f"{how}: {(fatal or lines[-1:] or [''])[0][:200]}", seconds


# ---- the campaign -----------------------------------------------------------------------------

def read_top(path):
    with open(os.path.join(TOP, path), encoding="utf-8") as f:
        return f.read()


def choose(args):
    named = named_mutants(read_top)
    pool = all_sites(read_top)
    # The first of one seeded shuffle, run in that order: a smaller sample, or a campaign
    # stopped part way, is the start of a larger one.
    order = pool[:]
    random.Random(args.seed).shuffle(order)
    return [m for m in named + order[:args.sample] if args.only is None or args.only in m.id], len(pool)


def load_results(path):
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        return {r["id"]: r for r in map(json.loads, f)}


def recorded_mutants(ids, results):
    """The mutants of results.jsonl named by `ids`, each on the line of the sources that now
    reads as its line read (the nearest such to where it was), so that a campaign's
    mutants run again after the sources moved on; a mutant whose line is gone is left out."""
    found = []
    for mutant_id in ids:
        if mutant_id not in results:
            raise SystemExit(f"mutate: no mutant {mutant_id!r} in the results")
        r = results[mutant_id]
        m = Mutant(**{k: r[k] for k in Mutant.__dataclass_fields__})
        rows = [i + 1 for i, row in enumerate(read_top(m.path).split("\n")) if row == m.before]
        if not rows:
            print(f"mutate: {mutant_id}: no line of {m.path} reads so now; left out", flush=True)
            continue
        m.line = min(rows, key=lambda line: abs(line - r["line"]))
        found.append(m)
    return found


def cpu_seconds():
    """CPU time of every process this one has waited for."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def campaign(args):
    wall, cpu = time.monotonic(), cpu_seconds()
    results_path = os.path.join(WORK, "results.jsonl")
    if args.ids:
        done = load_results(results_path)
        mutants, pool = recorded_mutants(args.ids, done), None
        todo = mutants
    else:
        mutants, pool = choose(args)
        done = load_results(results_path) if args.resume or args.again else {}
        todo = [m for m in mutants if m.id not in done or done[m.id]["outcome"] == args.again]
    where = f"{pool} sites" if pool else "from the results"
    print(f"mutate: {where}; {len(mutants)} mutants ({len(NAMED)} named, seed {args.seed}); "
          f"{len(todo)} to run on {args.jobs} workers", flush=True)
    os.makedirs(WORK, exist_ok=True)
    workers = [Worker(k) for k in range(args.jobs)]
    for w in workers:
        w.prepare()
    passed, detail, seconds = workers[0].debug_run(SUBSET, None, args.seed)
    if not passed:
        raise SystemExit(f"mutate: the tests fail on the unchanged sources: {detail}")
    if not workers[0].build("asan") or not workers[0].sanitized_run(SUBSET, None, args.seed)[0]:
        raise SystemExit("mutate: the tests fail on the unchanged sources under the sanitizers")
    timeout = int(max(300, 3 * seconds))
    print(f"mutate: unchanged sources pass the tests in {seconds:.0f} s; limit per mutant {timeout} s", flush=True)

    free = queue.Queue()
    for w in workers:
        free.put(w)
    mode = "a" if done else "w"
    with open(results_path, mode, encoding="utf-8") as out:
        def run(m):
            w = free.get()
            try:
                outcome, why, took = w.try_mutant(m, timeout, args.seed)
            finally:
                free.put(w)
            record = {**asdict(m), "outcome": outcome, "detail": why, "seconds": round(took, 1)}
            if args.ids:
                record["run_again"] = done[m.id]["outcome"]
            out.write(json.dumps(record) + "\n")
            out.flush()
            print(f"{outcome:9s} {took:6.1f}s  {m.describe()}  {why}", flush=True)
            return record

        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool_:
            list(pool_.map(run, todo))
    results = load_results(results_path)
    timing = (f"This run: {len(todo)} mutants in {(time.monotonic() - wall) / 60:.0f} min, "
              f"{(cpu_seconds() - cpu) / 60:.0f} min of CPU time.")
    records = list(results.values()) if args.ids else [results[m.id] for m in mutants if m.id in results]
    write_report(args, records, pool, timing)


def confirm(args):
    """The whole suite, on both paths, against each survivor of the last campaign."""
    results_path = os.path.join(WORK, "results.jsonl")
    results = load_results(results_path)
    survivors = [r for r in results.values() if r["outcome"] == "survived"]
    w = Worker(0)
    w.prepare()
    for r in survivors:
        m = Mutant(**{k: r[k] for k in Mutant.__dataclass_fields__})
        path = os.path.join(w.src, m.path)
        with open(path, encoding="utf-8") as f:
            original = f.read()
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(m.apply(original))
            w.build(BUILD, V316)
            verdicts = []
            for label, env in (("default paths", {}), ("general paths", {"VORL_FORCE_GENERAL": "1"})):
                passed, detail, seconds = w.debug_run(["tests"], 3600, args.seed, env)
                verdicts.append(f"{label}: {'passed' if passed else 'CAUGHT ' + detail} ({seconds:.0f} s)")
            r["confirm"] = "; ".join(verdicts)
            print(f"{m.describe()}\n    {r['confirm']}", flush=True)
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)
    with open(results_path, "w", encoding="utf-8") as out:
        for r in results.values():
            out.write(json.dumps(r) + "\n")
    mutants, pool = choose(args)
    write_report(args, [results[m.id] for m in mutants if m.id in results], pool)


def mutated_line(record):
    return record["before"][:record["start"]] + record["after"] + record["before"][record["end"]:]


def write_report(args, records, pool, timing=""):
    counts = {}
    for r in records:
        counts[r["outcome"]] = counts.get(r["outcome"], 0) + 1
    caught, survived = counts.get("caught", 0), counts.get("survived", 0)
    score = 100.0 * caught / max(1, caught + survived)
    lines = [
        "# Mutation campaign",
        "",
        f"Seed {args.seed}: {len(records)} mutants ({len(NAMED)} named, {len(records) - len(NAMED)} drawn from "
        f"{pool or 'all the'} sites), run against the module built for the debug interpreter with "
        f"{len(SUBSET)} test files.",
        "",
        "| Outcome | Mutants |",
        "|---|---|",
        *[f"| {k} | {v} |" for k, v in sorted(counts.items())],
        "",
        f"Caught {caught} of {caught + survived} that built to other code: {score:.1f}%. {timing}",
        "",
        "## Named faults",
        "",
        "| Fault | Outcome | First failure |",
        "|---|---|---|",
        *[f"| {r['kind'][7:]} | {r['outcome']} | {r['detail'] or '-'} |" for r in records
          if r["kind"].startswith("named")],
        "",
        "## Survivors",
        "",
        *[f"- `{r['path']}:{r['line']}` ({r['kind']}): `{r['before'].strip()}` -> "
          f"`{mutated_line(r).strip()}`"
          + (f"  \n  whole suite: {r['confirm']}" if r.get("confirm") else "")
          for r in records if r["outcome"] == "survived"],
        "",
    ]
    again = [r for r in records if "run_again" in r]
    if again:
        lines += ["## Run again", "", "| Mutant | Was | Now | First failure |", "|---|---|---|---|",
                  *[f"| `{r['path']}:{r['line']}` `{mutated_line(r).strip()}` | {r['run_again']} | {r['outcome']} | "
                    f"{r['detail'] or '-'} |" for r in again], ""]
    by_kind = {}
    for r in records:
        kind = "named" if r["kind"].startswith("named") else r["kind"]
        by_kind.setdefault(kind, {}).setdefault(r["outcome"], 0)
        by_kind[kind][r["outcome"]] += 1
    lines += ["## By kind", "", "| Kind | " + " | ".join(sorted(counts)) + " |",
              "|---|" + "---|" * len(counts)]
    lines += [f"| {kind} | " + " | ".join(str(by_kind[kind].get(o, 0)) for o in sorted(counts)) + " |"
              for kind in sorted(by_kind)]
    report = os.path.join(WORK, "report.md")
    with open(report, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print(f"mutate: {counts}; score {score:.1f}%; report in {report}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=19)
    parser.add_argument("--sample", type=int, default=160, help="mutants drawn besides the named ones")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--list", action="store_true", help="print the mutants and stop")
    parser.add_argument("--resume", action="store_true", help="keep the results of an interrupted campaign")
    parser.add_argument("--again", metavar="OUTCOME", help="keep the results, but run again the mutants that ended so")
    parser.add_argument("--confirm", action="store_true", help="the whole suite on each survivor")
    parser.add_argument("--only", help="run the mutants whose id contains this text")
    parser.add_argument("--ids", nargs="+", metavar="ID",
                        help="run again these mutants of the results, placed on the current sources")
    parser.add_argument("--tests", nargs="+", help="these tests instead of the subset (to see which catches what)")
    args = parser.parse_args()
    if args.tests:
        SUBSET[:] = args.tests
    os.nice(19)
    if args.list:
        if args.ids:
            mutants = recorded_mutants(args.ids, load_results(os.path.join(WORK, "results.jsonl")))
        else:
            mutants, pool = choose(args)
            print(f"{pool} sites")
        for m in mutants:
            print(f"{m.id:60s} {m.describe()}")
        return
    if args.confirm:
        confirm(args)
        return
    campaign(args)


if __name__ == "__main__":
    sys.exit(main())
