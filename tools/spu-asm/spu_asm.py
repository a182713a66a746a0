#!/usr/bin/env python3
"""spu-asm: a small assembler for SPU test programs.

No SPU toolchain exists on our machines, so the test images of the SPU runtime are written in SPU
assembly and assembled here into 32-bit big-endian SPU ELF images (EM_SPU, 23), together with a C++
header that carries each image's fingerprints (the runtime's FNV-1a-64 with this system's start
value), its exported labels and its bytes.

The opcode table below is the published SPU instruction set's: 199 mnemonics, each with its
instruction form and opcode, encoded by form:

    RRR   op(4)  rt(7) rb(7) ra(7) rc(7)
    RR    op(11) rb(7) ra(7) rt(7)
    RI7   op(11) i7(7) ra(7) rt(7)
    RI8   op(10) i8(8) ra(7) rt(7)
    RI10  op(8)  i10(10) ra(7) rt(7)
    RI16  op(9)  i16(16) rt(7)
    RI18  op(7)  i18(18) rt(7)

Syntax (one instruction or directive per line; ';', '#' and '//' start comments):

    label:                      a label at the current address
    .org ADDR                   start a new loadable block at local-store address ADDR
    .word V[, V...]             literal words
    .fill COUNT, WORD           COUNT copies of WORD
    .align N                    pad with zero words to a multiple of N bytes
    .at ADDR                    pad with zero words up to ADDR (within the block)
    .bss SIZE                   a NOBITS section of SIZE bytes at the current address (ends the block)
    .entry LABEL                the ELF entry point (default: the first block's start)
    .export LABEL[, LABEL...]   labels written to the header

Operands are registers ($N, rN or $lr/$sp), numbers, labels and label+/-number sums. Relative
branch and load targets are written as the target address; the assembler forms the offsets.
Indirect branches take an 'e' or 'd' suffix for the interrupt-enable and -disable bits (bie, bisld,
irete, bize...). csflt/cuflt take the scale and encode 155 - scale; cflts/cfltu encode 173 - scale.
"""

import argparse
import os
import re
import struct
import sys

# ---- the instruction set -------------------------------------------------------------------------

FORM_WIDTH = {"RRR": 4, "RR": 11, "RI7": 11, "RI8": 10, "RI10": 8, "RI16": 9, "RI18": 7}

