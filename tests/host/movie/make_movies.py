#!/usr/bin/env python3
"""Makes the movie engine's test clips with the ffmpeg tool, and the tool's own answers for them.

For every clip with pictures: <clip>.bgra (ffmpeg -f rawvideo -pix_fmt bgra) and <clip>.ts (the
best-effort timestamps ffprobe reports, rescaled to 100 ns); for clips with sound <clip>.f32
(ffmpeg -ar 48000 -ac 2 -f f32le). Plus damaged files and a game folder for the guest programs.

Usage: make_movies.py OUT_DIR --ffmpeg PATH --ffprobe PATH
"""

import argparse
import os
import pathlib
import random
import struct
import subprocess
import sys


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make(ffmpeg, out, *args):
    run([ffmpeg, "-v", "error", "-y", *args, str(out)])


def lavfi(spec):
    return ["-f", "lavfi", "-i", spec]


def timestamps(ffprobe, clip, dest):
    """ffprobe's best-effort timestamps of the first video stream, in 100-ns units."""
    tb = subprocess.run([ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=time_base",
                         "-of", "csv=p=0", str(clip)], check=True, capture_output=True, text=True).stdout.strip()
    num, den = (int(x) for x in tb.split("/"))
    rows = subprocess.run([ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "frame=best_effort_timestamp", "-of", "csv=p=0", str(clip)],
                          check=True, capture_output=True, text=True).stdout.split()
    out = []
    for r in rows:
        r = r.strip(",")
        ts = int(r)
        # av_rescale_q rounds to nearest, halves away from zero.
        n = ts * num * 10000000
        q, rem = divmod(abs(n), den)
        if 2 * rem >= den:
            q += 1
        out.append(str(q if n >= 0 else -q))
    dest.write_text("\n".join(out) + "\n")


def references(ffmpeg, ffprobe, clip, video=True, audio=False):
    if video:
        make(ffmpeg, clip.with_suffix(".bgra"), "-i", str(clip), "-map", "0:v:0", "-f", "rawvideo",
             "-pix_fmt", "bgra")
        timestamps(ffprobe, clip, clip.with_suffix(".ts"))
    if audio:
        make(ffmpeg, clip.with_suffix(".f32"), "-i", str(clip), "-map", "0:a:0", "-ar", "48000", "-ac", "2",
             "-f", "f32le")


