#!/usr/bin/env bash
# Installs what is needed, builds the optimised tree and runs the main job:
# the benchmark report, our time against each reference as a ratio.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build=build-release
# Debian 12 ships OpenSSL 3.0; the programs' own default asks for 3.5.0.
openssl_min=0x30000000
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQV_OPENSSL_MIN_VERSION="$openssl_min" >/dev/null
cmake --build "$build" -j "$(nproc)"

# The client channel against the demo client peer: every frame both ways.
"$build"/standin/demoPeer --with-channel --seconds 2

# The capture agent on a headless Wayland desktop of its own: one frame as PNG.
"$build"/standin/demoParent "$build/screenTap-frame.png" || echo "demoParent failed" >&2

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