# mnemonic: (form, opcode, operand syntax)
OPCODES = {
    # loads and stores
    "lqd": ("RI10", 0x34, "rt_d_ra"), "lqx": ("RR", 0x1C4, "rt_ra_rb"), "lqa": ("RI16", 0x061, "rt_abs"),
    "lqr": ("RI16", 0x067, "rt_rel"), "stqd": ("RI10", 0x24, "rt_d_ra"), "stqx": ("RR", 0x144, "rt_ra_rb"),
    "stqa": ("RI16", 0x041, "rt_abs"), "stqr": ("RI16", 0x047, "rt_rel"),
    # insertion controls
    "cbd": ("RI7", 0x1F4, "rt_i7_ra"), "cbx": ("RR", 0x1D4, "rt_ra_rb"), "chd": ("RI7", 0x1F5, "rt_i7_ra"),
    "chx": ("RR", 0x1D5, "rt_ra_rb"), "cwd": ("RI7", 0x1F6, "rt_i7_ra"), "cwx": ("RR", 0x1D6, "rt_ra_rb"),
    "cdd": ("RI7", 0x1F7, "rt_i7_ra"), "cdx": ("RR", 0x1D7, "rt_ra_rb"),
    # constant formation
    "ilh": ("RI16", 0x083, "rt_i16"), "ilhu": ("RI16", 0x082, "rt_i16"), "il": ("RI16", 0x081, "rt_i16"),
    "ila": ("RI18", 0x21, "rt_i18"), "iohl": ("RI16", 0x0C1, "rt_i16"), "fsmbi": ("RI16", 0x065, "rt_i16"),
    # add, subtract, carry, borrow
    "ah": ("RR", 0x0C8, "rt_ra_rb"), "ahi": ("RI10", 0x1D, "rt_ra_i10"), "a": ("RR", 0x0C0, "rt_ra_rb"),
    "ai": ("RI10", 0x1C, "rt_ra_i10"), "sfh": ("RR", 0x048, "rt_ra_rb"), "sfhi": ("RI10", 0x0D, "rt_ra_i10"),
    "sf": ("RR", 0x040, "rt_ra_rb"), "sfi": ("RI10", 0x0C, "rt_ra_i10"), "addx": ("RR", 0x340, "rt_ra_rb"),
    "cg": ("RR", 0x0C2, "rt_ra_rb"), "cgx": ("RR", 0x342, "rt_ra_rb"), "sfx": ("RR", 0x341, "rt_ra_rb"),
    "bg": ("RR", 0x042, "rt_ra_rb"), "bgx": ("RR", 0x343, "rt_ra_rb"),
    # multiply
    "mpy": ("RR", 0x3C4, "rt_ra_rb"), "mpyu": ("RR", 0x3CC, "rt_ra_rb"), "mpyi": ("RI10", 0x74, "rt_ra_i10"),
    "mpyui": ("RI10", 0x75, "rt_ra_i10"), "mpya": ("RRR", 0xC, "rt_ra_rb_rc"), "mpyh": ("RR", 0x3C5, "rt_ra_rb"),
    "mpys": ("RR", 0x3C7, "rt_ra_rb"), "mpyhh": ("RR", 0x3C6, "rt_ra_rb"), "mpyhha": ("RR", 0x346, "rt_ra_rb"),
    "mpyhhu": ("RR", 0x3CE, "rt_ra_rb"), "mpyhhau": ("RR", 0x34E, "rt_ra_rb"),
    # bits and bytes
    "clz": ("RR", 0x2A5, "rt_ra"), "cntb": ("RR", 0x2B4, "rt_ra"), "fsmb": ("RR", 0x1B6, "rt_ra"),
    "fsmh": ("RR", 0x1B5, "rt_ra"), "fsm": ("RR", 0x1B4, "rt_ra"), "gbb": ("RR", 0x1B2, "rt_ra"),
    "gbh": ("RR", 0x1B1, "rt_ra"), "gb": ("RR", 0x1B0, "rt_ra"), "avgb": ("RR", 0x0D3, "rt_ra_rb"),
    "absdb": ("RR", 0x053, "rt_ra_rb"), "sumb": ("RR", 0x253, "rt_ra_rb"), "xsbh": ("RR", 0x2B6, "rt_ra"),
    "xshw": ("RR", 0x2AE, "rt_ra"), "xswd": ("RR", 0x2A6, "rt_ra"),
    # logical and select
    "and": ("RR", 0x0C1, "rt_ra_rb"), "andc": ("RR", 0x2C1, "rt_ra_rb"), "andbi": ("RI10", 0x16, "rt_ra_i10"),
    "andhi": ("RI10", 0x15, "rt_ra_i10"), "andi": ("RI10", 0x14, "rt_ra_i10"), "or": ("RR", 0x041, "rt_ra_rb"),
    "orc": ("RR", 0x2C9, "rt_ra_rb"), "orbi": ("RI10", 0x06, "rt_ra_i10"), "orhi": ("RI10", 0x05, "rt_ra_i10"),
    "ori": ("RI10", 0x04, "rt_ra_i10"), "orx": ("RR", 0x1F0, "rt_ra"), "xor": ("RR", 0x241, "rt_ra_rb"),
    "xorbi": ("RI10", 0x46, "rt_ra_i10"), "xorhi": ("RI10", 0x45, "rt_ra_i10"),
    "xori": ("RI10", 0x44, "rt_ra_i10"), "nand": ("RR", 0x0C9, "rt_ra_rb"), "nor": ("RR", 0x049, "rt_ra_rb"),
    "eqv": ("RR", 0x249, "rt_ra_rb"), "selb": ("RRR", 0x8, "rt_ra_rb_rc"), "shufb": ("RRR", 0xB, "rt_ra_rb_rc"),
    # shifts and rotates
    "shlh": ("RR", 0x05F, "rt_ra_rb"), "shlhi": ("RI7", 0x07F, "rt_ra_i7"), "shl": ("RR", 0x05B, "rt_ra_rb"),
    "shli": ("RI7", 0x07B, "rt_ra_i7"), "shlqbi": ("RR", 0x1DB, "rt_ra_rb"), "shlqbii": ("RI7", 0x1FB, "rt_ra_i7"),
    "shlqby": ("RR", 0x1DF, "rt_ra_rb"), "shlqbyi": ("RI7", 0x1FF, "rt_ra_i7"),
    "shlqbybi": ("RR", 0x1CF, "rt_ra_rb"), "roth": ("RR", 0x05C, "rt_ra_rb"), "rothi": ("RI7", 0x07C, "rt_ra_i7"),
    "rot": ("RR", 0x058, "rt_ra_rb"), "roti": ("RI7", 0x078, "rt_ra_i7"), "rotqby": ("RR", 0x1DC, "rt_ra_rb"),
    "rotqbyi": ("RI7", 0x1FC, "rt_ra_i7"), "rotqbybi": ("RR", 0x1CC, "rt_ra_rb"),
    "rotqbi": ("RR", 0x1D8, "rt_ra_rb"), "rotqbii": ("RI7", 0x1F8, "rt_ra_i7"), "rothm": ("RR", 0x05D, "rt_ra_rb"),
    "rothmi": ("RI7", 0x07D, "rt_ra_i7"), "rotm": ("RR", 0x059, "rt_ra_rb"), "rotmi": ("RI7", 0x079, "rt_ra_i7"),
    "rotqmby": ("RR", 0x1DD, "rt_ra_rb"), "rotqmbyi": ("RI7", 0x1FD, "rt_ra_i7"),
    "rotqmbybi": ("RR", 0x1CD, "rt_ra_rb"), "rotqmbi": ("RR", 0x1D9, "rt_ra_rb"),
    "rotqmbii": ("RI7", 0x1F9, "rt_ra_i7"), "rotmah": ("RR", 0x05E, "rt_ra_rb"),
    "rotmahi": ("RI7", 0x07E, "rt_ra_i7"), "rotma": ("RR", 0x05A, "rt_ra_rb"), "rotmai": ("RI7", 0x07A, "rt_ra_i7"),
    # compares
    "heq": ("RR", 0x3D8, "ra_rb"), "heqi": ("RI10", 0x7F, "ra_i10"), "hgt": ("RR", 0x258, "ra_rb"),
    "hgti": ("RI10", 0x4F, "ra_i10"), "hlgt": ("RR", 0x2D8, "ra_rb"), "hlgti": ("RI10", 0x5F, "ra_i10"),
    "ceqb": ("RR", 0x3D0, "rt_ra_rb"), "ceqbi": ("RI10", 0x7E, "rt_ra_i10"), "ceqh": ("RR", 0x3C8, "rt_ra_rb"),
    "ceqhi": ("RI10", 0x7D, "rt_ra_i10"), "ceq": ("RR", 0x3C0, "rt_ra_rb"), "ceqi": ("RI10", 0x7C, "rt_ra_i10"),
    "cgtb": ("RR", 0x250, "rt_ra_rb"), "cgtbi": ("RI10", 0x4E, "rt_ra_i10"), "cgth": ("RR", 0x248, "rt_ra_rb"),
    "cgthi": ("RI10", 0x4D, "rt_ra_i10"), "cgt": ("RR", 0x240, "rt_ra_rb"), "cgti": ("RI10", 0x4C, "rt_ra_i10"),
    "clgtb": ("RR", 0x2D0, "rt_ra_rb"), "clgtbi": ("RI10", 0x5E, "rt_ra_i10"), "clgth": ("RR", 0x2C8, "rt_ra_rb"),
    "clgthi": ("RI10", 0x5D, "rt_ra_i10"), "clgt": ("RR", 0x2C0, "rt_ra_rb"), "clgti": ("RI10", 0x5C, "rt_ra_i10"),
    # branches
    "br": ("RI16", 0x064, "rel"), "bra": ("RI16", 0x060, "abs"), "brsl": ("RI16", 0x066, "rt_rel"),
    "brasl": ("RI16", 0x062, "rt_abs"), "bi": ("RR", 0x1A8, "ra"), "iret": ("RR", 0x1AA, "opt_ra"),
    "bisled": ("RR", 0x1AB, "rt_ra"), "bisl": ("RR", 0x1A9, "rt_ra"), "brnz": ("RI16", 0x042, "rt_rel"),
    "brz": ("RI16", 0x040, "rt_rel"), "brhnz": ("RI16", 0x046, "rt_rel"), "brhz": ("RI16", 0x044, "rt_rel"),
    "biz": ("RR", 0x128, "rt_ra"), "binz": ("RR", 0x129, "rt_ra"), "bihz": ("RR", 0x12A, "rt_ra"),
    "bihnz": ("RR", 0x12B, "rt_ra"),
    # hints
    "hbr": ("RR", 0x1AC, "hbr"), "hbra": ("RI18", 0x08, "hbra"), "hbrr": ("RI18", 0x09, "hbrr"),
    # single precision
    "fa": ("RR", 0x2C4, "rt_ra_rb"), "fs": ("RR", 0x2C5, "rt_ra_rb"), "fm": ("RR", 0x2C6, "rt_ra_rb"),
    "fma": ("RRR", 0xE, "rt_ra_rb_rc"), "fnms": ("RRR", 0xD, "rt_ra_rb_rc"), "fms": ("RRR", 0xF, "rt_ra_rb_rc"),
    "frest": ("RR", 0x1B8, "rt_ra"), "frsqest": ("RR", 0x1B9, "rt_ra"), "fi": ("RR", 0x3D4, "rt_ra_rb"),
    "csflt": ("RI8", 0x1DA, "rt_ra_scale155"), "cflts": ("RI8", 0x1D8, "rt_ra_scale173"),
    "cuflt": ("RI8", 0x1DB, "rt_ra_scale155"), "cfltu": ("RI8", 0x1D9, "rt_ra_scale173"),
    "fceq": ("RR", 0x3C2, "rt_ra_rb"), "fcmeq": ("RR", 0x3CA, "rt_ra_rb"), "fcgt": ("RR", 0x2C2, "rt_ra_rb"),
    "fcmgt": ("RR", 0x2CA, "rt_ra_rb"), "fscrwr": ("RR", 0x3BA, "ra"), "fscrrd": ("RR", 0x398, "rt"),
    # double precision
    "dfa": ("RR", 0x2CC, "rt_ra_rb"), "dfs": ("RR", 0x2CD, "rt_ra_rb"), "dfm": ("RR", 0x2CE, "rt_ra_rb"),
    "dfma": ("RR", 0x35C, "rt_ra_rb"), "dfnms": ("RR", 0x35E, "rt_ra_rb"), "dfms": ("RR", 0x35D, "rt_ra_rb"),
    "dfnma": ("RR", 0x35F, "rt_ra_rb"), "frds": ("RR", 0x3B9, "rt_ra"), "fesd": ("RR", 0x3B8, "rt_ra"),
    "dfceq": ("RR", 0x3C3, "rt_ra_rb"), "dfcmeq": ("RR", 0x3CB, "rt_ra_rb"), "dfcgt": ("RR", 0x2C3, "rt_ra_rb"),
    "dfcmgt": ("RR", 0x2CB, "rt_ra_rb"), "dftsv": ("RI7", 0x3BF, "rt_ra_i7"),
    # control
    "stop": ("RR", 0x000, "stop"), "stopd": ("RR", 0x140, "none"), "lnop": ("RR", 0x001, "none"),
    "nop": ("RR", 0x201, "none"), "sync": ("RR", 0x002, "none"), "dsync": ("RR", 0x003, "none"),
    "mfspr": ("RR", 0x00C, "rt_sa"), "mtspr": ("RR", 0x10C, "sa_rt"),
    # channels
    "rdch": ("RR", 0x00D, "rt_ca"), "rchcnt": ("RR", 0x00F, "rt_ca"), "wrch": ("RR", 0x10D, "ca_rt"),
}

