#!/usr/bin/env bash
# tools/fuzz.sh [--merge] [SECONDS] [TARGET...]: builds the libFuzzer targets (clang,
# address and undefined-behaviour sanitizers) and runs each (default: parse, stringify, io)
# for SECONDS (default 60), one after the other. Runs where python3.15 and clang are on PATH (./dev fuzz provides both).
# Each target starts from the committed corpus under fuzz/corpus/ and from what earlier
# runs kept in the build tree, with its dictionary (fuzz/*.dict); crashing inputs are
# written to the build tree too. Every input runs on the fast and on the general paths,
# which must agree. After the run, every input of the corpus is read once more and
# checked against the tests' plain-Python codec (too slow to run on every input: it would
# cut the rate five- to tenfold). --merge then adds to fuzz/corpus/ the inputs of the
# run that reach something the committed corpus does not (libFuzzer's -merge=1).
# Prints executions, seconds, corpus size and the reference check per target; exits
# non-zero when a target fails.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
merge=0
seconds=60
targets=()
for arg in "$@"; do
  case "$arg" in
    --merge) merge=1 ;;
    parse|stringify|io) targets+=("$arg") ;;
    ''|*[!0-9]*) echo "usage: tools/fuzz.sh [--merge] [SECONDS] [parse|stringify|io...]" >&2; exit 2 ;;
    *) seconds=$arg ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(parse stringify io)

build=${VORL_BUILD_DIR:-$top/build}/fuzz

# The fuzz build of the table in ./dev: clang, both sanitizers, the targets alone.
"$top/dev" _inner build fuzz || { echo "fuzz: building the targets failed" >&2; exit 1; }

# The interpreter's own allocations at exit are no concern here (tests/test_leaks.py).
symbolizer=$(command -v llvm-symbolizer || command -v addr2line || true)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:quarantine_size_mb=64${symbolizer:+:external_symbolizer_path=$symbolizer}}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# The reference check is asked for per run (below), never inherited.
unset VORL_FUZZ_REFERENCE

# Longest input per target (VORL_FUZZ_MAX_LEN overrides it for every target). A stringify
# input is a program of rows and items (texts of up to 1,001 characters each), so its cost
# grows fast with its length; 512 bytes make rows of 31 items with every wrapper and
# every HEX binding, and many such rows.
# An io input is read once whole and once a few bytes at a time, through Python: 1,024 bytes.
max_len_of() { case "$1" in stringify) echo 512 ;; io) echo 1024 ;; *) echo 2048 ;; esac; }

status=0
summary=()
for t in "${targets[@]}"; do
  max_len=${VORL_FUZZ_MAX_LEN:-$(max_len_of "$t")}
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t/"
  mkdir -p "$work" "$artifacts"
  out="$build/$t.log"
  start=$(date +%s.%N)
  rc=0
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -print_final_stats=1 \
      -dict="fuzz/$t.dict" -artifact_prefix="$artifacts" "$work" "fuzz/corpus/$t" >"$out" 2>&1 || rc=$?
  end=$(date +%s.%N)
  # The log holds raw input bytes (dictionary entries shown as text): read it as text.
  runs=$(grep -a '^stat::number_of_executed_units' "$out" | tail -n 1 | awk '{print $NF}')
  elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.1f", b - a}')
  corpus=$(grep -aoE 'corp: [0-9]+/[0-9]+[a-zA-Z]*' "$out" | tail -n 1 | cut -d' ' -f2)
  line="fuzz_$t: ${runs:-?} executions in $elapsed s, corpus ${corpus:-?}"
  # io checks every input against the composition itself: no reference pass for it.
  if [ "$rc" -eq 0 ] && [ "$t" != io ]; then
    # Every input of the corpus once, checked against the plain-Python codec as well.
    ref_out="$build/$t.reference.log"
    if VORL_FUZZ_REFERENCE="$top/tests" "$build/fuzz/fuzz_$t" -runs=0 -max_len="$max_len" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "fuzz/corpus/$t" >"$ref_out" 2>&1; then
      checked=$(grep -a '^stat::number_of_executed_units' "$ref_out" | tail -n 1 | awk '{print $NF}')
      line+=", ${checked:-?} inputs checked against the reference"
    else
      rc=1 out=$ref_out
    fi
  fi
  if [ "$rc" -eq 0 ] && [ "$merge" = 1 ]; then
    before=$(find "fuzz/corpus/$t" -type f | wc -l)
    if "$build/fuzz/fuzz_$t" -merge=1 -max_len="$max_len" -timeout=10 "fuzz/corpus/$t" "$work" >"$build/$t.merge.log" 2>&1; then
      line+=", $(( $(find "fuzz/corpus/$t" -type f | wc -l) - before )) inputs merged into fuzz/corpus/$t"
    else
      rc=1 out="$build/$t.merge.log"
    fi
  fi
  if [ "$rc" -ne 0 ]; then
    status=1
    line+=" FAILED (exit $rc; log $out)"
    grep -a -A30 -E '==== broken invariant|ERROR: AddressSanitizer|runtime error|deadly signal' "$out" | head -60 >&2 || true
  fi
  summary+=("$line")
done
printf '%s\n' "${summary[@]}"
exit "$status"
