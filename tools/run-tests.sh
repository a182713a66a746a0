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
status=0
ctest --output-on-failure -j "$jobs" --timeout 600 || status=$?
if [ "$status" -ne 0 ] && [ -s Testing/Temporary/LastTestsFailed.log ]; then
    # A failed test's output scrolls far above the summary in a long run; the end of each again here,
    # where a log cut to its last lines still shows why.
    echo "== the last lines of each failed test's output =="
    cut -d: -f2- Testing/Temporary/LastTestsFailed.log | while IFS= read -r name; do
        echo "-- $name"
        awk -v want="$name" '
            $0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); mine = ($0 == want); next }
            mine && /^<end of output>$/ { mine = 0 }
            mine { print }' Testing/Temporary/LastTest.log | tail -n 40 || true
    done
fi
exit "$status"
