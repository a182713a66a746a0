#!/usr/bin/env python3
"""Writes HD pack fixtures for the pack tests, with the standard library only.

    hd_fixtures.py pack <dir>     the scan table's pack (valid and broken files of every kind)
    hd_fixtures.py many <dir> N   N small valid PNG files
    hd_fixtures.py big <dir>      one 2048 x 2048 PNG (the budget case)
    hd_fixtures.py solid <dir> <hash> <w> <h> <r,g,b,a>   one PNG of a single colour
    hd_fixtures.py prompts <root>  the prompt atlases' listing table (family and pair folders)
    hd_fixtures.py atlas <dir> <name> <w> <h> <r,g,b,a>   one PNG of a single colour, named as given
    hd_fixtures.py bc7 <dir> <name> <w> <h> <levels> <r,g,b,a>   a BC7 DDS of a single colour
    hd_fixtures.py patch <dir> <name> <w> <h> <levels> <block> <r,g,b,a>   an HDP writing one block

PNGs are written by hand through zlib: RGBA, grey with alpha and palette images. BC7 DDS files hold
mode-6 blocks whose two endpoints are equal, so every texel decodes to exactly that colour. HDP
files are block patches of a DDS asset.
"""
import struct
import sys
import zlib
from pathlib import Path


def png(path, width, height, colour_type, rows, palette=None):
    """rows: one bytes object per row, without the filter byte (filter 0 is written)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\x00" + r for r in rows)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
    if palette is not None:
        data += chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    data += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    Path(path).write_bytes(data)


def rgba_png(path, width, height, seed=0):
    rows = [b"".join(bytes(((x * 4 + seed) & 255, (y * 8) & 255, (x + y) & 255, 255)) for x in range(width))
            for y in range(height)]
    png(path, width, height, 6, rows)


def mode6_block(r, g, b, a):
    """A BC7 mode-6 block whose endpoints are both (r, g, b, a): every texel decodes to it.

    Mode 6: bit 6 set (6 zero bits, then a one), then 7-bit R0 R1 G0 G1 B0 B1 A0 A1, the two
    p-bits, then 63 index bits. Endpoint = (7-bit value << 1) | p-bit, so each channel must be the
    same 8-bit value for both endpoints; the p-bit is the colour's low bit per endpoint, which is
    shared by all channels, so this writes only colours whose channels have equal low bits.
    """
    p = r & 1
    assert all((c & 1) == p for c in (g, b, a))
    bits = 1 << 6
    pos = 7
    for c in (r, r, g, g, b, b, a, a):
        bits |= (c >> 1) << pos
        pos += 7
    bits |= p << pos
    bits |= p << (pos + 1)
    return bits.to_bytes(16, "little")


def chain_levels(w, h):
    sides = []
    while True:
        sides.append((w, h))
        if w < 4 and h < 4 or len(sides) == 14:
            break
        w, h = max(w // 2, 1), max(h // 2, 1)
    if len(sides) < 14 and not (sides[0][0] < 2 and sides[0][1] < 2):
        sides.append((max(w // 2, 1), max(h // 2, 1)))
    return sides


def blocks(side, level):
    return 1 if (1 << level) >= side else ((side >> level) + 3) >> 2


def dds(path, width, height, levels, colour, dx10=False, mip_field=None, truncate=None):
    header = bytearray(128)
    header[0:4] = b"DDS "
    struct.pack_into("<I", header, 4, 124)
    struct.pack_into("<I", header, 12, height)
    struct.pack_into("<I", header, 16, width)
    struct.pack_into("<I", header, 28, levels if mip_field is None else mip_field)
    header[84:88] = b"DX10" if dx10 else b"BC7 "
    data = bytes(header)
    if dx10:
        ext = bytearray(20)
        struct.pack_into("<I", ext, 0, 98)
        data += bytes(ext)
    for level in range(levels):
        c = colour(level)
        data += mode6_block(*c) * (blocks(width, level) * blocks(height, level))
    if truncate is not None:
        data = data[:truncate]
    Path(path).write_bytes(data)


def hdp(path, base, width, height, levels, records, count=None):
    data = b"HDP1" + struct.pack("<IQIIII", 0, base, width, height, levels, len(records) if count is None else count)
    for index, block in records:
        data += struct.pack("<I", index) + block
    Path(path).write_bytes(data)


def pack(d):
    rgba_png(d / "0123456789abcdef_64x32.png", 64, 32)
    # Grey with alpha (colour type 4), upper-case extension.
    png(d / "00000000000000AA.PNG", 32, 32, 4, [b"".join(bytes((x * 8 & 255, 200)) for x in range(32))] * 32)
    # Palette (colour type 3): four colours.
    pal = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]
    png(d / "00000000000000bb_palette.png", 16, 16, 3, [bytes((x + y) & 3 for x in range(16)) for y in range(16)], pal)
    (d / "short.png").write_bytes(b"x")
    (d / "zzzzzzzzzzzzzzzz.png").write_bytes(b"x")
    (d / "00000000000000ba.png").write_bytes(b"not a png")
    # BC7: 16 x 16 with its full chain of 5 levels, level l coloured (16 l + 1, ...).
    colour = lambda level: (16 * level + 1, 33, 65, 255)
    dds(d / "00000000000000cc.dds", 16, 16, 5, colour)
    dds(d / "00000000000000cd_dx10.DDS", 8, 8, 1, lambda level: (3, 5, 7, 9), dx10=True)
    dds(d / "00000000000000dd.dds", 16, 16, 5, colour, truncate=100)
    dds(d / "00000000000000ee.dds", 16, 16, 5, colour, mip_field=9)
    # Patches of cc: two blocks of level 0, level 2's one block, and one record past the chain.
    white = mode6_block(255, 255, 255, 255)
    hdp(d / "0000000000000100.hdp", 0xCC, 16, 16, 5, [(0, white), (15, white), (20, white), (9999, white)])
    hdp(d / "00000000000000ff.hdp", 0xCC, 16, 16, 5, [], count=0xFFFFFFFF)
    hdp(d / "0000000000000101.hdp", 0x0123456789ABCDEF, 16, 16, 5, [])  # its base is a PNG
    hdp(d / "0000000000000102.hdp", 0xCC, 8, 8, 4, [])                  # size differs from the base
    # A DDS with the PNG's hash: the PNG wins.
    dds(d / "0123456789ABCDEF_dup.dds", 64, 32, 1, lambda level: (1, 1, 1, 1))
    (d / "0000000000000200.png").mkdir()  # a folder is passed over
    # Scale 9 and an unreadable body for the acceptance table.
    rgba_png(d / "0000000000000300_72x36.png", 72, 36)
    png_bytes = (d / "0000000000000300_72x36.png").read_bytes()
    (d / "0000000000000301_broken.png").write_bytes(png_bytes[:40])  # header intact, pixels cut


def solid_png(path, w, h, colour):
    png(path, w, h, 6, [bytes(colour) * w] * h)


def prompts(root):
    red, green, blue = (255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255)
    x = root / "xbox"
    x.mkdir(parents=True, exist_ok=True)
    solid_png(x / "00000000000000AA.PNG", 16, 16, red)        # upper-case digits and extension
    solid_png(x / "00000000000000ab.png", 1024, 1024, green)  # the largest side
    solid_png(x / "00000000000000ac.png", 2048, 2048, green)  # too large: passed over
    solid_png(x / "00000000000000ad.png", 8, 8, green)        # too small: passed over
    solid_png(x / "00000000000000ae_x.png", 16, 16, green)    # not 20 characters
    solid_png(x / "zzzzzzzzzzzzzzzz.png", 16, 16, green)      # not hexadecimal
    (x / "00000000000000af.png").mkdir(exist_ok=True)          # a folder
    solid_png(x / "00000000000000b0.png", 32, 16, blue)
    white = mode6_block(255, 255, 255, 255)
    hdp(x / "00000000000000b0.hdp", 0, 16, 16, 5, [(0, white)])
    solid_png(x / "00000000000000b1.png", 32, 16, blue)
    hdp(x / "00000000000000b1.hdp", 0, 16, 16, 5, [(0, white)], count=3)  # records missing
    data = (x / "00000000000000b0.png").read_bytes()
    (x / "00000000000000b2.png").write_bytes(data[:40])       # header only: listed, never decoded
    n = root / "nintendo"
    n.mkdir(exist_ok=True)
    solid_png(n / "00000000000000aa.png", 16, 16, green)
    d = root / "duel" / "2-1"
    d.mkdir(parents=True, exist_ok=True)
    solid_png(d / "00000000000000c0.png", 16, 16, blue)       # the pair's own atlas of another texture
    k = root / "keyboard_mouse"
    k.mkdir(exist_ok=True)
    for i in range(257):
        solid_png(k / ("%016x.png" % (i + 1)), 16, 16, (i & 255, 0, 0, 255))


def main():
    kind, d = sys.argv[1], Path(sys.argv[2])
    d.mkdir(parents=True, exist_ok=True)
    if kind == "pack":
        pack(d)
    elif kind == "many":
        n = int(sys.argv[3])
        row = [b"\x10\x20\x30\xff" * 4] * 4
        for i in range(n):
            png(d / ("%016x.png" % (i + 1)), 4, 4, 6, row)
    elif kind == "solid":
        w, h = int(sys.argv[4]), int(sys.argv[5])
        colour = bytes(int(c) for c in sys.argv[6].split(","))
        png(d / (sys.argv[3] + "_hd.png"), w, h, 6, [colour * w] * h)
    elif kind == "prompts":
        prompts(d)
    elif kind == "atlas":
        solid_png(d / sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), [int(c) for c in sys.argv[6].split(",")])
    elif kind == "bc7":
        c = tuple(int(v) for v in sys.argv[7].split(","))
        dds(d / sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), lambda level: c)
    elif kind == "patch":
        c = tuple(int(v) for v in sys.argv[8].split(","))
        hdp(d / sys.argv[3], 0, int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), [(int(sys.argv[7]), mode6_block(*c))])
    elif kind == "big":
        png(d / "0000000000000abc_2048.png", 2048, 2048, 6, [bytes(2048 * 4)] * 2048)
    else:
        sys.exit("unknown fixture kind " + kind)


if __name__ == "__main__":
    main()
