#!/usr/bin/env bash
# Installs what is needed, builds the optimised tree and prints the benchmark
# report: our time against each reference as a ratio. A benchmark program
# that fails does not stop the others; the report names it, and this script
# ends with status 1 when anything failed.
#
# Every benchmark runs BENCH_REPETITIONS times, each repetition for at least
# BENCH_MIN_TIME seconds, the repetitions of all cases of a program in random
# order, so that a slow moment of the machine falls on ours and the reference
# alike; the report judges by the median. A benchmark that fixes its own
# iterations or repetitions (its name says /iterations: or /repeats:) runs as
# it says, its repetitions in random order too.
set -euo pipefail
cd "$(dirname "$0")/.."

BENCH_REPETITIONS=${BENCH_REPETITIONS:-5}
BENCH_MIN_TIME=${BENCH_MIN_TIME:-0.1}
fixed='/(iterations|repeats):'

./scripts/build-release.sh --bench benchmarks
build=build-release

# Google Benchmark 1.8 and later (Debian 13) read a minimum time with its unit ("0.1s") and warn at every
# benchmark of a bare number; 1.7 (Debian 12) refuses the unit. The first program that lists its cases tells.
unit=""
for bench in "$build"/bench/*_bench; do
  "$bench" --benchmark_list_tests >/dev/null 2>&1 || continue
  if "$bench" --benchmark_min_time=1s --benchmark_list_tests >/dev/null 2>&1; then unit=s; fi
  break
done
repeated=(--benchmark_repetitions="$BENCH_REPETITIONS" --benchmark_enable_random_interleaving=true
          --benchmark_min_time="${BENCH_MIN_TIME%s}$unit")
as_set=(--benchmark_min_time="0.2$unit" --benchmark_enable_random_interleaving=true)

results="$build/bench-results"
rm -rf "$results"
mkdir -p "$results"

# run_part NAME OUTPUT FLAGS...: runs the program NAME with FLAGS into OUTPUT.json and OUTPUT.status.
run_part() {
  local bench=$1 output=$2 status=0
  shift 2
  "$bench" --benchmark_format=json "$@" >"$output.json" || status=$?
  echo "$status" >"$output.status"
  if [ "$status" -ne 0 ]; then
    echo "bench: $(basename "$output") exited with status $status" >&2
  fi
}

started=$SECONDS
for bench in "$build"/bench/*_bench; do
  [ -x "$bench" ] || continue
  name=$(basename "$bench")
  echo "running $name" >&2
  # A program that cannot list its cases, or has none, runs whole: the report names what failed.
  if ! cases=$("$bench" --benchmark_list_tests 2>/dev/null) || [ -z "$cases" ]; then
    run_part "$bench" "$results/$name" "${repeated[@]}"
    continue
  fi
  if grep -qvE "$fixed" <<<"$cases"; then
    run_part "$bench" "$results/$name" "${repeated[@]}" --benchmark_filter="-$fixed"
  fi
  if grep -qE "$fixed" <<<"$cases"; then
    run_part "$bench" "$results/$name.fixed" "${as_set[@]}" --benchmark_filter="$fixed"
  fi
done
echo "benchmarks ran for $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s" >&2
shopt -s nullglob
/usr/bin/python3 scripts/bench-report.py "$results"/*.json
