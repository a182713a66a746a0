#!/usr/bin/env python3
"""Test-only assembler for RSX vertex- and fragment-program microcode, and the shader test cases.

Fields are encoded as the hardware lays them out (the translators' decoders are not used here); the
fragment encoder checks its bytes against the raw-byte facts of the format (end bit in bit 0 of byte
1, source types in the low bits of bytes 5, 9 and 13, opcode bits 0-5 in byte 2).

Expected GPU results are computed here from the instruction rules, in float32 through `struct`.

  rsx_ucode.py --write rsx_ucode_cases.h   regenerate the committed header
  rsx_ucode.py --check rsx_ucode_cases.h   fail when the header is not what this script writes
"""
import math
import random
import struct
import sys

# ----------------------------------------------------------------------------------------------
# float32 helpers

INF = float("inf")
NAN = float("nan")


def f32(x):
    """Round a Python float to float32 (overflow to infinity)."""
    if math.isnan(x) or math.isinf(x):
        return x
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(INF, x)


def fbits(x):
    if isinstance(x, int):
        return x & 0xFFFFFFFF
    if math.isnan(x):
        return 0x7FC00000
    if math.isinf(x):
        return 0x7F800000 if x > 0 else 0xFF800000
    return struct.unpack("<I", struct.pack("<f", x))[0]


def bitsf(b):
    return struct.unpack("<f", struct.pack("<I", b & 0xFFFFFFFF))[0]


def vec(*v):
    if len(v) == 1:
        v = v * 4
    assert len(v) == 4
    return tuple(v)


def fmul(a, b):
    return f32(a * b) if not (math.isinf(a) and b == 0 or math.isinf(b) and a == 0) else NAN


def fadd(a, b):
    if math.isinf(a) and math.isinf(b) and a != b:
        return NAN
    return f32(a + b)


LETTERS = "xyzw"

# ----------------------------------------------------------------------------------------------
# Vertex programs

VP_VEC = ["NOP", "MOV", "MUL", "ADD", "MAD", "DP3", "DPH", "DP4", "DST", "MIN", "MAX", "SLT", "SGE",
          "ARL", "FRC", "FLR", "SEQ", "SFL", "SGT", "SLE", "SNE", "STR", "SSG", "V23", "V24", "TXL"]
VP_VEC += ["V%d" % i for i in range(26, 32)]
VP_SCA = ["NOP", "MOV", "RCP", "RCC", "RSQ", "EXP", "LOG", "LIT", "BRA", "BRI", "CAL", "CLI", "RET",
          "LG2", "EX2", "SIN", "COS", "BRB", "CLB", "PSH", "POP"]
VP_SCA += ["S%d" % i for i in range(21, 32)]
CONDS = {"FL": 0, "LT": 1, "EQ": 2, "LE": 3, "GT": 4, "NE": 5, "GE": 6, "TR": 7}


def swizzle_code(s, lanes_high_first):
    """Swizzle text to 4 two-bit lane selectors; a short swizzle repeats its last letter."""
    s = (s or "xyzw")
    s = s + s[-1] * (4 - len(s))
    return [LETTERS.index(c) for c in s]


def strip_modifiers(text):
    """An operand's text without "-" and "|...|": (rest, negate, absolute)."""
    t = text.strip()
    neg = t.startswith("-")
    if neg:
        t = t[1:]
    absolute = t.startswith("|")
    if absolute:
        t = t[1:].replace("|", "", 1)
    return t, neg, absolute


class VpSrc:
    def __init__(self, text):
        t, self.neg, self.abs = strip_modifiers(text)
        swz = "xyzw"
        if "." in t and not t.startswith("c[a"):
            t, swz = t.split(".", 1)
        elif t.startswith("c[a"):
            body, _, rest = t.partition("]")
            t = body + "]"
            if rest.startswith("."):
                swz = rest[1:]
        self.swz = swizzle_code(swz, True)
        self.rel = None
        self.input = None
        self.const = None
        self.temp = 0
        if t[0] == "r":
            self.type = 1
            self.temp = int(t[1:])
        elif t[0] == "R":  # register type 0 (read as a temporary)
            self.type = 0
            self.temp = int(t[1:])
        elif t[0] == "v":
            self.type = 2
            self.input = int(t[1:])
        elif t.startswith("c[a"):
            self.type = 3
            inner = t[2:-1]  # a0.x+5
            reg, _, off = inner.partition("+")
            self.rel = (int(reg[1]), LETTERS.index(reg[3]))
            self.const = int(off or "0")
        elif t[0] == "c":
            self.type = 3
            self.const = int(t[1:])
        else:
            raise ValueError(text)

    def bits(self):
        v = self.type | (self.temp & 0x1F) << 2
        x, y, z, w = self.swz
        v |= x << 14 | y << 12 | z << 10 | w << 8
        v |= int(self.neg) << 16
        return v


def mask_bits(m, x_bit):
    """Write-mask letters to bits: x at x_bit, then y, z, w downwards."""
    v = 0
    for c in m:
        v |= 1 << (x_bit - LETTERS.index(c))
    return v


def vp(vec=None, sca=None, srcs=(), vout=None, sout=None, vtemp=None, stemp=None, vmask="xyzw",
       smask="xyzw", sat=False, cond=None, ccswz="xyzw", ccreg=0, ccupdate=False, areg=0,
       target=None, unit=0, end=False, s0=None, s1=None, s2=None):
    """One vertex-program instruction as four host-order words."""
    sources = [s0, s1, s2]
    for i, s in enumerate(srcs):
        sources[i] = s
    ops = [VpSrc(s) if isinstance(s, str) else s for s in sources]
    vop = VP_VEC.index(vec) if vec else 0
    sop = VP_SCA.index(sca) if sca else 0
    if not vec:
        vmask = ""
    if not sca:
        smask = ""
    inputs = {o.input for o in ops if o is not None and o.input is not None}
    consts = {(o.const, o.rel) for o in ops if o is not None and o.const is not None}
    assert len(inputs) <= 1 and len(consts) <= 1, "one input and one constant per instruction"
    input_index = inputs.pop() if inputs else 0
    const_index, rel = consts.pop() if consts else (0, None)
    if rel is not None:
        areg = rel[0]
    d0 = 0
    if rel is not None:
        d0 |= rel[1]
    cs = swizzle_code(ccswz, True)
    d0 |= cs[0] << 8 | cs[1] << 6 | cs[2] << 4 | cs[3] << 2
    if cond is not None:
        d0 |= CONDS[cond] << 10 | 1 << 13
    if ccupdate:
        d0 |= 1 << 14 | 1 << 29
    d0 |= (0x3F if vtemp is None else vtemp) << 15
    for i, o in enumerate(ops):
        if o is not None and o.abs:
            d0 |= 1 << (21 + i)
    d0 |= areg << 24 | ccreg << 25 | int(sat) << 26
    assert vout is None or sout is None
    if vout is not None:
        d0 |= 1 << 30
    out = vout if vout is not None else sout if sout is not None else 31
    src = [o.bits() if o is not None else 0 for o in ops]
    if vec == "TXL":
        src[1] = (src[1] & ~0xC) | (unit & 3) << 2
    d1 = (src[0] >> 9) & 0xFF | input_index << 8 | (const_index & 0x3FF) << 12 | vop << 22 | sop << 27
    d2 = (src[2] >> 11) & 0x3F | src[1] << 6 | (src[0] & 0x1FF) << 23
    d3 = int(end) | int(rel is not None) << 1 | out << 2 | (0x3F if stemp is None else stemp) << 7
    d3 |= mask_bits(vmask, 16) | mask_bits(smask, 20) | (src[2] & 0x7FF) << 21
    if target is not None:
        assert not (d0 >> 23) & 1 or target >> 9, "abs on source 2 shares the target's bit 9"
        d0 = (d0 & ~(1 << 23)) | ((target >> 9) & 1) << 23
        d2 = (d2 & ~0x3F) | ((target >> 3) & 0x3F)
        d3 = (d3 & ~(7 << 29)) | (target & 7) << 29
    return [d & 0xFFFFFFFF for d in (d0, d1, d2, d3)]


def vp_program(*insns, end=True):
    words = []
    for i in insns:
        words += i
    if end:
        words[-1] |= 1
    return words


def vp_mov_pos():
    """The line every GPU case starts with: position from input 0."""
    return vp(vec="MOV", vout=0, s0="v0")


# ----------------------------------------------------------------------------------------------
# Fragment programs

FP_OPS = {"NOP": 0, "MOV": 1, "MUL": 2, "ADD": 3, "MAD": 4, "DP3": 5, "DP4": 6, "DST": 7, "MIN": 8,
          "MAX": 9, "SLT": 10, "SGE": 11, "SLE": 12, "SGT": 13, "SNE": 14, "SEQ": 15, "FRC": 16,
          "FLR": 17, "KIL": 18, "PK4B": 19, "UP4B": 20, "DDX": 21, "DDY": 22, "TEX": 23, "TXP": 24,
          "TXD": 25, "RCP": 26, "RSQ": 27, "EX2": 28, "LG2": 29, "LIT": 30, "LRP": 31, "STR": 32,
          "SFL": 33, "COS": 34, "SIN": 35, "PK2H": 36, "UP2H": 37, "POW": 38, "PK4UB": 39,
          "UP4UB": 40, "PK2US": 41, "UP2US": 42, "PKG": 44, "UPG": 45, "DP2A": 46, "TXL": 47,
          "TXB": 49, "RFL": 54, "DP2": 56, "NRM": 57, "DIV": 58, "DIVSQ": 59, "LIF": 60,
          "FENCT": 61, "FENCB": 62, "BRK": 64, "CAL": 65, "IF": 66, "LOOP": 67, "REP": 68, "RET": 69}
FP_INPUTS = {"pos": 0, "col0": 1, "col1": 2, "fog": 3, "tc0": 4, "tc1": 5, "tc2": 6, "tc3": 7,
             "tc4": 8, "tc5": 9, "tc6": 10, "tc7": 11, "tc8": 12, "tc9": 13, "face": 14, "zero": 15}
FP_SCALES = {None: 0, 2: 1, 4: 2, 8: 3, 0.5: 5, 0.25: 6, 0.125: 7}
FP_CONDS = {"FL": 0, "LT": 1, "EQ": 2, "LE": 3, "GT": 4, "NE": 5, "GE": 6, "TR": 7}


class FpSrc:
    def __init__(self, text):
        t, self.neg, self.abs = strip_modifiers(text)
        swz = "xyzw"
        if "." in t:
            t, swz = t.split(".", 1)
        self.swz = swizzle_code(swz, False)
        self.input = None
        self.temp = 0
        self.half = False
        if t in FP_INPUTS:
            self.type = 1
            self.input = FP_INPUTS[t]
        elif t == "c":
            self.type = 2
        elif t == "C3":  # register type 3: read as a constant, carries none
            self.type = 3
        elif t[0] in "rh":
            self.type = 0
            self.half = t[0] == "h"
            self.temp = int(t[1:])
        else:
            raise ValueError(text)

    def bits(self):
        v = self.type | self.temp << 2 | int(self.half) << 8
        for i, s in enumerate(self.swz):
            v |= s << (9 + 2 * i)
        return v | int(self.neg) << 17


