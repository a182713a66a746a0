#!/usr/bin/env python3
"""Checks what guest_audio_ports sent to the output against the mixer's own rules.

    audio_check.py --wav MIX --disk FILE --trace TRACE [--total N]

MIX is the mixer's raw dump (AUDIO_WAV: every mixed block, float32 stereo), FILE what SDL's disk
driver wrote, TRACE the mixer's block trace (AUDIO_TRACE), whose records tell how many frames of
each mixed block went to the device: when the device is behind (its thread starved, as on a loaded
machine or under ThreadSanitizer), the mixer writes only what fits and drops the rest of the block,
so the device gets each block's first frames_written frames. The disk driver inserts silence whenever its queue runs dry, so all-zero frames are
dropped on both sides before they are compared; the program's signal never has an all-zero frame.
Then the dump is recomputed block by block from the program's sample formulas: the stereo port's
blocks added as they are, the 8-channel port's folded to stereo, the limiter and the declick ramps,
in single precision as the mixer computes them. Every data block of a port holds the same samples
(the sines repeat every 64 frames), so the only unknowns are the blocks in which each port had
data: the trace's data_mask says so, block by block. A program starved for longer than its ring
(16 blocks) leaves blocks without data between its first and last ones (underruns), or a block it
was still writing as the mixer read it (late, counted once more). Standard library only.
"""

import argparse
import copy
import math
import os
import struct
import sys

F = struct.Struct("<f")


def f32(x):
    return F.unpack(F.pack(x))[0]


SINE = [f32(math.sin(2 * math.pi * i / 64)) for i in range(64)]
A0, A1 = f32(0.2), f32(0.1)
B0, B1 = f32(0.05), f32(0.03)
W = [f32(w) for w in (0.85, 0.6, 0.35, 0.45, 0.3)]


def sample(which, t, c):
    if which == 0:
        return f32(A0 + f32(A1 * SINE[(t + 16 * c) & 63]))
    return f32(B0 + f32(B1 * SINE[(3 * t + 8 * c) & 63]))


def stereo_block(k):
    """Port A's data block k: 256 (left, right) pairs."""
    return [(sample(0, k * 256 + f, 0), sample(0, k * 256 + f, 1)) for f in range(256)]


def fold(c):
    """One frame of 8 channels folded to stereo as the mixer folds them."""
    left = f32(f32(f32(f32(f32(W[0] * c[0]) + f32(W[1] * c[2])) + f32(W[2] * c[3])) + f32(W[3] * c[4])) +
               f32(W[4] * c[6]))
    right = f32(f32(f32(f32(f32(W[0] * c[1]) + f32(W[1] * c[2])) + f32(W[2] * c[3])) + f32(W[3] * c[5])) +
                f32(W[4] * c[7]))
    return left, right


def folded_block(k):
    """Port B's data block k folded to stereo."""
    return [fold([sample(1, k * 256 + f, ch) for ch in range(8)]) for f in range(256)]


class Mixer:
    """The limiter and declick state carried from block to block."""

    def __init__(self):
        self.gain = 1.0
        self.last = (0.0, 0.0)
        self.silence = False

    def block(self, parts, sounding=False):
        """The mix of parts; sounding: the block held the program's samples (if only in frames the
        parts leave out), which never sum to silence, so it takes no fade-out."""
        mix = [[0.0, 0.0] for _ in range(256)]
        for part in parts:
            for f in range(256):
                mix[f][0] = f32(mix[f][0] + part[f][0])
                mix[f][1] = f32(mix[f][1] + part[f][1])
        silent = not sounding
        g = self.gain
        for f in range(256):
            l, r = mix[f]
            if l != 0.0 or r != 0.0:
                silent = False
            peak = max(abs(l), abs(r))
            target = f32(f32(0.92) / peak) if peak > f32(0.92) else 1.0
            if g > target:
                g = f32(g + f32(f32(target - g) * f32(0.35)))
            else:
                g = f32(g + f32(f32(1.0 - g) * f32(0.0004)))
            mix[f] = [min(max(f32(l * g), -f32(0.995)), f32(0.995)), min(max(f32(r * g), -f32(0.995)), f32(0.995))]
        self.gain = g
        if silent:
            if self.last != (0.0, 0.0):
                for i in range(64):
                    k = f32((63 - i) / 64.0)
                    mix[i] = [f32(self.last[0] * k), f32(self.last[1] * k)]
                self.last = (0.0, 0.0)
            self.silence = True
        else:
            if self.silence:
                for i in range(32):
                    k = f32((i + 1) / 32.0)
                    mix[i] = [f32(mix[i][0] * k), f32(mix[i][1] * k)]
                self.silence = False
            self.last = (mix[255][0], mix[255][1])
        return mix


def read_frames(path):
    data = open(path, "rb").read()
    n = len(data) // 8
    vals = struct.unpack("<%df" % (2 * n), data[:8 * n])
    return [(vals[2 * i], vals[2 * i + 1]) for i in range(n)]


def raw_frames(path):
    data = open(path, "rb").read()
    return [data[i:i + 8] for i in range(0, len(data) - 7, 8)]


