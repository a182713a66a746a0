#!/usr/bin/env python3
"""Runs guest_image_codecs and checks what it printed.

    image_check.py --runner R --eboot E --game DIR --expected FILE --convert CONVERT

The program's "img:" lines must equal the expected file. Its "px NAME ROW HEX" lines are the rows it
decoded; each is compared with the same picture as ImageMagick reads it (libpng for PNG, exactly;
libjpeg for JPEG, within 2 levels, as stb_image and libjpeg round differently), in the colour space
the preceding "img: cellXxxDec NAME from a ... as SPACE" line names.
"""

import argparse
import os
import re
import subprocess
import sys

HEAD = re.compile(r"img: cell(Png|Jpg)Dec (\S+) from a (file|buffer) as (\d+)$")


def reference(convert, path, space):
    """The picture's bytes, row after row, as the decoder is asked to lay them out."""
    fmt = {1: "gray", 2: "rgb"}.get(space, "rgba")
    raw = subprocess.run([convert, path, "-depth", "8", fmt + ":-"], capture_output=True, check=True).stdout
    if space == 20:
        raw = b"".join(raw[i + 3:i + 4] + raw[i:i + 3] for i in range(0, len(raw), 4))
    return raw


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner", required=True)
    ap.add_argument("--eboot", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--expected", required=True)
    ap.add_argument("--convert", required=True)
    args = ap.parse_args()
    env = dict(os.environ, PS3_VFS_ROOT=args.game, TTY_NO_DEDUPE="1")
    run = subprocess.run([args.runner, args.eboot], capture_output=True, env=env, timeout=120)
    if run.returncode != 0:
        print("FAIL: the runner ended with %d" % run.returncode)
        sys.stdout.write(run.stderr.decode("utf-8", "replace")[-4000:])
        return 1
    lines = run.stdout.decode("utf-8", "replace").splitlines()
    failed = 0
    current = None
    rows = {}
    for line in lines:
        m = HEAD.match(line)
        if m:
            lib, name, _, space = m.groups()
            current = (lib, name, int(space), len(rows))
            rows[current] = []
        elif line.startswith("px ") and current is not None:
            rows[current].append(bytes.fromhex(line.split()[3]))
    for (lib, name, space, _), got_rows in rows.items():
        want = reference(args.convert, os.path.join(args.game, "PS3_GAME", "USRDIR", name), space)
        got = b"".join(got_rows)
        tolerance = 2 if lib == "Jpg" else 0
        if len(got) != len(want) or not got:
            print("FAIL: %s as %d: %d bytes decoded, ImageMagick reads %d" % (name, space, len(got), len(want)))
            failed += 1
            continue
        worst = max(abs(a - b) for a, b in zip(got, want))
        if worst > tolerance:
            first = next(i for i, (a, b) in enumerate(zip(got, want)) if abs(a - b) > tolerance)
            print("FAIL: %s as %d differs by %d at byte %d" % (name, space, worst, first))
            failed += 1
    own = [l for l in lines if l.startswith("img: ")]
    with open(args.expected) as f:
        expected = f.read().splitlines()
    if own != expected:
        print("FAIL: the program's lines differ from %s" % args.expected)
        for i, (a, b) in enumerate(zip(own, expected)):
            if a != b:
                print("  line %d: got      %r\n           expected %r" % (i + 1, a, b))
                break
        if len(own) != len(expected):
            print("  %d lines, %d expected" % (len(own), len(expected)))
        failed += 1
    if not rows:
        print("FAIL: no pixels printed")
        failed += 1
    print("ok" if not failed else "%d checks failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
