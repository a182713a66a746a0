#!/usr/bin/env python3
"""Writes the SPU floating-point test table: operands and the results the SPU's rules give, computed
here apart from the runtime (exact values with fractions, bit patterns with struct).

Single precision: exponent field 0 is zero, 255 an ordinary exponent, the exact result truncated
toward zero, saturated above 2^129, +0 below 2^-126, every zero +0. Double precision: host IEEE
(round to nearest even) with NaN operands giving the default NaN, denormal operands read as zeros of
their sign, and, on a thread that flushes, denormal results as zeros of their sign.

Usage: gen_fp_table.py OUTPUT.h
"""

import math
import os
import random
import struct
import sys
from fractions import Fraction

MASK32 = 0xFFFFFFFF
DNAN = 0x7FF8000000000000
SNAN = 0x7FC00000

FREST = [
    0x007FFBE0, 0x007F87A6, 0x0070EF72, 0x00708B40, 0x00638B12, 0x00633AEA, 0x005792C4, 0x00574AA0,
    0x004CCA7E, 0x004C9262, 0x00430A44, 0x0042D62A, 0x003A2E12, 0x0039FDFA, 0x003215E4, 0x0031F1D2,
    0x002AA9BE, 0x002A85AC, 0x0023D59A, 0x0023BD8E, 0x001D8576, 0x001D8576, 0x0017AD5A, 0x0017AD5A,
    0x00124543, 0x00124543, 0x000D392D, 0x000D392D, 0x0008851A, 0x0008851A, 0x00041D07, 0x00041D07,
]
FRSQEST = [
    0x00350160, 0x0034E954, 0x002F993D, 0x002F993D, 0x002AA523, 0x002AA523, 0x0026190D, 0x0026190D,
    0x0021E4F9, 0x0021E4F9, 0x001E00E9, 0x001E00E9, 0x001A5CD9, 0x001A5CD9, 0x0016F8CB, 0x0016F8CB,
    0x0013CCC0, 0x0013CCC0, 0x0010CCB3, 0x0010CCB3, 0x000E00AA, 0x000E00AA, 0x000B58A1, 0x000B58A1,
    0x0008D498, 0x0008D498, 0x00067491, 0x00067491, 0x00043089, 0x00043089, 0x00020C83, 0x00020C83,
    0x007FFDF4, 0x007FD1DE, 0x007859C8, 0x00783DBA, 0x0071559C, 0x0071559C, 0x006AE57C, 0x006AE57C,
    0x0064F561, 0x0064F561, 0x005F7149, 0x005F7149, 0x005A4D33, 0x005A4D33, 0x0055811F, 0x0055811F,
    0x0051050F, 0x0051050F, 0x004CC8FE, 0x004CC8FE, 0x0048D0F0, 0x0048D0F0, 0x004510E4, 0x004510E4,
    0x004180D7, 0x004180D7, 0x003E24CC, 0x003E24CC, 0x003AF4C3, 0x003AF4C3, 0x0037E8BA, 0x0037E8BA,
]

# ---- single precision -------------------------------------------------------------------------------


def sval(x):
    e = (x >> 23) & 0xFF
    if e == 0:
        return Fraction(0)
    v = Fraction((x & 0x7FFFFF) | 0x800000) * Fraction(2) ** (e - 150)
    return -v if x >> 31 else v


def floor_log2(a):
    """e with 2^e <= a < 2^(e+1), for a positive fraction."""
    e = a.numerator.bit_length() - a.denominator.bit_length()
    if Fraction(2) ** e > a:
        e -= 1
    elif Fraction(2) ** (e + 1) <= a:
        e += 1
    return e


def rule(v):
    if v == 0:
        return 0
    sign = 0x80000000 if v < 0 else 0
    a = abs(v)
    e = floor_log2(a)
    if e > 128:
        return sign | 0x7FFFFFFF
    if e < -126:
        return 0
    frac = math.floor(a / Fraction(2) ** (e - 23)) - (1 << 23)
    return sign | (e + 127) << 23 | frac


def fa(a, b):
    return rule(sval(a) + sval(b))


def fs(a, b):
    return rule(sval(a) - sval(b))


def fm(a, b):
    return rule(sval(a) * sval(b))


def fma(a, b, c):
    return rule(sval(a) * sval(b) + sval(c))