def trace_records(path):
    """(frames_written, data_mask) of each record of an ATRACE01 file, in block order."""
    data = open(path, "rb").read()
    if data[:8] != b"ATRACE01":
        raise ValueError("not a trace file")
    size = struct.unpack_from("<Q", data, 16)[0]
    return [(struct.unpack_from("<H", data, at + 56)[0], data[at + 59]) for at in range(24, len(data) - size + 1, size)]


RING = 16  # blocks in each port's ring (audio_ports.c)


def slot_options():
    """Per port and frame, what its ring slot may hold in that frame when the mixer reads it, each
    as (kind, what the mixer adds of it): "Z" nothing, "W" the whole frame, "P" its first k channels
    (the writer is inside the frame), "S" its channels from k on (last lap's clear overtook the
    writer inside the frame). The program writes every data block alike, frame by frame, each
    frame's channels in order."""
    out = {}
    for port, which, n in ((1, 0, 2), (2, 1, 8)):
        to = (lambda c: (c[0], c[1])) if n == 2 else fold
        frames = []
        for f in range(256):
            c = [sample(which, f, ch) for ch in range(n)]
            opts = [("Z", (0.0, 0.0)), ("W", to(c))]
            for k in range(1, n):
                opts.append(("P", to(c[:k] + [0.0] * (n - k))))
                opts.append(("S", to([0.0] * k + c[k:])))
            frames.append(opts)
        out[port] = frames
    return out


# How a port's slot goes along a block: phase 0 before anything (zeros here mean last lap's clear
# overtook the writer: late), 1 just after the frame the clear cut, 2 in the whole frames, 3 after
# the writer's place (it is in this slot now: short). (phase, kind) -> (phase, late, short).
STEPS = {
    (0, "Z"): (0, True, False), (0, "S"): (1, True, False), (0, "W"): (2, False, False), (0, "P"): (3, False, True),
    (1, "W"): (2, False, False), (1, "P"): (3, False, True), (1, "Z"): (3, False, True),
    (2, "W"): (2, False, False), (2, "P"): (3, False, True), (2, "Z"): (3, False, True),
    (3, "Z"): (3, False, False),
}


def torn_block(m, got, ports, options, close):
    """The slots a block was read from, when a starved program was still writing or last lap's
    clear overtook it: per port a run of whole frames, perhaps empty, with at most the frame the
    clear cut before it and the frame the writer is in after it, and nothing elsewhere. One writer
    is in one slot at a time, so at most one port starts late and at most one stops short. Returns
    ({port: (late, short)}, parts) of the first reading whose mix is got, or None."""
    fade = m.silence  # the mixer's fade-in over the first 32 frames after silence
    # Per frame the pairs of options (stereo, 8-channel) whose mix is the frame read.
    a_opts = options[1] if 1 in ports else None
    b_opts = options[2] if 2 in ports else None
    none = [("Z", (0.0, 0.0))]
    # state: (phase, late, short) per port -> the path that reached it (a list of option pairs)
    states = {((0, False, False), (0, False, False)): []}
    for f in range(256):
        k = (f + 1) / 32.0 if fade and f < 32 else 1.0
        pairs = []
        for ia, (ka, va) in enumerate(a_opts[f] if a_opts else none):
            for ib, (kb, vb) in enumerate(b_opts[f] if b_opts else none):
                if close(got[f], (f32(f32(va[0] + vb[0]) * k), f32(f32(va[1] + vb[1]) * k))):
                    pairs.append((ka, ia, kb, ib))
        nxt = {}
        for (sa, sb), path in states.items():
            for ka, ia, kb, ib in pairs:
                # A port without data in the block stays as it was: it holds nothing.
                ta = STEPS.get((sa[0], ka)) if a_opts else (0, False, False)
                tb = STEPS.get((sb[0], kb)) if b_opts else (0, False, False)
                if ta is None or tb is None:
                    continue
                na = (ta[0], sa[1] or ta[1], sa[2] or ta[2])
                nb = (tb[0], sb[1] or tb[1], sb[2] or tb[2])
                if (na[1] and nb[1]) or (na[2] and nb[2]):
                    continue
                if (na, nb) not in nxt:
                    nxt[(na, nb)] = path + [(ia, ib)]
        states = nxt
        if not states:
            return None
    for (sa, sb), path in states.items():
        # A port that had data held something of it (the leading zeros of one that held nothing
        # count as no lateness).
        ends = {1: sa, 2: sb}
        if any(ends[p][0] == 0 for p in ports):
            continue
        parts = []
        for p, idx in ((1, 0), (2, 1)):
            if p in ports:
                parts.append([options[p][f][step[idx]][1] for f, step in enumerate(path)])
        return {p: (ends[p][1], ends[p][2]) for p in ports}, parts
    return None


