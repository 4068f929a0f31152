#!/usr/bin/env bash
# Installs what is needed and builds the optimised tree, build-release/, that
# the main job (run.sh) and the benchmark report (bench.sh) run from.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build=build-release
# Debian 12 ships OpenSSL 3.0; the programs' own default asks for 3.5.0.
openssl_min=0x30000000
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQV_OPENSSL_MIN_VERSION="$openssl_min" >/dev/null
cmake --build "$build" -j "${QV_JOBS:-$(nproc)}"