class Fp:
    """One fragment-program instruction; flow targets may name labels."""

    def __init__(self, op, dst=None, srcs=(), const=None, sat=False, scale=None, cond=None,
                 ccswz="xyzw", cctest=0, ccupdate=None, unit=0, exp=False, persp=False, end=False,
                 else_label=None, end_label=None, loop=(0, 0, 1), words=None):
        self.op = FP_OPS[op] if isinstance(op, str) else op
        self.dst, self.srcs, self.const = dst, [FpSrc(s) if isinstance(s, str) else s for s in srcs], const
        self.sat, self.scale, self.cond, self.ccswz = sat, scale, cond, ccswz
        self.cctest, self.ccupdate, self.unit, self.exp, self.persp = cctest, ccupdate, unit, exp, persp
        self.end, self.else_label, self.end_label, self.loop = end, else_label, end_label, loop
        self.raw_words = words
        if const is None and any(s.type == 2 for s in self.srcs):
            self.const = (0.0, 0.0, 0.0, 0.0)

    def carries(self):
        return self.raw_words is None and any(s.type == 2 for s in self.srcs) or \
            self.raw_words is not None and self.const is not None

    def size(self):
        return 32 if self.carries() else 16

    def words(self, labels):
        if self.raw_words is not None:
            w = list(self.raw_words)
            if self.end:
                w[0] |= 1
            return w
        flow = self.op >= 64
        w0 = int(self.end) | (self.op & 0x3F) << 24 | self.unit << 17 | int(self.exp) << 21
        w0 |= int(self.sat) << 31
        inputs = {s.input for s in self.srcs if s.input is not None}
        assert len(inputs) <= 1
        w0 |= (inputs.pop() if inputs else 0) << 13
        if self.dst is None:
            w0 |= 1 << 30 if not flow else 0
        else:
            reg, _, m = self.dst.partition(".")
            w0 |= int(reg[0] == "h") << 7 | int(reg[1:]) << 1
            for c in m:
                w0 |= 1 << (9 + LETTERS.index(c))
        if self.ccupdate is not None:
            w0 |= 1 << 8
        srcs = [s.bits() for s in self.srcs] + [0] * (3 - len(self.srcs))
        cond = FP_CONDS[self.cond] if self.cond else 7
        w1 = srcs[0] | cond << 18
        cs = swizzle_code(self.ccswz, False)
        for i, s in enumerate(cs):
            w1 |= s << (21 + 2 * i)
        if self.srcs and self.srcs[0].abs:
            w1 |= 1 << 29
        w1 |= (self.ccupdate or 0) << 30 | self.cctest << 31
        w2 = srcs[1] | FP_SCALES[self.scale] << 28
        if len(self.srcs) > 1 and self.srcs[1].abs:
            w2 |= 1 << 18
        w3 = srcs[2] | int(self.persp) << 31
        if flow:
            w2 = 1 << 31
            w3 = 0
            if self.end_label is not None:
                w3 = labels[self.end_label] // 4 if isinstance(self.end_label, str) else self.end_label // 4
            if self.op == FP_OPS["IF"]:
                e = self.else_label if self.else_label is not None else self.end_label
                w2 |= (labels[e] if isinstance(e, str) else e) // 4
            elif self.op in (FP_OPS["LOOP"], FP_OPS["REP"]):
                start, stop, inc = self.loop
                w2 |= stop << 2 | start << 10 | inc << 19
        return [w & 0xFFFFFFFF for w in (w0, w1, w2, w3)]


def fp_word_bytes(v):
    """A program word as guest memory holds it: big-endian with its 16-bit halves exchanged."""
    v = ((v << 16) | (v >> 16)) & 0xFFFFFFFF
    return struct.pack(">I", v)


def fp_assemble(items):
    """Items are Fp instructions and label strings. Returns the program bytes (end bit on the last)."""
    labels, pos, insns = {}, 0, []
    for it in items:
        if isinstance(it, str):
            labels[it] = pos
        else:
            insns.append(it)
            pos += it.size()
    labels["_end"] = pos
    if not any(i.end for i in insns):
        insns[-1].end = True
    out = b""
    for i in insns:
        w = i.words(labels)
        b = b"".join(fp_word_bytes(x) for x in w)
        # The raw-byte facts of the format.
        assert (b[1] & 1) == (w[0] & 1)
        assert (b[2] & 0x3F) == (w[0] >> 24) & 0x3F
        for k in range(3):
            assert (b[5 + 4 * k] & 3) == (w[1 + k] & 3)
        out += b
        if i.carries():
            out += b"".join(fp_word_bytes(fbits(x)) for x in i.const)
    return out


# ----------------------------------------------------------------------------------------------
# Case tables

VP_OUT = {"col0": 0, "col1": 1, "fog": 2, "t0": 3, "t1": 4, "t2": 5, "t3": 6, "t4": 7, "t5": 8,
          "t6": 9, "t7": 10, "t8": 11, "t9": 12, "pos": 13}
# Tolerances: (absolute, relative); (0, 0) is exact.
EXACT = (0.0, 0.0)


def ulps(n):
    return (0.0, n * 2.0 ** -23)


# Unpacked values are the packed integers divided by 255, 127 or 65535: exact bits, then one
# division (2.5 ULP in Vulkan's precision table).
DIVIDED = ulps(3)


class VpCase:
    def __init__(self, name, words, start_slot=0, vtex_mask=0, compact=0, allowed=0xFFFF,
                 inputs=None, consts=None, outs=None, posscale=(1, 1, 1, 1), posoffset=(0, 0, 0, 0),
                 textures=()):
        self.name, self.words, self.start_slot = name, words, start_slot
        self.vtex_mask, self.compact, self.allowed = vtex_mask, compact, allowed
        self.inputs = inputs or {}
        self.consts = consts or {}
        self.outs = outs or []
        self.posscale, self.posoffset = posscale, posoffset
        self.textures = textures


class FpCase:
    def __init__(self, name, program, control=0x40, cube=0, volume=0, table=1, dc=None, srgb=None,
                 expand=None, inputs=None, outs=None, depth=None, textures=None, alpha=None,
                 discard=False, pos_w=1.0, pos_z=0.5, back=False, grads=None, gpu=True):
        self.name, self.program, self.control = name, program, control
        self.cube, self.volume, self.table = cube, volume, table
        self.dc, self.srgb, self.expand = dc, srgb, expand
        self.inputs = inputs or {}
        self.outs = outs or []
        self.depth, self.textures, self.alpha, self.discard = depth, textures or {}, alpha, discard
        self.pos_w, self.pos_z, self.back = pos_w, pos_z, back
        self.grads, self.gpu = grads or {}, gpu


# ---- expected-value rules (the translators' arithmetic, in float32)

def vp_mul1(a, b):
    return 0.0 if a == 0.0 or b == 0.0 else fmul(a, b)


def vmul(a, b):
    return tuple(vp_mul1(x, y) for x, y in zip(a, b))


def vdot(a, b, n):
    m = vmul(a, b)
    s = m[0]
    for i in range(1, n):
        s = fadd(s, m[i])
    return s


def fsat(x):
    return 0.0 if math.isnan(x) else min(max(x, 0.0), 1.0)


def nan_to_zero(v):
    return tuple(0.0 if math.isnan(x) else x for x in v)


def swz(v, s):
    return tuple(v[LETTERS.index(c)] for c in s)


# ---- vertex-program cases

