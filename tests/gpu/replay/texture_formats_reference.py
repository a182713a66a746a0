#!/usr/bin/env python3
"""The colours a replayed texture of each format draws, worked out here from its guest texel bytes.

For every texture format the renderer records and caches, the guest texels of an 8 x 4 texture
(8 x 8 for the block formats) are laid out twice, in Morton order and as linear rows at a padded
pitch, and the colour each texel must draw is derived from the bytes by the format's own rules:
5- and 6-bit channels as round(v x 255 / 31) and round(v x 255 / 63), 4-bit ones as v x 17, 1-bit
alpha as 0 or 255, halves and floats through `struct` in the guest's big-endian order, DXT blocks
decoded as texture_reference_check.py decodes them. The channel-remap word is the identity (0xAAE4), read through the remap rules
(the one-channel formats repeat their channel, the two-channel ones pair theirs up); a channel the
device format lacks reads 0, its alpha 1.

Formats of at most 8 bits a channel are drawn on the display: 8- and 4-bit channels must come out
exact, 5- and 6-bit ones within one step of 255 (the widening may truncate where this rounds), block
colours within two (the device may truncate the thirds); the 16-bit and float formats are drawn
into a 32-bit float target, floats exactly and 16-bit channels to within 1/65535.

    texture_formats_reference.py <output table>

The table, read by the replay test: per case the lines
    format <code> <width> <height> <display|float> <tolerance>
    swizzled <guest bytes, hex>
    linear <pitch> <guest bytes, hex>
    colours <r g b a of each texel, rows top to bottom>
"""

import os
import random
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "textures"))
from texture_reference_check import alpha4_block, alpha8_block, colour_block, decode_block, swizzled  # noqa: E402

WIDTH, HEIGHT = 8, 4
PAD = 12  # bytes past each linear row, filled with junk the draw must not show


def e5(v):
    return round(v * 255 / 31) / 255


def e6(v):
    return round(v * 255 / 63) / 255


def e4(v):
    return v * 17 / 255


def u8(v):
    return v / 255


def u16(v):
    return v / 65535


# ---- Texels of each format: (guest bytes, the channels R G B A of the device texture) ---------------
#
# Each maker takes a random source and returns one texel. The first texels of a texture are the
# edge values (every channel 0, then every channel at its maximum), the rest random.


def edge(rng, index, top):
    return 0 if index == 0 else top if index == 1 else rng.randrange(top + 1)


def b8(rng, i):
    v = edge(rng, i, 255)
    return bytes([v]), (u8(v), None, None, None)


def a1r5g5b5(alpha_always):
    def make(rng, i):
        a, r, g, b = edge(rng, i, 1), edge(rng, i, 31), edge(rng, i, 31), edge(rng, i, 31)
        word = a << 15 | r << 10 | g << 5 | b
        return struct.pack(">H", word), (e5(r), e5(g), e5(b), 1.0 if alpha_always or a else 0.0)
    return make


def a4r4g4b4(rng, i):
    a, r, g, b = (edge(rng, i, 15) for _ in range(4))
    return bytes([a << 4 | r, g << 4 | b]), (e4(r), e4(g), e4(b), e4(a))


def r5g6b5(rng, i):
    r, g, b = edge(rng, i, 31), edge(rng, i, 63), edge(rng, i, 31)
    return struct.pack(">H", r << 11 | g << 5 | b), (e5(r), e6(g), e5(b), 1.0)


def a8r8g8b8(alpha_always):
    def make(rng, i):
        a, r, g, b = (edge(rng, i, 255) for _ in range(4))
        return bytes([a, r, g, b]), (u8(r), u8(g), u8(b), 1.0 if alpha_always else u8(a))
    return make


def two_bytes(rng, i):
    c0, c1 = edge(rng, i, 255), edge(rng, i, 255)
    return bytes([c0, c1]), (u8(c0), u8(c1), None, None)


def r5g5b5a1(rng, i):
    r, g, b, a = edge(rng, i, 31), edge(rng, i, 31), edge(rng, i, 31), edge(rng, i, 1)
    return struct.pack(">H", r << 11 | g << 6 | b << 1 | a), (e5(r), e5(g), e5(b), float(a))


def unorm16(count):
    def make(rng, i):
        words = [edge(rng, i, 65535) for _ in range(count)]
        chans = [u16(w) for w in words] + [None] * (4 - count)
        return struct.pack(">%dH" % count, *words), tuple(chans)
    return make


