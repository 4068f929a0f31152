#!/usr/bin/env bash
# Installs what is needed, builds the optimised tree and runs the main job.
# The benchmark report is ./scripts/bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/build-release.sh
build=build-release

# The client channel against the demo client peer: every frame both ways.
"$build"/standin/demoPeer --with-channel --seconds 2

# The capture agent on a headless Wayland desktop of its own: one frame as PNG.
"$build"/standin/demoParent "$build/screenTap-frame.png" || echo "demoParent failed" >&2