def fms(a, b, c):
    return rule(sval(a) * sval(b) - sval(c))


def fnms(a, b, c):
    return rule(sval(c) - sval(a) * sval(b))


def key(x):
    if (x >> 23) & 0xFF == 0:
        return 0
    m = x & 0x7FFFFFFF
    return -m if x >> 31 else m


def csflt(x, i8):
    v = x - (1 << 32) if x >> 31 else x
    return rule(Fraction(v) / Fraction(2) ** (155 - i8))


def cuflt(x, i8):
    return rule(Fraction(x) / Fraction(2) ** (155 - i8))


def cflts(x, i8):
    if (x >> 23) & 0xFF == 0:
        return 0
    v = math.trunc(sval(x) * Fraction(2) ** (173 - i8))
    v = max(-(1 << 31), min((1 << 31) - 1, v))
    return v & MASK32


def cfltu(x, i8):
    if (x >> 23) & 0xFF == 0 or x >> 31:
        return 0
    v = math.trunc(sval(x) * Fraction(2) ** (173 - i8))
    return min(MASK32, v)


def frest(x):
    e = (x >> 23) & 0xFF
    oe = 255 if e == 0 else (253 - e if e <= 252 else 0)
    return (x & 0x80000000) | oe << 23 | (FREST[(x >> 18) & 0x1F] & 0x7FFFFF)


def frsqest(x):
    e = (x >> 23) & 0xFF
    oe = 255 if e == 0 else 190 - ((e + 1) >> 1)
    return oe << 23 | (FRSQEST[(x >> 18) & 0x3F] & 0x7FFFFF)


def fi(a, b):
    be = (b >> 23) & 0xFF
    if be == 0:
        return 0
    base = (b >> 10) & 0x1FFF
    step = b & 0x3FF
    y = a & 0x7FFFF
    v = (1 << 32) + (base << 19) - y * step
    if v >= 1 << 32:
        return (b & 0xFF800000) | ((v >> 9) & 0x7FFFFF)
    if be == 1:
        return 0
    return (b & 0x80000000) | (be - 1) << 23 | (((v << 1) & MASK32) >> 9)


# ---- double precision -------------------------------------------------------------------------------


def dbits(d):
    return struct.unpack("<Q", struct.pack("<d", d))[0]


