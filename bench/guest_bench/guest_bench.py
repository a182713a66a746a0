#!/usr/bin/env python3
"""Times the guest benchmark lifted (under its runner) and native, and reports lifted / native.

    guest_bench.py --native guest_bench_native --runner guest_bench_runner [--eboot EBOOT.elf]
                   [--rounds 100] [--reps 5] [--kernels all,crc,sort,matmul,threads]

Each side runs --reps times with --rounds rounds and with 0 rounds; the best wall time of each is
taken, and the 0-round time (process start, loading, set-up) is subtracted, so the ratio compares
the work itself. Both sides must print the same checksums. "all" is crc, sort and matmul together;
"threads" (four threads, each storing into a buffer of its own) runs only by name.
"""

import argparse
import os
import re
import subprocess
import sys
import time

RUNTIME_LINE = re.compile(rb"^\[(ppu|sysPrxForUser)\] .*\n", re.M)


def best_time(cmd, env, reps):
    best = None
    out = b""
    for _ in range(reps):
        t0 = time.perf_counter()
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        dt = time.perf_counter() - t0
        if p.returncode != 0:
            sys.exit("guest_bench: %s ended with %d" % (cmd[0], p.returncode))
        out = RUNTIME_LINE.sub(b"", p.stdout)
        best = dt if best is None else min(best, dt)
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--native", required=True)
    ap.add_argument("--runner", required=True)
    ap.add_argument("--eboot")
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--kernels", default="all,crc,sort,matmul,threads")
    args = ap.parse_args()

    def side(rounds, kernel):
        argv = [str(rounds)] + ([] if kernel == "all" else [kernel])
        env = dict(os.environ, TTY_NO_DEDUPE="1", PS3_ARGV=";".join(argv))
        native = best_time([args.native] + argv, env, args.reps)
        lifted = best_time([args.runner] + ([args.eboot] if args.eboot else []), env, args.reps)
        return native, lifted

    (n0, _), (l0, _) = side(0, "all")
    print("start-up (0 rounds): native %.4f s, lifted %.4f s" % (n0, l0))
    for kernel in args.kernels.split(","):
        # The threads kernel starts and joins its threads even for 0 rounds: that is set-up too.
        if kernel == "threads":
            (n0, _), (l0, _) = side(0, kernel)
        (n1, nout), (l1, lout) = side(args.rounds, kernel)
        if nout != lout:
            sys.stdout.write("native:\n%s\nlifted:\n%s\n" % (nout.decode(), lout.decode()))
            sys.exit("guest_bench: the two builds computed different results (%s)" % kernel)
        native = max(n1 - n0, 1e-9)
        lifted = max(l1 - l0, 1e-9)
        if kernel == "all":
            sys.stdout.write(nout.decode())
        print("%-7s %d rounds, best of %d: native %.4f s, lifted %.4f s, lifted-time / native-time = %.2f"
              % (kernel, args.rounds, args.reps, native, lifted, lifted / native))
    return 0


if __name__ == "__main__":
    sys.exit(main())
