#!/usr/bin/env bash
# Sets up, configures and builds everything, then runs the runner on the built-in demo game.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" -j "$jobs"

if [ ! -x "$build/QuorlinVextor" ]; then
  echo "Built everything there is. The runner (QuorlinVextor) and its built-in demo game are not"
  echo "there yet: so far the tree holds the platform layer and the player settings store."
  exit 0
fi
exec "$build/QuorlinVextor" "$@"
