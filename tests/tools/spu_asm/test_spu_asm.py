#!/usr/bin/env python3
"""spu-asm: its opcode table against the instruction set, its encodings by form, and its ELF."""

import importlib.util
import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
spec = importlib.util.spec_from_file_location("spu_asm", os.path.join(ROOT, "tools", "spu-asm", "spu_asm.py"))
spu_asm = importlib.util.module_from_spec(spec)
spec.loader.exec_module(spu_asm)


class OpcodeTable(unittest.TestCase):
    def test_the_table_has_the_199_mnemonics_and_is_prefix_free(self):
        self.assertEqual(len(spu_asm.OPCODES), 199)
        rows = [(n,) + spu_asm.prefix_of(n) for n in spu_asm.OPCODES]
        for i, (n1, w1, o1) in enumerate(rows):
            for n2, w2, o2 in rows[i + 1:]:
                k = min(w1, w2)
                self.assertNotEqual(o1 >> (w1 - k), o2 >> (w2 - k), "%s and %s share a prefix" % (n1, n2))

    def test_the_opcodes_the_runtime_names(self):
        # The dispatcher's microstep set and the interpreter's first decode steps name these.
        quoted = {
            "bi": (11, 0x1A8), "bisl": (11, 0x1A9), "iret": (11, 0x1AA), "bisled": (11, 0x1AB),
            "biz": (11, 0x128), "binz": (11, 0x129), "bihz": (11, 0x12A), "bihnz": (11, 0x12B),
            "bra": (9, 0x060), "brasl": (9, 0x062), "br": (9, 0x064), "brsl": (9, 0x066),
            "brz": (9, 0x040), "brnz": (9, 0x042), "brhz": (9, 0x044), "brhnz": (9, 0x046),
            "lqd": (8, 0x34), "lqa": (9, 0x061), "lqr": (9, 0x067), "stqd": (8, 0x24), "stqa": (9, 0x041),
            "stqr": (9, 0x047), "ai": (8, 0x1C), "xori": (8, 0x44), "a": (11, 0x0C0), "sf": (11, 0x040),
            "il": (9, 0x081), "ilhu": (9, 0x082), "iohl": (9, 0x0C1), "ila": (7, 0x21), "lnop": (11, 0x001),
            "nop": (11, 0x201), "sync": (11, 0x002), "dsync": (11, 0x003), "hbr": (11, 0x1AC), "hbra": (7, 0x08),
            "hbrr": (7, 0x09), "selb": (4, 8), "shufb": (4, 11), "mpya": (4, 12), "fnms": (4, 13), "fma": (4, 14),
            "fms": (4, 15), "cflts": (10, 0x1D8), "cfltu": (10, 0x1D9), "csflt": (10, 0x1DA), "cuflt": (10, 0x1DB),
        }
        for name, want in quoted.items():
            self.assertEqual(spu_asm.prefix_of(name), want, name)


class Encoding(unittest.TestCase):
    def words(self, text):
        asm = spu_asm.Assembler().assemble(".org 0x100\n" + text)
        return asm.blocks[0].words

    def test_forms(self):
        self.assertEqual(self.words("a $3, $4, $5"), [0x0C0 << 21 | 5 << 14 | 4 << 7 | 3])
        self.assertEqual(self.words("selb $3, $4, $5, $6"), [8 << 28 | 3 << 21 | 5 << 14 | 4 << 7 | 6])
        self.assertEqual(self.words("ai $3, $4, -1"), [0x1C << 24 | 0x3FF << 14 | 4 << 7 | 3])
        self.assertEqual(self.words("lqd $3, 32($1)"), [0x34 << 24 | 2 << 14 | 1 << 7 | 3])
        self.assertEqual(self.words("il $3, -2"), [0x081 << 23 | 0xFFFE << 7 | 3])
        self.assertEqual(self.words("ila $3, 0x3FFFF"), [0x21 << 25 | 0x3FFFF << 7 | 3])
        self.assertEqual(self.words("roti $3, $4, -3"), [0x078 << 21 | 0x7D << 14 | 4 << 7 | 3])
        self.assertEqual(self.words("cflts $3, $4, 0"), [0x1D8 << 22 | 173 << 14 | 4 << 7 | 3])
        self.assertEqual(self.words("csflt $3, $4, 0"), [0x1DA << 22 | 155 << 14 | 4 << 7 | 3])
        self.assertEqual(self.words("stop 0x110"), [0x110])
        self.assertEqual(self.words("rdch $3, 29"), [0x00D << 21 | 29 << 7 | 3])
        self.assertEqual(self.words("wrch 28, $3"), [0x10D << 21 | 28 << 7 | 3])

    def test_branches_and_interrupt_bits(self):
        self.assertEqual(self.words("x: br x"), [0x064 << 23])
        self.assertEqual(self.words("br 0xF0"), [0x064 << 23 | 0xFFFC << 7])
        self.assertEqual(self.words("bra 0x200"), [0x060 << 23 | 0x80 << 7])
        self.assertEqual(self.words("bie $5"), [0x1A8 << 21 | 5 << 7 | 0x40000])
        self.assertEqual(self.words("irete"), [0x1AA << 21 | 0x40000])
        self.assertEqual(self.words("bisld $0, $5"), [0x1A9 << 21 | 5 << 7 | 0x80000])

    def test_bad_operands_are_refused(self):
        for text in ("ai $3, $4, 600", "lqd $3, 8($1)", "a $3, $4", "frob $3", "a $3, $4, $200", "br 0x102"):
            with self.assertRaises(spu_asm.AsmError, msg=text):
                self.words(text)


class Elf(unittest.TestCase):
    def test_an_image_is_an_spu_executable_whose_extent_is_the_file(self):
        asm = spu_asm.Assembler().assemble(".org 0x0\nil $3, 1\nstop 0x101\n.org 0x1000\n.word 7\n.bss 0x100\n.entry 0x0")
        elf = asm.elf()
        self.assertEqual(elf[:6], b"\x7fELF\x01\x02")
        self.assertEqual(struct.unpack_from(">H", elf, 18)[0], 23)
        self.assertEqual(spu_asm.elf_extent(elf, 1 << 20), len(elf))
        phnum = struct.unpack_from(">H", elf, 44)[0]
        self.assertEqual(phnum, 2)
        off, vaddr, _, filesz, memsz = struct.unpack_from(">IIIII", elf, 52 + 32 + 4)
        self.assertEqual((vaddr, filesz, memsz), (0x1000, 4, 0x104))
        self.assertEqual(elf[off:off + 4], b"\x00\x00\x00\x07")

    def test_the_fingerprint_is_fnv1a_from_the_shared_start_value(self):
        self.assertEqual(spu_asm.fingerprint(b""), spu_asm.FINGERPRINT_START)
        self.assertEqual(spu_asm.fingerprint(b"a", 0xCBF29CE484222325), 0xAF63DC4C8601EC8C)


if __name__ == "__main__":
    unittest.main()