# Immediates whose value the instruction sign-extends; the others may also be written unsigned.
SIGNED_I10 = {"ai", "ahi", "sfi", "sfhi", "mpyi", "mpyui", "ceqi", "ceqhi", "cgti", "cgthi", "clgti", "clgthi",
              "heqi", "hgti", "hlgti"}
BYTE_I10 = {"andbi", "orbi", "xorbi", "ceqbi", "cgtbi", "clgtbi"}

# Indirect branches that carry the interrupt-enable (E, 0x40000) or -disable (D, 0x80000) bit.
INDIRECT = ("bi", "bisl", "bisled", "iret", "biz", "binz", "bihz", "bihnz")
E_BIT = 0x40000
D_BIT = 0x80000

# The fingerprint of the runtime: FNV-1a-64 from this start value (the offline lifter's too).
FINGERPRINT_START = 0x51554F524C494E53
FNV_PRIME = 0x100000001B3
EM_SPU = 23


def fingerprint(data, start=FINGERPRINT_START):
    h = start
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & 0xFFFFFFFFFFFFFFFF
    return h


def encode(form, op, rt=0, ra=0, rb=0, rc=0, imm=0):
    """The instruction word of a form with its fields."""
    if form == "RRR":
        return (op << 28) | (rt & 0x7F) << 21 | (rb & 0x7F) << 14 | (ra & 0x7F) << 7 | (rc & 0x7F)
    if form == "RR":
        return (op << 21) | (rb & 0x7F) << 14 | (ra & 0x7F) << 7 | (rt & 0x7F)
    if form == "RI7":
        return (op << 21) | (imm & 0x7F) << 14 | (ra & 0x7F) << 7 | (rt & 0x7F)
    if form == "RI8":
        return (op << 22) | (imm & 0xFF) << 14 | (ra & 0x7F) << 7 | (rt & 0x7F)
    if form == "RI10":
        return (op << 24) | (imm & 0x3FF) << 14 | (ra & 0x7F) << 7 | (rt & 0x7F)
    if form == "RI16":
        return (op << 23) | (imm & 0xFFFF) << 7 | (rt & 0x7F)
    if form == "RI18":
        return (op << 25) | (imm & 0x3FFFF) << 7 | (rt & 0x7F)
    raise ValueError(form)


