#!/usr/bin/env python3
"""Runs the demo game with frame dumps on and compares its first dumped frame with the committed
reference picture (checked by eye once), within a small tolerance, and at probe points whose colours
follow from the demo's constants.

  demo_frame_check.py <runner> <game folder> <reference.png> <dump folder>
"""
import glob
import os
import struct
import subprocess
import sys
import zlib


def read_bmp(path):
    with open(path, "rb") as f:
        d = f.read()
    if d[:2] != b"BM":
        raise SystemExit("%s: not a BMP" % path)
    offset, = struct.unpack_from("<I", d, 10)
    w, h = struct.unpack_from("<ii", d, 18)
    bits, = struct.unpack_from("<H", d, 28)
    if bits != 24 or h <= 0 or offset != 54:
        raise SystemExit("%s: not a bottom-up 24-bit BMP" % path)
    row = (3 * w + 3) & ~3
    if len(d) != 54 + row * h:
        raise SystemExit("%s: %d bytes, expected %d" % (path, len(d), 54 + row * h))
    px = bytearray()
    for y in range(h):
        r = d[54 + (h - 1 - y) * row:54 + (h - 1 - y) * row + 3 * w]
        for x in range(w):
            b, g, red = r[3 * x:3 * x + 3]
            px += bytes((red, g, b))
    return w, h, bytes(px)


def read_png(path):
    """An 8-bit RGB, non-interlaced PNG (the reference is written with filter 0 on every row)."""
    with open(path, "rb") as f:
        d = f.read()
    assert d[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, w, h = 8, b"", 0, 0
    while pos < len(d):
        n, = struct.unpack_from(">I", d, pos)
        kind = d[pos + 4:pos + 8]
        body = d[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour == 2 and interlace == 0
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    px = bytearray()
    for y in range(h):
        line = raw[y * (3 * w + 1):(y + 1) * (3 * w + 1)]
        assert line[0] == 0, "only filter 0 rows are read"
        px += line[1:]
    return w, h, bytes(px)


def main():
    runner, game, reference, dump_dir = sys.argv[1:5]
    os.makedirs(dump_dir, exist_ok=True)
    for old in glob.glob(os.path.join(dump_dir, "*.bmp")):
        os.remove(old)
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", TROVEN_DUMP="2",
               TROVEN_DUMP_MINDRAWS="1", TROVEN_DUMP_DIR=dump_dir, PS3_RENDER_RESOLUTION="720p", D3D12_DBG="1")
    run = subprocess.run([runner, "--game", game], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         timeout=90)
    out = run.stdout.decode(errors="replace")
    if run.returncode != 0:
        print(out)
        raise SystemExit("the demo exited with %d" % run.returncode)
    errors = [line for line in out.splitlines() if "Validation Error" in line]
    if errors:
        print("\n".join(errors[:10]))
        raise SystemExit("validation errors while the demo ran")
    frames = sorted(glob.glob(os.path.join(dump_dir, "frame_*.bmp")))
    if not frames:
        print(out)
        raise SystemExit("no frame was dumped")
    w, h, got = read_bmp(frames[0])
    rw, rh, want = read_png(reference)
    if (w, h) != (rw, rh):
        raise SystemExit("dumped %dx%d, reference %dx%d" % (w, h, rw, rh))
    # Edges may differ by rasterisation details: a few pixels, each by little.
    bad = sum(1 for i in range(0, len(got), 3) if max(abs(got[i + k] - want[i + k]) for k in range(3)) > 8)
    if bad > w * h // 500:
        raise SystemExit("%d pixels differ from the reference" % bad)

    def at(x, y):
        i = 3 * (y * w + x)
        return tuple(got[i:i + 3])

    probes = [
        ((20, 20), (0x10, 0x20, 0x40), "the clear colour"),
        ((160, 200), (255, 0, 0), "the red triangle"),
        ((360, 200), (0, 255, 0), "the green triangle"),
        ((560, 200), (0, 0, 255), "the blue triangle"),
        ((110, 390), (255, 255, 255), "linear texel (0, 0), white"),
        ((170, 390), (255, 128, 0), "linear texel (1, 0), orange"),
        ((500, 420), (0, 255, 255), "swizzled quadrant (0, 0), cyan"),
        ((620, 420), (255, 0, 255), "swizzled quadrant (1, 0), magenta"),
        ((500, 540), (255, 255, 0), "swizzled quadrant (0, 1), yellow"),
        ((620, 540), (0x40, 0x40, 0x40), "swizzled quadrant (1, 1), grey"),
        ((820, 140), (0x80, 0xC0, 0x00), "the render target's clear colour"),
        ((1000, 400), (255, 0, 255), "the triangle drawn into the render target"),
    ]
    for (x, y), want_px, what in probes:
        if at(x, y) != want_px:
            raise SystemExit("%s at (%d, %d): %s, expected %s" % (what, x, y, at(x, y), want_px))
    print("demo frame %s matches the reference (%d pixels off by more than 8)" % (os.path.basename(frames[0]), bad))


if __name__ == "__main__":
    main()
