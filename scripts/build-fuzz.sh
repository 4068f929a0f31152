#!/usr/bin/env bash
# Builds every fuzz target with clang and libFuzzer under ASan and UBSan in
# build-fuzz/, and runs none of them: the README's fuzz build and CI's are
# this one, so a build that clang's warnings would stop (under -Werror) fails
# here, in CI, and not first on the machine of whoever fuzzes next.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=${QV_JOBS:-$(nproc)}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQV_FUZZ=ON -DQV_SANITIZE=asan -DQV_BENCH=OFF >/dev/null
# The fuzz folder's own targets, and the libraries under them.
cmake --build build-fuzz --target fuzz/all -j "$jobs"
echo "build-fuzz: every fuzz target built with clang in build-fuzz/fuzz"
