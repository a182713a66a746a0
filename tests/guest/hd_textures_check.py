#!/usr/bin/env python3
"""Runs the hd_textures guest program three times on the real renderer (headless) and checks the
texture roads by the hash the program printed:

1. QUORLIN_DUMP_TEX=1: diagnostics/hd_dump/<hash>_64x64_fmtA5.png holds the guest's texels (read
   by this script's own PNG reader, all five row filters).
2. An HD pack with a 4x PNG of that hash: the frame dump, and the backbuffer.bmp of the
   RSX_CAP=1:1:1 capture, show the pack's colour (without the pack: the guest's texel).
3. PS3_BUTTON_PROMPTS=xbox with an atlas of that hash: the frame dump shows the atlas's colour.

    hd_textures_check.py --runner <runner> --eboot EBOOT.elf --fixtures hd_fixtures.py --scratch DIR
"""

import argparse
import importlib.util
import os
import re
import shutil
import struct
import subprocess
import sys
import zlib


def run(args, cwd, env_extra):
    env = dict(os.environ)
    for k in ("QUORLIN_DUMP_TEX", "QUORLIN_HD_TEXTURES_DIR", "QUORLIN_BUTTON_PROMPTS_DIR", "PS3_BUTTON_PROMPTS",
              "PS3_HD_TEX", "TROVEN_DUMP", "TROVEN_DUMP_DIR", "DIZOZEVIRIVUVI_VORO", "RSX_CAP", "RSX_CAP_DIR",
              "RSX_CAP_TRIGGER"):
        env.pop(k, None)
    env["PS3_SHADERCACHE"] = os.path.join(cwd, "shadercache")
    env.update(env_extra)
    os.makedirs(cwd, exist_ok=True)
    p = subprocess.run([args.runner, args.eboot], env=env, cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=240)
    out = p.stdout.decode("utf-8", "replace")
    if p.returncode != 0 or "hd_textures: done" not in out:
        sys.stdout.write(out[-3000:] + p.stderr.decode("utf-8", "replace")[-3000:])
        sys.exit("FAIL: runner ended with %d" % p.returncode)
    m = re.search(r"hd_textures: hash ([0-9a-f]{16})", out)
    if m is None:
        sys.exit("FAIL: no hash printed")
    return m.group(1), out, p.stderr.decode("utf-8", "replace")


