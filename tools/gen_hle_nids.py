#!/usr/bin/env python3
"""Writes the HLE registration list (ppu_hle_register_all) from tools/hle_nids.list.

Each row's NID is computed here from its name: the SHA-1 digest of the name's bytes followed by the
platform's 16-byte NID suffix, the first four digest bytes read as a little-endian u32. The runtime's
nid_from_name computes the same value; the tests compare both for every row.

Usage: gen_hle_nids.py [--input LIST] [--output CPP] [--check]
  --check  write nothing; exit 1 when the output file differs from what the list produces.
Standard library only, so it runs wherever python3 does.
"""

import argparse
import hashlib
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_INPUT = ROOT / "tools" / "hle_nids.list"
DEFAULT_OUTPUT = ROOT / "src" / "gen" / "ppu_hle_nids" / "ppu_hle_nids.cpp"

NID_SUFFIX = bytes([0x67, 0x59, 0x65, 0x99, 0x04, 0x25, 0x04, 0x90,
                    0x56, 0x64, 0x27, 0x49, 0x94, 0x89, 0x74, 0x1A])

# Firmware names and the runtime's own entry names are C identifiers; so are handler symbols.
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
MAIN_ARGS = ", ".join(["uint64_t"] * 8)


def nid_of(name):
    digest = hashlib.sha1(name.encode("ascii") + NID_SUFFIX).digest()
    return int.from_bytes(digest[:4], "little")


class ListError(Exception):
    pass


def parse(text, source):
    """Returns (libraries, overrides, signatures).

    libraries: [(label, [(name, handler, lineno)])] in list order; overrides: [(name, handler,
    lineno)]; signatures: handler symbol -> "main" or "override".
    """
    libraries = []
    overrides = []
    total = None
    declared = {}  # library index -> declared row count

    def fail(lineno, msg):
        raise ListError("%s:%d: %s" % (source, lineno, msg))

    for lineno, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        words = line.split()
        if words[0] == "total":
            if len(words) != 2 or not words[1].isdigit():
                fail(lineno, "expected: total <rows>")
            if total is not None:
                fail(lineno, "second 'total' line")
            total = int(words[1])
        elif words[0] == "library":
            if len(words) < 3 or not words[1].isdigit():
                fail(lineno, "expected: library <rows> <label>")
            if overrides:
                fail(lineno, "main rows must come before the override rows")
            declared[len(libraries)] = (int(words[1]), lineno)
            libraries.append((" ".join(words[2:]), []))
        elif words[0] == "override":
            if len(words) != 3:
                fail(lineno, "expected: override <name> <handler>")
            name, handler = words[1], words[2]
            if not IDENT.match(name):
                fail(lineno, "bad function name %r" % name)
            if handler in ("null", "zero") or not IDENT.match(handler):
                fail(lineno, "an override row needs a handler symbol, not %r" % handler)
            overrides.append((name, handler, lineno))
        else:
            if len(words) != 2:
                fail(lineno, "expected: <name> <handler>")
            if not libraries:
                fail(lineno, "row before the first 'library' line")
            if overrides:
                fail(lineno, "main rows must come before the override rows")
            name, handler = words
            if not IDENT.match(name):
                fail(lineno, "bad function name %r" % name)
            if not IDENT.match(handler):
                fail(lineno, "bad handler %r" % handler)
            libraries[-1][1].append((name, handler, lineno))

    if total is None:
        raise ListError("%s: no 'total' line" % source)
    for index, (label, rows) in enumerate(libraries):
        want, lineno = declared[index]
        if len(rows) != want:
            fail(lineno, "library %s declares %d rows but lists %d" % (label, want, len(rows)))
    count = sum(len(rows) for _, rows in libraries)
    if count != total:
        raise ListError("%s: %d main rows, but 'total' says %d" % (source, count, total))

    seen_names = {}
    seen_nids = {}
    for _, rows in libraries:
        for name, _, lineno in rows:
            if name in seen_names:
                fail(lineno, "%s listed twice (first at line %d)" % (name, seen_names[name]))
            seen_names[name] = lineno
            nid = nid_of(name)
            if nid in seen_nids:
                fail(lineno, "%s has the NID 0x%08X of %s" % (name, nid, seen_nids[nid]))
            seen_nids[nid] = name
    seen_overrides = {}
    for name, _, lineno in overrides:
        if name in seen_overrides:
            fail(lineno, "override %s listed twice" % name)
        seen_overrides[name] = lineno

    signatures = {}
    for _, rows in libraries:
        for _, handler, lineno in rows:
            if handler not in ("null", "zero"):
                if signatures.setdefault(handler, "main") != "main":
                    fail(lineno, "%s is used as both handler kinds" % handler)
    for _, handler, lineno in overrides:
        if signatures.setdefault(handler, "override") != "override":
            fail(lineno, "%s is used as both handler kinds" % handler)
    return libraries, overrides, signatures


def render(libraries, overrides, signatures):
    out = []
    out.append("// Generated by tools/gen_hle_nids.py from tools/hle_nids.list: edit the list and run the")
    out.append("// generator again. Every NID is nid_from_name of its row's name.")
    out.append('#include "src/gen/ppu_hle_nids/ppu_hle_nids.h"')
    out.append("")
    out.append('#include "runtime/hle/hle.h"')
    out.append("")
    out.append("#include <cstdint>")
    out.append("")
    if signatures:
        out.append("// Handlers defined by their libraries.")
        for handler in sorted(signatures):
            if signatures[handler] == "main":
                out.append('extern "C++" uint64_t %s(%s);' % (handler, MAIN_ARGS))
            else:
                out.append('extern "C++" void %s(PpuContext *ctx);' % handler)
        out.append("")
    out.append("// Main rows library by library, then the override rows; the order is part of the list.")
    out.append("void ppu_hle_register_all() {")
    for label, rows in libraries:
        out.append("    // %s (%d)" % (label, len(rows)))
        for name, handler, _ in rows:
            if handler == "null":
                target = "nullptr"
            elif handler == "zero":
                target = "ppu_hle_main_return_zero"
            else:
                target = handler
            out.append('    ppu_hle_register(0x%08Xu, "%s", %s);' % (nid_of(name), name, target))
    if overrides:
        out.append("    // Overrides")
        for name, handler, _ in overrides:
            out.append('    ppu_hle_override(0x%08Xu, "%s", %s);' % (nid_of(name), name, handler))
    out.append("}")
    out.append("")
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--input", type=pathlib.Path, default=DEFAULT_INPUT)
    parser.add_argument("--output", type=pathlib.Path, default=DEFAULT_OUTPUT)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()

    try:
        libraries, overrides, signatures = parse(args.input.read_text(encoding="ascii"),
                                                 str(args.input))
    except (ListError, OSError, UnicodeDecodeError) as err:
        print("gen_hle_nids: %s" % err, file=sys.stderr)
        return 2
    text = render(libraries, overrides, signatures)

    if args.check:
        try:
            current = args.output.read_text(encoding="ascii")
        except (OSError, UnicodeDecodeError):
            current = None
        if current != text:
            print("gen_hle_nids: %s is out of date; run tools/gen_hle_nids.py" % args.output,
                  file=sys.stderr)
            return 1
        return 0

    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text(text, encoding="ascii")
    rows = sum(len(r) for _, r in libraries)
    print("gen_hle_nids: %d main rows, %d override rows -> %s" % (rows, len(overrides), args.output))
    return 0


if __name__ == "__main__":
    sys.exit(main())
