#!/usr/bin/env bash
# The whole suite built with ThreadSanitizer (as .ci/run-tsan builds it, in build-tsan) and run with
# the guest-memory group of tools/tsan.supp left out (VEXTOR_TSAN_GUEST_MEMORY=off), then the list of
# the data races that are not the guest's: those on guest memory in which lifted code has no part,
# and every one on the runner's own memory (tools/tsan_runner_races.py says how each is judged).
# Tests fail here by design, as every race of a guest program is reported too; the reports land in
# build-tsan/runner-races/, ctest's output in build-tsan/runner-races.log. Exit status 1 when the
# list is not empty. Extra arguments go to ctest, e.g. -R 'Spurs|Recycle'. Not part of CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build="$root/build-tsan"
jobs=${JOBS:-$(nproc)}

tools/setup.sh
cmake -S "$root" -B "$build" -G Ninja -DVEXTOR_WERROR=ON -DVEXTOR_SANITIZE=thread \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"

logs="$build/runner-races"
rm -rf "$logs"
mkdir -p "$logs"
export VEXTOR_TSAN_GUEST_MEMORY=off
# Every process writes its reports to a file of its own (named by executable and process), so the
# tests' children count as well; a report does not change how the process ends; the longest history
# keeps the earlier access's stack of most reports.
export TSAN_OPTIONS="second_deadlock_stack=1:history_size=7:log_path=$logs/report:log_exe_name=1:exitcode=0"
(cd "$build" && ctest -j "$jobs" --timeout 900 "$@" >"$logs.log" 2>&1) || true
tail -n 3 "$logs.log"
python3 tools/tsan_runner_races.py tools/tsan.supp "$logs"
