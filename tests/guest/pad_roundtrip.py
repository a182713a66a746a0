#!/usr/bin/env python3
"""Records port 0 of a guest program driven by PAD_SCRIPT and PAD_STICK, replays the recording into
the same program and checks that the game read the same data on every call (both runs on the wall
clock, which the program's fixture steps itself). Both runs take a scene checkpoint half way (F5 as
the fixture presses it); each checkpoint's scene.padrec then replays what the game read up to it.

    pad_roundtrip.py --runner <program>_runner --eboot EBOOT.elf --scratch DIR
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys

DATA = re.compile(rb"^read \d+ .*$", re.M)


def run(args, env_extra):
    env = dict(os.environ)
    for k in ("PAD_RECORD", "PAD_REPLAY", "PAD_SCRIPT", "PAD_STICK", "PAD_SWEEP", "PAD_AUTOPRESS", "PAD_FILE",
              "PS3_SCENE_DIR"):
        env.pop(k, None)
    env.update(env_extra)
    env["PAD_CLOCK"] = "wall"
    env["PAD_NO_KEYBOARD"] = "1"
    p = subprocess.run([args.runner, args.eboot], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=120)
    if p.returncode != 0:
        sys.stdout.write(p.stderr.decode("utf-8", "replace")[-3000:])
        sys.exit("FAIL: runner ended with %d" % p.returncode)
    return DATA.findall(p.stdout), p.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner", required=True)
    ap.add_argument("--eboot", required=True)
    ap.add_argument("--scratch", required=True)
    args = ap.parse_args()
    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    record = os.path.join(args.scratch, "roundtrip.padrec")
    scenes_live = os.path.join(args.scratch, "scenes-live")
    scenes_replay = os.path.join(args.scratch, "scenes-replay")

    live, out = run(args, {"PAD_RECORD": record, "PAD_SCRIPT": "0.1:0x4000, 0.5:0x0008, 1.2:0x2000",
                           "PAD_STICK": "255,128,0,64,0.3,0.7", "PS3_SCENE_DIR": scenes_live})
    if b"[cellPad] PAD_RECORD -> " not in out:
        sys.exit("FAIL: the recording was not opened")
    pressed = [l for l in live if b"buttons 00 40" in l or b"buttons 08" in l]
    moved = [l for l in live if b"sticks 0 64 255 128" in l]
    if not pressed or not moved:
        sys.exit("FAIL: the script or the stick window did not reach the game:\n" + b"\n".join(live).decode())
    text = open(record, "rb").read()
    if not text.startswith(b"# ps3vextor pad recording v1\n# t_ms flips mask lx ly rx ry\n"):
        sys.exit("FAIL: the recording's header is wrong")

    replayed, out = run(args, {"PAD_REPLAY": record, "PS3_SCENE_DIR": scenes_replay})
    if b"[cellPad] PAD_REPLAY: " not in out:
        sys.exit("FAIL: the replay did not load")
    compare(live, replayed, "the replay")

    # The checkpoints: of the recording (its whole lines so far), and of the replay (its samples up
    # to the one being played, then a release sample). Both hold what the game read up to read 39.
    for folder in (scenes_live, scenes_replay):
        found = glob.glob(os.path.join(folder, "*", "scene.padrec"))
        if len(found) != 1:
            sys.exit("FAIL: expected one checkpoint in %s, found %d" % (folder, len(found)))
        scened, _ = run(args, {"PAD_REPLAY": found[0]})
        compare(live[:40], scened[:40], "the checkpoint in " + folder)
    print("OK: %d reads identical live and replayed; both checkpoints replay the first 40" % len(live))


def compare(expected, got, what):
    if got == expected:
        return
    for a, b in zip(expected, got):
        if a != b:
            print("expected %s\ngot      %s" % (a.decode(), b.decode()))
    sys.exit("FAIL: %s differs from the live input (%d and %d reads)" % (what, len(expected), len(got)))


if __name__ == "__main__":
    main()
