"""Benchmarks vorl.stringify and vorl.parse against other codecs and CPython's own limits.

Every implementation runs in the same interpreter over the same deterministic datasets; each
output is checked for correctness before it is timed. Each call is timed in three regimes side
by side (REGIMES: warm heap, fresh heap, collector on); the table shows per regime the median
and the minimum of the repeats, the minor page faults per call and each peer's time divided
by vorl's (above 1: vorl is faster), with the collector on also the collections' share. Peak
memory is measured with tracemalloc in a separate call, so its overhead stays out of the
timings. The routes to UTF-8 bytes are timed once more on fresh strings: each call on a new
copy of the table whose strings keep no UTF-8 of their own, as a table just read or built
(an encoder that keeps the UTF-8 it makes, as orjson does, pays for it only there). The load
average and the cost of a fresh page are printed at the start and the end: on a shared
machine they say how far the figures can be trusted.

    python3.15 bench/run.py [--quick] [--json FILE] [--only NAME[,NAME...]] [--repeat N]
"""
from __future__ import annotations

import argparse
import contextlib
import csv
import ctypes
import functools
import gc
import io
import json
import math
import os
import platform
import random
import resource
import statistics
import sys
import time
import tracemalloc

import vorl

try:
    import vorl_io
except ImportError:  # built without the companion module
    vorl_io = None

# The tests' plain-Python writer is the one the outputs are checked against.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from reference_codec import encode as reference_vorl  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import realdata  # noqa: E402

try:
    import orjson
except ImportError:  # a peer that is missing is left out of the table
    orjson = None
try:
    import msgspec
except ImportError:
    msgspec = None
try:
    import ujson
except ImportError:
    ujson = None

SEED = 20240611
SEP = "\x1f"  # never generated into an item: the separator of the str.split limit

csv.field_size_limit(sys.maxsize)


# ---- datasets -------------------------------------------------------------------------

ASCII_LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
LATIN1_EXTRA = [chr(c) for c in range(0xC0, 0x100)]
CJK = [chr(c) for c in range(0x4E00, 0x9FA0)]
EMOJI = [chr(c) for c in range(0x1F300, 0x1F650)]


def cells_from_pool(rng, pool, weights, lengths):
    """Cuts one long random string into cells of the given lengths."""
    text = "".join(rng.choices(pool, weights, k=sum(lengths)))
    cells, pos = [], 0
    for n in lengths:
        cells.append(text[pos:pos + n])
        pos += n
    return cells


def mixed_pool(other, other_share):
    pool = list(ASCII_LETTERS) + other
    share_each = other_share / len(other)
    ascii_each = (1 - other_share) / len(ASCII_LETTERS)
    return pool, [ascii_each] * len(ASCII_LETTERS) + [share_each] * len(other)


def grid(cells, width):
    return [cells[k:k + width] for k in range(0, len(cells), width)]


def make_short(rng, rows, width, pool, weights, max_len):
    lengths = [rng.randint(1, max_len) for _ in range(rows * width)]
    return grid(cells_from_pool(rng, pool, weights, lengths), width)


def ds_ascii_short(rng, scale):
    pool, weights = list(ASCII_LETTERS), None
    return make_short(rng, scale(100_000), 10, pool, weights, 12)


def ds_ascii_long(rng, scale):
    rows = scale(2_000)
    lengths = [rng.randint(1024, 4096) for _ in range(rows * 5)]
    base = "".join(rng.choices(ASCII_LETTERS, k=1 << 20))
    cells = []
    for n in lengths:
        start = rng.randrange(0, len(base) - n)
        cells.append(base[start:start + n])
    return grid(cells, 5)


def ds_latin1(rng, scale):
    pool, weights = mixed_pool(LATIN1_EXTRA, 0.25)
    return make_short(rng, scale(50_000), 10, pool, weights, 16)


def ds_cjk(rng, scale):
    return make_short(rng, scale(50_000), 10, CJK, None, 16)


def ds_emoji_mixed(rng, scale):
    pool, weights = mixed_pool(EMOJI, 0.25)
    return make_short(rng, scale(50_000), 10, pool, weights, 16)


