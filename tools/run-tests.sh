#!/usr/bin/env bash
# Sets up, configures, builds and runs every test. Extra arguments go to cmake's configure step,
# e.g. -DVEXTOR_SANITIZE=ON; BUILD_DIR picks the build folder (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}

BUILD_DIR="$build" "$root/tools/configure-build.sh" "$@"
cmake --build "$build" -j "$jobs"
cd "$build"
failed=Testing/Temporary/LastTestsFailed.log
rm -f "$failed"  # ctest leaves the last failing run's list behind after a clean one
status=0
ctest --output-on-failure -j "$jobs" --timeout 600 || status=$?
if [ "$status" -ne 0 ] && [ -s "$failed" ]; then
    # A failed test's output scrolls far above the summary in a long run; the end of each again here,
    # where a log cut to its last lines still shows why. One pass over the log for all of them.
    {
        echo "== the last lines of each failed test's output =="
        awk '
            NR == FNR { name = $0; sub(/^[^:]*:/, "", name); order[++n] = name; want[name] = 1; next }
            /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); mine = (name in want); next }
            mine && /^<end of output>$/ { mine = 0 }
            mine { k = count[name]++ % 40; line[name, k] = $0 }
            END {
                for (i = 1; i <= n; i++) {
                    t = order[i]; print "-- " t
                    c = count[t]; from = c > 40 ? c - 40 : 0
                    for (j = from; j < c; j++) print line[t, j % 40]
                }
            }' "$failed" Testing/Temporary/LastTest.log
    } || true
fi
exit "$status"
