#!/usr/bin/env python3
"""Runs a command with DISPLAY set to a private Xvfb server (no TCP listener), and stops the server
by its pid afterwards. The command's exit code is the script's.

    xvfb_run.py COMMAND [ARG...]
"""

import os
import shutil
import subprocess
import sys


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: xvfb_run.py COMMAND [ARG...]")
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            sys.exit("FAIL: %s is not installed; run tools/setup.sh" % tool)
    r, w = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-dpi", "96", "-screen", "0", "1600x1000x24"],
                              pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    with os.fdopen(r, "rb") as pipe:
        while not number.endswith(b"\n"):
            chunk = pipe.read(1)
            if not chunk:
                break
            number += chunk
    try:
        if not number.strip():
            sys.exit("FAIL: Xvfb did not start")
        env = dict(os.environ)
        env["DISPLAY"] = ":" + number.decode().strip()
        env.pop("SDL_VIDEODRIVER", None)
        env.pop("WAYLAND_DISPLAY", None)
        code = subprocess.run(sys.argv[1:], env=env).returncode
    finally:
        server.terminate()
        try:
            server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    sys.exit(code)


if __name__ == "__main__":
    main()
