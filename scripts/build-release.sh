#!/usr/bin/env bash
# Installs what is needed and builds the optimised tree, build-release/, that
# the main job (run.sh) and the benchmark report (bench.sh) run from.
#   ./scripts/build-release.sh [--bench] [target ...]
# --bench also installs the benchmarks' references and builds the benchmarks;
# named targets are built with what they depend on, and nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."

bench=OFF
install_args=()
if [ "${1:-}" = --bench ]; then
  bench=ON
  install_args=(--bench)
  shift
fi
./scripts/install-deps.sh "${install_args[@]}"

build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BENCH="$bench" \
  -DQV_OPENSSL_MIN_TO_SYSTEM=ON >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build" -j "${QV_JOBS:-$(nproc)}" "${targets[@]}"