def prefix_of(name):
    """(width, opcode) of a mnemonic, for tests of the table."""
    form, op, _ = OPCODES[name]
    return FORM_WIDTH[form], op


def decodes_to_something(word):
    for name, (form, op, _) in OPCODES.items():
        width = FORM_WIDTH[form]
        if word >> (32 - width) == op:
            return name
    return None


# ---- the assembler ---------------------------------------------------------------------------------


class AsmError(Exception):
    pass


class Block:
    def __init__(self, start):
        self.start = start
        self.words = []  # (address, line number, callable or int)
        self.size = 0
        self.bss = 0

    def here(self):
        return self.start + self.size


REG_NAMES = {"lr": 0, "sp": 1}


def parse_reg(text):
    t = text.strip().lower()
    m = re.fullmatch(r"\$?r?(\d+)", t)
    if m and (t.startswith("$") or t.startswith("r")):
        n = int(m.group(1))
        if n > 127:
            raise AsmError("register %s out of range" % text)
        return n
    if t.startswith("$") and t[1:] in REG_NAMES:
        return REG_NAMES[t[1:]]
    raise AsmError("not a register: %s" % text)


def split_operands(text):
    return [p.strip() for p in text.split(",")] if text.strip() else []


class Assembler:
    def __init__(self):
        self.blocks = []
        self.labels = {}
        self.entry_label = None
        self.exports = []
        self.listing = []  # (address, word, source) of every instruction

    def block(self, line_no):
        if not self.blocks:
            raise AsmError("line %d: code before the first .org" % line_no)
        return self.blocks[-1]

    def value(self, text):
        text = text.strip()
        total = 0
        for sign, term in re.findall(r"([+-]?)\s*([^+-]+)", text):
            term = term.strip()
            if re.fullmatch(r"0[xX][0-9a-fA-F]+|\d+", term):
                v = int(term, 0)
            elif term in self.labels:
                v = self.labels[term]
            else:
                raise AsmError("unknown symbol %s" % term)
            total += -v if sign == "-" else v
        return total

    def assemble(self, source):
        lines = []
        for no, raw in enumerate(source.splitlines(), 1):
            body = re.split(r";|#|//", raw, maxsplit=1)[0].strip()
            while True:
                m = re.match(r"([A-Za-z_][\w.]*)\s*:\s*(.*)", body)
                if not m:
                    break
                lines.append((no, raw, ":" + m.group(1)))
                body = m.group(2).strip()
            if body:
                lines.append((no, raw, body))
        # Pass 1: addresses of labels.
        for no, raw, body in lines:
            if body.startswith(":"):
                name = body[1:]
                if name in self.labels:
                    raise AsmError("line %d: label %s defined twice" % (no, name))
                self.labels[name] = self.block(no).here()
            elif body.startswith("."):
                self.directive(no, body, pass_no=1)
            else:
                self.block(no).size += 4
        # Pass 2: words.
        self.blocks = []
        for no, raw, body in lines:
            if body.startswith(":"):
                continue
            if body.startswith("."):
                self.directive(no, body, pass_no=2)
                continue
            b = self.block(no)
            try:
                b.words.append(self.instruction(b.here(), body))
            except AsmError as e:
                raise AsmError("line %d: %s (%s)" % (no, e, raw.strip()))
            self.listing.append((b.here(), b.words[-1], body))
            b.size += 4
        return self

    def directive(self, no, body, pass_no):
        parts = body.split(None, 1)
        name = parts[0]
        args = parts[1] if len(parts) > 1 else ""
        if name == ".org":
            addr = self.value(args)
            if addr & 3:
                raise AsmError("line %d: .org 0x%X is not word-aligned" % (no, addr))
            self.blocks.append(Block(addr))
        elif name == ".word":
            b = self.block(no)
            for a in split_operands(args):
                if pass_no == 2:
                    b.words.append(self.value(a) & 0xFFFFFFFF)
                b.size += 4
        elif name == ".fill":
            count, word = split_operands(args)
            b = self.block(no)
            n = int(count, 0)
            if pass_no == 2:
                w = self.value(word) & 0xFFFFFFFF
                b.words.extend([w] * n)
            b.size += 4 * n
        elif name == ".align":
            b = self.block(no)
            n = int(args, 0)
            while b.here() % n:
                if pass_no == 2:
                    b.words.append(0)
                b.size += 4
        elif name == ".at":
            b = self.block(no)
            addr = self.value(args)
            if addr < b.here() or addr & 3:
                raise AsmError("line %d: .at 0x%X lies behind 0x%X or is not word-aligned" % (no, addr, b.here()))
            while b.here() < addr:
                if pass_no == 2:
                    b.words.append(0)
                b.size += 4
        elif name == ".bss":
            self.block(no).bss = int(args, 0)
        elif name == ".entry":
            self.entry_label = args.strip()
        elif name == ".export":
            if pass_no == 1:
                self.exports.extend(split_operands(args))
        else:
            raise AsmError("line %d: unknown directive %s" % (no, name))

    def instruction(self, pc, body):
        parts = body.split(None, 1)
        mnem = parts[0].lower()
        ops = split_operands(parts[1] if len(parts) > 1 else "")
        bits = 0
        if mnem not in OPCODES and mnem[:-1] in INDIRECT and mnem[-1] in "ed":
            bits = E_BIT if mnem[-1] == "e" else D_BIT
            mnem = mnem[:-1]
        if mnem not in OPCODES:
            raise AsmError("unknown mnemonic %s" % mnem)
        form, op, syn = OPCODES[mnem]
        R = parse_reg
        V = self.value

        def fits(v, lo, hi, what):
            if not lo <= v <= hi:
                raise AsmError("%s %d does not fit %s" % (what, v, mnem))
            return v

        def i10(text):
            v = V(text)
            if mnem in SIGNED_I10:
                return fits(v, -512, 511, "immediate")
            if mnem in BYTE_I10:
                return fits(v, -128, 255, "immediate")
            return fits(v, -512, 1023, "immediate")

        def need(n):
            if len(ops) != n:
                raise AsmError("%s takes %d operands" % (mnem, n))

        def rel(target):
            off = V(target) - pc
            if off & 3:
                raise AsmError("target %s is not word-aligned" % target)
            return fits(off >> 2, -32768, 32767, "offset") & 0xFFFF

        def dform(text):
            m = re.fullmatch(r"(.*)\((.*)\)", text.strip())
            if not m:
                raise AsmError("expected offset(register): %s" % text)
            return (V(m.group(1)) if m.group(1).strip() else 0), R(m.group(2))

        if syn == "rt_ra_rb":
            need(3)
            w = encode(form, op, rt=R(ops[0]), ra=R(ops[1]), rb=R(ops[2]))
        elif syn == "rt_ra":
            need(2)
            w = encode(form, op, rt=R(ops[0]), ra=R(ops[1]))
        elif syn == "ra_rb":
            need(2)
            w = encode(form, op, ra=R(ops[0]), rb=R(ops[1]))
        elif syn == "ra":
            need(1)
            w = encode(form, op, ra=R(ops[0]))
        elif syn == "opt_ra":
            w = encode(form, op, ra=R(ops[0]) if ops else 0)
        elif syn == "rt":
            need(1)
            w = encode(form, op, rt=R(ops[0]))
        elif syn == "none":
            need(0)
            w = encode(form, op)
        elif syn == "stop":
            code = V(ops[0]) if ops else 0
            if code >> 14:
                raise AsmError("stop code 0x%X does not fit 14 bits" % code)
            w = encode(form, op) | code
        elif syn == "rt_ra_rb_rc":
            need(4)
            w = encode(form, op, rt=R(ops[0]), ra=R(ops[1]), rb=R(ops[2]), rc=R(ops[3]))
        elif syn == "rt_ra_i7":
            need(3)
            w = encode(form, op, rt=R(ops[0]), ra=R(ops[1]), imm=fits(V(ops[2]), -64, 127, "immediate"))
        elif syn == "rt_i7_ra":
            need(2)
            off, ra = dform(ops[1])
            w = encode(form, op, rt=R(ops[0]), ra=ra, imm=off)
        elif syn in ("rt_ra_scale155", "rt_ra_scale173"):
            need(3)
            base = 155 if syn.endswith("155") else 173
            w = encode(form, op, rt=R(ops[0]), ra=R(ops[1]), imm=base - V(ops[2]))
        elif syn == "rt_ra_i10":
            need(3)
            w = encode(form, op, rt=R(ops[0]), ra=R(ops[1]), imm=i10(ops[2]))
        elif syn == "ra_i10":
            need(2)
            w = encode(form, op, ra=R(ops[0]), imm=i10(ops[1]))
        elif syn == "rt_d_ra":
            need(2)
            off, ra = dform(ops[1])
            if off & 15:
                raise AsmError("quadword offset %d is not a multiple of 16" % off)
            w = encode(form, op, rt=R(ops[0]), ra=ra, imm=fits(off >> 4, -512, 511, "offset"))
        elif syn == "rt_i16":
            need(2)
            w = encode(form, op, rt=R(ops[0]), imm=fits(V(ops[1]), -32768, 0xFFFF, "immediate"))
        elif syn == "rt_i18":
            need(2)
            w = encode(form, op, rt=R(ops[0]), imm=fits(V(ops[1]), 0, 0x3FFFF, "immediate"))
        elif syn == "rt_rel":
            need(2)
            w = encode(form, op, rt=R(ops[0]), imm=rel(ops[1]))
        elif syn == "rt_abs":
            need(2)
            w = encode(form, op, rt=R(ops[0]), imm=(V(ops[1]) >> 2) & 0xFFFF)
        elif syn == "rel":
            need(1)
            w = encode(form, op, imm=rel(ops[0]))
        elif syn == "abs":
            need(1)
            w = encode(form, op, imm=(V(ops[0]) >> 2) & 0xFFFF)
        elif syn == "rt_ca":
            need(2)
            w = encode(form, op, rt=R(ops[0]), ra=V(ops[1]))
        elif syn == "ca_rt":
            need(2)
            w = encode(form, op, ra=V(ops[0]), rt=R(ops[1]))
        elif syn == "rt_sa":
            need(2)
            w = encode(form, op, rt=R(ops[0]), ra=V(ops[1]))
        elif syn == "sa_rt":
            need(2)
            w = encode(form, op, ra=V(ops[0]), rt=R(ops[1]))
        elif syn == "hbr":
            need(2)
            ro = ((V(ops[0]) - pc) >> 2) & 0x1FF
            w = encode(form, op, ra=R(ops[1])) | (ro >> 7) << 14 | (ro & 0x7F)
        elif syn in ("hbra", "hbrr"):
            need(2)
            ro = ((V(ops[0]) - pc) >> 2) & 0x1FF
            target = (V(ops[1]) >> 2) if syn == "hbra" else ((V(ops[1]) - pc) >> 2)
            w = (op << 25) | (ro >> 7) << 23 | (target & 0xFFFF) << 7 | (ro & 0x7F)
        else:
            raise AsmError("no syntax %s" % syn)
        if bits and mnem not in INDIRECT:
            raise AsmError("%s takes no interrupt bit" % mnem)
        return (w | bits) & 0xFFFFFFFF

    # ---- output --------------------------------------------------------------------------------

    def entry(self):
        if self.entry_label is not None:
            return self.value(self.entry_label)
        return self.blocks[0].start

    def block_bytes(self, b):
        return b"".join(struct.pack(">I", w) for w in b.words)

    def elf(self):
        """A 32-bit big-endian SPU executable: one PT_LOAD segment and one section per block."""
        blocks = [b for b in self.blocks if b.words or b.bss]
        names = [b".text" if i == 0 else b".text.%d" % i for i in range(len(blocks))]
        shstr = b"\0" + b"".join(n + b"\0" for n in names) + b".bss\0.shstrtab\0"

        def name_off(n):
            return shstr.index(n + b"\0")

        phnum = len(blocks)
        data_off = 52 + 32 * phnum
        data_off = (data_off + 15) & ~15
        out = bytearray(data_off)
        offsets = []
        for b in blocks:
            while len(out) % 16:
                out.append(0)
            offsets.append(len(out))
            out += self.block_bytes(b)
        shstr_off = len(out)
        out += shstr
        while len(out) % 4:
            out.append(0)
        shoff = len(out)
        sections = [(0, 0, 0, 0, 0, 0, 0)]  # name, type, flags, addr, offset, size, align
        for i, b in enumerate(blocks):
            sections.append((name_off(names[i]), 1, 6, b.start, offsets[i], 4 * len(b.words), 16))
        bss = [b for b in blocks if b.bss]
        for b in bss:
            sections.append((name_off(b".bss"), 8, 3, b.here(), offsets[blocks.index(b)] + 4 * len(b.words), b.bss, 16))
        sections.append((name_off(b".shstrtab"), 3, 0, 0, shstr_off, len(shstr), 1))
        for name, typ, flags, addr, off, size, align in sections:
            out += struct.pack(">IIIIIIIIII", name, typ, flags, addr, off, size, 0, 0, align, 0)
        ident = b"\x7fELF" + bytes([1, 2, 1, 0]) + bytes(8)
        header = ident + struct.pack(">HHIIIIIHHHHHH", 2, EM_SPU, 1, self.entry(), 52, shoff, 0, 52, 32, phnum, 40,
                                     len(sections), len(sections) - 1)
        out[0:52] = header
        for i, b in enumerate(blocks):
            filesz = 4 * len(b.words)
            ph = struct.pack(">IIIIIIII", 1, offsets[i], b.start, b.start, filesz, filesz + b.bss, 7, 16)
            out[52 + 32 * i:52 + 32 * (i + 1)] = ph
        return bytes(out)