# Halves and floats: signed zeros, ones, the largest finite values, the smallest subnormal half,
# infinities, then random finite ones (no NaN: it compares unequal to itself).
HALF_EDGES = [0x0000, 0x8000, 0x3C00, 0xBC00, 0x7BFF, 0xFBFF, 0x0001, 0x03FF, 0x3555, 0x7C00, 0xFC00, 0x4248]
FLOAT_EDGES = [0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x00800000, 0x3EAAAAAB,
               0x7F800000, 0xFF800000, 0x40490FDB, 0xC47A0000]


def random_half(rng):
    while True:
        h = rng.randrange(65536)
        if (h >> 10) & 31 != 31:
            return h


def random_float(rng):
    # Normal values only: the device may flush subnormal floats to zero.
    return rng.randrange(2) << 31 | rng.randrange(1, 255) << 23 | rng.randrange(1 << 23)


def halves(count):
    def make(rng, i):
        bits = [HALF_EDGES[i * count + k] if i * count + k < len(HALF_EDGES)
                else random_half(rng) for k in range(count)]
        raw = b"".join(struct.pack(">H", h) for h in bits)
        values = [struct.unpack(">e", raw[2 * k:2 * k + 2])[0] for k in range(count)]
        return raw, tuple(values + [None] * (4 - count))
    return make


def floats(count):
    def make(rng, i):
        bits = [FLOAT_EDGES[i * count + k] if i * count + k < len(FLOAT_EDGES) else random_float(rng)
                for k in range(count)]
        raw = b"".join(struct.pack(">I", f) for f in bits)
        values = [struct.unpack(">f", raw[4 * k:4 * k + 4])[0] for k in range(count)]
        return raw, tuple(values + [None] * (4 - count))
    return make


# ---- What the sampler answers --------------------------------------------------------------------


def device_rgba(chans):
    """A channel the device format does not hold reads 0, and alpha 1."""
    r, g, b, a = chans
    return (r if r is not None else 0.0, g if g is not None else 0.0, b if b is not None else 0.0,
            a if a is not None else 1.0)


# The remap word 0xAAE4 reads every output channel from its source (operation 2); the selectors
# (alpha 0, red 1, green 2, blue 3) name the device channel through each format's table.
REMAP = 0xAAE4
NORMAL = (3, 0, 1, 2)          # selector 0 is the alpha source
LUMINANCE_ALPHA = (1, 0, 1, 0)  # G8B8: the first byte feeds red and green, the second alpha and blue
SINGLE = (5, 0, 0, 0)          # one channel: selector 0 reads constant one


def remapped(code, chans):
    """The sampled R G B A of device channels chans under the identity remap word."""
    rgba = device_rgba(chans)
    if code == 0x81:  # B8 repeats its one channel into all four
        return (rgba[0],) * 4
    selectors = REMAP & 0xFF
    if code == 0x95:  # Y16X16 rewrites its selector byte: 0xE4 becomes 0x66 (no high bits)
        selectors = 0x66
    table = LUMINANCE_ALPHA if code == 0x8B else SINGLE if code == 0x94 else NORMAL
    out = {}
    for lane, name in enumerate("argb"):  # output lanes alpha, red, green, blue
        op = (REMAP >> (8 + 2 * lane)) & 3
        source = table[(selectors >> (2 * lane)) & 3] if op >= 2 else 4 + op
        out[name] = 0.0 if source == 4 else 1.0 if source == 5 else rgba[source]
    return out["r"], out["g"], out["b"], out["a"]


# ---- DXT blocks ----------------------------------------------------------------------------------


def dxt_blocks(code, rng):
    """Four blocks (2 x 2) of each mode: for DXT1 four colours, three colours with transparent black,
    equal ends, random; DXT3 alpha ramps up and down; DXT5 eight- and six-value alpha."""
    by_column, shifted = 0xE4E4E4E4, 0x4E93394E
    colours = [colour_block(0xA5F3, 0x3C21, by_column), colour_block(0x3C21, 0xA5F3, shifted),
               colour_block(0x7BEF, 0x7BEF, shifted), colour_block(rng.randrange(65536), rng.randrange(65536),
                                                                   rng.getrandbits(32))]
    if code == 0x86:
        return colours
    if code == 0x87:
        alphas = [alpha4_block(range(16)), alpha4_block(range(15, -1, -1)),
                  alpha4_block([rng.randrange(16) for _ in range(16)]), alpha4_block([15] * 8 + [0] * 8)]
    else:
        codes = [t & 7 for t in range(16)]
        alphas = [alpha8_block(250, 13, codes), alpha8_block(13, 250, codes[::-1]), alpha8_block(77, 77, codes),
                  bytes(rng.randrange(256) for _ in range(8))]
    return [a + c for a, c in zip(alphas, colours)]


