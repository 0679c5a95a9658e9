#!/usr/bin/env bash
# tools/coverage.sh: line and branch coverage of codec/ and module/ under the whole test
# suite. Runs where python3.15 and gcovr are on PATH (./dev coverage provides both).
#   1. builds the gcov-instrumented module (build/coverage, and build/coverage-v316 for the
#      version-warning tests) and drops the counters of earlier runs;
#   2. runs the suite against it, every codec test on both paths (tests/conftest.py),
#      then once more with VORL_FORCE_GENERAL=1, which puts the tests that run on one
#      path only (the module's frame, the fast-path boundaries) on the general paths;
#   3. prints a per-file table of lines and one of branches, the totals per directory,
#      and writes an HTML report to build/coverage-report/index.html.
# Counters of every process add up, the suite's child processes included. Branches that
# gcc adds for exception unwinding or that lie on no source statement are left out
# (--exclude-throw-branches, --exclude-unreachable-branches), and a line of a template or
# lambda counts as reached when any instantiation reaches it (--merge-lines).
# Exits non-zero when the suite fails.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
builds=${VORL_BUILD_DIR:-$top/build}
export VORL_BUILD_DIR=$builds
report="$builds/coverage-report"
python=python3.15

for kind in coverage coverage-v316; do
  "$top/dev" _inner build "$kind" || { echo "coverage: building $kind failed" >&2; exit 1; }
  find "$builds/$kind" -name '*.gcda' -delete
done

suite() {  # suite LABEL ENV...: the whole suite against the instrumented build
  local label=$1; shift
  local log="$builds/coverage-$label.log"
  echo "coverage: the suite, $label" >&2
  if ! env "$@" PYTHONPATH="$builds/coverage" VORL_BUILD_V316="$builds/coverage-v316" \
      "$python" -m pytest -q -p no:cacheprovider tests >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "coverage: the suite failed ($label; log $log)" >&2
    exit 1
  fi
  grep -E '^[0-9]+ (passed|failed)' "$log" | tail -n 1 >&2
}
suite "both paths"
suite "general paths" VORL_FORCE_GENERAL=1

rm -rf "$report"
mkdir -p "$report"
options=(--root "$top" --filter 'codec/' --filter 'module/' --merge-lines
         --exclude-unreachable-branches --exclude-throw-branches)
gcovr "${options[@]}" --txt "$report/lines.txt" --html-details "$report/index.html" \
  --json-summary "$report/summary.json" "$builds/coverage" "$builds/coverage-v316"
gcovr "${options[@]}" --txt-metric branch --txt "$report/branches.txt" \
  "$builds/coverage" "$builds/coverage-v316"
cat "$report/lines.txt" "$report/branches.txt"

"$python" - "$report/summary.json" <<'EOF'
# Totals per directory, from the per-file figures.
import json, sys
files = json.load(open(sys.argv[1], encoding="utf-8"))["files"]
print(f"{'Directory':<12}{'Lines':>16}{'Branches':>18}")
for directory in ("codec/", "module/"):
    mine = [f for f in files if f["filename"].startswith(directory)]
    lc, lt = sum(f["line_covered"] for f in mine), sum(f["line_total"] for f in mine)
    bc, bt = sum(f["branch_covered"] for f in mine), sum(f["branch_total"] for f in mine)
    print(f"{directory:<12}{lc:>6}/{lt:<5}{100 * lc / lt:5.1f}%{bc:>7}/{bt:<5}{100 * bc / bt:5.1f}%")
EOF
echo "HTML report: $report/index.html"