def dfloat(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def dnan(b):
    return (b & 0x7FFFFFFFFFFFFFFF) > 0x7FF0000000000000


def dflush_in(b):
    return b & (1 << 63) if (b >> 52) & 0x7FF == 0 else b


def dexact(b):
    """The exact value of a finite double."""
    return Fraction(dfloat(b))


def round_to(v, mant_bits, emin, emax):
    """v rounded to nearest even in a binary format: (sign, magnitude fraction or 'inf')."""
    if v == 0:
        return 0, Fraction(0)
    sign = 1 if v < 0 else 0
    a = abs(v)
    e = floor_log2(a)
    e = max(e, emin)  # denormals share the smallest exponent
    ulp = Fraction(2) ** (e - mant_bits)
    q, r = divmod(a, ulp)
    q = int(q)
    if r * 2 > ulp or (r * 2 == ulp and q & 1):
        q += 1
    m = q * ulp
    if m != 0 and floor_log2(m) > emax:
        return sign, "inf"
    return sign, m


def to_double_bits(v):
    sign, m = round_to(v, 52, -1022, 1023)
    if m == "inf":
        return (sign << 63) | 0x7FF0000000000000
    return dbits(-float(m) if sign else float(m)) if m != 0 else sign << 63


def flush_out(b):
    """A denormal result becomes a zero of its sign on a thread that flushes."""
    if (b >> 52) & 0x7FF == 0:
        return b & (1 << 63)
    return b


def dop(op, x, y, z):
    if dnan(x) or dnan(y) or (op in ("dfma", "dfms", "dfnma", "dfnms") and dnan(z)):
        return DNAN, DNAN
    p, q, c = (dfloat(dflush_in(v)) for v in (x, y, z))
    inf = any(math.isinf(t) for t in (p, q, c))
    if op in ("dfa", "dfs", "dfm"):
        r = p + q if op == "dfa" else p - q if op == "dfs" else p * q
        b = DNAN if math.isnan(r) else dbits(r)
        return b, (b if b == DNAN else flush_out(b))
    # The fused forms: one rounding of the exact value.
    if inf:
        prod = p * q
        r = prod + c if op in ("dfma", "dfnma") else prod - c
        if math.isnan(r):
            return DNAN, DNAN
        b = dbits(r)
    else:
        exact = dexact(dbits(p)) * dexact(dbits(q)) + (dexact(dbits(c)) if op in ("dfma", "dfnma") else -dexact(dbits(c)))
        if exact == 0:
            # The sign of an exact zero sum follows IEEE: +0 unless both terms are -0.
            prod_neg = (math.copysign(1, p) * math.copysign(1, q)) < 0
            c_neg = math.copysign(1, c) < 0
            if op in ("dfms", "dfnms"):
                c_neg = not c_neg
            neg = prod_neg and c_neg and (p == 0 or q == 0) and c == 0
            b = (1 << 63) if neg else 0
        else:
            b = to_double_bits(exact)
    if op in ("dfnma", "dfnms"):
        b ^= 1 << 63
    return b, flush_out(b)


def dcmp(op, x, y, daz):
    def v(b):
        if daz and (b >> 52) & 0x7FF == 0:
            b &= 1 << 63
        return dfloat(b)
    p, q = v(x), v(y)
    if op == "dfceq":
        r = p == q
    elif op == "dfcgt":
        r = p > q
    elif op == "dfcmeq":
        r = abs(p) == abs(q)
    else:
        r = abs(p) > abs(q)
    return 0xFFFFFFFFFFFFFFFF if r else 0


def dftsv(x, mask):
    neg = x >> 63
    e = (x >> 52) & 0x7FF
    f = x & ((1 << 52) - 1)
    if e == 0x7FF:
        cls = 0x40 if f else (0x10 if neg else 0x20)
    elif e == 0:
        cls = (0x04 if neg else 0x08) if f == 0 else (0x01 if neg else 0x02)
    else:
        cls = 0
    return 0xFFFFFFFFFFFFFFFF if cls & mask else 0


def fesd(x):
    e = (x >> 23) & 0xFF
    s = (x >> 31) << 63
    if e == 255:
        return DNAN if x & 0x7FFFFF else s | 0x7FF0000000000000
    if e == 0:
        return 0 if x & 0x7FFFFF else s
    return dbits(float(sval(x)))


def frds(x, ftz):
    if dnan(x):
        return SNAN
    x = dflush_in(x)
    v = dexact(x) if (x & 0x7FFFFFFFFFFFFFFF) != 0x7FF0000000000000 else None
    sign = x >> 63
    if v is None:
        return (sign << 31) | 0x7F800000
    if v == 0:
        return sign << 31
    s, m = round_to(v, 23, -126, 127)
    if m == "inf":
        return (s << 31) | 0x7F800000
    if m == 0:
        return s << 31
    if ftz and m < Fraction(2) ** -126:
        return s << 31
    return struct.unpack("<I", struct.pack("<f", float(m) * (-1 if s else 1)))[0]


# ---- operands ----------------------------------------------------------------------------------------

rng = random.Random(0x5EED5)


def single(sign, e, frac):
    return (sign << 31) | (e << 23) | (frac & 0x7FFFFF)


def rand_single(e=None):
    return single(rng.getrandbits(1), rng.randrange(256) if e is None else e, rng.getrandbits(23))


def edge_singles():
    out = [0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x7FFFFFFF, 0xFFFFFFFF,
           0x00800000, 0x80800000, 0x00400000, 0x807FFFFF, 0x7F800000, 0x40000000, 0x33C00000, 0x0D800000,
           0x3F800001, 0x3F7FFFFF, 0x40490FDB, 0x4B000000]
    for e in (0, 1, 2, 126, 127, 128, 253, 254, 255):
        for _ in range(3):
            out.append(rand_single(e))
    return out


def add_pairs():
    pairs = [(0x7F7FFFFF, 0x7F7FFFFF), (0x3F800000, 0x33C00000), (0xBF800000, 0xB3C00000),
             (0x3F800000, 0x0D800000), (0x3F800000, 0xBF800000), (0x00400000, 0x3F800000)]
    edges = edge_singles()
    for a in edges:
        for b in edges[::3]:
            pairs.append((a, b))
    for _ in range(300):
        pairs.append((rand_single(), rand_single()))
    for d in (0, 1, 22, 23, 24, 25, 28, 29, 30, 31, 47, 48, 49, 78, 79, 80, 81, 120):
        for _ in range(4):
            e = rng.randrange(1 + d, 255) if d < 254 else 254
            a = rand_single(e)
            b = rand_single(e - d)
            pairs.append((a, b))
            pairs.append((a, b ^ 0x80000000))
    for _ in range(60):  # cancellation
        a = rand_single(rng.randrange(1, 255))
        b = (a ^ 0x80000000) + rng.randrange(-3, 4)
        pairs.append((a, b & MASK32))
    return pairs


def mul_pairs():
    pairs = [(0x7FFFFFFF, 0x40000000), (0x7FFFFFFF, 0xC0000000), (0xBF800000, 0x00000000), (0x00400000, 0x3F800000)]
    edges = edge_singles()
    for a in edges:
        for b in edges[::2]:
            pairs.append((a, b))
    for _ in range(300):
        pairs.append((rand_single(), rand_single()))
    for _ in range(60):  # products at the bottom and the top of the range
        pairs.append((rand_single(rng.randrange(1, 40)), rand_single(rng.randrange(40, 90))))
        pairs.append((rand_single(rng.randrange(200, 256)), rand_single(rng.randrange(120, 140))))
    return pairs


def fused_triples():
    out = []
    edges = edge_singles()
    for _ in range(500):
        out.append((rand_single(), rand_single(), rand_single()))
    for _ in range(300):
        a, b = rand_single(rng.randrange(100, 160)), rand_single(rng.randrange(100, 160))
        p = sval(a) * sval(b)
        # An addend near the product: cancellation and truncation boundaries.
        c = rule(-p) if p != 0 else rand_single()
        c = (c + rng.randrange(-2, 3)) & MASK32
        out.append((a, b, c))
        # An addend far below: shifts near 79.
        ea = ((a >> 23) & 0xFF) + ((b >> 23) & 0xFF) - 127
        for d in (70, 78, 79, 80, 81, 90):
            ec = ea - d + 24
            if 1 <= ec <= 255:
                out.append((a, b, rand_single(ec)))
    for a in edges[::2]:
        for c in edges[::4]:
            out.append((a, 0x3F800000, c))
            out.append((a, 0x00000000, c))
    return out


def convert_cases():
    out = []
    xs = [0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x00800000, 0x00FFFFFF, 0x01000001, 12345678]
    xs += [rng.getrandbits(32) for _ in range(120)]
    for x in xs:
        for i8 in (0, 1, 100, 127, 140, 155, 160, 173, 200, 255):
            out.append(("csflt", x, i8, csflt(x, i8)))
            out.append(("cuflt", x, i8, cuflt(x, i8)))
    fs_ = edge_singles() + [0xBFC00000, 0x4F32D05E, 0xCF32D05E, 0x4FA00000, 0x4EFFFFFF, 0x4F000000, 0xCF000000,
                            0xCF000001]
    fs_ += [rand_single(rng.randrange(100, 200)) for _ in range(150)]
    for x in fs_:
        for i8 in (0, 30, 100, 127, 150, 160, 170, 173, 180, 255):
            out.append(("cflts", x, i8, cflts(x, i8)))
            out.append(("cfltu", x, i8, cfltu(x, i8)))
    return out


def rand_double(e=None):
    return (rng.getrandbits(1) << 63) | ((rng.randrange(2047) if e is None else e) << 52) | rng.getrandbits(52)


def far_from_denormal(b):
    """Results close to the smallest normal are left out: where tininess is judged is the host's."""
    if b == DNAN:
        return True
    mag = b & 0x7FFFFFFFFFFFFFFF
    return not (0x000FFFFFFFF00000 <= mag <= 0x0010000000100000)


def double_cases():
    rows = []
    special = [0, 1 << 63, 0x3FF0000000000000, 0xBFF0000000000000, 0x7FF0000000000000, 0xFFF0000000000000,
               0x7FF8000000000000, 0x7FF0000000000001, 0x0000000000000001, 0x800FFFFFFFFFFFFF, 0x1F70000000000000,
               0x0010000000000000, 0x7FEFFFFFFFFFFFFF, 0x2000000000000000]
    operands = special + [rand_double() for _ in range(40)] + [rand_double(rng.randrange(1, 80)) for _ in range(20)]
    tiny = [rand_double(rng.randrange(1, 600)) for _ in range(30)]
    ops = ("dfa", "dfs", "dfm", "dfma", "dfms", "dfnma", "dfnms")
    for op in ops:
        pool = list(operands)
        for _ in range(150):
            x, y, z = rng.choice(pool), rng.choice(pool), rng.choice(pool)
            if op == "dfm" or op.startswith("dfn") or op in ("dfma", "dfms"):
                if rng.random() < 0.4:
                    x, y = rng.choice(tiny), rng.choice(tiny)
            r0, r1 = dop(op, x, y, z)
            if far_from_denormal(r0) and far_from_denormal(r1):
                rows.append((op, x, y, z, r0, r1))
    rows.append(("dfm", 0x1F70000000000000, 0x1F70000000000000, 0, *dop("dfm", 0x1F70000000000000, 0x1F70000000000000, 0)))
    for op in ("dfceq", "dfcgt", "dfcmeq", "dfcmgt"):
        for _ in range(60):
            x, y = rng.choice(operands), rng.choice(operands)
            rows.append((op, x, y, 0, dcmp(op, x, y, False), dcmp(op, x, y, True)))
        rows.append((op, 0x0000000000000001, 0, 0, dcmp(op, 1, 0, False), dcmp(op, 1, 0, True)))
    for x in special + [rand_double() for _ in range(20)]:
        for mask in (0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01, 0x7F):
            rows.append(("dftsv", x, mask, 0, dftsv(x, mask), dftsv(x, mask)))
    for x in edge_singles() + [rand_single() for _ in range(40)]:
        b = fesd(x)
        rows.append(("fesd", x, 0, 0, b, b))
    for x in special + [rand_double(rng.randrange(860, 1200)) for _ in range(60)] + [rand_double() for _ in range(20)]:
        rows.append(("frds", x, 0, 0, frds(x, False), frds(x, True)))
    return rows


def shuffle_cases():
    rows = []
    specials = [0x80, 0x9F, 0xBF, 0xC0, 0xC5, 0xDF, 0xE0, 0xFF, 0x13, 0x03, 0x10, 0x1F, 0x00]
    for _ in range(40):
        a = [rng.getrandbits(8) for _ in range(16)]
        b = [rng.getrandbits(8) for _ in range(16)]
        c = [rng.choice(specials) if rng.random() < 0.3 else rng.getrandbits(8) for _ in range(16)]
        out = []
        for k in c:
            if k & 0xC0 == 0x80:
                out.append(0x00)
            elif k & 0xE0 == 0xC0:
                out.append(0xFF)
            elif k & 0xE0 == 0xE0:
                out.append(0x80)
            else:
                out.append((b if k & 0x10 else a)[k & 15])
        rows.append((a, b, c, out))
    return rows


def byte_shift_cases():
    rows = []
    for n in list(range(-20, 40)) + [0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFD]:
        a = [rng.getrandbits(8) for _ in range(16)]
        n32 = n & MASK32
        rot = [a[(j + (n32 & 15)) & 15] for j in range(16)]
        sh = n32 & 31
        shl = [a[j + sh] if j + sh < 16 else 0 for j in range(16)]
        m = (-n32) & 31
        shr = [a[j - m] if j >= m else 0 for j in range(16)]
        rows.append((a, n32, rot, shl, shr))
    return rows


def fi_bound():
    """The largest relative error of fi(x, frest(x)) against 1/x over a sample of each binade."""
    worst = Fraction(0)
    for frac in range(0, 1 << 23, 997):
        x = single(0, 127, frac)
        y = fi(x, frest(x))
        err = abs(sval(y) * sval(x) - 1)
        worst = max(worst, err)
    return float(worst)


# ---- output -----------------------------------------------------------------------------------------


def quads(words):
    return "{" + ", ".join("0x%08X" % w for w in words) + "}"


def bytes16(bs):
    return "{" + ", ".join("0x%02X" % b for b in bs) + "}"


def main():
    out_path = sys.argv[1]
    lines = ["// Generated by gen_fp_table.py: do not edit.", "#pragma once", "", "#include <cstdint>", ""]
    lines.append("struct SpuFpRow2 { uint32_t a, b, want; };")
    lines.append("struct SpuFpRow3 { uint32_t a, b, c, want; };")
    lines.append("struct SpuFpConvRow { const char *op; uint32_t x, i8, want; };")
    lines.append("struct SpuFpDoubleRow { const char *op; uint64_t x, y, z, want_ieee, want_flush; };")
    lines.append("struct SpuShufRow { uint8_t a[16], b[16], c[16], want[16]; };")
    lines.append("struct SpuByteShiftRow { uint8_t a[16]; uint32_t n; uint8_t rot[16], shl[16], shr[16]; };")
    lines.append("")

    def table2(name, fn, pairs):
        lines.append("inline constexpr SpuFpRow2 %s[] = {" % name)
        for a, b in pairs:
            lines.append("    {0x%08X, 0x%08X, 0x%08X}," % (a, b, fn(a, b)))
        lines.append("};")

    def table3(name, fn, triples):
        lines.append("inline constexpr SpuFpRow3 %s[] = {" % name)
        for a, b, c in triples:
            lines.append("    {0x%08X, 0x%08X, 0x%08X, 0x%08X}," % (a, b, c, fn(a, b, c)))
        lines.append("};")

    adds = add_pairs()
    table2("spu_fp_fa_rows", fa, adds)
    table2("spu_fp_fs_rows", fs, adds)
    table2("spu_fp_fm_rows", fm, mul_pairs())
    tri = fused_triples()
    table3("spu_fp_fma_rows", fma, tri)
    table3("spu_fp_fms_rows", fms, tri)
    table3("spu_fp_fnms_rows", fnms, tri)
    cmp_pairs = add_pairs()[:400]
    for name, fn in (("fceq", lambda a, b: key(a) == key(b)), ("fcgt", lambda a, b: key(a) > key(b)),
                     ("fcmeq", lambda a, b: abs(key(a)) == abs(key(b))), ("fcmgt", lambda a, b: abs(key(a)) > abs(key(b)))):
        table2("spu_fp_%s_rows" % name, lambda a, b, fn=fn: MASK32 if fn(a, b) else 0, cmp_pairs)
    est = edge_singles() + [rand_single() for _ in range(200)]
    table2("spu_fp_frest_rows", lambda a, b: frest(a), [(x, 0) for x in est])
    table2("spu_fp_frsqest_rows", lambda a, b: frsqest(a), [(x, 0) for x in est])
    fi_pairs = [(x, frest(x)) for x in est] + [(rand_single(), rand_single()) for _ in range(200)]
    fi_pairs += [(x, single(0, 1, rng.getrandbits(23))) for x in est[:20]]
    table2("spu_fp_fi_rows", fi, fi_pairs)
    lines.append("inline constexpr SpuFpConvRow spu_fp_conv_rows[] = {")
    for op, x, i8, want in convert_cases():
        lines.append('    {"%s", 0x%08X, %d, 0x%08X},' % (op, x, i8, want))
    lines.append("};")
    lines.append("inline constexpr SpuFpDoubleRow spu_fp_double_rows[] = {")
    for op, x, y, z, w0, w1 in double_cases():
        lines.append('    {"%s", 0x%016XULL, 0x%016XULL, 0x%016XULL, 0x%016XULL, 0x%016XULL},' % (op, x, y, z, w0, w1))
    lines.append("};")
    lines.append("inline constexpr SpuShufRow spu_shuf_rows[] = {")
    for a, b, c, w in shuffle_cases():
        lines.append("    {%s, %s, %s, %s}," % (bytes16(a), bytes16(b), bytes16(c), bytes16(w)))
    lines.append("};")
    lines.append("inline constexpr SpuByteShiftRow spu_byte_shift_rows[] = {")
    for a, n, rot, shl, shr in byte_shift_cases():
        lines.append("    {%s, 0x%08X, %s, %s, %s}," % (bytes16(a), n, bytes16(rot), bytes16(shl), bytes16(shr)))
    lines.append("};")
    lines.append("inline constexpr double spu_fi_frest_max_rel_err = %r;" % fi_bound())
    tmp = out_path + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
