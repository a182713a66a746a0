#!/usr/bin/env python3
"""The pack hash and the dumps' DXT decoder against references written here from the rules alone.

Each case lays a texture out by hand (padded or tight rows, Morton order, DXT blocks with junk in
the row padding), works out in Python the FNV-1a 64 a Windows pack maker's tool would give it and,
for DXT, the RGBA8 picture of the integer block rules; texture_probe puts the bytes into guest
memory and answers with hd_texture_hash and texture_decode_rgba8. Both must agree exactly.

    texture_reference_check.py <texture_probe> <scratch folder>
"""

import os
import random
import shutil
import struct
import subprocess
import sys

FNV_BASIS = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3


def fnv1a64(data, h=FNV_BASIS):
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & 0xFFFFFFFFFFFFFFFF
    return h


def pack_hash(width, height, fmt, texel_bytes):
    """Width, height and the base format (the linear and normalisation bits dropped), four bytes
    each, least significant first; then level 0's texel bytes in guest order."""
    return fnv1a64(struct.pack("<III", width, height, fmt & 0x9F) + texel_bytes)


def junk(n, rng):
    return bytes(rng.randrange(256) for _ in range(n))


# ---- Layouts ---------------------------------------------------------------------------------------


def lay_rows(rows, pitch, rng):
    """Rows pitch apart, the bytes past each row junk. Returns (stored, hashed)."""
    stored, hashed = b"", b""
    for r in rows:
        stored += r + junk(pitch - len(r), rng)
        hashed += r
    return stored, hashed


def morton(x, y, width, height):
    """Stored index of texel (x, y) of a power-of-two level: bits of x and y interleaved (x lowest)
    over the smaller side's bits, the longer side's remaining bits above them."""
    lw, lh = width.bit_length() - 1, height.bit_length() - 1
    m = min(lw, lh)
    i = 0
    for k in range(m):
        i |= ((x >> k) & 1) << (2 * k) | ((y >> k) & 1) << (2 * k + 1)
    return i | ((x if lw > lh else y) >> m) << (2 * m)


def swizzled(texels, width, height, size):
    """texels[y][x] (size bytes each) in Morton order: the hash takes this stored run whole."""
    run = bytearray(width * height * size)
    for y in range(height):
        for x in range(width):
            at = morton(x, y, width, height) * size
            run[at:at + size] = texels[y][x]
    return bytes(run)


# ---- DXT blocks and their integer decoding ------------------------------------------------------------


def colour_block(c0, c1, indices):
    return struct.pack("<HHI", c0, c1, indices)


def alpha4_block(values):
    """DXT3 alpha: 16 four-bit values, texel 0 in the low nibble of byte 0."""
    bits = 0
    for t, v in enumerate(values):
        bits |= v << (4 * t)
    return struct.pack("<Q", bits)


def alpha8_block(a0, a1, codes):
    bits = 0
    for t, c in enumerate(codes):
        bits |= c << (3 * t)
    return bytes((a0, a1)) + bits.to_bytes(6, "little")