def avi_bottom_up(src, dst):
    """The same raw RGB AVI with rows stored bottom-up: the height's sign flipped in the stream
    format (biHeight), every frame's rows reversed."""
    data = bytearray(src.read_bytes())
    at = data.find(b"strf")
    # BITMAPINFOHEADER: biSize, biWidth, biHeight, biPlanes, biBitCount ...
    width, height = struct.unpack_from("<ii", data, at + 12)
    bits = struct.unpack_from("<H", data, at + 22)[0]
    struct.pack_into("<i", data, at + 16, -height)
    height = abs(height)
    row = (width * bits // 8 + 3) & ~3
    size = row * height
    pos = data.find(b"movi")
    frames = 0
    while True:
        found = [p for p in (data.find(b"00db", pos), data.find(b"00dc", pos)) if p >= 0]
        if not found:
            break
        pos = min(found)
        length = struct.unpack_from("<I", data, pos + 4)[0]
        if length == size:
            start = pos + 8
            rows = [bytes(data[start + i * row:start + (i + 1) * row]) for i in range(height)]
            data[start:start + size] = b"".join(reversed(rows))
            frames += 1
        pos += 8 + length
    if frames == 0:
        sys.exit("no frames found in " + str(src))
    dst.write_bytes(bytes(data))


VDEC_W, VDEC_H, VDEC_FRAMES = 64, 48, 10
# The output formats the decoder test asks for, frame k taking row k % 5: (type, colour matrix, alpha).
VDEC_FORMATS = [(3, 0, 0), (0, 0, 0x40), (1, 0, 0xFF), (1, 1, 0x80), (2, 0, 0)]


def vdec_convert(y, u, v, w, h, fmt):
    """A 4:2:0 frame in one of the decoder's output formats, by its fixed-point formulas."""
    kind, matrix, alpha = fmt
    cw = (w + 1) // 2
    if kind >= 3:
        return y + u + v
    out = bytearray()
    if kind == 2:
        for i in range(h):
            for k in range(0, w, 2):
                c = (i // 2) * cw + k // 2
                out += bytes([u[c], y[i * w + k], v[c], y[i * w + k + 1] if k + 1 < w else y[i * w + k]])
        return bytes(out)
    a, b, c_, d = (117489, -34925, -13954, 138438) if matrix == 1 else (104597, -53279, -25675, 132201)
    clamp = lambda x: max(0, min(255, x))
    for i in range(h):
        for j in range(w):
            yy = 76309 * y[i * w + j]
            cu = u[(i // 2) * cw + j // 2] - 128
            cv = v[(i // 2) * cw + j // 2] - 128
            r = clamp((yy + a * cv - 1188176) >> 16)
            g = clamp((yy + b * cv + c_ * cu - 1188176) >> 16)
            bl = clamp((yy + d * cu - 1188176) >> 16)
            out += bytes([alpha, r, g, bl] if kind == 0 else [r, g, bl, alpha])
    return bytes(out)


def vdec_references(ff, out):
    """An H.264 elementary stream for the decoder back-end test, the tool's 4:2:0 frames of it, and
    those frames in the formats the test asks for."""
    es = out / "vdec.h264"
    make(ff, es, *lavfi("testsrc2=size=%dx%d:rate=30" % (VDEC_W, VDEC_H)), "-frames:v", str(VDEC_FRAMES),
         "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "h264")
    yuv = out / "vdec.yuv"
    make(ff, yuv, "-i", str(es), "-f", "rawvideo", "-pix_fmt", "yuv420p")
    data = yuv.read_bytes()
    w, h = VDEC_W, VDEC_H
    ys, cs = w * h, ((w + 1) // 2) * ((h + 1) // 2)
    frame = ys + 2 * cs
    want = bytearray()
    for k in range(len(data) // frame):
        f = data[k * frame:(k + 1) * frame]
        want += vdec_convert(f[:ys], f[ys:ys + cs], f[ys + cs:], w, h, VDEC_FORMATS[k % len(VDEC_FORMATS)])
    (out / "vdec.expected").write_bytes(bytes(want))


def pamf_header(data_size):
    """A 2048-byte PAMF header: an AVC stream (64x48, profile 100, level 3.1) and an AC3 one (5.1,
    48 kHz), presentation 0..45000 (90 kHz), two entry points."""
    h = bytearray(2048)
    h[0:8] = b"PAMF0041"
    struct.pack_into(">IIIxB", h, 8, 2048, data_size, 0x30, 2)
    struct.pack_into(">IIII", h, 24, 0, 45000, 0x107AC, 0x60)
    struct.pack_into(">I", h, 40, 2)
    avc = bytearray(24)
    avc[0], avc[2], avc[3], avc[5] = 1, 100, 31, 0x41
    struct.pack_into(">HH", avc, 14, 64, 48)
    ac3 = bytearray(24)
    ac3[0], ac3[10] = 4, 6
    h[0x30:0x48] = avc
    h[0x48:0x60] = ac3
    struct.pack_into(">IIII", h, 0x60, 0, 0, 15000, 4096)
    return bytes(h)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--ffmpeg", required=True)
    ap.add_argument("--ffprobe", required=True)
    a = ap.parse_args()
    out = pathlib.Path(a.out)
    out.mkdir(parents=True, exist_ok=True)
    ff, fp = a.ffmpeg, a.ffprobe

    # Picture and sound: 320x240, 30 fps, 1 s, H.264 and AAC.
    av = out / "av.mp4"
    make(ff, av, *lavfi("testsrc2=size=320x240:rate=30"), *lavfi("sine=frequency=440:sample_rate=44100"),
         "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac")
    references(ff, fp, av, audio=True)
    # An odd size needs 4:4:4 (lavfi's 4:2:0 sources round it down); no sound.
    odd = out / "odd.mp4"
    make(ff, odd, *lavfi("testsrc2=size=321x241:rate=30,format=yuv444p"), "-t", "1", "-c:v", "libx264",
         "-pix_fmt", "yuv444p")
    references(ff, fp, odd)
    # BT.709 colours at 720p.
    hd = out / "bt709.mp4"
    make(ff, hd, *lavfi("testsrc2=size=1280x720:rate=30"), "-t", "0.3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
         "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709")
    references(ff, fp, hd)
    # Raw RGB in AVI, and its bottom-up twin.
    raw = out / "raw.avi"
    make(ff, raw, *lavfi("testsrc2=size=64x48:rate=25"), "-frames:v", "5", "-c:v", "rawvideo", "-pix_fmt", "bgr24")
    references(ff, fp, raw)
    avi_bottom_up(raw, out / "raw_bottom_up.avi")
    # The largest size the plane takes, one past it, and a picture with alpha of its own.
    make(ff, out / "wide.nut", *lavfi("color=c=red:s=8192x2:r=10,format=bgra"), "-frames:v", "2", "-c:v", "rawvideo")
    references(ff, fp, out / "wide.nut")
    make(ff, out / "too_wide.nut", *lavfi("color=c=red:s=8193x2:r=10,format=bgra"), "-frames:v", "2", "-c:v",
         "rawvideo")
    alpha = out / "alpha.nut"
    make(ff, alpha, *lavfi("color=c=red@0.5:s=32x16:r=10,format=bgra"), "-frames:v", "3", "-c:v", "rawvideo")
    references(ff, fp, alpha)
    # Sound that begins half a second after the picture; short picture, long sound; a tiny clip.
    make(ff, out / "late_audio.mp4", *lavfi("testsrc2=size=64x48:rate=30"), "-itsoffset", "0.5",
         *lavfi("sine=frequency=440:sample_rate=48000"), "-map", "0:v", "-map", "1:a", "-t", "1.2", "-c:v", "libx264",
         "-pix_fmt", "yuv420p", "-c:a", "aac")
    make(ff, out / "short_video.mkv", *lavfi("testsrc2=size=64x48:rate=30:duration=0.3"),
         *lavfi("sine=frequency=440:sample_rate=48000:duration=1"), "-c:v", "libx264", "-pix_fmt", "yuv420p",
         "-c:a", "pcm_f32le")
    make(ff, out / "small.mp4", *lavfi("testsrc2=size=64x64:rate=30"), "-t", "2", "-c:v", "libx264",
         "-pix_fmt", "yuv420p")
    # From the fourth frame on, timestamps 10^10 s on (in 100 ns, past a hundredth of the 64-bit range).
    make(ff, out / "far_pts.mkv", *lavfi("testsrc2=size=32x24:rate=30:duration=0.2"), "-vf",
         "setpts='if(gte(N,3),N+3e11,N)'", "-fps_mode", "passthrough", "-c:v", "ffv1")
    # A picture that turns undecodable after half a second (a second segment wider than 8192) while
    # its sound goes on for a second more.
    p1, p2 = out / "part1.ts", out / "part2.ts"
    make(ff, p1, *lavfi("testsrc2=size=64x48:rate=30:duration=0.5"), *lavfi("sine=sample_rate=48000:duration=1.5"),
         "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts")
    make(ff, p2, *lavfi("testsrc2=size=8194x16:rate=30"), "-t", "0.2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
         "-output_ts_offset", "0.5", "-f", "mpegts")
    (out / "breaks.ts").write_bytes(p1.read_bytes() + p2.read_bytes())
    p1.unlink()
    p2.unlink()

    vdec_references(ff, out)

    # Damaged files.
    body = av.read_bytes()
    (out / "truncated.mp4").write_bytes(body[:len(body) // 2])
    rng = random.Random(26)
    (out / "random.mp4").write_bytes(bytes(rng.randrange(256) for _ in range(64 * 1024)))
    (out / "empty.mp4").write_bytes(b"")
    (out / "folder.mp4").mkdir(exist_ok=True)
    flipped = bytearray(body)
    for i in range(64, len(flipped), 97):
        flipped[i] ^= 1 << (i % 8)
    (out / "flipped.mp4").write_bytes(bytes(flipped))

    # The guest programs' game root: movies under /dev_bdvd/PS3_GAME/USRDIR/movies, one name in
    # another case than its URI.
    movies = out / "game" / "PS3_GAME" / "USRDIR" / "movies"
    movies.mkdir(parents=True, exist_ok=True)
    (movies / "intro.mp4").write_bytes(body)
    (movies / "Small.MP4").write_bytes((out / "small.mp4").read_bytes())
    (movies / "broken.mp4").write_bytes(b"not a movie")
    # A PAMF movie: a header made here in front of an MPEG program stream.
    vob = out / "pamf_body.vob"
    make(ff, vob, *lavfi("testsrc2=size=64x48:rate=30"), *lavfi("sine=frequency=440:sample_rate=48000"), "-t", "0.5",
         "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-f", "vob")
    body = vob.read_bytes()
    (movies / "movie.pam").write_bytes(pamf_header(len(body)) + body)
    vob.unlink()
    return 0


if __name__ == "__main__":
    sys.exit(main())
