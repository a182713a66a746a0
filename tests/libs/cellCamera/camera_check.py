#!/usr/bin/env python3
"""Checks the virtual camera's frames 1 and 2, as camera_dump wrote them, against the picture's
formula: a 96 x 96 square of 250 at column 5f mod 544 and row 3f mod 384, elsewhere the two ramps
V(i) = 255 i / 480 and H(j) = 255 j / 640 interleaved by row and column parity.

    camera_check.py --dump <camera_dump> --scratch DIR
"""

import argparse
import os
import subprocess
import sys


def expected(f):
    c0, r0 = (5 * f) % 544, (3 * f) % 384
    out = bytearray(640 * 480)
    for i in range(480):
        v = 255 * i // 480
        for j in range(640):
            h = 255 * j // 640
            if r0 <= i <= r0 + 95 and c0 <= j <= c0 + 95:
                p = 250
            elif i % 2 == 0:
                p = h if j % 2 == 1 else v
            else:
                p = v if j % 2 == 1 else 255 - h
            out[i * 640 + j] = p
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    ap.add_argument("--scratch", required=True)
    args = ap.parse_args()
    os.makedirs(args.scratch, exist_ok=True)
    r = subprocess.run([args.dump, args.scratch])
    if r.returncode != 0:
        sys.exit("FAIL: camera_dump ended with %d" % r.returncode)
    for f in (1, 2):
        got = open(os.path.join(args.scratch, "frame%d.raw" % f), "rb").read()
        want = expected(f)
        if got != want:
            bad = next(i for i in range(len(want)) if i >= len(got) or got[i] != want[i])
            sys.exit("FAIL: frame %d differs first at row %d column %d" % (f, bad // 640, bad % 640))
    print("OK: frames 1 and 2 match the formula")


if __name__ == "__main__":
    main()
