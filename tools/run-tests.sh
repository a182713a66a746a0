#!/usr/bin/env bash
# Sets up, configures, builds and runs every test. Extra arguments go to cmake's configure step,
# e.g. -DVEXTOR_SANITIZE=ON; BUILD_DIR picks the build folder (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DVEXTOR_WERROR=ON "$@"
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
