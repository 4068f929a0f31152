#!/usr/bin/env bash
# Installs what is needed, builds the optimised tree and prints the benchmark
# report: our time against each reference as a ratio.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/build-release.sh --bench
build=build-release

results="$build/bench-results"
rm -rf "$results"
mkdir -p "$results"
for bench in "$build"/bench/*_bench; do
  [ -x "$bench" ] || continue
  name=$(basename "$bench")
  echo "running $name" >&2
  "$bench" --benchmark_format=json --benchmark_min_time=0.2 >"$results/$name.json"
done
shopt -s nullglob
/usr/bin/python3 scripts/bench-report.py "$results"/*.json
