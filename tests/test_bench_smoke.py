"""The benchmark runs end to end at tiny sizes, checks every output and reports every dataset
in every regime, in tables whose columns fit every figure."""
import contextlib
import importlib.util
import io
import json
import pathlib
import re
import subprocess
import sys

import pytest

RUN = pathlib.Path(__file__).resolve().parent.parent / "bench" / "run.py"


@pytest.fixture(scope="module")
def bench():
    spec = importlib.util.spec_from_file_location("vorl_bench_run", RUN)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    out_json = tmp_path_factory.mktemp("bench") / "bench.json"
    proc = subprocess.run([sys.executable, str(RUN), "--quick", "--json", str(out_json)],
                          capture_output=True, text=True, timeout=300, check=False)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout, json.loads(out_json.read_text())


def cells(line):
    return re.split(r"\s{2,}", line.strip())


def table_blocks(stdout):
    """(column names, rows) of every dataset table, split into cells."""
    blocks = []
    lines = stdout.splitlines()
    for k, line in enumerate(lines):
        if line.strip().startswith("op ") and "impl" in line:
            rows = []
            for row in lines[k + 1:]:
                if not row.startswith("   ") or not row.strip():
                    break
                rows.append(cells(row))
            blocks.append((cells(line), rows))
    return blocks


def test_quick_run_reports_every_dataset_in_every_regime(quick_run, bench):
    stdout, report = quick_run
    names = [d[0] for d in bench.DATASETS]
    assert len(names) == 7 + len(bench.REAL_DATASETS)
    for name in names:
        assert f"== {name}:" in stdout
    assert "WRONG" not in stdout
    assert "== scaling" in stdout and "== vorl against its nearest peers" in stdout
    for label in [label for _, label, _ in bench.REGIMES] + ["fresh strings:"]:
        assert label in stdout
    assert sorted(report["datasets"]) == sorted(names)
    assert set(report["regimes"]) == {"warm", "fresh", "gc"}
    fresh_pairs = {f"{side} vs {peer} (fresh strings)" for peer, side in bench.FRESH_TARGETS}
    for name, stats in report["datasets"].items():
        assert fresh_pairs <= set(report["targets"][name]) and all(e["ok"] for e in stats["fresh_strings"].values())
        for op in ("stringify", "parse"):
            for impl, entry in stats["ops"][op].items():
                assert entry["ok"] is True, (op, impl)
                assert set(entry["regimes"]) == {"warm", "fresh", "gc"}
                for figures in entry["regimes"].values():
                    assert 0 < figures["min_s"] <= figures["median_s"]
                    assert 0 <= figures["gc_median_s"] <= figures["median_s"]
                    assert figures["faults_per_call"] >= 0
    for line in report["scaling"]:
        assert set(line["parse"]) == {"warm", "fresh", "gc"}
    assert report["conditions"]["start"]["loadavg"] and report["conditions"]["end"]["fresh_page_s"] is not None


def test_every_row_has_a_cell_under_every_column(quick_run, bench):
    blocks = table_blocks(quick_run[0])
    assert len(blocks) == len(bench.DATASETS)
    for names, rows in blocks:
        assert len(rows) >= 2
        for row in rows:
            assert len(row) == len(names), row


def test_columns_fit_figures_of_any_size(bench):
    """Huge and tiny figures side by side stay separate cells."""
    regimes = {r: {"median_s": 2650.219, "min_s": 2387.555, "gc_median_s": 0.0, "own_median_s": 2650.219,
                   "faults_per_call": 16384.0, "calls": 7} for r in bench.REGIME_NAMES}
    tiny = {r: {"median_s": 2.1e-8, "min_s": 2e-8, "gc_median_s": 1e-9, "own_median_s": 2e-8,
                "faults_per_call": 0.0, "calls": 7} for r in bench.REGIME_NAMES}
    st = {"items": 1, "rows": 1, "chars": 67_108_874, "utf8_bytes": 67_108_874,
          "ops": {"parse": {"vorl": {"ok": True, "limit": False, "regimes": tiny, "peak_bytes": 67_108_874},
                            "a peer": {"ok": True, "limit": True, "regimes": regimes, "peak_bytes": 10**12}}}}
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        bench.print_dataset("huge", "one cell", st)
    [(names, rows)] = table_blocks(out.getvalue())
    assert len(rows) == 2
    for row in rows:
        assert len(row) == len(names), row
    peer = dict(zip(names, rows[1]))
    assert peer["median"] == "2650219.000"
    assert peer["ns/item"] == f"{2650.219 * 1e9:.1f}"
    assert peer["x vorl"] == f"{2650.219 / 2.1e-8:.2f}"