def elf_extent(data, available):
    """The runtime's byte extent of an SPU ELF (what its fingerprint covers)."""
    if len(data) < 52 or data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 2:
        return 0
    be32 = lambda o: struct.unpack_from(">I", data, o)[0]
    be16 = lambda o: struct.unpack_from(">H", data, o)[0]
    shoff, shentsize, shnum = be32(32), be16(46), be16(48)
    phoff, phentsize, phnum = be32(28), be16(42), be16(44)
    end = shoff + shnum * shentsize
    for i in range(phnum):
        at = phoff + i * phentsize
        if at + 20 > available:
            break
        end = max(end, be32(at + 4) + be32(at + 16))
    for i in range(shnum):
        at = shoff + i * shentsize
        if at + 24 > available:
            break
        if be32(at + 4) != 8:
            end = max(end, be32(at + 16) + be32(at + 20))
    return min(end, available)


def c_ident(name):
    return re.sub(r"\W", "_", name)


def header_text(asm, name, elf, source_name):
    text = asm.blocks[0]
    text_bytes = asm.block_bytes(text)
    extent = elf_extent(elf, 0x100000)
    lines = [
        "// Generated by tools/spu-asm from %s: do not edit." % source_name,
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "inline constexpr uint64_t %s_fingerprint_elf = 0x%016XULL;" % (name, fingerprint(elf[:extent])),
        "inline constexpr uint64_t %s_fingerprint_text = 0x%016XULL;" % (name, fingerprint(text_bytes)),
        "inline constexpr uint32_t %s_entry = 0x%05X;" % (name, asm.entry()),
        "inline constexpr uint32_t %s_text_ls = 0x%05X;" % (name, text.start),
        "inline constexpr uint32_t %s_text_size = %u;" % (name, len(text_bytes)),
        "inline constexpr uint32_t %s_text_offset = %u;" % (name, elf.index(text_bytes) if text_bytes else 0),
        "inline constexpr uint32_t %s_elf_extent = %u;" % (name, extent),
    ]
    lines.append("#define %s_TEXT_KEY %s" % (name.upper(), ", ".join("0x%02X" % b for b in text_bytes[:16])))
    for label in asm.exports:
        lines.append("inline constexpr uint32_t %s_sym_%s = 0x%05X;" % (name, c_ident(label), asm.value(label)))
    lines.append("inline constexpr uint32_t %s_elf_size = %u;" % (name, len(elf)))
    lines.append("alignas(16) inline constexpr uint8_t %s_elf[] = {" % name)
    for i in range(0, len(elf), 16):
        lines.append("    " + ", ".join("0x%02X" % b for b in elf[i:i + 16]) + ",")
    lines.append("};")
    return "\n".join(lines) + "\n"


