#!/usr/bin/env bash
# Sets up, configures and builds everything, then runs the runner on the built-in demo game folder.
# Extra arguments go to the runner.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}

BUILD_DIR="$build" "$root/tools/configure-build.sh"
cmake --build "$build" -j "$jobs"

game=$(cat "$build/demo_game_dir.txt")
# No display on this machine? Use SDL's dummy video driver so the window needs none.
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  export SDL_VIDEODRIVER=${SDL_VIDEODRIVER:-dummy}
  export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
fi
# Keep the player's real settings folder untouched unless the caller chose one.
export DIZOZEVIRIVUVI_VORO=${DIZOZEVIRIVUVI_VORO:-$build/demo_data}
# The demo's frames are also written as pictures (BMP files) unless the caller chose otherwise.
export TROVEN_DUMP=${TROVEN_DUMP:-2}
export TROVEN_DUMP_MINDRAWS=${TROVEN_DUMP_MINDRAWS:-1}
export TROVEN_DUMP_DIR=${TROVEN_DUMP_DIR:-$build/demo_frames}
mkdir -p "$TROVEN_DUMP_DIR"
rc=0
"$build/QuorlinVextor_demo" --game "$game" "$@" || rc=$?
first=$(ls -1 "$TROVEN_DUMP_DIR"/*.bmp 2>/dev/null | head -n 1 || true)
if [ -n "$first" ]; then
  echo "run-demo: first dumped frame: $first"
fi
exit "$rc"
