"""Medians and spreads over several full runs of bench/run.py (their --json files).

    python bench/summarize.py run1.json run2.json run3.json

Prints Markdown tables: vorl's own times per dataset and regime, the ratios against the
nearest peers (peer time / vorl time, above 1: vorl is faster; the routes to bytes also on
fresh strings, which keep no UTF-8), stringify's peak memory over its result, and ns per
item from 10^3 to 10^6 items. Each cell is the median of the runs' figures with their range
(lowest-highest).
"""
from __future__ import annotations

import json
import math
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from realdata import TABLES as REAL_TABLES  # noqa: E402

REGIMES = (("warm", "warm heap, gc off"), ("fresh", "fresh heap, gc off"), ("gc", "gc on, fresh heap"))


def cell(values, fmt="{:.2f}"):
    values = sorted(values)
    mid = fmt.format(statistics.median(values))
    if len(values) == 1:
        return mid
    return f"{mid} ({fmt.format(values[0])}-{fmt.format(values[-1])})"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def own_times(runs):
    rows = []
    for name in runs[0]["datasets"]:
        for op in ("stringify", "parse"):
            row = [name, op]
            for regime, _ in REGIMES:
                row.append(cell([r["datasets"][name]["ops"][op]["vorl"]["regimes"][regime]["median_s"] * 1e3
                                 for r in runs], "{:.2f}"))
            rows.append(row)
    return table(["dataset", "op"] + [f"{label} (ms)" for _, label in REGIMES], rows)


def ratios(runs):
    # A fresh-strings pair has figures with the collector on only: "-" under the other regimes.
    rows = []
    for name, pairs in runs[0]["targets"].items():
        for pair, line in pairs.items():
            rows.append([name, pair] + [cell([r["targets"][name][pair][regime] for r in runs]) if regime in line
                                        else "-" for regime in ("warm", "fresh", "gc", "gc own")])
    # Each run's geometric mean over the real tables it holds, then their median.
    real = [name for name in runs[0]["targets"] if name in REAL_TABLES]
    for pair in dict.fromkeys(p for name in real for p in runs[0]["targets"][name]):
        names = [name for name in real if pair in runs[0]["targets"][name]]
        line = runs[0]["targets"][names[0]][pair]
        rows.append(["real (geo mean)", pair] + [
            cell([math.exp(sum(math.log(r["targets"][n][pair][regime]) for n in names) / len(names)) for r in runs])
            if regime in line else "-" for regime in ("warm", "fresh", "gc", "gc own")])
    labels = [label for _, label in REGIMES] + ["gc on, outside collections"]
    return table(["dataset", "pair"] + labels, rows)


def peaks(runs):
    rows = []
    for name in runs[0]["datasets"]:
        found = [r["datasets"][name]["ops"]["stringify"]["vorl"].get("peak_bytes") for r in runs]
        if None in found:
            continue
        # A str takes one to four bytes a character: compare with the result's own size.
        sizes = [r["datasets"][name].get("result_bytes") for r in runs]
        if None in sizes:
            continue
        rows.append([name, cell([p / s for p, s in zip(found, sizes)])])
    return table(["dataset", "stringify peak / result size"], rows) if rows else ""


def scaling(runs):
    if any("scaling" not in r for r in runs):
        return ""
    rows = []
    for k, line in enumerate(runs[0]["scaling"]):
        for regime, label in REGIMES:
            row = [f"{line['items']:,}", label]
            for impl in ("stringify", "orjson.dumps", "parse", "str.split", "orjson.loads"):
                row.append(cell([r["scaling"][k][impl][regime]["median_ns_per_item"] for r in runs], "{:.1f}"))
            rows.append(row)
    return table(["items", "regime", "stringify", "orjson.dumps", "parse", "str.split", "orjson.loads"], rows)


def main(paths):
    runs = []
    for path in paths:
        with open(path) as f:
            runs.append(json.load(f))
    print(f"{len(runs)} runs; median (lowest-highest)\n")
    for title, text in (("vorl's median time", own_times(runs)), ("ratios to the nearest peers", ratios(runs)),
                        ("stringify's peak memory", peaks(runs)), ("ns per item by table size", scaling(runs))):
        if text:
            print(f"### {title}\n\n{text}\n")


if __name__ == "__main__":
    main(sys.argv[1:])