def expand565(c):
    return [((c >> 11) & 31) * 255 // 31, ((c >> 5) & 63) * 255 // 63, (c & 31) * 255 // 31]


def colour_texels(block, dxt1):
    c0, c1, indices = struct.unpack("<HHI", block)
    e0, e1 = expand565(c0), expand565(c1)
    if dxt1 and c0 <= c1:
        table = [e0 + [255], e1 + [255], [(a + b) // 2 for a, b in zip(e0, e1)] + [255], [0, 0, 0, 0]]
    else:
        table = [e0 + [255], e1 + [255], [(2 * a + b) // 3 for a, b in zip(e0, e1)] + [255],
                 [(a + 2 * b) // 3 for a, b in zip(e0, e1)] + [255]]
    return [list(table[(indices >> (2 * t)) & 3]) for t in range(16)]


def alpha8_texels(block):
    a0, a1 = block[0], block[1]
    if a0 > a1:
        values = [a0, a1] + [((7 - i) * a0 + i * a1) // 7 for i in range(1, 7)]
    else:
        values = [a0, a1] + [((5 - i) * a0 + i * a1) // 5 for i in range(1, 5)] + [0, 255]
    bits = int.from_bytes(block[2:8], "little")
    return [values[(bits >> (3 * t)) & 7] for t in range(16)]


def decode_block(fmt, block):
    kind = fmt & 0x9F
    if kind == 0x86:
        return colour_texels(block, True)
    texels = colour_texels(block[8:], False)
    if kind == 0x87:
        alpha = [((int.from_bytes(block[:8], "little") >> (4 * t)) & 15) * 17 for t in range(16)]
    else:
        alpha = alpha8_texels(block)
    for t in range(16):
        texels[t][3] = alpha[t]
    return texels


def dxt_texture(fmt, width, height, pitch, blocks, rng):
    """blocks[by][bx] laid block row by block row, rows pitch apart. Returns (stored, hashed, rgba);
    texels past the width or height are not in the picture."""
    rows = [b"".join(row) for row in blocks]
    stored, hashed = lay_rows(rows, pitch, rng)
    rgba = bytearray(width * height * 4)
    for by, row in enumerate(blocks):
        for bx, block in enumerate(row):
            for t, texel in enumerate(decode_block(fmt, block)):
                x, y = 4 * bx + (t & 3), 4 * by + (t >> 2)
                if x < width and y < height:
                    rgba[(y * width + x) * 4:(y * width + x) * 4 + 4] = bytes(texel)
    return stored, hashed, bytes(rgba)


# Index words: each texel its own entry (x mod 4), every entry in every row, and a scrambled one.
BY_COLUMN = 0xE4E4E4E4
SHIFTED = 0x4E93394E


def cases(rng):
    """(name, format, width, height, pitch, address, stored bytes, expected hash, expected RGBA)."""
    out = []

    # A8R8G8B8, 13 x 7, linear: tight rows, then the same texels 256 bytes apart.
    argb = [junk(13 * 4, rng) for _ in range(7)]
    tight, hashed = lay_rows(argb, 52, rng)
    want = pack_hash(13, 7, 0xA5, hashed)
    out.append(("linear tight", 0xA5, 13, 7, 52, 0x10100000, tight, want, None))
    padded, _ = lay_rows(argb, 256, rng)
    out.append(("linear padded", 0xA5, 13, 7, 256, 0x10200000, padded, want, None))

    # A8R8G8B8, 8 x 4, swizzled (no linear bit): the stored Morton run.
    texels = [[junk(4, rng) for _ in range(8)] for _ in range(4)]
    run = swizzled(texels, 8, 4, 4)
    out.append(("swizzled", 0x85, 8, 4, 0, 0x10300000, run, pack_hash(8, 4, 0x85, run), None))

    # DXT1, 10 x 6, linear at a 64-byte pitch (rows of 3 blocks are 24 bytes): partial edge blocks.
    dxt1 = [[colour_block(0xA5F3, 0x3C21, BY_COLUMN),   # c0 > c1: four colours
             colour_block(0x3C21, 0xA5F3, BY_COLUMN),   # c0 < c1: three colours, transparent black
             colour_block(0x7BEF, 0x7BEF, SHIFTED)],    # equal: three-colour mode too
            [colour_block(0xF800, 0x07E0, SHIFTED),
             colour_block(0x001F, 0xFFFF, SHIFTED),
             colour_block(rng.randrange(65536), rng.randrange(65536), rng.getrandbits(32))]]
    stored, hashed, rgba = dxt_texture(0xA6, 10, 6, 64, dxt1, rng)
    out.append(("DXT1", 0xA6, 10, 6, 64, 0x10400000, stored, pack_hash(10, 6, 0xA6, hashed), rgba))

    # DXT3, 8 x 4, tight: the alpha nibbles 0-15 and reversed; colours in both orders, always four.
    dxt3 = [[alpha4_block(range(16)) + colour_block(0x3C21, 0xA5F3, BY_COLUMN),
             alpha4_block(range(15, -1, -1)) + colour_block(0xA5F3, 0x3C21, SHIFTED)]]
    stored, hashed, rgba = dxt_texture(0x87, 8, 4, 32, dxt3, rng)
    out.append(("DXT3", 0x87, 8, 4, 32, 0x10500000, stored, pack_hash(8, 4, 0x87, hashed), rgba))

    # DXT5, 8 x 8, linear at a 48-byte pitch: eight-value alpha (a0 > a1), six-value (a0 < a1,
    # with 0 and 255), equal ends, and a random block; every code 0-7 used.
    codes = [t & 7 for t in range(16)]
    dxt5 = [[alpha8_block(250, 13, codes) + colour_block(0x3C21, 0xA5F3, BY_COLUMN),
             alpha8_block(13, 250, codes) + colour_block(0xA5F3, 0x3C21, SHIFTED)],
            [alpha8_block(77, 77, codes[::-1]) + colour_block(0x7BEF, 0x7BEF, BY_COLUMN),
             junk(16, rng)]]
    stored, hashed, rgba = dxt_texture(0xA8, 8, 8, 48, dxt5, rng)
    out.append(("DXT5", 0xA8, 8, 8, 48, 0x10600000, stored, pack_hash(8, 8, 0xA8, hashed), rgba))

    # Rows that would run past the top of guest memory: hash 0.
    out.append(("past 2^32", 0xA5, 64, 64, 256, 0xFFFFF000, b"", 0, None))
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    probe, scratch = sys.argv[1], sys.argv[2]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    table = cases(random.Random(21))
    lines = []
    for i, (name, fmt, w, h, pitch, address, stored, _, rgba) in enumerate(table):
        src = os.path.join(scratch, "case%d.bin" % i)
        with open(src, "wb") as f:
            f.write(stored)
        line = "%x %u %u %u %x %s" % (fmt, w, h, pitch, address, src)
        if rgba is not None:
            line += " " + os.path.join(scratch, "case%d.rgba" % i)
        lines.append(line)
    p = subprocess.run([probe], input="\n".join(lines) + "\n", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       universal_newlines=True, timeout=60)
    if p.returncode != 0:
        sys.exit("FAIL: texture_probe ended with %d: %s" % (p.returncode, p.stderr))
    answers = iter(p.stdout.split("\n"))
    failed = False
    for i, (name, fmt, w, h, pitch, address, stored, want, rgba) in enumerate(table):
        got = next(answers)
        if got != "hash %016x" % want:
            print("FAIL %s: %s, the reference gives %016x" % (name, got, want))
            failed = True
        if rgba is None:
            continue
        if next(answers) != "decoded":
            print("FAIL %s: not decoded" % name)
            failed = True
            continue
        with open(os.path.join(scratch, "case%d.rgba" % i), "rb") as f:
            decoded = f.read()
        if decoded != rgba:
            diffs = [(k // 4 % w, k // 4 // w, decoded[k - k % 4:k - k % 4 + 4], rgba[k - k % 4:k - k % 4 + 4])
                     for k in range(min(len(decoded), len(rgba))) if decoded[k] != rgba[k]]
            print("FAIL %s: %d of %d bytes differ; first at (x, y) = (%d, %d): %s, the rules give %s" %
                  (name, len(diffs), len(rgba), diffs[0][0], diffs[0][1], list(diffs[0][2]), list(diffs[0][3]))
                  if diffs else "FAIL %s: %d bytes, %d expected" % (name, len(decoded), len(rgba)))
            failed = True
    # The hand-worked sanity of the reference itself: FNV-1a 64 of "a" is a published value.
    if fnv1a64(b"a") != 0xAF63DC4C8601EC8C:
        print("FAIL: the reference FNV-1a is wrong")
        failed = True
    if failed:
        sys.exit(1)
    print("PASS: %s" % ", ".join(c[0] for c in table))


if __name__ == "__main__":
    main()
