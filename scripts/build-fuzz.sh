#!/usr/bin/env bash
# Builds every fuzz target with clang and libFuzzer under ASan and UBSan in
# build-fuzz/, and replays each target's seed corpus once (no fuzzing): the
# README's fuzz build and CI's are this one, so a build that clang's warnings
# would stop (under -Werror), or a seed that this build fails on, fails here,
# in CI, and not first on the machine of whoever fuzzes next.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=${QV_JOBS:-$(nproc)}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQV_FUZZ=ON -DQV_SANITIZE=asan -DQV_BENCH=OFF >/dev/null
# The fuzz folder's own targets, and the libraries under them.
cmake --build build-fuzz --target fuzz/all -j "$jobs"
echo "build-fuzz: every fuzz target built with clang in build-fuzz/fuzz"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for corpus in fuzz/corpus/*_fuzz; do
  target=build-fuzz/fuzz/$(basename "$corpus")
  if [ ! -x "$target" ]; then
    failed+=("$(basename "$corpus") (no target built)")
    continue
  fi
  # Each seed named runs once, as libFuzzer reruns a crash's input.
  if ! "$target" "$corpus"/* >"build-fuzz/$(basename "$corpus").replay.log" 2>&1; then
    failed+=("$(basename "$corpus")")
    tail -n 40 "build-fuzz/$(basename "$corpus").replay.log" >&2
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "build-fuzz: the seeds of ${failed[*]} fail (logs in build-fuzz/)" >&2
  exit 1
fi
echo "build-fuzz: every fuzz target replayed its seed corpus"
