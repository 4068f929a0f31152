#!/usr/bin/env bash
# Installs what is needed, builds the optimised tree and runs the main job: a
# demonstration session on this machine's own peers. Xvfb with openbox,
# PulseAudio, mediaHub with the demo client peer, extensionBridge and headless
# Chromium with the test extension pass features, commands both ways, overlay
# regions of a GTK key window, a volume change and a screen thumbnail; the
# transcript and the thumbnail go to build-release/demo/. Then the capture
# agent saves one frame of a headless Wayland desktop as PNG.
# The benchmark report is ./scripts/bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

# Only the programs the main job runs, and what they start.
./scripts/build-release.sh demoPeer demoParent
build=build-release

# The session stops everything it started and names a package this machine
# lacks; the guard only ends a session that would hang past any step's wait.
session=0
timeout --kill-after=15 150 "$build"/standin/demoPeer --session "$build/demo" || session=$?

# The capture agent on a headless Wayland desktop of its own: one frame as PNG.
capture=0
"$build"/standin/demoParent "$build/screenTap-frame.png" || capture=$?

if [ "$session" -ne 0 ]; then
  echo "run: the demonstration session failed (status $session)" >&2
else
  echo "run: the session's transcript is $build/demo/transcript.txt, its screen thumbnail $build/demo/screen-thumbnail.jpg"
fi
if [ "$capture" -ne 0 ]; then
  echo "run: the capture agent's frame failed (status $capture)" >&2
else
  echo "run: the capture agent's frame is $build/screenTap-frame.png"
fi
[ "$session" -eq 0 ] && [ "$capture" -eq 0 ]