def png_rgba(path):
    """8-bit RGBA PNG rows through the five filter types."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("FAIL: %s is not a PNG" % path)
    at, idat, width, height = 8, b"", 0, 0
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour != 6:
                sys.exit("FAIL: %s is not 8-bit RGBA" % path)
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    raw = zlib.decompress(idat)
    stride, bpp = width * 4, 4
    rows, prev, filters = [], bytearray(stride), set()
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        filters.add(f)
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
            elif f != 0:
                sys.exit("FAIL: filter %d in %s" % (f, path))
        rows.append(bytes(line))
        prev = line
    return width, height, rows, filters


def bmp_pixel(path, x, y):
    width, height, pixel = bmp_read(path)
    return pixel(x, y)


def bmp_read(path):
    """A 24-bit uncompressed BMP, bottom-up rows padded to 4 bytes: (width, height, pixel(x, y))
    with pixel giving (r, g, b) and y counted from the top."""
    if not os.path.exists(path):
        sys.exit("FAIL: no %s" % path)
    data = open(path, "rb").read()
    magic, size, _, offset = struct.unpack("<2sIIi", data[:14])
    header, width, height, planes, bpp, compression = struct.unpack("<IiiHHI", data[14:34])
    row = (3 * width + 3) & ~3
    if (magic, planes, bpp, compression) != (b"BM", 1, 24, 0) or width <= 0 or height <= 0 or \
            len(data) != size or size != offset + row * height:
        sys.exit("FAIL: %s is not a 24-bit bottom-up BMP of its size" % path)

    def pixel(x, y):
        at = offset + (height - 1 - y) * row + 3 * x
        b, g, r = data[at:at + 3]
        return r, g, b
    return width, height, pixel


def capture_shows(folder, want, what):
    """The capture's back buffer holds want at the centre and at points across the whole quad."""
    width, height, pixel = bmp_read(os.path.join(folder, "frame_00", "backbuffer.bmp"))
    points = [(width // 2, height // 2)]
    if want != (128, 128, 0):  # one colour fills the picture
        points += [(x * width // 8, y * height // 8) for x in (1, 4, 7) for y in (1, 4, 7)]
    for x, y in points:
        if pixel(x, y) != want:
            sys.exit("FAIL: %s: the capture's back buffer has %s at (%d, %d) of %dx%d" %
                     (what, pixel(x, y), x, y, width, height))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner", required=True)
    ap.add_argument("--eboot", required=True)
    ap.add_argument("--fixtures", required=True)
    ap.add_argument("--scratch", required=True)
    args = ap.parse_args()
    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    spec = importlib.util.spec_from_file_location("hd_fixtures", args.fixtures)
    fixtures = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fixtures)

    # 1. The dump: the guest's texels, A R G B = (255, 4x, 4y, 0), as RGBA.
    work = os.path.join(args.scratch, "dump")
    h, out, err = run(args, work, {"QUORLIN_DUMP_TEX": "1"})
    png = os.path.join(work, "diagnostics", "hd_dump", "%s_64x64_fmtA5.png" % h)
    if not os.path.exists(png):
        sys.exit("FAIL: no dump named by the program's hash %s:\n%s" % (h, err[-2000:]))
    width, height, rows, filters = png_rgba(png)
    if (width, height) != (64, 64):
        sys.exit("FAIL: dump is %dx%d" % (width, height))
    for y in range(64):
        want = b"".join(bytes(((4 * x) & 255, (4 * y) & 255, 0, 255)) for x in range(64))
        if rows[y] != want:
            sys.exit("FAIL: dump row %d differs" % y)
    print("dump %s: 64x64, filters %s" % (os.path.basename(png), sorted(filters)))

    # 2. A 4x HD asset of one colour replaces it.
    pack = os.path.join(args.scratch, "pack")
    os.makedirs(pack)
    fixtures.solid_png(os.path.join(pack, h + ".png"), 256, 256, (0, 0, 255, 255))
    # The capture of the first presented frame with records (RSX_CAP=1:1:1) shows it as well.
    frames = os.path.join(args.scratch, "hd_frames")
    os.makedirs(frames)
    caps = os.path.join(args.scratch, "hd_capture")
    _, out, _ = run(args, os.path.join(args.scratch, "hd"),
                    {"QUORLIN_HD_TEXTURES_DIR": pack, "TROVEN_DUMP": "1", "TROVEN_DUMP_DIR": frames,
                     "RSX_CAP": "1:1:1", "RSX_CAP_DIR": caps})
    got = bmp_pixel(os.path.join(frames, "frame_001.bmp"), 640, 360)
    if got != (0, 0, 255):
        sys.exit("FAIL: the HD asset was not drawn: %s" % (got,))
    written = sorted(os.listdir(caps)) if os.path.isdir(caps) else []
    if out.count("[RSXCAP] frame ") != 1 or written != ["frame_00"]:
        sys.exit("FAIL: RSX_CAP=1:1:1 did not write one capture: %s" % written)
    capture_shows(caps, (0, 0, 255), "the HD asset")

    # Without either, the guest's texel at the centre (32, 32), in the frame dump and the capture.
    frames = os.path.join(args.scratch, "plain_frames")
    os.makedirs(frames)
    caps = os.path.join(args.scratch, "plain_capture")
    run(args, os.path.join(args.scratch, "plain"), {"TROVEN_DUMP": "1", "TROVEN_DUMP_DIR": frames,
                                                   "RSX_CAP": "1:1:1", "RSX_CAP_DIR": caps})
    got = bmp_pixel(os.path.join(frames, "frame_001.bmp"), 640, 360)
    if got != (128, 128, 0):
        sys.exit("FAIL: the guest texture is not drawn: %s" % (got,))
    capture_shows(caps, (128, 128, 0), "the guest texture")
    # The program rewrote its texture between flips: the last frame shows the new texels.
    dumped = sorted(f for f in os.listdir(frames) if f.startswith("frame_"))
    if len(dumped) != 5:
        sys.exit("FAIL: %d frames dumped, not 5: %s" % (len(dumped), dumped))
    got = bmp_pixel(os.path.join(frames, dumped[-1]), 640, 360)
    if got != (200, 50, 100):
        sys.exit("FAIL: the rewritten texture is not drawn: %s" % (got,))

    # 3. Xbox prompts: the atlas of that hash.
    prompts = os.path.join(args.scratch, "prompts")
    os.makedirs(os.path.join(prompts, "xbox"))
    fixtures.solid_png(os.path.join(prompts, "xbox", h + ".png"), 64, 64, (0, 255, 0, 255))
    frames = os.path.join(args.scratch, "prompt_frames")
    os.makedirs(frames)
    _, _, err = run(args, os.path.join(args.scratch, "prompt"),
                    {"QUORLIN_BUTTON_PROMPTS_DIR": prompts, "PS3_BUTTON_PROMPTS": "xbox", "TROVEN_DUMP": "1",
                     "TROVEN_DUMP_DIR": frames})
    got = bmp_pixel(os.path.join(frames, "frame_001.bmp"), 640, 360)
    if got != (0, 255, 0):
        sys.exit("FAIL: the Xbox atlas was not drawn: %s\n%s" % (got, err[-2000:]))
    if "[UI_PROMPTS] loaded 1 whitelisted atlas(es) from " not in err:
        sys.exit("FAIL: no listing line")
    print("PASS")


if __name__ == "__main__":
    main()
