#!/usr/bin/env python3
"""Writes the ATRAC3plus test tracks into a folder and, with --ffprobe, proves the valid ones real.

    make_at3.py OUT_DIR [--ffprobe FFPROBE]

No ATRAC3plus encoder exists here, so the tracks are RIFF/WAVE files built by hand around frames
libavcodec accepts: a frame whose first byte is 0x60 and whose other bytes are 0 decodes to 2048
silent samples; an all-zero or random frame is refused. Damaged tracks (sizes near 2^32, cuts, a
wrong sub-format) go beside them. ffprobe must read each valid track as atrac3p with its channel
count, its first packet at the data chunk's offset and, with a fact chunk, the fact total as its
duration. Standard library only (plus ffprobe when asked).
"""

import argparse
import json
import os
import random
import struct
import subprocess
import sys
import uuid

GUID = uuid.UUID("E923AABF-CB58-4471-A119-FFFA01E4CE62").bytes_le


def good_frame(ba):
    return b"\x60" + b"\0" * (ba - 1)


def chunk(tag, body, size=None):
    return tag + struct.pack("<I", len(body) if size is None else size) + body


def fmt_chunk(channels, ba, tag=0xFFFE, guid=GUID):
    # WAVEFORMATEXTENSIBLE; 16 bits per sample keeps ffprobe from doubting the fact total.
    body = struct.pack("<HHIIHH", tag, channels, 44100, 44100 * ba // 2048, ba, 16)
    body += struct.pack("<HHI", 22, 0, 3 if channels == 2 else 4) + guid
    return chunk(b"fmt ", body)


def track(channels=2, ba=744, frames=None, fact=None, smpl=None, data_size=None, tag=0xFFFE, guid=GUID,
          extra=b""):
    frames = frames if frames is not None else [good_frame(ba)] * 10
    body = b"WAVE" + fmt_chunk(channels, ba, tag, guid) + extra
    if fact is not None:
        body += chunk(b"fact", struct.pack("<%dI" % len(fact), *fact))
    if smpl is not None:
        begin, finish = smpl
        s = struct.pack("<9I", 0, 0, 0, 60, 0, 0, 0, 1, 0)  # ... loop count 1 at +36 of the chunk
        s += struct.pack("<6I", 0, 0, begin, finish, 0, 0)
        body += chunk(b"smpl", s)
    data = b"".join(frames)
    data_offset = 12 + len(body) - 4 + 8
    body += chunk(b"data", data, data_size)
    return b"RIFF" + struct.pack("<I", len(body)) + body, data_offset


def build():
    rnd = random.Random(25)
    t = {}
    # name: (bytes, data offset, channels, fact total or None); None channels: not a valid track.
    b, off = track()
    t["plain"] = (b, off, 2, None)
    b, off = track(fact=[10000, 1000, 1000])
    t["fact"] = (b, off, 2, 10000)
    b, off = track(frames=[good_frame(744)] * 16, fact=[30000, 0, 0], smpl=(4096, 8191))
    t["loop"] = (b, off, 2, 30000)
    # Loops whose start is not below their end (the end sample, 10368): no loop.
    b, off = track(fact=[10000, 0, 0], smpl=(20000, 30000))
    t["loop_past_end"] = (b, off, 2, 10000)
    b, off = track(fact=[10000, 0, 0], smpl=(10000, 12000))
    t["loop_at_end"] = (b, off, 2, 10000)
    b, off = track(channels=1, ba=376, frames=[good_frame(376)] * 6)
    t["mono"] = (b, off, 1, None)
    frames = [good_frame(744), b"\0" * 744] + [bytes(rnd.randrange(256) for _ in range(744)) for _ in range(3)]
    frames += [good_frame(744)] * 3
    b, off = track(frames=frames)
    t["mixed"] = (b, off, 2, None)
    # Damaged.
    t["pcm"] = (track(tag=1)[0], 0, None, None)
    t["badguid"] = (track(guid=b"\x11" * 16)[0], 0, None, None)
    t["zeroba"] = (track(ba=0, frames=[b""])[0], 0, None, None)
    t["channels3"] = (track(channels=3)[0], 0, None, None)
    whole = track()[0]
    t["cut_fmt"] = (whole[:40], 0, None, None)
    t["cut_data"] = (whole[:whole.index(b"data") + 8 + 1000], 0, None, None)
    t["huge_data"] = (track(data_size=0xFFFFFFF0)[0], 0, None, None)
    t["huge_fact"] = (track(fact=[0xFFFFFFFF, 0xFFFFFF00, 0])[0], 0, None, None)
    t["huge_chunk"] = (track(extra=chunk(b"junk", b"", 0xFFFFFFF8))[0], 0, None, None)
    t["nodata"] = (whole[:whole.index(b"data")], 0, None, None)
    return t


def probe(ffprobe, path):
    out = subprocess.run([ffprobe, "-v", "error", "-show_streams", "-show_packets", "-of", "json", path],
                         capture_output=True, check=True).stdout
    return json.loads(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--ffprobe")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    tracks = build()
    for name, (data, _, _, _) in tracks.items():
        with open(os.path.join(args.out, name + ".at3"), "wb") as f:
            f.write(data)
    if not args.ffprobe:
        return 0
    failed = 0
    for name, (_, off, channels, total) in tracks.items():
        if channels is None:
            continue
        info = probe(args.ffprobe, os.path.join(args.out, name + ".at3"))
        s = info["streams"][0]
        first_pos = int(info["packets"][0]["pos"])
        checks = [("codec", s["codec_name"], "atrac3p"), ("channels", int(s["channels"]), channels),
                  ("first packet", first_pos, off)]
        if total is not None:
            checks.append(("duration", int(s["duration_ts"]), total))
        for what, got, want in checks:
            if got != want:
                print("FAIL: %s.at3: %s is %r, not %r" % (name, what, got, want))
                failed += 1
    print("ok" if failed == 0 else "%d checks failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
