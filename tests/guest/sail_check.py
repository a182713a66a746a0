#!/usr/bin/env python3
"""The cellSail guest program under two switches.

With QUORLIN_AV_SYNC_DEBUG=1 the movie plays to its end on the sound's clock: every presented frame
is traced, the sound never drifts from the picture by more than --max-drift-ms once it plays, and
the video ends cleanly after all its frames. With PS3_NO_SAIL=1 the player is refused, so no movie
opens.

Usage: sail_check.py --runner R --eboot E --game G --frames N
"""

import argparse
import math
import os
import re
import subprocess
import sys


def run(args, extra):
    env = dict(os.environ)
    env.update({"SDL_AUDIODRIVER": "dummy", "PS3_VFS_ROOT": args.game})
    env.update(extra)
    p = subprocess.run([args.runner, args.eboot], env=env, capture_output=True, timeout=120)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def fail(msg, err):
    print("FAIL: " + msg)
    print("--- standard error (tail) ---")
    print(err[-3000:])
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner", required=True)
    ap.add_argument("--eboot", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--frames", type=int, required=True)
    ap.add_argument("--max-drift-ms", type=float, default=80.0)
    args = ap.parse_args()

    rc, out, err = run(args, {"QUORLIN_AV_SYNC_DEBUG": "1"})
    if rc != 0:
        fail("exit code %d with the trace on" % rc, err)
    submits = re.findall(r"^\[AVSYNC\]\[MOVIE-SUBMIT\] tag=\d+ frame=(\d+) .* a_ms=(\S+) "
                         r"drift_a_minus_v_ms=(\S+) ", err, re.M)
    if len(submits) != args.frames:
        fail("%d frames traced, %d expected" % (len(submits), args.frames), err)
    if [int(s[0]) for s in submits] != list(range(1, args.frames + 1)):
        fail("frames traced out of order", err)
    timed = [float(s[2]) for s in submits if not math.isnan(float(s[1]))]
    if len(timed) < args.frames // 2:
        fail("the sound drove only %d frames" % len(timed), err)
    worst = max(abs(d) for d in timed)
    if worst > args.max_drift_ms:
        fail("drift %.3f ms over %.1f" % (worst, args.max_drift_ms), err)
    if ("[video] end frames=%d error=00000000" % args.frames) not in err:
        fail("no clean end after %d frames" % args.frames, err)
    if "end seen: yes" not in out:
        fail("the program saw no end", err)
    print("trace: %d frames, worst drift %.3f ms" % (len(submits), worst))

    rc, out, err = run(args, {"PS3_NO_SAIL": "1"})
    if rc != 0:
        fail("exit code %d with PS3_NO_SAIL" % rc, err)
    if ("initialise: 80610703" not in out or "open without a player: 80610702" not in out or "[video] open " in err
            or "adapter open" in out):
        fail("PS3_NO_SAIL did not refuse the player", out + err)
    print("PS3_NO_SAIL: the player is refused, no movie opens")
    return 0


if __name__ == "__main__":
    sys.exit(main())