def vp_cases():
    C = []
    v1 = vec(1.5, -2.0, 0.25, 4.0)
    v2 = vec(-3.0, 0.5, 8.0, -0.125)
    v3 = vec(2.0, 2.0, -1.0, 0.5)
    base_in = {1: v1, 2: v2, 3: v3}

    # GPU cases: position from input 0, then inputs 1-3 copied to r1-r3 (an instruction names one
    # input register, so operations on two inputs read them from temporaries).
    def gpu(name, *insns, inputs=base_in, consts=None, outs=(), **kw):
        pre = [vp_mov_pos()] + [vp(vec="MOV", vtemp=k, s0="v%d" % k) for k in (1, 2, 3) if k in inputs]
        C.append(VpCase(name, vp_program(*(pre + list(insns))), inputs=inputs, consts=consts,
                        outs=list(outs), **kw))

    def lanes(f, *vs):
        return tuple(f(*xs) for xs in zip(*vs))

    gpu("vp_mov_swizzle_neg_abs",
        vp(vec="MOV", vout=1, s0="v1.wzyx"),
        vp(vec="MOV", vout=2, s0="-v2"),
        vp(vec="MOV", vout=7, s0="|v1|"),
        vp(vec="MOV", vout=8, s0="-|v2|.xxyy"),
        vp(vec="MOV", vout=9, s0="R3.zw"),
        outs=[("col0", swz(v1, "wzyx"), EXACT), ("col1", lanes(lambda x: -x, v2), EXACT),
              ("t0", lanes(abs, v1), EXACT), ("t1", lanes(lambda x: -abs(x), swz(v2, "xxyy")), EXACT),
              ("t2", swz(v3, "zwww"), EXACT)])
    gpu("vp_arith",
        vp(vec="MUL", vout=1, s0="r1", s1="r2"),
        vp(vec="ADD", vout=2, s0="r1", s2="r2"),
        vp(vec="MAD", vout=7, s0="r1", s1="r2", s2="r3"),
        vp(vec="MIN", vout=8, s0="r1", s1="r2"),
        vp(vec="MAX", vout=9, s0="r1", s1="r2"),
        outs=[("col0", vmul(v1, v2), EXACT), ("col1", lanes(fadd, v1, v2), EXACT),
              ("t0", lanes(fadd, vmul(v1, v2), v3), EXACT), ("t1", lanes(min, v1, v2), EXACT),
              ("t2", lanes(max, v1, v2), EXACT)])
    gpu("vp_dots",
        vp(vec="DP3", vout=1, s0="r1", s1="r2"),
        vp(vec="DP4", vout=2, s0="r1", s1="r2"),
        vp(vec="DPH", vout=7, s0="r1", s1="r2"),
        vp(vec="DST", vout=8, s0="r1", s1="r2"),
        outs=[("col0", vec(vdot(v1, v2, 3)), EXACT), ("col1", vec(vdot(v1, v2, 4)), EXACT),
              ("t0", vec(fadd(vdot(v1, v2, 3), v2[3])), EXACT),
              ("t1", (1.0, fmul(v1[1], v2[1]), v1[2], v2[3]), EXACT)])
    # A zero factor gives zero whatever the other (infinity, NaN).
    z1, z2, z3 = vec(0.0, INF, NAN, -0.0), vec(INF, 0.0, 0.0, NAN), vec(1.0, 2.0, 0.0, 3.0)
    gpu("vp_zero_factor",
        vp(vec="MUL", vout=1, s0="r1", s1="r2"),
        vp(vec="MAD", vout=2, s0="r1", s1="r2", s2="r3"),
        vp(vec="DP3", vout=7, s0="r1", s1="r2"),
        vp(vec="DP4", vout=8, s0="r1", s1="r2"),
        vp(vec="DPH", vout=9, s0="r2", s1="r3"),
        inputs={1: z1, 2: z2, 3: z3},
        outs=[("col0", vec(0.0), EXACT), ("col1", z3, EXACT), ("t0", vec(0.0), EXACT),
              ("t1", vec(0.0), EXACT), ("t2", vec(fadd(vdot(z2, z3, 3), 3.0)), EXACT)])
    s_a, s_b = vec(1.0, -2.0, 3.0, 0.0), vec(1.0, 2.0, -3.0, -0.0)
    gpu("vp_set_on",
        vp(vec="SLT", vout=1, s0="r1", s1="r2"), vp(vec="SGE", vout=2, s0="r1", s1="r2"),
        vp(vec="SEQ", vout=7, s0="r1", s1="r2"), vp(vec="SGT", vout=8, s0="r1", s1="r2"),
        vp(vec="SLE", vout=9, s0="r1", s1="r2"), vp(vec="SNE", vout=10, s0="r1", s1="r2"),
        vp(vec="SFL", vout=11, s0="r1"), vp(vec="STR", vout=12, s0="r1"),
        vp(vec="SSG", vout=13, s0="r1"),
        inputs={1: s_a, 2: s_b},
        outs=[("col0", lanes(lambda a, b: float(a < b), s_a, s_b), EXACT),
              ("col1", lanes(lambda a, b: float(a >= b), s_a, s_b), EXACT),
              ("t0", lanes(lambda a, b: float(a == b), s_a, s_b), EXACT),
              ("t1", lanes(lambda a, b: float(a > b), s_a, s_b), EXACT),
              ("t2", lanes(lambda a, b: float(a <= b), s_a, s_b), EXACT),
              ("t3", lanes(lambda a, b: float(a != b), s_a, s_b), EXACT),
              ("t4", vec(0.0), EXACT), ("t5", vec(1.0), EXACT), ("t6", (1.0, -1.0, 1.0, 0.0), EXACT)])
    fr = vec(1.25, -1.25, 3.0, -0.5)
    gpu("vp_frc_flr",
        vp(vec="FRC", vout=1, s0="v1"), vp(vec="FLR", vout=2, s0="v1"),
        inputs={1: fr},
        outs=[("col0", lanes(lambda x: x - math.floor(x), fr), EXACT),
              ("col1", lanes(lambda x: float(math.floor(x)), fr), EXACT)])
    # ARL and relative constants; the index wraps at 512 (-3 reads 509, unwritten: zeros).
    consts = {i: vec(float(i), float(i) + 0.5, -float(i), 1.0) for i in (0, 3, 5, 7, 500, 510, 511)}
    gpu("vp_arl_relative",
        vp(vec="ARL", vmask="xy", s0="v1"),
        vp(vec="MOV", vout=1, s0="c[a0.x+2]"),
        vp(vec="MOV", vout=2, s0="c[a0.y+500]"),
        vp(vec="ARL", vmask="x", areg=1, s0="v2"),
        vp(vec="MOV", vout=7, s0="c[a1.x+0]"),
        vp(vec="MOV", vout=8, s0="c[a1.x+1015]"),
        vp(vec="MOV", vout=9, s0="c600"),
        vp(vec="MOV", vout=10, s0="c511.wzyx"),
        inputs={1: vec(3.75, 10.5, 0, 0), 2: vec(-2.5, 0, 0, 0)}, consts=consts,
        outs=[("col0", consts[5], EXACT), ("col1", consts[510], EXACT), ("t0", vec(0.0), EXACT),
              ("t1", consts[500], EXACT), ("t2", vec(0.0), EXACT), ("t3", swz(consts[511], "wzyx"), EXACT)])
    gpu("vp_scalar",
        vp(sca="MOV", sout=1, s2="v1.y"),
        vp(sca="RCP", sout=2, s2="v2.z"),
        vp(sca="EXP", sout=7, s2="v3.x"),
        vp(sca="EX2", sout=8, s2="-v3.x"),
        vp(sca="LG2", sout=9, s2="v2.z"),
        vp(sca="LOG", sout=10, s2="v2.x"),
        outs=[("col0", vec(v1[1]), EXACT), ("col1", vec(0.125), EXACT), ("t0", vec(4.0), ulps(3)),
              ("t1", vec(0.25), ulps(3)), ("t2", vec(3.0), (2.0 ** -21, 0)),
              ("t3", vec(math.log2(3.0)), (2.0 ** -21, 0))])
    big = f32(1.884467e19)
    gpu("vp_rcp_zero_rcc_rsq_log0",
        vp(sca="RCP", sout=1, smask="x", s2="v1.x"),
        vp(sca="RCP", sout=1, smask="y", s2="v1.y"),
        vp(sca="RCC", sout=2, smask="x", s2="v1.x"),
        vp(sca="RCC", sout=2, smask="y", s2="v1.z"),
        vp(sca="RCC", sout=2, smask="z", s2="v1.w"),
        vp(sca="RSQ", sout=7, smask="x", s2="v1.x"),
        vp(sca="RSQ", sout=7, smask="y", s2="v2.x"),
        vp(sca="LOG", sout=8, smask="x", s2="v1.x"),
        vp(sca="LG2", sout=8, smask="y", s2="v2.y"),
        inputs={1: vec(0.0, -0.0, 1e-30, 1e30), 2: vec(4.0, -16.0, 0, 0)},
        outs=[("col0", (INF, -INF, 0.0, 1.0), EXACT), ("col1", (big, big, f32(5.42101e-20), 1.0), ulps(2)),
              ("t0", (f32(1e5), 0.5, 0.0, 1.0), ulps(3)),
              ("t1", (math.log2(f32(1e-10)), 4.0, 0.0, 1.0), (2.0 ** -20, 2.0 ** -20))])

    def lit(x, y, w):
        spec = 2.0 ** (min(max(w, -127.996), 127.996) * math.log2(max(y, 1e-10))) if x > 0 else 0.0
        return (1.0, max(x, 0.0), spec, 1.0)
    gpu("vp_lit",
        vp(sca="LIT", sout=1, s2="v1"),
        vp(sca="LIT", sout=2, s2="v2"),
        vp(sca="LIT", sout=7, s2="v3"),
        inputs={1: vec(0.5, 0.25, 0, 2.0), 2: vec(-1.0, 0.5, 0, 3.0), 3: vec(2.0, 0.0, 0, 0.0)},
        outs=[("col0", lit(0.5, 0.25, 2.0), (2.0 ** -18, 2.0 ** -18)), ("col1", lit(-1.0, 0.5, 3.0), EXACT),
              ("t0", lit(2.0, 0.0, 0.0), (2.0 ** -18, 2.0 ** -18))])
    gpu("vp_sin_cos",
        vp(sca="SIN", sout=1, s2="v1.x"),
        vp(sca="COS", sout=2, s2="v1.y"),
        inputs={1: vec(0.5, -1.25, 0, 0)},
        outs=[("col0", vec(math.sin(0.5)), (2.0 ** -11, 0)), ("col1", vec(math.cos(-1.25)), (2.0 ** -11, 0))])
    # Vector and scalar operations in one instruction, each with its own destination; the scalar
    # operation reads source 2, which the vector ADD shares.
    gpu("vp_dual_issue",
        vp(vec="ADD", vout=1, vmask="xy", s0="r1", s2="r2.z", sca="RCP", stemp=4, smask="zw"),
        vp(vec="MOV", vout=2, s0="r4"),
        outs=[("col0", (fadd(v1[0], v2[2]), fadd(v1[1], v2[2]), 0.0, 1.0), EXACT),
              ("col1", (0.0, 0.0, 0.125, 0.125), EXACT)])
    gpu("vp_dual_issue_scalar_output",
        vp(vec="MUL", vtemp=5, s0="r1", s1="r1", sca="MOV", sout=1, s2="r3.w"),
        vp(vec="MOV", vout=2, s0="r5"),
        outs=[("col0", vec(v3[3]), EXACT), ("col1", vmul(v1, v1), EXACT)])
    cc_in = vec(-1.0, 0.0, 2.0, -0.0)
    gpu("vp_conditional_writes",
        vp(vec="MOV", vtemp=0, ccupdate=True, s0="v1"),
        vp(vec="MOV", vout=1, s0="r2", cond="GT"),
        vp(vec="MOV", vout=2, s0="r2", cond="LE", ccswz="wzyx"),
        vp(vec="MOV", vout=7, s0="r2", cond="FL"),
        vp(vec="MOV", vout=8, s0="r2", cond="TR"),
        vp(sca="MOV", sout=9, s2="r3.x", cond="NE", ccswz="xxxx"),
        vp(vec="MOV", vtemp=6, ccupdate=True, ccreg=1, s0="r3"),
        vp(vec="MOV", vout=10, s0="r2", cond="EQ", ccreg=1, ccswz="zzzz"),
        inputs={1: cc_in, 2: vec(5.0, 6.0, 7.0, 8.0), 3: vec(9.0, 0, 0, 0)},
        outs=[("col0", (0.0, 0.0, 7.0, 1.0), EXACT), ("col1", (5.0, 0.0, 7.0, 8.0), EXACT),
              ("t0", (0.0, 0.0, 0.0, 1.0), EXACT), ("t1", (5.0, 6.0, 7.0, 8.0), EXACT),
              ("t2", vec(9.0), EXACT), ("t3", (5.0, 6.0, 7.0, 8.0), EXACT)])
    gpu("vp_saturate",
        vp(vec="MOV", vout=1, s0="v1", sat=True),
        vp(sca="MOV", sout=2, s2="v2.x", sat=True),
        outs=[("col0", lanes(fsat, v1), EXACT), ("col1", vec(0.0), EXACT)])
    # Output mapping: t9 is o[6], fog is o[5].x; o[3] and o[4] go nowhere.
    gpu("vp_output_mapping",
        vp(vec="MOV", vout=6, s0="v1"),
        vp(vec="MOV", vout=5, s0="v2"),
        vp(vec="MOV", vout=15, s0="v3"),
        vp(vec="MOV", vout=3, s0="v3"),
        outs=[("t9", v1, EXACT), ("fog", vec(v2[0]), EXACT), ("t8", v3, EXACT), ("col0", (0.0, 0.0, 0.0, 1.0), EXACT)])
    # Position: the harness reads SV_Position's z and w (w as Direct3D gives it).
    C.append(VpCase("vp_position_scale_offset", vp_program(vp_mov_pos()), inputs={},
                    posscale=(1.0, 1.0, 0.5, 1.0), posoffset=(0.0, 0.0, 0.25, 0.0),
                    outs=[("pos", (None, None, 0.5, 1.0), EXACT)]))

    # Calls 8 and 9 deep. Slot 1 calls subroutine 0; subroutine k counts its entry in r0, calls
    # k + 1, and counts its return in r2. Eight return addresses fit; a ninth overwrites the last,
    # so one return is lost.
    def call_chain(depth):
        body = []
        sub = []
        first = 3
        slot = first
        for k in range(depth):
            sub.append(slot)
            slot += 3 if k + 1 < depth else 2
        end_slot = slot
        insns = [vp_mov_pos(), vp(sca="CAL", smask="", cond="TR", target=first),
                 vp(sca="BRA", smask="", cond="TR", target=end_slot)]
        for k in range(depth):
            insns.append(vp(vec="ADD", vtemp=0, s0="r0", s2="v1"))
            if k + 1 < depth:
                insns.append(vp(sca="CAL", smask="", cond="TR", target=sub[k + 1]))
            insns.append(vp(vec="ADD", vtemp=2, s0="r2", s2="v1", sca="RET", smask="", cond="TR"))
        insns.append(vp(vec="MOV", vout=1, s0="r2"))
        insns.append(vp(vec="MOV", vout=2, s0="r0"))
        return vp_program(*insns)
    C.append(VpCase("vp_call_depth_8", call_chain(8), inputs={1: vec(1.0)},
                    outs=[("col0", vec(8.0), EXACT), ("col1", vec(8.0), EXACT)]))
    C.append(VpCase("vp_call_depth_9", call_chain(9), inputs={1: vec(1.0)},
                    outs=[("col0", vec(8.0), EXACT), ("col1", vec(9.0), EXACT)]))
    C.append(VpCase("vp_ret_empty_stack", vp_program(
        vp_mov_pos(), vp(vec="MOV", vout=1, s0="v1"), vp(sca="RET", smask="", cond="TR"),
        vp(vec="MOV", vout=1, s0="v2")), inputs={1: vec(1.0), 2: vec(2.0)}, outs=[("col0", vec(1.0), EXACT)]))
    C.append(VpCase("vp_branch", vp_program(
        vp_mov_pos(),
        vp(vec="MOV", vtemp=0, ccupdate=True, s0="v1"),
        vp(sca="BRA", smask="", cond="GT", ccswz="xxxx", target=4),
        vp(vec="MOV", vout=1, s0="v2"),
        vp(sca="BRA", smask="", cond="LT", ccswz="yyyy", target=6),
        vp(vec="MOV", vout=2, s0="v2"),
        vp(vec="MOV", vout=7, s0="v3")),
        inputs={1: vec(1.0, 1.0, 0, 0), 2: vec(2.0), 3: vec(3.0)},
        outs=[("col0", (0.0, 0.0, 0.0, 1.0), EXACT), ("col1", vec(2.0), EXACT), ("t0", vec(3.0), EXACT)]))
    # An endless loop ends after 16,384 iterations; blocks run in order within one, so the first
    # iteration runs the loop's block too.
    C.append(VpCase("vp_iteration_cap", vp_program(
        vp_mov_pos(),
        vp(vec="ADD", vtemp=0, s0="r0", s2="v1"),
        vp(vec="MOV", vout=1, s0="r0", sca="BRA", smask="", cond="TR", target=1),
        vp(vec="MOV", vout=2, s0="v1")),
        inputs={1: vec(1.0)}, outs=[("col0", vec(16384.0), EXACT), ("col1", (0.0, 0.0, 0.0, 1.0), EXACT)]))
    # Targets are slots of the whole image: a program at slot 40 branches within itself.
    C.append(VpCase("vp_start_slot_rebased", vp_program(
        vp_mov_pos(),
        vp(sca="BRA", smask="", cond="TR", target=43),
        vp(vec="MOV", vout=1, s0="v2"),
        vp(vec="MOV", vout=2, s0="v1")), start_slot=40, inputs={1: vec(1.0), 2: vec(2.0)},
        outs=[("col0", (0.0, 0.0, 0.0, 1.0), EXACT), ("col1", vec(1.0), EXACT)]))
    # A target outside the program ends it.
    C.append(VpCase("vp_target_outside", vp_program(
        vp_mov_pos(),
        vp(vec="MOV", vout=1, s0="v1"),
        vp(sca="BRA", smask="", cond="TR", target=200),
        vp(vec="MOV", vout=1, s0="v2")), inputs={1: vec(1.0), 2: vec(2.0)}, outs=[("col0", vec(1.0), EXACT)]))
    C.append(VpCase("vp_vertex_texture", vp_program(
        vp_mov_pos(),
        vp(vec="TXL", vout=1, s0="v1", unit=1),
        vp(vec="TXL", vout=2, s0="v1", unit=2)),
        vtex_mask=0x2, inputs={1: vec(0.125, 0.375, 0, 0)}, textures=[(1, "mip8")],
        outs=[("col0", mip_texel(8, 0, 0.125, 0.375), EXACT), ("col1", vec(0.0), EXACT)]))
    C.append(VpCase("vp_compact_inputs", vp_program(
        vp_mov_pos(), vp(vec="MOV", vtemp=1, s0="v9"), vp(vec="ADD", vout=1, s0="v3", s2="r1")),
        compact=1, inputs={3: vec(1.0), 9: vec(0.5)}, outs=[("col0", vec(1.5), EXACT)]))

    # Compile-only programs: every opcode (unhandled too), every condition, flow shapes.
    def compile_only(name, words, **kw):
        C.append(VpCase(name, words, **kw))
    for op in range(1, 32):
        if VP_VEC[op] != "ARL":
            compile_only("vp_vec_op_%d" % op, vp_program(
                vp(vec=VP_VEC[op], vout=1, vtemp=3, s0="v1", s1="r2", s2="c4", unit=op & 3)), vtex_mask=0xF)
    for op in range(1, 32):
        compile_only("vp_sca_op_%d" % op, vp_program(vp(sca=VP_SCA[op], sout=1, stemp=3, s2="v1.y", target=0)))
    for name, cond in CONDS.items():
        compile_only("vp_cond_%s" % name, vp_program(
            vp(vec="MOV", vout=1, vtemp=2, s0="v1", cond=name, ccswz="wxzy", ccupdate=True, ccreg=1),
            vp(sca="EX2", sout=2, s2="r2", cond=name, ccswz="yyzz"),
            vp(sca="BRA", smask="", cond=name, target=0)))
    compile_only("vp_all_modifiers", vp_program(
        vp(vec="MAD", vout=3, vtemp=31, sat=True, s0="-|v15.wzyx|", s1="|r31.x|", s2="-c[a1.w+511].zzzz",
           cond="NE", ccreg=1, ccswz="yzwx", ccupdate=True, vmask="xz"),
        vp(vec="ARL", vmask="yzw", areg=1, s0="-|c[a1.w+12]|"),
        vp(sca="RSQ", sout=4, stemp=30, s2="-|c[a0.y+3]|.w", cond="GE", ccreg=1, smask="yw", sat=True)))
    compile_only("vp_compact_empty_mask", vp_program(vp(vec="MOV", vout=1, s0="c0")), compact=1, allowed=0)
    compile_only("vp_compact_refused_mask", vp_program(vp(vec="MOV", vout=1, s0="v5")), compact=1, allowed=0x1)
    compile_only("vp_malformed_flow", vp_program(
        vp(sca="BRA", smask="", cond="EQ", target=1023),
        vp(sca="CAL", smask="", cond="TR", target=0),
        vp(sca="BRB", smask=""), vp(sca="CLB", smask=""),
        vp(sca="RET", smask="", cond="LT", ccreg=1)))
    compile_only("vp_no_end_bit", vp_program(vp(vec="MOV", vout=1, s0="v1"), vp(sca="BRA", smask="", target=0),
                                             end=False))
    # The benchmark's program: 100 instructions of vector and scalar work, conditional writes,
    # relative constants and two branches.
    ins = [vp_mov_pos(), vp(vec="ARL", vmask="xy", s0="v1")]
    for i in range(96):
        k = i % 6
        if k == 0:
            ins.append(vp(vec="DP4", vtemp=i % 16, s0="r%d" % ((i + 1) % 16), s1="c[a0.x+%d]" % (i * 5 % 400),
                          sca="RSQ", stemp=(i + 3) % 16, smask="w", s2="r%d.x" % ((i + 2) % 16)))
        elif k == 1:
            ins.append(vp(vec="MAD", vout=7 + i % 8, s0="r%d" % (i % 16), s1="c%d" % (i * 7 % 500),
                          s2="r%d.yzwx" % ((i + 5) % 16), cond="GT", ccswz="xyzw"))
        elif k == 2:
            ins.append(vp(vec="MUL", vtemp=(i + 4) % 16, ccupdate=True, s0="v%d" % (i % 16), s1="r%d" % (i % 16),
                          sca="EX2", sout=1, smask="x", s2="-r%d.y" % ((i + 1) % 16)))
        elif k == 3:
            ins.append(vp(vec="ADD", vtemp=(i + 2) % 16, vmask="xyz", s0="r%d" % (i % 16), s2="-|c[a0.y+%d]|" % (i % 90),
                          sat=True))
        elif k == 4:
            ins.append(vp(vec="MAX", vtemp=(i + 6) % 16, s0="r%d" % (i % 16), s1="r%d.wzyx" % ((i + 9) % 16),
                          sca="RCP", stemp=(i + 7) % 16, smask="y", s2="r%d.z" % (i % 16), cond="LE", ccswz="wzyx"))
        else:
            ins.append(vp(vec="SGE", vtemp=(i + 1) % 16, s0="r%d" % (i % 16), s1="c%d" % (i % 300),
                          sca="LG2", sout=2, smask="z", s2="|r%d.w|" % ((i + 3) % 16)))
        if i == 40:
            ins.append(vp(sca="BRA", smask="", cond="GT", ccswz="xxxx", target=60))
        if i == 70:
            ins.append(vp(sca="BRA", smask="", cond="LT", ccswz="yyyy", target=90))
    C.append(VpCase("bench_vp_100", vp_program(*ins)))
    return C


