#!/usr/bin/env python3
"""Checks the save PARAM.SFO files the runner writes with a parser of its own, made from the format
table alone: a 20-byte little-endian header (magic 00 'PSF', version, key table offset, data table
offset, entry count), 16-byte index records (key offset, format, data length, maximum length, data
offset), NUL-terminated keys, and one slot of the maximum length per value.

    psf_check.py <psf_write_fixture> <scratch folder>
"""

import os
import struct
import subprocess
import sys

FMT_RAW, FMT_TEXT, FMT_INT = 0x0004, 0x0204, 0x0404

# key: (format, maximum length, data offset, key offset) as the save file lays them out.
LAYOUT = [
    ("ACCOUNT_ID", FMT_RAW, 16, 0, 0),
    ("ATTRIBUTE", FMT_INT, 4, 16, 11),
    ("CATEGORY", FMT_TEXT, 4, 20, 21),
    ("DETAIL", FMT_TEXT, 1024, 24, 30),
    ("PARAMS", FMT_RAW, 1024, 1048, 37),
    ("PARAMS2", FMT_RAW, 12, 2072, 44),
    ("PARENTAL_LEVEL", FMT_INT, 4, 2084, 52),
    ("SAVEDATA_DIRECTORY", FMT_TEXT, 64, 2088, 67),
    ("SAVEDATA_LIST_PARAM", FMT_TEXT, 8, 2152, 86),
    ("SUB_TITLE", FMT_TEXT, 128, 2160, 106),
    ("TITLE", FMT_TEXT, 128, 2288, 116),
]

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def parse(blob):
    check(len(blob) >= 20, "file shorter than its header")
    magic, version, key_table, data_table, count = struct.unpack_from("<4sIIII", blob, 0)
    entries = []
    for i in range(count):
        key_off, fmt, length, maximum, data_off = struct.unpack_from("<HHIII", blob, 20 + 16 * i)
        start = key_table + key_off
        key = blob[start:blob.index(b"\0", start)].decode("ascii")
        value = blob[data_table + data_off:data_table + data_off + maximum]
        entries.append(dict(key=key, key_off=key_off, fmt=fmt, length=length, maximum=maximum,
                            data_off=data_off, value=value))
    return dict(magic=magic, version=version, key_table=key_table, data_table=data_table,
                count=count, entries=entries)


def check_file(path, want):
    with open(path, "rb") as f:
        blob = f.read()
    name = os.path.basename(os.path.dirname(path))
    check(len(blob) == 2736, "%s: %d bytes, not 2736" % (name, len(blob)))
    p = parse(blob)
    check(p["magic"] == b"\0PSF", "%s: magic %r" % (name, p["magic"]))
    check(p["version"] == 0x101, "%s: version 0x%X" % (name, p["version"]))
    check(p["key_table"] == 196 and p["data_table"] == 320,
          "%s: tables at %d and %d" % (name, p["key_table"], p["data_table"]))
    check(p["count"] == 11, "%s: %d entries" % (name, p["count"]))
    # The key table: the keys in order, then two zero bytes up to the data table.
    keys = b"".join(k.encode() + b"\0" for k, *_ in LAYOUT)
    check(blob[196:196 + len(keys)] == keys, "%s: key table differs" % name)
    check(len(keys) == 122 and blob[318:320] == b"\0\0", "%s: key table padding" % name)
    for e, (key, fmt, maximum, data_off, key_off) in zip(p["entries"], LAYOUT):
        where = "%s: %s" % (name, key)
        check(e["key"] == key, "%s: key %r" % (where, e["key"]))
        check((e["fmt"], e["maximum"], e["data_off"], e["key_off"]) == (fmt, maximum, data_off, key_off),
              "%s: record %r" % (where, (e["fmt"], e["maximum"], e["data_off"], e["key_off"])))
        value = e["value"]
        if fmt == FMT_TEXT:
            text = value[:value.index(b"\0")]
            check(e["length"] == len(text) + 1, "%s: length %d for %d bytes" % (where, e["length"], len(text)))
            check(value[len(text):] == b"\0" * (maximum - len(text)), "%s: slot not zero after the text" % where)
            check(text == want[key], "%s: %r, expected %r" % (where, text[:40], want[key][:40]))
        elif fmt == FMT_INT:
            check(e["length"] == 4, "%s: length %d" % (where, e["length"]))
            check(struct.unpack_from("<I", value)[0] == want[key], "%s: value" % where)
        else:
            check(e["length"] == maximum, "%s: length %d" % (where, e["length"]))
            check(value == want[key], "%s: bytes differ" % where)


def main():
    writer, scratch = sys.argv[1], sys.argv[2]
    os.makedirs(scratch, exist_ok=True)
    subprocess.run([writer, scratch], check=True)
    params = b"\x01" + b"\0" * 1023
    check_file(os.path.join(scratch, "full", "PARAM.SFO"), {
        "ACCOUNT_ID": b"0" * 16, "ATTRIBUTE": 0x12345678, "CATEGORY": b"SD", "DETAIL": b"d" * 1023,
        "PARAMS": params, "PARAMS2": b"\0" * 12, "PARENTAL_LEVEL": 0,
        "SAVEDATA_DIRECTORY": b"BLES09143-SAVE-0123456789-LONG-NAME-ABCDEFGHIJKLMNOPQRSTUVWXYZ-"[:63],
        "SAVEDATA_LIST_PARAM": b"LP12345", "SUB_TITLE": "Sub title \u00e7".encode(), "TITLE": b"T" * 127,
    })
    check_file(os.path.join(scratch, "empty", "PARAM.SFO"), {
        "ACCOUNT_ID": b"0" * 16, "ATTRIBUTE": 0, "CATEGORY": b"SD", "DETAIL": b"", "PARAMS": params,
        "PARAMS2": b"\0" * 12, "PARENTAL_LEVEL": 0, "SAVEDATA_DIRECTORY": b"S",
        "SAVEDATA_LIST_PARAM": b"", "SUB_TITLE": b"", "TITLE": b"",
    })
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("ok: both files match the format table")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
