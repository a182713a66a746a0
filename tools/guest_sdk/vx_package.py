#!/usr/bin/env python3
"""Packages a linked guest program as a game folder the runner can load.

    vx_package.py <program.elf> --out <game folder> --title-id BLES09143 [--title TEXT]
                  [--version 01.00] [--app-ver 01.00] [--system-ver 03.5500]

Writes <game folder>/PS3_GAME/USRDIR/EBOOT.elf and <game folder>/PS3_GAME/PARAM.SFO. The EBOOT is
the program with every 8-byte slot of section .vx_desc rewritten from the address of an ELFv1 .opd
entry to the console's descriptor {u32 code, u32 TOC} (both big-endian), and with e_entry set to
the slot named __vx_entry_desc. The program must carry its title id string (the SDK's start-up code
defines vx_title_id), because start-up recognises the executable by it. Exit code 1 on any error.
"""

import argparse
import os
import re
import struct
import sys
import tempfile

SHT_SYMTAB = 2
EM_PPC64 = 21


class PackageError(Exception):
    pass


def read_sections(elf):
    if len(elf) < 64 or elf[:4] != b"\x7fELF" or elf[4] != 2 or elf[5] != 2:
        raise PackageError("not a 64-bit big-endian ELF")
    (machine,) = struct.unpack_from(">H", elf, 18)
    if machine != EM_PPC64:
        raise PackageError("not a PowerPC64 ELF (e_machine %d)" % machine)
    (shoff,) = struct.unpack_from(">Q", elf, 40)
    shentsize, shnum, shstrndx = struct.unpack_from(">HHH", elf, 58)
    if shnum == 0 or shentsize < 64 or shoff + shnum * shentsize > len(elf) or shstrndx >= shnum:
        raise PackageError("no usable section header table")
    raw = []
    for i in range(shnum):
        name, stype, _flags, addr, offset, size, link, _info, _align, entsize = struct.unpack_from(
            ">IIQQQQIIQQ", elf, shoff + i * shentsize)
        raw.append({"name_off": name, "type": stype, "addr": addr, "offset": offset,
                    "size": size, "link": link, "entsize": entsize})
    strtab = raw[shstrndx]
    for s in raw:
        start = strtab["offset"] + s["name_off"]
        end = elf.find(b"\0", start, strtab["offset"] + strtab["size"])
        if end < 0:
            raise PackageError("section name outside the name table")
        s["name"] = elf[start:end].decode("ascii", "replace")
        if s["type"] != 8 and s["offset"] + s["size"] > len(elf):  # SHT_NOBITS has no file bytes
            raise PackageError("section %s runs past the end of the file" % s["name"])
    return raw


def find_symbol(elf, sections, wanted):
    for sym in sections:
        if sym["type"] != SHT_SYMTAB or sym["entsize"] != 24 or sym["link"] >= len(sections):
            continue
        names = sections[sym["link"]]
        for off in range(sym["offset"], sym["offset"] + sym["size"] - 23, 24):
            name_off, _info, _other, _shndx, value, _size = struct.unpack_from(">IBBHQQ", elf, off)
            start = names["offset"] + name_off
            end = elf.find(b"\0", start, names["offset"] + names["size"])
            if end > start and elf[start:end] == wanted.encode("ascii"):
                return value
    return None


def section_named(sections, name):
    for s in sections:
        if s["name"] == name:
            return s
    return None


