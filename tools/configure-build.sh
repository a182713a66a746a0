#!/usr/bin/env bash
# Sets up the machine and configures the build folder the one way both README commands use, so that
# running one after the other builds nothing twice. Extra arguments go to cmake's configure step,
# e.g. -DVEXTOR_SANITIZE=ON; BUILD_DIR picks the build folder (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DVEXTOR_WERROR=ON "$@"