# ---- Cases ---------------------------------------------------------------------------------------

# code: (texel maker, bytes a texel, drawn on the display (True) or into the float target)
FORMATS = {
    0x81: (b8, 1, True),
    0x82: (a1r5g5b5(False), 2, True),
    0x83: (a4r4g4b4, 2, True),
    0x84: (r5g6b5, 2, True),
    0x85: (a8r8g8b8(False), 4, True),
    0x8B: (two_bytes, 2, True),
    0x8C: (two_bytes, 2, True),
    0x8D: (two_bytes, 2, True),
    0x92: (unorm16(1), 2, False),
    0x94: (unorm16(1), 2, False),
    0x95: (unorm16(2), 4, False),
    0x97: (r5g5b5a1, 2, True),
    0x9A: (halves(4), 8, False),
    0x9B: (floats(4), 16, False),
    0x9C: (floats(1), 4, False),
    0x9D: (a1r5g5b5(True), 2, True),
    0x9E: (a8r8g8b8(True), 4, True),
    0x9F: (halves(2), 4, False),
}
BLOCK_FORMATS = (0x86, 0x87, 0x88)
FIVE_BIT_FORMATS = (0x82, 0x84, 0x97, 0x9D)


def texel_case(code, rng):
    make, size, display = FORMATS[code]
    texels = [make(rng, i) for i in range(WIDTH * HEIGHT)]
    run = swizzled([[t[0] for t in texels[y * WIDTH:(y + 1) * WIDTH]] for y in range(HEIGHT)], WIDTH, HEIGHT, size)
    pitch = WIDTH * size + PAD
    linear = b"".join(b"".join(t[0] for t in texels[y * WIDTH:(y + 1) * WIDTH]) + bytes([0xEE] * PAD)
                      for y in range(HEIGHT))
    colours = [remapped(code, t[1]) for t in texels]
    if display:
        # 5- and 6-bit channels may widen a step apart from the rounded value; wider ones exactly.
        tolerance = 1.01 / 255 if code in FIVE_BIT_FORMATS else 0.5 / 255
    elif code in (0x92, 0x94, 0x95):
        tolerance = 1.01 / 65535
    else:
        tolerance = 0.0
    return code, WIDTH, HEIGHT, display, tolerance, run, pitch, linear, colours


def block_case(code, rng):
    """8 x 8: two block rows, laid tight for the swizzled form (blocks are never swizzled) and at a
    padded pitch for the linear one."""
    blocks = dxt_blocks(code, rng)
    size = len(blocks[0])
    rows = [blocks[0] + blocks[1], blocks[2] + blocks[3]]
    pitch = 2 * size + PAD
    linear = b"".join(r + bytes([0xEE] * PAD) for r in rows)
    colours = [None] * 64
    for n, block in enumerate(blocks):
        for t, texel in enumerate(decode_block(code, block)):
            x, y = 4 * (n & 1) + (t & 3), 4 * (n >> 1) + (t >> 2)
            colours[y * 8 + x] = tuple(c / 255 for c in texel)
    return code, 8, 8, True, 2.01 / 255, b"".join(rows), pitch, linear, colours


def cases():
    rng = random.Random(20)
    out = [texel_case(code, rng) for code in sorted(FORMATS)]
    out += [block_case(code, rng) for code in BLOCK_FORMATS]
    return sorted(out)


def table_text():
    lines = []
    for code, w, h, display, tolerance, run, pitch, linear, colours in cases():
        lines.append("format 0x%02X %d %d %s %r" % (code, w, h, "display" if display else "float", tolerance))
        lines.append("swizzled " + run.hex())
        lines.append("linear %d %s" % (pitch, linear.hex()))
        lines.append("colours " + " ".join(repr(float(c)) for texel in colours for c in texel))
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    path = sys.argv[1]
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(table_text())
    os.replace(tmp, path)


if __name__ == "__main__":
    main()
