#!/usr/bin/env bash
# Installs what is needed, builds the optimised tree and prints the benchmark
# report: our time against each reference as a ratio. A benchmark program
# that fails does not stop the others; the report names it, and this script
# ends with status 1 when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/build-release.sh --bench benchmarks
build=build-release

results="$build/bench-results"
rm -rf "$results"
mkdir -p "$results"
for bench in "$build"/bench/*_bench; do
  [ -x "$bench" ] || continue
  name=$(basename "$bench")
  echo "running $name" >&2
  status=0
  "$bench" --benchmark_format=json --benchmark_min_time=0.2 >"$results/$name.json" || status=$?
  echo "$status" >"$results/$name.status"
  if [ "$status" -ne 0 ]; then
    echo "bench: $name exited with status $status" >&2
  fi
done
shopt -s nullglob
/usr/bin/python3 scripts/bench-report.py "$results"/*.json