def ds_sparse(rng, scale):
    rows = []
    for _ in range(scale(100_000)):
        if rng.random() < 0.3:
            rows.append([])
            continue
        width = rng.randint(1, 10)
        rows.append(["" if rng.random() < 0.6 else "".join(rng.choices(ASCII_LETTERS, k=rng.randint(1, 8)))
                     for _ in range(width)])
    return rows


def ds_one_huge(rng, scale):
    size = scale(64 << 20)
    block = "".join(rng.choices(ASCII_LETTERS, k=4096))
    return [[(block * (size // len(block)))[:size]]]


def real_table(name):
    """A dataset made of the real table `name` (bench/realdata.py); a quick run takes a prefix."""
    def make(rng, scale):
        prefix = scale(100_000)  # scale() shrinks sizes only in a quick run
        return realdata.build(name, prefix if prefix < 100_000 else sys.maxsize)
    return make


# Real tables first: what people exchange. The generated sets isolate one property each.
REAL_DATASETS = [(name, real_table(name), "real: " + realdata.TABLES[name][1]) for name in realdata.available()]

DATASETS = REAL_DATASETS + [
    ("ascii-short", ds_ascii_short, "100,000 rows x 10 cells, 1-12 ASCII letters"),
    ("ascii-long", ds_ascii_long, "2,000 rows x 5 cells, 1-4 KiB ASCII"),
    ("latin1", ds_latin1, "50,000 x 10 cells, 1-16 chars, 1 in 4 from U+00C0-U+00FF"),
    ("cjk", ds_cjk, "50,000 x 10 cells, 1-16 CJK ideographs"),
    ("emoji-mixed", ds_emoji_mixed, "50,000 x 10 cells, 1-16 chars, 1 in 4 above U+FFFF"),
    ("sparse", ds_sparse, "100,000 rows, 30% empty, 1-10 cells, 60% empty"),
    ("one-huge", ds_one_huge, "one 64 MiB ASCII cell"),
]


# ---- implementations -------------------------------------------------------------------

def csv_write(rows):
    buf = io.StringIO()
    csv.writer(buf).writerows(rows)
    return buf.getvalue()


def csv_read(text):
    return list(csv.reader(io.StringIO(text, newline="")))


class Impl:
    """One implementation of one direction: what it is given, how it runs, how it is checked."""

    def __init__(self, name, func, arg, check, limit=False):
        self.name, self.func, self.arg, self.check, self.limit = name, func, arg, check, limit


def stringify_utf8(rows):
    return vorl.stringify(rows).encode("utf-8")


def parse_utf8(data):
    return vorl.parse(data.decode("utf-8"))


def iter_rows_utf8(data):
    return list(vorl_io.iter_rows(io.BytesIO(data)))


def writers(rows, flat, text):
    impls = [Impl("vorl", vorl.stringify, rows, lambda out: out == text)]
    # The route to bytes: what a file or an HTTP body needs (orjson writes UTF-8 directly).
    if not has_lone_surrogate(text):
        utf8 = text.encode("utf-8")
        impls.append(Impl("vorl+encode", stringify_utf8, rows, lambda out: out == utf8))
        if vorl_io:
            impls.append(Impl("vorl_io.dumps", vorl_io.dumps, rows, lambda out: out == utf8))
    impls.append(Impl("json", json.dumps, rows, lambda out: json.loads(out) == rows))
    if orjson:
        impls.append(Impl("orjson", orjson.dumps, rows, lambda out: orjson.loads(out) == rows))
    if msgspec:
        enc = msgspec.json.Encoder()
        impls.append(Impl("msgspec", enc.encode, rows, lambda out: msgspec.json.decode(out) == rows))
    if ujson:
        impls.append(Impl("ujson", ujson.dumps, rows, lambda out: ujson.loads(out) == rows))
    impls.append(Impl("csv", csv_write, rows, lambda out: csv_read(out) == [list(r) for r in rows]))
    # The join of a single str is that str itself: no copy, so no limit to compare with.
    if len(flat) > 1:
        joined = "".join(flat)
        impls.append(Impl("''.join", "".join, flat, lambda out: out == joined, limit=True))
    impls.append(Impl("str slice", slice_copy, text, lambda out: out == text[1:], limit=True))
    return impls


def slice_copy(s):
    return s[1:]


def separator(text):
    """A character absent from `text`, the separator of the str.split limit (real tables
    hold control characters too, U+001F among them)."""
    return next(ch for ch in [SEP, *map(chr, range(0xE000, 0xF900))] if ch not in text)


def split_limit(s):
    return s.split(SEP)


def has_lone_surrogate(text):
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return True
    return False


def readers(rows, flat, text):
    impls = [Impl("vorl", vorl.parse, text, lambda out: out == rows)]
    if not has_lone_surrogate(text):
        utf8 = text.encode("utf-8")
        impls.append(Impl("decode+vorl", parse_utf8, utf8, lambda out: out == rows))
        if vorl_io:
            impls.append(Impl("vorl_io.loads", vorl_io.loads, utf8, lambda out: out == rows))
            impls.append(Impl("iter_rows", iter_rows_utf8, utf8, lambda out: out == rows))
    impls.append(Impl("json", json.loads, json.dumps(rows), lambda out: out == rows))
    if orjson:
        impls.append(Impl("orjson", orjson.loads, orjson.dumps(rows), lambda out: out == rows))
    if msgspec:
        dec = msgspec.json.Decoder(list[list[str]])
        impls.append(Impl("msgspec", dec.decode, msgspec.json.encode(rows), lambda out: out == rows))
    if ujson:
        impls.append(Impl("ujson", ujson.loads, ujson.dumps(rows), lambda out: out == rows))
    impls.append(Impl("csv", csv_read, csv_write(rows), lambda out: out == rows))
    sep = separator(text)
    split_text = sep.join(flat)
    # The split of the empty text gives [''], one string where the rows hold none.
    impls.append(Impl("str.split", functools.partial(str.split, sep=sep), split_text,
                      lambda out: out == (flat or [""]), limit=True))
    impls.append(Impl("str slice", slice_copy, text, lambda out: out == text[1:], limit=True))
    return impls


# ---- measuring -------------------------------------------------------------------------

# The three ways a call is timed, side by side in every table.
REGIMES = (
    ("warm", "warm heap, gc off",
     ("collector off; a sparse sample of two warm-up results is kept alive, so the calls reuse "
      "memory the process already has, as in a long-running process")),
    ("fresh", "fresh heap, gc off",
     ("collector off; each result freed before the next call and nothing kept, so the memory "
      "of a result goes back to the system and the next call maps it anew (a script that "
      "reads one big file)")),
    ("gc", "gc on (default), fresh heap",
     ("as fresh heap, with the collector on at the interpreter's default settings: the time "
      "includes the collections the call sets off; `gc` is their share")),
)
REGIME_NAMES = [r[0] for r in REGIMES]


def pin(result, step=32):
    """Keeps a sparse sample of a result's objects alive. The allocator can then not hand
    the memory of the freed rest back to the system, and the timed calls reuse it as a
    long-running process would, instead of paying a fresh page fault for every page (which
    in a small VM costs more than the work measured)."""
    pins = []
    if isinstance(result, list):
        pins.extend(result[::step])
        rows = [r for r in result if isinstance(r, list)]
        k = 0
        for r in rows:
            for item in r:
                k += 1
                if k % step == 0:
                    pins.append(item)
    return pins


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


class CollectorClock:
    """Nanoseconds the collector has run since this clock was installed (gc.callbacks)."""

    def __init__(self):
        self.total_ns = 0
        self._start = None

    def __call__(self, phase, info):
        if phase == "start":
            self._start = time.perf_counter_ns()
        elif self._start is not None:
            self.total_ns += time.perf_counter_ns() - self._start
            self._start = None


@contextlib.contextmanager
def collector_for(regime):
    """The collector as `regime` has it, and a clock of its collections; afterwards as it was.
    With the collector on, the bench's own objects (every dataset, every peer's input) are set
    aside, so a collection walks what the calls made, as in a script whose data is the file
    it reads. Thresholds stay the interpreter's defaults."""
    was_enabled = gc.isenabled()
    collector = CollectorClock()
    if regime == "gc":
        gc.collect()
        gc.freeze()
        gc.callbacks.append(collector)
        gc.enable()
    else:
        gc.disable()
    try:
        yield collector
    finally:
        if regime == "gc":
            gc.disable()
            gc.callbacks.remove(collector)
            gc.unfreeze()
        if was_enabled:
            gc.enable()
        else:
            gc.disable()


def time_calls(func, arg, repeat, min_time, regime):
    """Single calls in `regime`: `repeat` batches of as many calls as fill `min_time`. Each
    result is freed outside the timed span. Returns the seconds of each call, the seconds
    of collections inside each call and the minor page faults per call."""
    gc.collect()
    t0 = time.perf_counter()
    keep = func(arg)  # warm-up, also sizes the batches
    single = time.perf_counter() - t0
    pins = []
    if regime == "warm":
        pins = pin(keep)
        del keep
        # A second warm-up fills the slots the pins leave free and maps the rest anew;
        # pinning its result too keeps that memory as well, so the timed calls find nearly
        # all they need.
        keep = func(arg)
        pins += pin(keep)
    del keep
    number = max(1, min(10_000, int(min_time / max(single, 1e-7))))
    times, gc_times = [], []
    clock = time.perf_counter_ns
    with collector_for(regime) as collector:
        faults = minor_faults()
        for _ in range(repeat * number):
            before = collector.total_ns
            t0 = clock()
            out = func(arg)
            t1 = clock()
            after = collector.total_ns
            del out
            times.append((t1 - t0) * 1e-9)
            gc_times.append((after - before) * 1e-9)
        faults = minor_faults() - faults
    del pins
    return times, gc_times, faults / len(times)


def summarize(times, gc_times, faults):
    own = [t - g for t, g in zip(times, gc_times)]
    return {"median_s": statistics.median(times), "min_s": min(times),
            "gc_median_s": statistics.median(gc_times), "own_median_s": statistics.median(own),
            "faults_per_call": faults, "calls": len(times)}


def measure(func, arg, repeat, min_time):
    return {regime: summarize(*time_calls(func, arg, repeat, min_time, regime)) for regime in REGIME_NAMES}


# ---- strings that keep no UTF-8 ---------------------------------------------------------

FRESH_STRINGS_ROUTES = ("vorl_io.dumps", "orjson", "vorl+encode")
FRESH_STRINGS_REGIME = (
    "the routes to UTF-8 bytes called in turn, each on a copy of the table made just before the call, "
    "outside the timed span: the same rows and values, every str a new object that keeps no UTF-8 of its "
    "own, as in a table just read or built; collector on at the interpreter's default settings, fresh heap, "
    "each result and each copy freed before the next call")


def fresh_copy(rows):
    """The same rows and values, every str a new object without the UTF-8 an encoder may have
    kept in the original. Empty and one-character Latin-1 strings come back as the
    interpreter's shared singletons, as in any program."""
    return [[(s + "\x00")[:-1] for s in row] for row in rows]


# A compact non-ASCII str's size is its header and its characters, plus the UTF-8 it keeps
# once PyUnicode_AsUTF8AndSize has made it (str.encode keeps nothing).
STR_HEADER = sys.getsizeof("\xe9" * 2) - 3


def keeps_utf8(s):
    if s.isascii():
        return False  # an ASCII str is its own UTF-8
    top = ord(max(s))
    kind = 1 if top < 0x100 else 2 if top < 0x10000 else 4
    return sys.getsizeof(s) != STR_HEADER + (len(s) + 1) * kind


def check_keeps_utf8():
    """keeps_utf8 tells a str that keeps UTF-8 from one that does not, on this interpreter."""
    keep = ctypes.pythonapi.PyUnicode_AsUTF8AndSize
    keep.argtypes, keep.restype = (ctypes.py_object, ctypes.c_void_p), ctypes.c_void_p
    for sample in ("Zo\xeb", "\u0100\u0800", "\U0001f98a a"):
        s = (sample + "\x00")[:-1]
        s.encode("utf-8")
        assert not keeps_utf8(s), ascii(s)
        keep(s, None)
        assert keeps_utf8(s), ascii(s)


def assert_no_kept_utf8(rows):
    # The Latin-1 singletons carry their UTF-8 from the start, in every program.
    kept = [s for row in rows for s in row if not (len(s) == 1 and s < "\u0100") and keeps_utf8(s)]
    assert not kept, f"{len(kept)} strings of a fresh copy keep UTF-8, e.g. {ascii(kept[0])}"


def time_fresh_strings(routes, rows, repeat):
    """`repeat` calls of each route of `routes` (name: func), in turn, each on its own fresh
    copy of `rows`. Returns per route whether its first output equals its output on `rows`,
    and summarize()'s figures."""
    figures = {name: ([], [], []) for name in routes}
    ok = dict.fromkeys(routes, True)
    clock = time.perf_counter_ns
    with collector_for("gc") as collector:
        for k in range(repeat):
            for name, func in routes.items():
                table = fresh_copy(rows)
                assert_no_kept_utf8(table)
                faults = minor_faults()
                before = collector.total_ns
                t0 = clock()
                out = func(table)
                t1 = clock()
                after = collector.total_ns
                faults = minor_faults() - faults
                del table
                if k == 0:
                    ok[name] = out == func(rows)
                del out
                times, gc_times, fault_counts = figures[name]
                times.append((t1 - t0) * 1e-9)
                gc_times.append((after - before) * 1e-9)
                fault_counts.append(faults)
    return {name: {"ok": ok[name], **summarize(times, gc_times, statistics.mean(faults))}
            for name, (times, gc_times, faults) in figures.items()}


def fresh_page_cost(size=64 << 20):
    """Seconds the system takes to hand this process one fresh page: copying into a new
    buffer (its pages fault in as they are written) less copying into it once more."""
    page = resource.getpagesize()
    src = b"\x01" * size
    costs = []
    for _ in range(3):
        buf = bytearray(size)  # mapped, not yet touched
        t0 = time.perf_counter()
        buf[:] = src
        t1 = time.perf_counter()
        buf[:] = src
        t2 = time.perf_counter()
        del buf
        costs.append(((t1 - t0) - (t2 - t1)) / (size // page))
    return statistics.median(costs)


def peak_memory(func, arg):
    """Peak bytes allocated during one call, the result included."""
    gc.collect()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base, _ = tracemalloc.get_traced_memory()
        out = func(arg)
        _, peak = tracemalloc.get_traced_memory()
        del out
    finally:
        tracemalloc.stop()
    return peak - base


def run_dataset(name, rows, repeat, min_time, measure_memory, peers=None, str_only=False, fresh_strings=False):
    flat = [item for row in rows for item in row]
    text = vorl.stringify(rows)
    if text != reference_vorl(rows):
        raise SystemExit(f"{name}: vorl.stringify differs from the reference encoder")
    stats = {
        "rows": len(rows),
        "items": len(flat),
        "chars": len(text),
        "utf8_bytes": len(text.encode("utf-8", "surrogatepass")),
        "result_bytes": sys.getsizeof(text),
        "ops": {},
    }
    fresh_routes = {}
    for op, impls in (("stringify", writers(rows, flat, text)), ("parse", readers(rows, flat, text))):
        if peers is not None:  # vorl's own routes always run, unless only the str functions are asked for
            impls = [i for i in impls if i.name in peers or i.name == "vorl"
                     or (not str_only and ("vorl" in i.name or i.name == "iter_rows"))]
        results = {}
        if op == "stringify":
            fresh_routes = {i.name: i.func for i in impls if i.name in FRESH_STRINGS_ROUTES}
        for impl in impls:
            out = impl.func(impl.arg)
            ok = bool(impl.check(out))
            del out
            entry = {"ok": ok, "limit": impl.limit, "regimes": measure(impl.func, impl.arg, repeat, min_time)}
            if measure_memory:
                entry["peak_bytes"] = peak_memory(impl.func, impl.arg)
            results[impl.name] = entry
        stats["ops"][op] = results
    if fresh_strings and fresh_routes:
        t0 = time.perf_counter()
        stats["fresh_strings"] = time_fresh_strings(fresh_routes, rows, repeat)
        stats["fresh_strings_s"] = time.perf_counter() - t0
    return stats


SCALING_IMPLS = ("stringify", "parse", "orjson.dumps", "orjson.loads", "str.split")


def scaling(repeat, min_time, sizes):
    rng = random.Random(SEED)
    rows_all = make_short(rng, sizes[-1] // 10, 10, list(ASCII_LETTERS), None, 12)
    out = []
    for items in sizes:
        rows = rows_all[:items // 10]
        text = vorl.stringify(rows)
        calls = {"stringify": (vorl.stringify, rows), "parse": (vorl.parse, text),
                 "str.split": (split_limit, SEP.join(item for row in rows for item in row))}
        if orjson:
            calls["orjson.dumps"] = (orjson.dumps, rows)
            calls["orjson.loads"] = (orjson.loads, orjson.dumps(rows))
        line = {"items": items}
        for label in SCALING_IMPLS:
            if label not in calls:
                continue
            func, arg = calls[label]
            line[label] = {regime: {"median_ns_per_item": e["median_s"] / items * 1e9,
                                    "min_ns_per_item": e["min_s"] / items * 1e9}
                           for regime, e in measure(func, arg, repeat, min_time).items()}
        out.append(line)
    return out


# ---- reporting -------------------------------------------------------------------------

def machine():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "python": sys.version.split()[0],
            "implementation": platform.python_implementation(), "platform": platform.platform(),
            "peers": {"orjson": getattr(orjson, "__version__", None), "msgspec": getattr(msgspec, "__version__", None),
                      "ujson": getattr(ujson, "__version__", None)}}


def conditions():
    """What the machine is doing besides: load averages and the cost of a fresh page."""
    return {"loadavg": list(os.getloadavg()), "fresh_page_s": fresh_page_cost()}


def describe_conditions(c):
    one, five, fifteen = c["loadavg"]
    return f"load average {one:.2f} {five:.2f} {fifteen:.2f}; a fresh page costs {c['fresh_page_s'] * 1e6:.2f} us"


def table(groups, rows, left, indent="   "):
    """Prints `rows` (lists of cells, text) under `groups` ((label, column names) pairs), every
    column as wide as its widest cell: the first `left` columns aligned left, the rest right."""
    names = [name for _, cols in groups for name in cols]
    widths = [max(len(name), *(len(r[k]) for r in rows)) for k, name in enumerate(names)]
    gap = "  "
    line, k = [], 0
    for label, cols in groups:
        span = sum(widths[k:k + len(cols)]) + len(gap) * (len(cols) - 1)
        line.append(label.center(span) if label else " " * span)
        k += len(cols)
    if any(label for label, _ in groups):
        print(indent + gap.join(line).rstrip())

    def fmt(cells):
        return gap.join(c.ljust(w) if i < left else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))

    print(indent + fmt(names).rstrip())
    for r in rows:
        print(indent + fmt(r).rstrip())


def ms(seconds):
    return f"{seconds * 1e3:.3f}"


def ratio(a, b):
    return f"{a / b:.2f}" if b > 0 else "-"


def print_dataset(name, describe, st):
    print(f"\n== {name}: {describe}")
    print(f"   {st['items']:,} items in {st['rows']:,} rows; VORL text {st['chars']:,} chars, "
          f"{st['utf8_bytes'] / 1e6:.2f} MB as UTF-8")
    groups = [("", ["op", "impl"])]
    for regime, label, _ in REGIMES:
        cols = ["median", "min"]
        if regime == "gc":
            cols += ["gc"]
        cols += ["x vorl"]
        if regime == "gc":
            cols += ["x own"]
        cols += ["faults"]
        groups.append((label, cols))
    groups.append(("gc on", ["ns/item", "MB/s"]))
    groups.append(("", ["peak MB", "ok"]))
    rows = []
    for op, results in st["ops"].items():
        base = results["vorl"]["regimes"]
        for impl, e in results.items():
            cells = [op, impl + (" *" if e["limit"] else "")]
            for regime, _, _ in REGIMES:
                r, b = e["regimes"][regime], base[regime]
                cells += [ms(r["median_s"]), ms(r["min_s"])]
                if regime == "gc":
                    cells.append(ms(r["gc_median_s"]))
                cells.append(ratio(r["median_s"], b["median_s"]))
                if regime == "gc":
                    cells.append(ratio(r["own_median_s"], b["own_median_s"]))
                cells.append(f"{r['faults_per_call']:.0f}")
            med = e["regimes"]["gc"]["median_s"]
            cells.append(f"{med / st['items'] * 1e9:.1f}" if st["items"] else "-")
            cells.append(f"{st['utf8_bytes'] / 1e6 / med:.0f}" if med > 0 else "-")
            cells.append(f"{e['peak_bytes'] / 1e6:.1f}" if "peak_bytes" in e else "-")
            cells.append("ok" if e["ok"] else "WRONG")
            rows.append(cells)
    table(groups, rows, left=2)
    if "fresh_strings" in st:
        fresh = st["fresh_strings"]
        base = fresh.get("vorl_io.dumps", fresh.get("vorl+encode"))
        print(f"\n   fresh strings ({st['fresh_strings_s']:.1f} s with the copies): " + "; ".join(
            f"{impl} {ms(e['median_s'])} ms, x {ratio(e['median_s'], base['median_s'])}" + ("" if e["ok"] else " WRONG")
            for impl, e in fresh.items()))


# Peers each function is held against in the summary: (op, peer, vorl's side).
TARGETS = (("parse", "str.split", "vorl"), ("parse", "orjson", "vorl"), ("stringify", "''.join", "vorl"),
           ("stringify", "orjson", "vorl"), ("stringify", "str slice", "vorl"), ("parse", "orjson", "decode+vorl"),
           ("stringify", "orjson", "vorl+encode"), ("stringify", "orjson", "vorl_io.dumps"),
           ("parse", "orjson", "vorl_io.loads"), ("parse", "vorl_io.loads", "iter_rows"))
# The same for the routes timed on strings that keep no UTF-8 (gc on, fresh heap only): (peer, side).
FRESH_TARGETS = (("orjson", "vorl_io.dumps"), ("orjson", "vorl+encode"))


def target_ratios(report):
    """peer time / vorl time per dataset and regime; with the collector on also the ratio of
    the time outside collections."""
    out = {}
    for name, st in report["datasets"].items():
        for op, peer, side in TARGETS:
            results = st["ops"][op]
            if peer not in results or side not in results:
                continue
            v, p = results[side]["regimes"], results[peer]["regimes"]
            line = {regime: p[regime]["median_s"] / v[regime]["median_s"] for regime in REGIME_NAMES}
            line["gc own"] = p["gc"]["own_median_s"] / v["gc"]["own_median_s"]
            label = f"{op} vs {peer}" if side == "vorl" else f"{side} vs {peer}"
            out.setdefault(name, {})[label] = line
        fresh = st.get("fresh_strings", {})
        for peer, side in FRESH_TARGETS:
            if peer in fresh and side in fresh:
                v, p = fresh[side], fresh[peer]
                out.setdefault(name, {})[f"{side} vs {peer} (fresh strings)"] = {
                    "gc": p["median_s"] / v["median_s"], "gc own": p["own_median_s"] / v["own_median_s"]}
    return out


def print_targets(ratios):
    print("\n== vorl against its nearest peers: peer's median / vorl's (above 1: vorl is faster)")
    cols = [label for _, label, _ in REGIMES] + ["gc on, outside collections"]
    keys = REGIME_NAMES + ["gc own"]
    # A fresh-strings pair has figures with the collector on only.
    rows = [[name, pair] + [f"{line[k]:.2f}" if k in line else "-" for k in keys]
            for name, pairs in ratios.items() for pair, line in pairs.items()]
    # The geometric mean of each pair over the real tables.
    real = [name for name, _, _ in REAL_DATASETS if name in ratios]
    for pair in dict.fromkeys(p for name in real for p in ratios[name]):
        lines = [ratios[name][pair] for name in real if pair in ratios[name]]
        rows.append(["real (geo mean)", pair] + [f"{geo_mean([line[k] for line in lines]):.2f}" if k in lines[0]
                                                 else "-" for k in keys])
    table([("", ["dataset", "pair"] + cols)], rows, left=2)


def geo_mean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def print_scaling(lines):
    print("\n== scaling: ascii-short rows, ns per item (median / min)")
    labels = [k for k in lines[0] if k != "items"]
    for regime, label, _ in REGIMES:
        print(f"   {label}")
        rows = [[f"{line['items']:,}"] + [f"{line[k][regime]['median_ns_per_item']:.1f} / "
                                          f"{line[k][regime]['min_ns_per_item']:.1f}" for k in labels]
                for line in lines]
        table([("", ["items"] + labels)], rows, left=0, indent="     ")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="tiny sizes and few repeats: a smoke run")
    ap.add_argument("--json", metavar="FILE", help="also write every figure to FILE as JSON")
    ap.add_argument("--only", metavar="NAMES", help="comma-separated dataset names")
    ap.add_argument("--repeat", type=int, help="repeats per measurement (default 7, quick 3)")
    ap.add_argument("--no-memory", action="store_true", help="skip the tracemalloc runs")
    ap.add_argument("--no-scaling", action="store_true", help="skip the scaling run")
    ap.add_argument("--no-fresh-strings", action="store_true",
                    help="skip the routes to bytes timed on fresh copies whose strings keep no UTF-8")
    ap.add_argument("--peers", metavar="NAMES",
                    help="comma-separated peers to run beside vorl's own routes (e.g. orjson,str.split,''.join)")
    ap.add_argument("--str-only", action="store_true",
                    help="with --peers: of vorl's routes only stringify and parse (no bytes, no vorl_io)")
    args = ap.parse_args(argv)

    repeat = args.repeat or (3 if args.quick else 7)
    min_time = 0.002 if args.quick else 0.05
    factor = 0.002 if args.quick else 1.0

    def scale(n):
        return max(1, math.ceil(n * factor)) if args.quick else n

    chosen = DATASETS
    if args.only:
        wanted = args.only.split(",")
        unknown = set(wanted) - {d[0] for d in DATASETS}
        if unknown:
            ap.error(f"unknown dataset(s): {', '.join(sorted(unknown))}")
        chosen = [d for d in DATASETS if d[0] in wanted]

    info = machine()
    print(f"vorl benchmark: Python {info['python']} on {info['cpu']} ({info['cores']} cores); "
          f"{repeat} repeats, median and min per call; * = CPython limit, not a codec")
    for _, label, text in REGIMES:
        print(f"  {label}: {text}")
    fresh_strings = not args.no_fresh_strings
    if fresh_strings:
        check_keeps_utf8()
        print(f"  fresh strings: {FRESH_STRINGS_REGIME}; median of {repeat} calls")
    print("  median, min, gc: ms per call; faults: minor page faults per call (fresh memory the "
          "system maps in); x vorl: the peer's median over vorl's (above 1: vorl is faster); "
          "x own: the same for the time outside collections; ns/item and MB/s: with the collector on")
    start = conditions()
    print(f"  at the start: {describe_conditions(start)}")
    report = {"machine": info, "quick": args.quick, "repeat": repeat, "regimes": {r[0]: r[2] for r in REGIMES},
              "conditions": {"start": start}, "datasets": {}}
    if fresh_strings:
        report["fresh_strings_regime"] = FRESH_STRINGS_REGIME
    failed = False
    for name, make, describe in chosen:
        rows = make(random.Random(SEED), scale)
        st = run_dataset(name, rows, repeat, min_time, not args.no_memory,
                         set(args.peers.split(",")) if args.peers else None, args.str_only, fresh_strings)
        del rows
        report["datasets"][name] = st
        print_dataset(name, describe, st)
        failed |= not all(e["ok"] for r in [*st["ops"].values(), st.get("fresh_strings", {})] for e in r.values())
        sys.stdout.flush()

    report["targets"] = target_ratios(report)
    print_targets(report["targets"])

    if not args.no_scaling:
        sizes = [100, 1_000] if args.quick else [1_000, 10_000, 100_000, 1_000_000]
        report["scaling"] = scaling(repeat, min_time, sizes)
        print_scaling(report["scaling"])

    end = report["conditions"]["end"] = conditions()
    print(f"\n   at the end: {describe_conditions(end)}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
    if failed:
        print("\nsome output was WRONG", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