def explain(frames, masks, tol=1e-6):
    """Recomputes the mix block by block from which ports had data in it (bit 0: the stereo port,
    bit 1: the 8-channel one). A block that the ports' whole blocks do not explain must be one a
    starved program was still writing as the mixer read it (torn_block), every frame of it exact.
    A port that starts late in a block held data since last lap's clear of its slot, so that clear
    overtook the writer there: the port's read of the slot a lap before held nothing, or stopped
    short. (None, late blocks per port) when every block is explained, else ((block, frame, got,
    want), late blocks per port); a block that starts late is the second read of a block its
    program wrote once."""
    full = {1: stereo_block(0), 2: folded_block(0)}
    options = slot_options()
    m = Mixer()
    late = {1: 0, 2: 0}
    # Per port and block: None without data, else (late, short).
    seen = {1: [], 2: []}

    def close(x, y):
        return abs(x[0] - y[0]) <= tol and abs(x[1] - y[1]) <= tol

    for j, mask in enumerate(masks):
        got = frames[j * 256:(j + 1) * 256]
        ports = [bit for bit in (1, 2) if mask & bit]
        trial = copy.copy(m)
        want = trial.block([full[bit] for bit in ports])
        first = next((f for f in range(256) if not close(got[f], want[f])), None)
        reading = {p: (False, False) for p in ports}
        if first is not None:
            found = torn_block(m, got, ports, options, close) if ports else None
            if found is not None:
                reading, parts = found
                trial = copy.copy(m)
                again = trial.block(parts, sounding=True)
                if any(not close(got[f], again[f]) for f in range(256)):
                    found = None
            if found is not None:
                for p, (starts_late, _) in reading.items():
                    before = seen[p][j - RING] if j >= RING else None
                    if starts_late and before is not None and not before[1]:
                        found = None
            if found is None:
                return (j, first, got[first], want[first]), late
        for p in (1, 2):
            seen[p].append(reading.get(p))
            if p in reading and reading[p][0]:
                late[p] += 1
        m = trial
    return None, late


def port_blocks(masks, bit):
    """How many blocks a port had data in, and how many blocks without data lie between its first
    and last ones."""
    held = [j for j, mask in enumerate(masks) if mask & bit]
    if not held:
        return 0, 0
    return len(held), held[-1] - held[0] + 1 - len(held)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wav", required=True)
    ap.add_argument("--disk", required=True)
    ap.add_argument("--trace", required=True)
    ap.add_argument("--total", type=int, default=96)
    args = ap.parse_args()

    # 1. The output device got the mix, in order, with silence in between (and perhaps its last
    #    queued frames lost as the device closed: the layer's queue of 960 frames and the period of
    #    256 the device had taken but not yet written). Of each block, the frames the mixer wrote.
    zero = b"\0" * 8
    dumped = raw_frames(args.wav)
    records = trace_records(args.trace)
    counts = [n for n, _ in records]
    if len(counts) * 256 != len(dumped):
        print("FAIL: the trace has %d blocks, the dump %d frames" % (len(counts), len(dumped)))
        return 1
    sent = [fr for j, n in enumerate(counts) for fr in dumped[j * 256:j * 256 + n]]
    cut = sum(256 - n for n in counts)
    mixed = [fr for fr in sent if fr != zero]
    played = [fr for fr in raw_frames(args.disk) if fr != zero]
    if not mixed:
        print("FAIL: the mixer dumped no sound")
        return 1
    if played != mixed[:len(played)] or len(played) < len(mixed) - (960 + 256):
        n = next((i for i, (x, y) in enumerate(zip(played, mixed)) if x != y), min(len(played), len(mixed)))
        print("FAIL: the disk file differs from the mix at non-silent frame %d (%d played, %d mixed)" %
              (n, len(played), len(mixed)))
        return 1

    # 2. The mix is what the rules make of the program's two streams.
    frames = read_frames(args.wav)
    if len(frames) % 256:
        print("FAIL: the dump holds %d frames, not whole blocks" % len(frames))
        return 1
    n_blocks = len(frames) // 256
    masks = [mask for _, mask in records]
    bad, late = explain(frames, masks)
    if bad is not None:
        j, f, got, want = bad
        print("FAIL: block %d frame %d is %r, the rules give %r (data mask %d)" % (j, f, got, want, masks[j]))
        return 1
    held = {}
    for name, bit in (("stereo", 1), ("8-channel", 2)):
        blocks, gaps = port_blocks(masks, bit)
        held[name] = "%d blocks, %d underruns, %d late" % (blocks, gaps, late[bit])
        # Every block the program wrote is mixed, whole or torn into runs read a lap apart: the
        # program never writes a slot the mixer has not read since, starved or not.
        if not args.total <= blocks <= args.total + late[bit]:
            print("FAIL: the %s port had data in %d blocks (%d underruns, %d late), its program wrote %d" %
                  (name, blocks, gaps, late[bit], args.total))
            return 1
    print("ok: %d blocks mixed, stereo port %s, 8-channel port %s, %d of %d sounding frames played, "
          "%d frames dropped" % (n_blocks, held["stereo"], held["8-channel"], len(played), len(mixed), cut))
    # The disk driver's file is mostly the silence it inserted: not worth keeping once checked.
    for path in (args.wav, args.disk, args.trace):
        os.remove(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
