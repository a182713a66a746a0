#!/usr/bin/env python3
"""Checks each SPU test image with readelf: a 32-bit big-endian SPU executable whose segments and
sections are where spu-asm put them, and whose fingerprinted extent (the end of the section-header
table, stretched over every segment's file bytes and every section that has file bytes) is what
readelf's own numbers give.

Usage: check_images.py SPU_ASM_PY ELF...
"""

import importlib.util
import re
import subprocess
import sys


def readelf(path):
    out = subprocess.run(["readelf", "-h", "-l", "-S", "-W", path], check=True, capture_output=True, text=True)
    return out.stdout


def field(text, name):
    m = re.search(r"^\s*%s:\s*(.+)$" % re.escape(name), text, re.M)
    if not m:
        raise AssertionError("readelf shows no %s" % name)
    return m.group(1).strip()


def main():
    spec = importlib.util.spec_from_file_location("spu_asm", sys.argv[1])
    spu_asm = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(spu_asm)
    failures = 0
    for path in sys.argv[2:]:
        text = readelf(path)
        data = open(path, "rb").read()
        try:
            assert field(text, "Class") == "ELF32", "class"
            assert "big endian" in field(text, "Data"), "data"
            assert field(text, "Type").startswith("EXEC"), "type"
            assert field(text, "Machine") == "SPU", field(text, "Machine")
            shoff = int(field(text, "Start of section headers").split()[0])
            shnum = int(field(text, "Number of section headers"))
            shentsize = int(field(text, "Size of section headers").split()[0])
            end = shoff + shnum * shentsize
            loads = re.findall(r"^\s*LOAD\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)",
                               text, re.M)
            assert loads, "no loadable segment"
            for off, vaddr, paddr, filesz, memsz in loads:
                off, vaddr, filesz, memsz = int(off, 16), int(vaddr, 16), int(filesz, 16), int(memsz, 16)
                assert vaddr + memsz <= 0x40000, "segment past the local store"
                assert filesz <= memsz, "segment file bytes exceed its memory size"
                end = max(end, off + filesz)
            sections = re.findall(r"^\s*\[\s*\d+\]\s+(\S*)\s+(\w+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)", text, re.M)
            assert any(name == ".text" for name, *_ in sections), "no .text section"
            for name, typ, addr, off, size in sections:
                if typ != "NOBITS":
                    end = max(end, int(off, 16) + int(size, 16))
            end = min(end, len(data))
            assert end == spu_asm.elf_extent(data, 0x100000), "extent %d, spu-asm says %d" % (
                end, spu_asm.elf_extent(data, 0x100000))
            assert end == len(data), "the image has bytes past its extent"
        except AssertionError as e:
            print("%s: %s" % (path, e))
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
