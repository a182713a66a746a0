#!/usr/bin/env python3
"""Runs the diag_watch guest program under its runner with a write-value watch and then with a
read-range watch on its global, and checks that each report names the word's address, the value
and the guest function that made the access.

    watch_check.py --runner <prog>_runner --eboot EBOOT.elf
"""

import argparse
import os
import re
import subprocess
import sys

VALUE = "5EED1234"


def run(cmd, extra_env):
    env = dict(os.environ)
    env.update(extra_env)
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=120)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner", required=True)
    ap.add_argument("--eboot", required=True)
    args = ap.parse_args()
    cmd = [args.runner, args.eboot]
    failures = []

    rc, out, err = run(cmd, {"PPU_WVAL": "0x" + VALUE})
    m = re.search(r"watched 0x([0-9A-F]{8}) store 0x([0-9A-F]{8}) load 0x([0-9A-F]{8})", out)
    if rc != 0 or not m or ("read back 0x%s" % VALUE) not in out:
        print("FAIL: the program did not run as expected (exit %d)\n%s\n%s" % (rc, out, err[-2000:]))
        return 1
    word, store_fn, load_fn = m.groups()
    want = "[wv] 0x%s <- 0x%s (w4) guest-fn=0x%s\n" % (word, VALUE, store_fn)
    if want not in err:
        failures.append("value watch: expected %r in standard error" % want)

    rc, out, err2 = run(cmd, {"PPU_RWATCH": word})
    want = "[rwatch] n=1 read4 0x%s = 0x%s guest-fn=0x%s\n" % (word, VALUE, load_fn)
    if rc != 0:
        failures.append("read watch run ended with %d" % rc)
    if want not in err2:
        failures.append("read watch: expected %r in standard error" % want)
        err = err2

    for f in failures:
        print("FAIL: " + f)
    if failures:
        print("--- standard error (tail) ---")
        print(err[-3000:])
        return 1
    print("ok: watched word 0x%s, store in 0x%s, load in 0x%s" % (word, store_fn, load_fn))
    return 0


if __name__ == "__main__":
    sys.exit(main())