def rewrite_descriptors(elf, sections):
    """Rewrites every .vx_desc slot in place; returns the slot count."""
    desc = section_named(sections, ".vx_desc")
    opd = section_named(sections, ".opd")
    if desc is None:
        raise PackageError("no .vx_desc section (the SDK's start-up code defines __vx_entry_desc)")
    if opd is None:
        raise PackageError("no .opd section: not an ELFv1 program")
    if desc["size"] % 8 != 0:
        raise PackageError(".vx_desc size 0x%X is not a multiple of 8" % desc["size"])
    opd_end = opd["addr"] + opd["size"]
    for i in range(desc["size"] // 8):
        off = desc["offset"] + 8 * i
        (target,) = struct.unpack_from(">Q", elf, off)
        slot = desc["addr"] + 8 * i
        if target % 8 != 0 or target < opd["addr"] or target + 16 > opd_end:
            raise PackageError("descriptor slot 0x%X holds 0x%X, which is not an .opd entry "
                               "(already packaged?)" % (slot, target))
        at = opd["offset"] + (target - opd["addr"])
        code, toc = struct.unpack_from(">QQ", elf, at)
        if code == 0 or code >= 1 << 32 or toc >= 1 << 32:
            raise PackageError("the .opd entry 0x%X of slot 0x%X is {0x%X, 0x%X}: not a 32-bit "
                               "code address and TOC" % (target, slot, code, toc))
        struct.pack_into(">II", elf, off, code, toc)
    return desc["size"] // 8


def set_entry(elf, sections):
    desc = section_named(sections, ".vx_desc")
    entry = find_symbol(elf, sections, "__vx_entry_desc")
    if entry is None:
        raise PackageError("no symbol __vx_entry_desc (link the SDK's start-up code)")
    if entry < desc["addr"] or entry + 8 > desc["addr"] + desc["size"] or entry % 8 != 0:
        raise PackageError("__vx_entry_desc (0x%X) is not a slot of .vx_desc" % entry)
    struct.pack_into(">Q", elf, 24, entry)
    return entry


# PARAM.SFO: little-endian header, 16-byte index records, the key table (padded to 4 bytes), then one
# data slot of its maximum length per entry. Entries are sorted by key.
SFO_TEXT = 0x0204
SFO_INT = 0x0404


def build_param_sfo(entries):
    """entries: dict key -> (format, value, max_len) with value str (text) or int."""
    keys = sorted(entries)
    key_table = bytearray()
    data_table = bytearray()
    index = bytearray()
    for key in keys:
        fmt, value, max_len = entries[key]
        if fmt == SFO_TEXT:
            raw = value.encode("utf-8") + b"\0"
            if len(raw) > max_len:
                raise PackageError("PARAM.SFO %s is longer than %d bytes" % (key, max_len - 1))
        else:
            raw = struct.pack("<I", value & 0xFFFFFFFF)
            max_len = 4
        index += struct.pack("<HHIII", len(key_table), fmt, len(raw), max_len, len(data_table))
        key_table += key.encode("ascii") + b"\0"
        data_table += raw + b"\0" * (max_len - len(raw))
    while len(key_table) % 4 != 0:
        key_table += b"\0"
    key_off = 20 + len(index)
    data_off = key_off + len(key_table)
    header = b"\0PSF" + struct.pack("<IIII", 0x00000101, key_off, data_off, len(keys))
    return bytes(header + index + key_table + data_table)


def write_atomically(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".vx_package.")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def package(elf_path, out_dir, title_id, title, version, app_ver, system_ver):
    if not re.fullmatch(r"[A-Z]{4}[0-9]{5}", title_id):
        raise PackageError("title id '%s' is not four capital letters and five digits" % title_id)
    with open(elf_path, "rb") as f:
        elf = bytearray(f.read())
    if title_id.encode("ascii") not in elf:
        raise PackageError("title id %s does not occur in %s (compile the SDK's start-up code with "
                           "VX_TITLE_ID set to it)" % (title_id, elf_path))
    sections = read_sections(elf)
    rewrite_descriptors(elf, sections)
    set_entry(elf, sections)
    sfo = build_param_sfo({
        "APP_VER": (SFO_TEXT, app_ver, 8),
        "ATTRIBUTE": (SFO_INT, 0, 4),
        "BOOTABLE": (SFO_INT, 1, 4),
        "CATEGORY": (SFO_TEXT, "DG", 4),
        "PARENTAL_LEVEL": (SFO_INT, 0, 4),
        "PS3_SYSTEM_VER": (SFO_TEXT, system_ver, 8),
        "TITLE": (SFO_TEXT, title, 128),
        "TITLE_ID": (SFO_TEXT, title_id, 16),
        "VERSION": (SFO_TEXT, version, 8),
    })
    game = os.path.join(out_dir, "PS3_GAME")
    write_atomically(os.path.join(game, "PARAM.SFO"), sfo)
    write_atomically(os.path.join(game, "USRDIR", "EBOOT.elf"), bytes(elf))


def main(argv):
    parser = argparse.ArgumentParser(description="Package a guest program as a game folder.")
    parser.add_argument("elf")
    parser.add_argument("--out", required=True, help="the game folder to write")
    parser.add_argument("--title-id", required=True)
    parser.add_argument("--title", default=None, help="default: the ELF's file name")
    parser.add_argument("--version", default="01.00")
    parser.add_argument("--app-ver", default="01.00")
    parser.add_argument("--system-ver", default="03.5500")
    args = parser.parse_args(argv)
    title = args.title if args.title is not None else os.path.splitext(os.path.basename(args.elf))[0]
    try:
        package(args.elf, args.out, args.title_id, title, args.version, args.app_ver,
                args.system_ver)
    except (PackageError, OSError) as e:
        print("vx_package: %s: %s" % (args.elf, e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