def c_array_text(name, elf, source_name):
    """The ELF as a C array for guest programs, 128-aligned as DMA sources want them."""
    lines = ["/* Generated by tools/spu-asm from %s: do not edit. */" % source_name,
             "const unsigned char %s[] __attribute__((aligned(128))) = {" % name]
    for i in range(0, len(elf), 16):
        lines.append("    " + ", ".join("0x%02X" % b for b in elf[i:i + 16]) + ",")
    lines.append("};")
    lines.append("const unsigned int %s_size = %u;" % (name, len(elf)))
    return "\n".join(lines) + "\n"


def opcode_table_text():
    """One row per mnemonic (its word with sample fields) and a few unassigned words, for the
    interpreter's decode test."""
    rows = []
    for name in sorted(OPCODES):
        form, op, _ = OPCODES[name]
        rows.append((name, encode(form, op, rt=3, ra=4, rb=5, rc=6, imm=0x11)))
    unassigned = []
    for prefix in range(2048):
        word = prefix << 21 | 0x1234A
        if decodes_to_something(word) is None:
            unassigned.append(word)
    step = max(1, len(unassigned) // 24)
    picks = unassigned[::step][:24] + [0x90000000, 0xA0000000]
    lines = ["// Generated by tools/spu-asm from its opcode table: do not edit.", "#pragma once", "",
             "#include <cstdint>", "", "struct SpuAsmOpcodeRow {", "    const char *name;", "    uint32_t word;",
             "};", "", "inline constexpr SpuAsmOpcodeRow spu_asm_opcode_rows[] = {"]
    for name, word in rows:
        lines.append('    {"%s", 0x%08X},' % (name, word))
    for word in picks:
        lines.append('    {".word", 0x%08X},' % word)
    lines.append("};")
    return "\n".join(lines) + "\n"


def write_atomic(path, data):
    tmp = path + ".tmp"
    mode = "wb" if isinstance(data, bytes) else "w"
    with open(tmp, mode) as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("source", nargs="?", help="assembly source")
    ap.add_argument("-o", "--output", help="the ELF image to write")
    ap.add_argument("--header", help="a C++ header with the image's fingerprints, labels and bytes")
    ap.add_argument("--name", help="the image's name in the header (default: the source's base name)")
    ap.add_argument("--list", help="a listing of every instruction's address and word")
    ap.add_argument("--c-array", help="a C source with the ELF as an array named after --name")
    ap.add_argument("--opcode-table", help="write the opcode table header instead")
    args = ap.parse_args(argv)
    if args.opcode_table:
        write_atomic(args.opcode_table, opcode_table_text())
        return 0
    if not args.source:
        ap.error("a source is needed")
    with open(args.source) as f:
        source = f.read()
    try:
        asm = Assembler().assemble(source)
    except AsmError as e:
        print("%s: %s" % (args.source, e), file=sys.stderr)
        return 1
    elf = asm.elf()
    if args.output:
        write_atomic(args.output, elf)
    if args.list:
        write_atomic(args.list, "".join("%05X  %08X  %s\n" % row for row in asm.listing))
    name = args.name or c_ident(os.path.splitext(os.path.basename(args.source))[0])
    if args.header:
        write_atomic(args.header, header_text(asm, name, elf, os.path.basename(args.source)))
    if args.c_array:
        write_atomic(args.c_array, c_array_text(name, elf, os.path.basename(args.source)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
