#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
#   ./scripts/test.sh           normal build in build/
#   ./scripts/test.sh --asan    ASan+UBSan build in build-asan/
#   ./scripts/test.sh --tsan    TSan build in build-tsan/
# Extra arguments after -- go to ctest (for example -- -R HashTable).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
build=build
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --asan) sanitize=asan; build=build-asan ;;
    --tsan) sanitize=tsan; build=build-tsan ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "usage: $0 [--asan|--tsan] [-- ctest arguments]" >&2; exit 2 ;;
  esac
  shift
done

./scripts/install-deps.sh

jobs=${QV_JOBS:-$(nproc)}
# The benchmarks and their references are bench.sh's (build-release.sh --bench).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE="$sanitize" -DQV_BENCH=OFF \
  -DQV_OPENSSL_MIN_TO_SYSTEM=ON >/dev/null
cmake --build "$build" -j "$jobs"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The programs that tests start get the same GLib suppression as the tests.
if [ "$sanitize" = tsan ]; then
  export TSAN_OPTIONS="suppressions=$PWD/tests/support/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 "${ctest_args[@]}"