# ---- fragment-program cases

def fp_cases():
    C = []
    c0 = vec(0.5, -1.5, 2.0, 0.25)
    c1 = vec(-0.25, 3.0, 0.75, -2.0)
    tc0 = vec(1.5, -2.0, 0.25, 4.0)
    tc1 = vec(-3.0, 0.5, 8.0, -0.125)
    base_in = {"col0": vec(0.25, 0.5, 0.75, 1.0), "col1": vec(0.125, 0.375, 0.625, 0.875), "tc0": tc0,
               "tc1": tc1, "fog": vec(0.5, 0.0, 0.0, 0.0)}

    def lanes(f, *vs):
        return tuple(f(*xs) for xs in zip(*vs))

    # GPU cases: texture coordinates 0-3 are copied to r10-r13 first (an instruction names one
    # input register, so operations on two inputs read them from temporaries).
    def gpu(name, items, outs=(), inputs=base_in, **kw):
        pre = [Fp("MOV", "r%d" % (10 + k), ["tc%d" % k]) for k in range(4) if "tc%d" % k in inputs]
        C.append(FpCase(name, fp_assemble(pre + items), inputs=inputs, outs=list(outs), **kw))

    # Every input register reads exactly what the vertex stage wrote (a MOV round trip).
    gpu("fp_input_table", [
        Fp("MOV", "r0", ["col0"]), Fp("MOV", "r2", ["col1"]), Fp("MOV", "r3", ["tc0"]), Fp("MOV", "r4", ["fog"])],
        outs=[("t0", base_in["col0"], EXACT), ("t1", base_in["col1"], EXACT), ("t2", tc0, EXACT),
              ("t3", base_in["fog"], EXACT)])
    more_in = dict(base_in)
    for i in range(2, 10):
        more_in["tc%d" % i] = vec(float(i), float(i) + 0.5, -float(i), 0.25 * i)
    gpu("fp_input_table_tc", [
        Fp("MOV", "r0", ["tc9"]), Fp("MOV", "r2", ["tc8"]), Fp("MOV", "r3", ["tc5"]), Fp("MOV", "r4", ["zero"])],
        inputs=more_in, outs=[("t0", more_in["tc9"], EXACT), ("t1", more_in["tc8"], EXACT),
                              ("t2", more_in["tc5"], EXACT), ("t3", vec(0.0), EXACT)])
    gpu("fp_input_colour_saturated_and_face", [Fp("MOV", "r0", ["col0"]), Fp("MOV", "r2", ["face"])],
        inputs={"col0": vec(-0.5, 1.5, 0.5, 2.0)}, outs=[("t0", (0.0, 1.0, 0.5, 1.0), EXACT), ("t1", vec(1.0), EXACT)])
    gpu("fp_back_face", [Fp("MOV", "r0", ["face"])], inputs={}, back=True, outs=[("t0", vec(-1.0), EXACT)])
    # Window position as Direct3D gives it (pixel centre, depth, clip w) and the perspective divide.
    gpu("fp_position_and_perspective", [Fp("MOV", "r0", ["pos"]), Fp("MOV", "r2", ["tc4"], persp=True)],
        inputs={"tc4": vec(1.0, 2.0, 4.0, 8.0)}, pos_w=4.0, pos_z=0.25,
        outs=[("t0", (0.5, 0.5, 0.25, 4.0), EXACT), ("t1", (0.25, 0.5, 1.0, 2.0), EXACT)])
    for table in (1, 0):
        gpu("fp_arith_%s" % ("table" if table else "inline"), [
            Fp("MUL", "r0", ["tc0", "c"], const=c0),
            Fp("ADD", "r2", ["tc0", "c"], const=c1),
            Fp("MAD", "r3", ["r10", "r11", "c"], const=c0),
            Fp("MIN", "r4", ["r10", "r11"])], table=table,
            outs=[("t0", lanes(fmul, tc0, c0), EXACT), ("t1", lanes(fadd, tc0, c1), EXACT),
                  ("t2", lanes(lambda a, b, c: fadd(fmul(a, b), c), tc0, tc1, c0), EXACT),
                  ("t3", lanes(min, tc0, tc1), EXACT)])
    gpu("fp_round_trip_constant_inline", [Fp("MOV", "r0", ["c"], const=(16777216.0, 0.1, -2.9e38, 1e-30))],
        inputs={}, table=0, outs=[("t0", (16777216.0, f32(0.1), f32(-2.9e38), f32(1e-30)), EXACT)])
    gpu("fp_constant_sanitised", [Fp("MOV", "r0", ["c"], const=(3.1e38, -INF, NAN, 2.5))],
        inputs={}, outs=[("t0", (0.0, 0.0, 0.0, 2.5), EXACT)])

    def dot(a, b, n):
        s = fmul(a[0], b[0])
        for i in range(1, n):
            s = fadd(s, fmul(a[i], b[i]))
        return s
    gpu("fp_dots_max", [
        Fp("DP3", "r0", ["r10", "r11"]), Fp("DP4", "r2", ["r10", "r11"]), Fp("DP2", "r3", ["r10", "r11"]),
        Fp("MAX", "r4", ["r10", "r11"])],
        outs=[("t0", vec(dot(tc0, tc1, 3)), EXACT), ("t1", vec(dot(tc0, tc1, 4)), EXACT),
              ("t2", vec(dot(tc0, tc1, 2)), EXACT), ("t3", lanes(max, tc0, tc1), EXACT)])
    sa, sb = vec(1.0, -2.0, 3.0, 0.0), vec(1.0, 2.0, -3.0, -0.0)
    gpu("fp_set_on_1", [
        Fp("SLT", "r0", ["c", "tc1"], const=sa), Fp("SGE", "r2", ["c", "tc1"], const=sa),
        Fp("SLE", "r3", ["c", "tc1"], const=sa), Fp("SGT", "r4", ["c", "tc1"], const=sa)],
        inputs={"tc1": sb},
        outs=[("t0", lanes(lambda a, b: float(a < b), sa, sb), EXACT),
              ("t1", lanes(lambda a, b: float(a >= b), sa, sb), EXACT),
              ("t2", lanes(lambda a, b: float(a <= b), sa, sb), EXACT),
              ("t3", lanes(lambda a, b: float(a > b), sa, sb), EXACT)])
    fr = vec(1.25, -1.25, 3.0, -0.5)
    gpu("fp_set_on_2_frc_flr", [
        Fp("SNE", "r0", ["c", "tc1"], const=sa), Fp("SEQ", "r2", ["c", "tc1"], const=sa),
        Fp("FRC", "r3", ["tc0"]), Fp("FLR", "r4", ["tc0"])],
        inputs={"tc1": sb, "tc0": fr},
        outs=[("t0", lanes(lambda a, b: float(a != b), sa, sb), EXACT),
              ("t1", lanes(lambda a, b: float(a == b), sa, sb), EXACT),
              ("t2", lanes(lambda x: x - math.floor(x), fr), EXACT),
              ("t3", lanes(lambda x: float(math.floor(x)), fr), EXACT)])
    # LRP takes its operands in reverse: lerp(src2, src1, src0).
    t, a, b = vec(0.25, 0.5, 0.75, 1.0), vec(1.0, 2.0, 4.0, 8.0), vec(3.0, -2.0, 0.0, 16.0)
    gpu("fp_lrp_div_divsq", [
        Fp("LRP", "r0", ["r10", "r11", "r12"]),
        Fp("DIV", "r2", ["r11", "r10.w"]),
        Fp("DIVSQ", "r3", ["r11", "r10.y"]),
        Fp("DIVSQ", "r4", ["r13", "r10.y"])],
        inputs={"tc0": t, "tc1": a, "tc2": b, "tc3": vec(0.0)},
        outs=[("t0", lanes(lambda x, z, y: y + x * (z - y), t, a, b), ulps(2)), ("t1", a, EXACT),
              ("t2", lanes(lambda x: x / math.sqrt(0.5), a), ulps(8)), ("t3", vec(0.0), EXACT)])
    nv = (3.0, 4.0, 12.0)
    n = math.sqrt(sum(x * x for x in nv))
    gpu("fp_transcendental", [
        Fp("RCP", "r0.x", ["tc0.x"]), Fp("RSQ", "r0.y", ["tc0.y"]), Fp("EX2", "r0.z", ["tc0.z"]),
        Fp("LG2", "r0.w", ["tc0.w"]),
        Fp("SIN", "r2.x", ["tc1.x"]), Fp("COS", "r2.y", ["tc1.y"]), Fp("POW", "r2.z", ["tc1.z", "tc1.w"]),
        Fp("MOV", "r2.w", ["zero"]),
        Fp("NRM", "r3", ["col1"]),
        Fp("LIF", "r4", ["tc2"])],
        inputs={"tc0": vec(4.0, -16.0, 3.0, 8.0), "tc1": vec(0.5, -1.25, 2.0, 0.5),
                "col1": vec(nv[0] / 16, nv[1] / 16, nv[2] / 16, 0.5), "tc2": vec(0.0, 0.5, 0.0, 3.0)},
        outs=[("t0", (0.25, 0.25, 8.0, 3.0), (2.0 ** -21, 2.0 ** -21)),
              ("t1", (math.sin(0.5), math.cos(-1.25), math.sqrt(2.0), 0.0), (2.0 ** -11, 2.0 ** -20)),
              ("t2", (nv[0] / n, nv[1] / n, nv[2] / n, 1.0), (2.0 ** -20, 0)),
              ("t3", (1.0, 0.5, 8.0, 1.0), (0, 2.0 ** -20))])
    # Scales come before saturation.
    gpu("fp_scales", [
        Fp("MOV", "r0", ["tc0"], scale=2), Fp("MOV", "r2", ["tc0"], scale=0.125),
        Fp("MOV", "r3", ["col1"], scale=4, sat=True), Fp("MOV", "r4", ["tc0"], scale=0.5, sat=True)],
        outs=[("t0", lanes(lambda x: 2 * x, tc0), EXACT), ("t1", lanes(lambda x: x / 8, tc0), EXACT),
              ("t2", lanes(lambda x: fsat(4 * x), base_in["col1"]), EXACT),
              ("t3", lanes(lambda x: fsat(x / 2), tc0), EXACT)])
    C.append(FpCase("fp_scale_fields", fp_assemble([
        Fp("MOV", "r0", ["c"], scale=4, const=(1.0, 2.0, 3.0, 4.0)),
        Fp("MOV", "r2", ["c"], scale=8, const=(1.0, 2.0, 3.0, 4.0)),
        Fp("MOV", "r3", ["c"], scale=0.25, const=(1.0, 2.0, 3.0, 4.0)),
        Fp("MOV", "r4", ["c"], words=None, const=(1.0, 2.0, 3.0, 4.0))]),
        outs=[("t0", (4.0, 8.0, 12.0, 16.0), EXACT), ("t1", (8.0, 16.0, 24.0, 32.0), EXACT),
              ("t2", (0.25, 0.5, 0.75, 1.0), EXACT), ("t3", (1.0, 2.0, 3.0, 4.0), EXACT)]))
    # NaN outputs become 0; infinities pass.
    gpu("fp_nan_output", [
        Fp("RCP", "r5", ["zero.x"]),
        Fp("MUL", "r0.x", ["r5", "zero"]), Fp("ADD", "r0.y", ["r5", "col0"]), Fp("MOV", "r0.z", ["col0"]),
        Fp("MUL", "r0.w", ["r5", "zero"])],
        inputs={"col0": vec(0.25)}, outs=[("t0", (0.0, INF, 0.25, 0.0), EXACT)])
    gpu("fp_conditional", [
        Fp("MOV", None, ["tc0"], ccupdate=0),
        Fp("MOV", "r0", ["col0"]),
        Fp("MOV", "r0", ["tc1"], cond="GT"),
        Fp("MOV", "r2", ["col1"]),
        Fp("MOV", "r2", ["tc1"], cond="LE", ccswz="wzyx"),
        Fp("MOV", "r3", ["col1"]),
        Fp("MOV", "r3", ["tc1"], cond="FL"),
        Fp("ADD", "r4", ["tc0", "tc0"], ccupdate=1),
        Fp("MOV", "r4.zw", ["col0"], cond="LT", cctest=1, ccswz="xxxx")],
        inputs={"tc0": vec(-1.0, 0.0, 2.0, 3.0), "tc1": vec(5.0, 6.0, 7.0, 8.0),
                "col0": vec(0.25, 0.5, 0.75, 1.0), "col1": vec(0.125, 0.25, 0.375, 0.5)},
        outs=[("t0", (0.25, 0.5, 7.0, 8.0), EXACT), ("t1", (0.125, 0.25, 7.0, 8.0), EXACT),
              ("t2", (0.125, 0.25, 0.375, 0.5), EXACT), ("t3", (-2.0, 0.0, 0.75, 1.0), EXACT)])
    gpu("fp_kil_always", [Fp("MOV", "r0", ["col0"]), Fp("KIL")], discard=True)
    gpu("fp_kil_never", [Fp("MOV", "r0", ["col0"]), Fp("KIL", cond="FL")], inputs={"col0": vec(0.5)},
        outs=[("t0", vec(0.5), EXACT)])
    for name, tcv, killed in (("fp_kil_condition", vec(1.0, 1.0, -1.0, 1.0), True),
                              ("fp_kil_condition_false", vec(1.0, 1.0, 0.0, 1.0), False)):
        gpu(name, [Fp("MOV", None, ["tc0"], ccupdate=0), Fp("MOV", "r0", ["col0"]), Fp("KIL", cond="LT")],
            inputs={"tc0": tcv, "col0": vec(0.5)}, discard=killed, outs=[] if killed else [("t0", vec(0.5), EXACT)])

    def if_else(name, tc0v, expect):
        gpu(name, [
            Fp("MOV", None, ["tc0"], ccupdate=0),
            Fp("IF", cond="GT", ccswz="xxxx", else_label="else", end_label="end"),
            Fp("MOV", "r0", ["tc1"]),
            "else",
            Fp("MOV", "r0", ["col1"]),
            "end",
            Fp("ADD", "r0.w", ["r0", "col0"])],
            inputs={"tc0": tc0v, "tc1": vec(2.0), "col1": vec(0.5), "col0": vec(0.25)}, outs=[("t0", expect, EXACT)])
    if_else("fp_if_taken", vec(1.0), (2.0, 2.0, 2.0, 2.25))
    if_else("fp_if_else", vec(-1.0), (0.5, 0.5, 0.5, 0.75))
    gpu("fp_if_no_else", [
        Fp("MOV", "r0", ["col1"]), Fp("IF", cond="FL", end_label="end"), Fp("MOV", "r0", ["tc1"]), "end",
        Fp("MOV", "r0.w", ["col0"])],
        inputs={"tc1": vec(2.0), "col1": vec(0.5), "col0": vec(1.0)}, outs=[("t0", (0.5, 0.5, 0.5, 1.0), EXACT)])
    gpu("fp_loop_counts", [
        Fp("MOV", "r2", ["zero"]),
        Fp("LOOP", loop=(2, 7, 2), end_label="l1"), Fp("ADD", "r2.x", ["r2", "col0"]), "l1",
        Fp("REP", loop=(0, 3, 0), end_label="l2"), Fp("ADD", "r2.y", ["r2", "col0"]), "l2",
        Fp("LOOP", loop=(0, 10, 1), end_label="l3"), Fp("ADD", "r2.z", ["r2", "col0"]), Fp("BRK", cond="TR"), "l3",
        Fp("LOOP", loop=(5, 5, 1), end_label="l4"), Fp("ADD", "r2.w", ["r2", "col0"]), "l4",
        Fp("MOV", "r0", ["r2"])],
        inputs={"col0": vec(1.0)}, outs=[("t0", (3.0, 3.0, 1.0, 0.0), EXACT)])
    gpu("fp_break_on_condition", [
        Fp("MOV", "r2", ["zero"]),
        Fp("LOOP", loop=(0, 100, 1), end_label="l"),
        Fp("ADD", "r2.x", ["r2", "col0"]),
        Fp("SGE", None, ["r2", "tc0"], ccupdate=1),
        Fp("BRK", cond="GT", cctest=1, ccswz="xxxx"),
        "l",
        Fp("MOV", "r0", ["r2"])],
        inputs={"col0": vec(1.0), "tc0": vec(5.0)}, outs=[("t0", (5.0, 0.0, 0.0, 0.0), EXACT)])
    # Packing: every pack and unpack pair.
    pv, sv = vec(0.0, 0.25, 0.5, 1.0), vec(-1.0, -0.5, 0.5, 1.0)
    u16 = math.floor(0.25 * 65535 + 0.5) / 65535
    gpu("fp_pack_unpack", [
        Fp("PK4UB", "r5.x", ["tc0"]), Fp("UP4UB", "r0", ["r5.x"]),
        Fp("PK4B", "r5.y", ["tc1"]), Fp("UP4B", "r2", ["r5.y"]),
        Fp("PK2US", "r5.z", ["tc0"]), Fp("UP2US", "r3", ["r5.z"]),
        Fp("PK2H", "r5.w", ["tc2"]), Fp("UP2H", "r4", ["r5.w"])],
        inputs={"tc0": pv, "tc1": sv, "tc2": vec(0.5, -1024.0, 3.0, 3.0)},
        outs=[("t0", lanes(lambda x: math.floor(x * 255 + 0.5) / 255, pv), DIVIDED),
              ("t1", lanes(lambda x: max(-1.0, min(1.0, math.floor(x * 127 + 0.5) / 127)), sv), DIVIDED),
              ("t2", (0.0, u16, 0.0, u16), DIVIDED), ("t3", (0.5, -1024.0, 0.5, -1024.0), EXACT)])
    gpu("fp_pack_rounding", [
        Fp("PK4UB", "r5.x", ["tc0"]), Fp("UP4UB", "r0", ["r5.x"]),
        Fp("PK4B", "r5.y", ["tc1"]), Fp("UP4B", "r2", ["r5.y"])],
        inputs={"tc0": vec(-1.0, 2.0, 0.5 / 255, 1.4 / 255), "tc1": vec(-2.0, 2.0, 0.5 / 127, -0.5 / 127)},
        outs=[("t0", (0.0, 1.0, 1 / 255, 1 / 255), DIVIDED), ("t1", (-1.0, 1.0, 1 / 127, 0.0), DIVIDED)])

    def lin2srgb(c):
        c = fsat(c)
        return 12.92 * c if c < 0.0031308 else 1.055 * c ** (1 / 2.4) - 0.055

    def srgb2lin(c):
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    srgb_in = vec(0.0, 0.002, 0.25, 1.0)
    enc = [math.floor(lin2srgb(c) * 255 + 0.5) for c in srgb_in]
    gpu("fp_pack_srgb", [
        Fp("PKG", "r5.x", ["tc0"]), Fp("UP4UB", "r0", ["r5.x"]), Fp("UPG", "r2", ["r5.x"]),
        Fp("PK4UB", "r5.y", ["tc0"]), Fp("UPG", "r3", ["r5.y"])],
        inputs={"tc0": srgb_in},
        outs=[("t0", tuple(e / 255 for e in enc), DIVIDED),
              ("t1", tuple(srgb2lin(e / 255) for e in enc), (2.0 ** -16, 2.0 ** -16)),
              ("t2", tuple(srgb2lin(math.floor(c * 255 + 0.5) / 255) for c in srgb_in), (2.0 ** -16, 2.0 ** -16))])
    # The output bank: half registers with control 0; the automatic choice; depth.
    gpu("fp_half_bank", [Fp("MOV", "h0", ["col0"]), Fp("MOV", "h4", ["col1"]), Fp("MOV", "r2", ["tc0"])],
        control=0, outs=[("t0", base_in["col0"], EXACT), ("t1", base_in["col1"], EXACT)])
    gpu("fp_half_bank_auto", [Fp("MOV", "h0", ["col0"])], inputs={"col0": base_in["col0"]}, control=-1,
        outs=[("t0", base_in["col0"], EXACT)])
    gpu("fp_full_bank_four", [Fp("MOV", "r0", ["col0"]), Fp("MOV", "r2", ["col1"]), Fp("MOV", "r3", ["tc0"]),
                              Fp("MOV", "r4", ["tc1"]), Fp("MOV", "h4", ["fog"])],
        outs=[("t0", base_in["col0"], EXACT), ("t1", base_in["col1"], EXACT), ("t2", tc0, EXACT), ("t3", tc1, EXACT)])
    gpu("fp_depth_output", [Fp("MOV", "r0", ["col0"]), Fp("MOV", "r1.z", ["tc0.x"])], control=0x4E,
        inputs={"col0": vec(0.5), "tc0": vec(0.75)}, outs=[("t0", vec(0.5), EXACT)], depth=0.75)
    gpu("fp_depth_output_saturated", [Fp("MOV", "r0", ["col0"]), Fp("MOV", "r1.z", ["tc0.x"])], control=0x42,
        inputs={"col0": vec(0.5), "tc0": vec(1.5)}, outs=[("t0", vec(0.5), EXACT)], depth=1.0)
    # Texture fetches: a colour per mip level; projection, level and bias (the harness gives tc0 a
    # slope of one level-0 texel per pixel, so the implicit level is 0).
    gpu("fp_tex_txp_txl_txb", [
        Fp("TEX", "r0", ["tc0"], unit=0), Fp("TXP", "r2", ["tc1"], unit=0),
        Fp("TXL", "r3", ["r10", "r12.x"], unit=0), Fp("TXB", "r4", ["r10", "r12.y"], unit=0)],
        inputs={"tc0": vec(0.3125, 0.5625, 0, 0), "tc1": vec(0.625, 1.125, 0, 2.0), "tc2": vec(2.0, 1.0, 0, 0)},
        grads={"tc0": (0.125, 0.0, 0, 0)}, textures={0: ("mip8", "nearest")},
        outs=[("t0", mip_texel(8, 0, 0.3125, 0.5625), EXACT), ("t1", mip_texel(8, 0, 0.3125, 0.5625), EXACT),
              ("t2", mip_texel(8, 2, 0.3125, 0.5625), EXACT), ("t3", mip_texel(8, 1, 0.3125, 0.5625), EXACT)])
    gpu("fp_tex_cube_3d", [
        Fp("TEX", "r0", ["tc0"], unit=1), Fp("TEX", "r2", ["tc1"], unit=2), Fp("TEX", "r3", ["tc2"], unit=3),
        Fp("TXL", "r4", ["r11", "zero.x"], unit=2)],
        cube=0x2, volume=0x4,
        inputs={"tc0": vec(-1.0, 0.25, -0.25, 0), "tc1": vec(0.125, 0.375, 0.625, 0), "tc2": vec(0.375, 0.625, 0, 0)},
        textures={1: ("cube4", "nearest"), 2: ("vol4", "nearest"), 3: ("mip8", "nearest")},
        outs=[("t0", cube_texel(4, -1.0, 0.25, -0.25), EXACT), ("t1", vol_texel(4, 0.125, 0.375, 0.625), EXACT),
              ("t2", mip_texel(8, 0, 0.375, 0.625), EXACT), ("t3", vol_texel(4, 0.125, 0.375, 0.625), EXACT)])
    # Depth comparison for all eight functions: a point sample and the four-sample (PCF) form.
    dgrid = [[0.125, 0.375], [0.625, 0.875]]  # [y][x]
    ref = 0.5
    for func in range(8):
        def cmp(d, func=func):
            return [0.0, float(d < ref), float(d == ref), float(d <= ref), float(d > ref), float(d != ref),
                    float(d >= ref), 1.0][func]
        point = cmp(dgrid[0][1])
        px, py = 0.625 * 2 - 0.5, 0.375 * 2 - 0.5
        bx, by = math.floor(px), math.floor(py)
        fx, fy = px - bx, py - by

        def at(x, y):
            return cmp(dgrid[min(max(y, 0), 1)][min(max(x, 0), 1)])
        c = [at(bx, by), at(bx + 1, by), at(bx, by + 1), at(bx + 1, by + 1)]
        pcf = (c[0] * (1 - fx) + c[1] * fx) * (1 - fy) + (c[2] * (1 - fx) + c[3] * fx) * fy
        gpu("fp_depth_compare_%d" % func, [Fp("TEX", "r0", ["tc0"], unit=0), Fp("TXP", "r2", ["tc1"], unit=1)],
            dc={0: (1, func, 0, 0, 0, 0), 1: (1, func, 1, 0, 0, 0)},
            inputs={"tc0": vec(0.75, 0.25, ref, 0), "tc1": vec(0.625 * 2, 0.375 * 2, ref * 2, 2.0)},
            textures={0: ("depth2", "nearest"), 1: ("depth2", "nearest")},
            outs=[("t0", vec(point), EXACT), ("t1", vec(pcf), (2.0 ** -20, 0))])
    gpu("fp_depth_compare_texel_coords", [Fp("TEX", "r0", ["tc0"], unit=0), Fp("TEX", "r2", ["tc1"], unit=1)],
        dc={0: (1, 3, 0, 1, 4, 2), 1: (1, 6, 0, 1, 0, 0)}, inputs={"tc0": vec(3.0, 0.5, 0.5, 0), "tc1": vec(0.5, 1.5, 0.5, 0)},
        textures={0: ("depth2", "nearest"), 1: ("depth2", "nearest")},
        outs=[("t0", vec(float(0.375 <= 0.5)), EXACT), ("t1", vec(float(0.625 >= 0.5)), EXACT)])
    # sRGB decoding of chosen channels and expansions (word 0's bit wins over a unit's flag).
    gt = mip_texel(8, 0, 0.3125, 0.5625)

    def dec(c):
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    gpu("fp_srgb_and_expand", [
        Fp("TEX", "r0", ["tc0"], unit=0), Fp("TEX", "r2", ["tc0"], unit=1, exp=True),
        Fp("TEX", "r3", ["tc0"], unit=2), Fp("TEX", "r4", ["tc0"], unit=3, exp=True)],
        srgb={0: 0x5, 1: 0xF, 3: 0x1}, expand={2: 0x13, 3: 0x2}, inputs={"tc0": vec(0.3125, 0.5625, 0, 0)},
        textures={u: ("mip8", "nearest") for u in range(4)},
        outs=[("t0", (dec(gt[0]), gt[1], dec(gt[2]), gt[3]), (2.0 ** -16, 2.0 ** -16)),
              ("t1", lanes(lambda x: 2 * x - 1, gt), EXACT),
              ("t2", ((math.floor(gt[0] * 65535 + 0.5) - 32768) / 32767,
                      (math.floor(gt[1] * 65535 + 0.5) - 32768) / 32767, gt[2], gt[3]), ulps(2)),
              ("t3", lanes(lambda x: 2 * x - 1, gt), EXACT)])
    gpu("fp_expand_8bit_skips_srgb_channels", [Fp("TEX", "r0", ["tc0"], unit=0)],
        srgb={0: 0x3}, expand={0: 0x06}, inputs={"tc0": vec(0.3125, 0.5625, 0, 0)}, textures={0: ("mip8", "nearest")},
        outs=[("t0", (dec(gt[0]), dec(gt[1]), (math.floor(gt[2] * 255 + 0.5) - 128) / 127, gt[3]),
               (2.0 ** -16, 2.0 ** -16))])
    # The alpha test for all eight functions on both return forms.
    for func in range(8):
        for multi in (False, True):
            alpha, aref = 0.5, 0.5
            passes = [False, alpha < aref, alpha == aref, alpha <= aref, alpha > aref, alpha != aref,
                      alpha >= aref, True][func]
            items = [Fp("MOV", "r0", ["col0"])] + ([Fp("MOV", "r2", ["col1"])] if multi else [])
            outs = [("t0", (0.25, 0.5, 0.75, alpha), EXACT)] + ([("t1", base_in["col1"], EXACT)] if multi else [])
            gpu("fp_alpha_test_%d_%s" % (func, "multi" if multi else "single"), items,
                inputs={"col0": (0.25, 0.5, 0.75, alpha), "col1": base_in["col1"]},
                alpha=(0x200 + func, aref), discard=not passes, outs=outs if passes else [])
    gpu("fp_alpha_test_reference_between_steps", [Fp("MOV", "r0", ["col0"])], inputs={"col0": (0, 0, 0, 0.5)},
        alpha=(0x204, f32(127.0 / 255.0)), outs=[("t0", (0.0, 0.0, 0.0, 0.5), EXACT)])

    # Compile-only: every opcode, every condition, flow shapes, outputs, texture forms.
    def compile_only(name, items, **kw):
        C.append(FpCase(name, fp_assemble(items), gpu=False, **kw))
    for op in range(0, 64):
        compile_only("fp_op_%d" % op, [Fp(op, "r0", ["tc0", "c", "h3"], unit=op & 15, const=(1.0, 2.0, 3.0, 4.0))],
                     cube=0x10, volume=0x20)
        compile_only("fp_op_%d_arrays" % op, [Fp(op, "h0", ["tc0", "r2", "c"], unit=op & 15)], table=0)
    for name in FP_CONDS:
        compile_only("fp_cond_%s" % name, [
            Fp("MOV", "r1", ["col0"], cond=name, ccswz="wzyx", cctest=1, ccupdate=0),
            Fp("KIL", cond=name, ccswz="yxwz"),
            Fp("IF", cond=name, end_label="e"), Fp("MOV", "r0", ["r1"], cond=name), "e",
            Fp("MOV", None, ["r1"], cond=name, ccupdate=1)])
    compile_only("fp_all_modifiers", [
        Fp("MAD", "r63.xw", ["-|tc9|.wzyx", "|h63.x|", "-c.zzzz"], sat=True, scale=0.25, cond="NE",
           ccswz="yzwx", cctest=1, ccupdate=1, persp=True),
        Fp("MUL", "h63", ["face", "-h1.y", "C3"], scale=8, cond="GE", ccupdate=0),
        Fp("ADD", None, ["-|fog|", "r1"], ccupdate=1),
        Fp("DP4", "r0", ["pos", "r63"])])
    nested = []
    for i in range(33):
        nested += [Fp("IF", cond="TR", end_label="e%d" % i), Fp("ADD", "r0", ["r0", "col0"])]
    for i in reversed(range(33)):
        nested += ["e%d" % i, Fp("MOV", "r%d" % (i % 5), ["r0"])]
    compile_only("fp_33_nested_blocks", nested)
    loops = []
    for i in range(12):
        loops += [Fp("LOOP" if i % 2 else "REP", loop=(i, i + 3, i % 3), end_label="l%d" % i),
                  Fp("ADD", "r0", ["r0", "col0"]), Fp("BRK", cond="LT")]
    for i in reversed(range(12)):
        loops += ["l%d" % i]
    loops += [Fp("MOV", "r2", ["r0"])]
    compile_only("fp_nested_loops", loops)
    compile_only("fp_malformed_flow", [
        Fp("IF", cond="TR", end_label=0), Fp("LOOP", end_label=16), Fp("CAL"), Fp("RET"), Fp(70), Fp(127),
        Fp("BRK", cond="TR"), Fp("IF", cond="TR", else_label=4096, end_label=1 << 31),
        Fp("MOV", "r0", ["col0"])])
    compile_only("fp_outputs_4_depth", [Fp("MOV", "r%d" % i, ["col0"]) for i in (0, 2, 3, 4)] +
                 [Fp("MOV", "r1.z", ["tc0"])], control=0x4E)
    compile_only("fp_outputs_4_half_depth", [Fp("MOV", "h%d" % i, ["col0"]) for i in (0, 4, 6, 8)] +
                 [Fp("MOV", "r1.z", ["tc0"])], control=0x0E)
    compile_only("fp_outputs_3", [Fp("MOV", "r%d" % i, ["col0"]) for i in (0, 2, 3)])
    compile_only("fp_outputs_2_half_auto", [Fp("MOV", "h%d" % i, ["col0"]) for i in (0, 4)], control=-1)
    compile_only("fp_outputs_1_depth", [Fp("MOV", "r0", ["col0"]), Fp("MOV", "r1.z", ["tc0"])], control=0x08)
    compile_only("fp_depth_compare_variants", [Fp("TEX", "r0", ["tc0"], unit=u) for u in range(4)] +
                 [Fp("TXP", "r2", ["tc1"], unit=4)],
                 dc={0: (1, 0, 0, 0, 0, 0), 1: (1, 7, 1, 1, 0, 0), 2: (1, 4, 1, 1, 64, 32), 3: (1, 5, 0, 1, 16, 16),
                     4: (1, 2, 1, 0, 0, 0)})
    compile_only("fp_depth_compare_separate_textures", [Fp("TEX", "r0", ["tc0"], unit=0),
                                                        Fp("TEX", "r2", ["tc1"], unit=5)],
                 cube=0x20, dc={0: (1, 6, 1, 1, 0, 0)})
    compile_only("fp_srgb_all_forms", [Fp(op, "r0", ["tc0", "r1"], unit=u) for op, u in
                                       (("TEX", 0), ("TXP", 1), ("TXL", 2), ("TXB", 3))],
                 srgb={0: 0xF, 1: 0x7, 2: 0x1, 3: 0x8}, expand={1: 0x18, 2: 0x1, 3: 0x8})
    compile_only("fp_srgb_all_forms_cube", [Fp(op, "r0", ["tc0", "r1"], unit=u) for op, u in
                                            (("TEX", 0), ("TXP", 1), ("TXL", 2), ("TXB", 3))],
                 cube=0x3, volume=0xC, srgb={0: 0xF, 1: 0x7, 2: 0x1, 3: 0x8}, expand={1: 0x18, 2: 0x1, 3: 0x8})
    compile_only("fp_constant_without_room", [Fp("MOV", "r0", ["c"])], )
    C[-1].program = C[-1].program[:16]
    compile_only("fp_type3_alone", [Fp("ADD", "r0", ["C3", "col0"])])
    compile_only("fp_type3_alone_inline", [Fp("ADD", "r0", ["C3", "col0"])], table=0)
    # The benchmark's program: 100 instructions, 20 constants, four fetches, an IF and a LOOP.
    items = [Fp("MOV", None, ["tc0"], ccupdate=0)]
    n = 1
    for i in range(97):
        k = i % 8
        if i == 30:
            items += [Fp("IF", cond="GT", ccswz="xxxx", else_label="else", end_label="endif")]
        if i == 40:
            items += ["else"]
        if i == 50:
            items += ["endif", Fp("LOOP", loop=(0, 4, 1), end_label="endloop")]
        if i == 60:
            items += ["endloop"]
        if k in (0, 4) and i < 80:
            items.append(Fp("MAD", "r%d" % (i % 12), ["r%d" % ((i + 1) % 12), "c", "tc%d" % (i % 8)],
                            const=(i * 0.5, 1.0 - i, 0.25, float(i))))
        elif k == 1:
            items.append(Fp("DP3", "r%d.x" % ((i + 2) % 12), ["r%d" % (i % 12), "r%d" % ((i + 3) % 12)]))
        elif k == 2 and i < 70:
            items.append(Fp("TEX", "r%d" % ((i + 4) % 12), ["tc%d" % (i % 8)], unit=(i // 8) % 4))
        elif k == 3:
            items.append(Fp("MUL", "r%d" % ((i + 5) % 12), ["r%d" % (i % 12), "-|r%d|.wzyx" % ((i + 6) % 12)],
                            cond="GE", ccswz="yyyy", sat=True))
        elif k == 5:
            items.append(Fp("RCP", "r%d.y" % ((i + 1) % 12), ["r%d.z" % (i % 12)], scale=2))
        elif k == 6:
            items.append(Fp("LRP", "r%d" % ((i + 7) % 12), ["r%d" % (i % 12), "r%d" % ((i + 1) % 12), "r%d" % ((i + 2) % 12)]))
        else:
            items.append(Fp("ADD", "r%d" % ((i + 3) % 12), ["r%d" % (i % 12), "col0"], ccupdate=1))
    items += [Fp("MOV", "r0", ["r1"]), Fp("MOV", "r2", ["r3"])]
    C.append(FpCase("bench_fp_100", fp_assemble(items), gpu=False))
    return C


def mip_texel(size, level, u, v):
    """Nearest texel of the harness's "mip" textures (size x size at level 0, halving)."""
    s = max(size >> level, 1)
    x = min(int(math.floor(u * s)), s - 1)
    y = min(int(math.floor(v * s)), s - 1)
    return ((x + 1) / 16.0, (y + 1) / 16.0, level / 8.0, 1.0)


def cube_texel(size, x, y, z):
    """Nearest texel of the harness's cube texture: face-major pattern."""
    ax, ay, az = abs(x), abs(y), abs(z)
    if ax >= ay and ax >= az:
        face, ma, sc, tc = (0 if x > 0 else 1), ax, (-z if x > 0 else z), -y
    elif ay >= az:
        face, ma, sc, tc = (2 if y > 0 else 3), ay, x, (z if y > 0 else -z)
    else:
        face, ma, sc, tc = (4 if z > 0 else 5), az, (x if z > 0 else -x), -y
    s = (sc / ma + 1) / 2
    t = (tc / ma + 1) / 2
    i = min(int(math.floor(s * size)), size - 1)
    j = min(int(math.floor(t * size)), size - 1)
    return ((i + 1) / 16.0, (j + 1) / 16.0, face / 8.0, 1.0)


def vol_texel(size, u, v, w):
    i = min(int(math.floor(u * size)), size - 1)
    j = min(int(math.floor(v * size)), size - 1)
    k = min(int(math.floor(w * size)), size - 1)
    return ((i + 1) / 16.0, (j + 1) / 16.0, k / 8.0, 0.5)



# ----------------------------------------------------------------------------------------------
# Scans, from the programs' raw form (the translators' decoders are not used)

def vp_scan(words):
    """Instruction count and input scan of a vertex program: (count, mask, supported, result)."""
    n = len(words) // 4
    count = 0
    for i in range(n):
        if words[4 * i + 3] & 1:
            count = i + 1
            break
    mask, supported = 0, 1
    for i in range(n):
        d0, d1, d2, d3 = words[4 * i:4 * i + 4]
        inp = (d1 >> 8) & 0xF
        srcs = [((d1 & 0xFF) << 9) | (d2 >> 23), (d2 >> 6) & 0x1FFFF, ((d2 & 0x3F) << 11) | (d3 >> 21)]
        vop, sop = (d1 >> 22) & 0x1F, (d1 >> 27) & 0x1F
        reads = []
        if (d3 >> 13) & 0xF and vop:
            if vop in (1, 13, 14, 15, 22, 25):
                reads += [0]
            elif vop == 3:
                reads += [0, 2]
            elif vop == 4:
                reads += [0, 1, 2]
            elif vop in (17, 21):
                pass
            elif vop in (2, 5, 6, 7, 8, 9, 10, 11, 12, 16, 18, 19, 20):
                reads += [0, 1]
            else:
                supported = 0
        if (d3 >> 17) & 0xF and sop:
            if 1 <= sop <= 7 or 13 <= sop <= 16:
                reads += [2]
            else:
                supported = 0
        for k in reads:
            if srcs[k] & 3 == 2:
                mask |= 1 << inp
        if d3 & 1:
            return count, (mask if supported else 0xFFFF), supported, i + 1
    return count, 0xFFFF, 0, -1


def fp_raw_walk(program, flow_carries):
    """Instructions of a fragment program from its bytes: (offset, carries, fits, end) each."""
    pos, out = 0, []
    while pos + 16 <= len(program):
        b = program[pos:pos + 16]
        flow = (b[10] >> 7) & 1
        carries = any(b[5 + 4 * k] & 3 == 2 for k in range(3)) and (flow_carries or not flow)
        fits = carries and pos + 32 <= len(program)
        end = b[1] & 1
        out.append((pos, carries, fits, end, flow, b))
        pos += 32 if carries else 16
        if end:
            break
    return out


def fp_scan(program):
    """Size, texture mask, hash and inline constants of a fragment program, from its bytes."""
    walk_types = fp_raw_walk(program, True)
    size = 0
    if walk_types and walk_types[-1][3]:
        pos, carries, fits = walk_types[-1][:3]
        size = pos + (32 if fits else 16)
    walk = fp_raw_walk(program, False)
    mask, h, offsets, values = 0, 0x811C9DC5, [], []
    for pos, carries, fits, end, flow, b in walk:
        op = b[2] & 0x3F
        unit = (b[3] >> 1) & 0xF
        if not flow and op in (23, 24, 25, 47, 49, 51, 52):
            mask |= 1 << unit
        for x in b:
            h = ((h ^ x) * 16777619) & 0xFFFFFFFF
        if fits:
            offsets.append(pos + 16)
            raw = program[pos + 16:pos + 32]
            v = []
            for k in range(4):
                w = raw[4 * k:4 * k + 4]
                bits = (w[2] << 24) | (w[3] << 16) | (w[0] << 8) | w[1]
                f = bitsf(bits)
                v.append(bits if not (math.isnan(f) or abs(f) > 3e38) else 0)
            values.append(v)
    ended = bool(walk) and walk[-1][3]
    return size, mask, h, offsets if ended else offsets, values, ended

# ----------------------------------------------------------------------------------------------
# Header output

def c_words(ws):
    return ", ".join("0x%08Xu" % w for w in ws)


def c_vec(v):
    return "{" + ", ".join("0x%08Xu" % (0x7FC00001 if x is None else fbits(f32(x) if isinstance(x, float) else float(x))) for x in v) + "}"


def emit(out):
    w = out.append
    w("// Generated by tests/gpu/rsx/rsx_ucode.py; do not edit. Regenerate with --write.")
    w("#pragma once")
    w("#include <cstdint>")
    w("")
    w("namespace rsx_ucode {")
    w("")
    w("// An expected output: float bits (0x7FC00001 = not checked), tolerance absolute and relative.")
    w("struct Expect { uint32_t field; uint32_t bits[4]; float tol_abs; float tol_rel; };")
    w("// A constant or an input register: index, float bits.")
    w("struct Const { uint32_t index; uint32_t bits[4]; };")
    w("struct Tex { uint32_t unit; const char *kind; const char *filter; };")
    w("struct VpCase {")
    w("    const char *name; const uint32_t *words; uint32_t word_count; uint32_t start_slot;")
    w("    uint32_t vtex_mask; int compact; uint32_t allowed; int gpu;")
    w("    const Const *inputs; uint32_t input_count; const Const *consts; uint32_t const_count;")
    w("    uint32_t posscale[4]; uint32_t posoffset[4];")
    w("    const Expect *outs; uint32_t out_count; const Tex *textures; uint32_t texture_count;")
    w("    int insn_count; uint32_t scan_mask; uint32_t scan_supported; int scan_result;")
    w("};")
    w("struct DepthCompare { uint32_t unit; uint8_t kind, func, bilinear, texel; uint16_t width, height; };")
    w("struct FpCase {")
    w("    const char *name; const uint8_t *bytes; uint32_t size; int64_t control; uint32_t cube, volume;")
    w("    int table; int gpu; const DepthCompare *dc; uint32_t dc_count; uint8_t srgb[16]; uint8_t expand[16];")
    w("    const Const *inputs; uint32_t input_count; const Const *grads; uint32_t grad_count;")
    w("    float pos_z, pos_w; int back;")
    w("    const Expect *outs; uint32_t out_count; int has_depth; float depth;")
    w("    const Tex *textures; uint32_t texture_count; uint32_t alpha_func; float alpha_ref; int discard;")
    w("    uint32_t program_size; uint32_t tex_mask; uint32_t hash; int ended;")
    w("    const uint32_t *const_offsets; const Const *const_values; uint32_t const_count;")
    w("};")
    w("")
    vps = vp_cases()
    for i, c in enumerate(vps):
        w("static const uint32_t vp_words_%d[] = {%s};" % (i, c_words(c.words)))
        if c.inputs:
            w("static const Const vp_in_%d[] = {%s};" % (i, ", ".join(
                "{%d, %s}" % (k, c_vec(v)) for k, v in sorted(c.inputs.items()))))
        if c.consts:
            w("static const Const vp_consts_%d[] = {%s};" % (i, ", ".join(
                "{%d, %s}" % (k, c_vec(v)) for k, v in sorted(c.consts.items()))))
        if c.outs:
            w("static const Expect vp_outs_%d[] = {%s};" % (i, ", ".join(
                "{%d, %s, %r, %r}" % (VP_OUT[f], c_vec(v), float(t[0]), float(t[1])) for f, v, t in c.outs)))
        if c.textures:
            w("static const Tex vp_tex_%d[] = {%s};" % (i, ", ".join('{%d, "%s", "nearest"}' % t for t in c.textures)))
    w("static const VpCase kVpCases[] = {")
    for i, c in enumerate(vps):
        w('    {"%s", vp_words_%d, %d, %d, 0x%X, %d, 0x%X, %d,' % (
            c.name, i, len(c.words), c.start_slot, c.vtex_mask, c.compact, c.allowed, int(bool(c.outs))))
        w("     %s, %d, %s, %d, %s, %s," % ("vp_in_%d" % i if c.inputs else "nullptr", len(c.inputs),
                                         "vp_consts_%d" % i if c.consts else "nullptr", len(c.consts),
                                         c_vec(c.posscale), c_vec(c.posoffset)))
        w("     %s, %d, %s, %d, %d, 0x%X, %d, %d}," % (("vp_outs_%d" % i if c.outs else "nullptr", len(c.outs),
                                                "vp_tex_%d" % i if c.textures else "nullptr", len(c.textures))
                                               + vp_scan(c.words)))
    w("};")
    w("")
    fps = fp_cases()
    names = set()
    for i, c in enumerate(fps):
        assert c.name not in names, c.name
        names.add(c.name)
        w("static const uint8_t fp_bytes_%d[] = {%s};" % (i, ", ".join("0x%02X" % b for b in c.program)))
        if c.outs:
            w("static const Expect fp_outs_%d[] = {%s};" % (i, ", ".join(
                "{%s, %s, %r, %r}" % (f[1:], c_vec(v), float(t[0]), float(t[1])) for f, v, t in c.outs)))
        _, _, _, offsets, values, _ = fp_scan(c.program)
        if offsets:
            w("static const uint32_t fp_koff_%d[] = {%s};" % (i, ", ".join(str(o) for o in offsets)))
            w("static const Const fp_kval_%d[] = {%s};" % (i, ", ".join(
                "{%d, {%s}}" % (k, ", ".join("0x%08Xu" % b for b in v)) for k, v in enumerate(values))))
        if c.inputs:
            w("static const Const fp_in_%d[] = {%s};" % (i, ", ".join(
                "{%d, %s}" % (FP_INPUTS[k], c_vec(v)) for k, v in sorted(c.inputs.items(), key=lambda kv: FP_INPUTS[kv[0]]))))
        if c.grads:
            w("static const Const fp_grad_%d[] = {%s};" % (i, ", ".join(
                "{%d, %s}" % (FP_INPUTS[k], c_vec(v)) for k, v in sorted(c.grads.items()))))
        if c.dc:
            w("static const DepthCompare fp_dc_%d[] = {%s};" % (i, ", ".join(
                "{%d, %d, %d, %d, %d, %d, %d}" % ((u,) + tuple(d)) for u, d in sorted(c.dc.items()))))
        if c.textures:
            w("static const Tex fp_tex_%d[] = {%s};" % (i, ", ".join(
                '{%d, "%s", "%s"}' % (u, k, f) for u, (k, f) in sorted(c.textures.items()))))
    w("static const FpCase kFpCases[] = {")
    for i, c in enumerate(fps):
        srgb = [(c.srgb or {}).get(u, 0) for u in range(16)]
        expand = [(c.expand or {}).get(u, 0) for u in range(16)]
        w('    {"%s", fp_bytes_%d, %d, %d, 0x%X, 0x%X, %d, %d, %s, %d, {%s}, {%s},' % (
            c.name, i, len(c.program), c.control, c.cube, c.volume, c.table, int(c.gpu),
            "fp_dc_%d" % i if c.dc else "nullptr", len(c.dc or {}), ", ".join(map(str, srgb)),
            ", ".join(map(str, expand))))
        w("     %s, %d, %s, %d, %r, %r, %d," % ("fp_in_%d" % i if c.inputs else "nullptr", len(c.inputs),
                                             "fp_grad_%d" % i if c.grads else "nullptr", len(c.grads),
                                             float(c.pos_z), float(c.pos_w), int(c.back)))
        size, mask, h, offsets, values, ended = fp_scan(c.program)
        w("     %s, %d, %d, %r, %s, %d, 0x%X, %r, %d," % (
            "fp_outs_%d" % i if c.outs else "nullptr", len(c.outs), int(c.depth is not None),
            float(c.depth or 0.0), "fp_tex_%d" % i if c.textures else "nullptr", len(c.textures),
            c.alpha[0] if c.alpha else 0, float(c.alpha[1]) if c.alpha else 0.0, int(c.discard)))
        w("     %d, 0x%X, 0x%08Xu, %d, %s, %s, %d}," % (
            size, mask, h, int(ended), "fp_koff_%d" % i if offsets else "nullptr",
            "fp_kval_%d" % i if values else "nullptr", len(values)))
    w("};")
    w("")
    w("}  // namespace rsx_ucode")
    return "\n".join(out) + "\n"


def main():
    text = emit([])
    if len(sys.argv) == 3 and sys.argv[1] == "--write":
        with open(sys.argv[2], "w") as f:
            f.write(text)
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            if f.read() != text:
                print("%s is not current: run rsx_ucode.py --write %s" % (sys.argv[2], sys.argv[2]))
                return 1
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
