#!/usr/bin/env python3
"""audio_check.py's account of the mix on blocks a starved program was still writing as the mixer
read them: every tearing a writer and the mixer's read-then-clear can leave is explained, and a
sample no writer leaves is not. The blocks are made by the checker's own mixer rules from ring slots
as they stood at each read, channel by channel, so a torn frame is torn as the ring holds it."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import audio_check  # noqa: E402

STEREO, EIGHT = 1, 2
CHANNELS = {STEREO: 2, EIGHT: 8}


def slot(port, first=0, last=255, channels_before=0, channels_after=None):
    """A ring slot of port holding frames first..last of a data block whole; the frame before first
    holds its channels from channels_after on (the clear overtook the writer there), the frame after
    last its first channels_before channels (the writer is inside it)."""
    n = CHANNELS[port]
    which = 0 if port == STEREO else 1
    frames = [[0.0] * n for _ in range(256)]
    for f in range(256):
        if first <= f <= last:
            frames[f] = [audio_check.sample(which, f, c) for c in range(n)]
    if last + 1 < 256:
        frames[last + 1][:channels_before] = [audio_check.sample(which, last + 1, c) for c in range(channels_before)]
    if channels_after is not None and first > 0:
        frames[first - 1][channels_after:] = [audio_check.sample(which, first - 1, c) for c in range(channels_after, n)]
    return frames


def to_stereo(port, frames):
    """What the mixer adds of a slot: the stereo port as it is, the 8-channel one folded."""
    if port == STEREO:
        return [(f[0], f[1]) for f in frames]
    return [audio_check.fold(c) for c in frames]


def mixed(blocks):
    """(frames, data masks) the mixer makes of blocks, each {port: slot} as read."""
    m = audio_check.Mixer()
    frames, masks = [], []
    for block in blocks:
        parts = [to_stereo(p, s) for p, s in sorted(block.items())]
        mask = sum(p for p, s in block.items() if any(v != 0.0 for fr in s for v in fr))
        frames += [tuple(fr) for fr in m.block(parts)]
        masks.append(mask)
    return frames, masks


WHOLE = {STEREO: slot(STEREO), EIGHT: slot(EIGHT)}


def laps(reads):
    """Blocks in which reads are a slot's reads one lap apart, the other slots empty between."""
    blocks = []
    for i, block in enumerate(reads):
        if i:
            blocks += [{}] * (audio_check.RING - 1)
        blocks.append(block)
    return blocks


class TornBlocks(unittest.TestCase):
    def test_every_tearing_a_writer_leaves_is_explained(self):
        # (case, a slot's reads a lap apart, the late blocks of each port)
        cases = [
            # The read came while the writer was inside the 8-channel port's first frame, half of
            # its channels written, the stereo port empty (its program starved): the block is
            # (0.1154, 0.1335) in its first frame and silence after. The clear came after those
            # channels, so the next lap holds the rest.
            ("the writer inside its first frame", [
                {EIGHT: slot(EIGHT, 0, -1, channels_before=4)},
                {EIGHT: slot(EIGHT, 1, 255, channels_after=4)},
            ], {STEREO: 0, EIGHT: 1}),
            ("the writer inside the stereo port's first frame, nothing else in the block", [
                {STEREO: slot(STEREO, 0, -1, channels_before=1)},
                {STEREO: slot(STEREO, 1, 255, channels_after=1)},
            ], {STEREO: 1, EIGHT: 0}),
            # The stereo port's slot holds what the writer put there after last lap's clear
            # overtook it, while the writer is now in the 8-channel port's slot.
            ("a lap-late run of one port beside the other port being written", [
                {STEREO: slot(STEREO, 0, 99, channels_before=1), EIGHT: slot(EIGHT)},
                {STEREO: slot(STEREO, 101, 255), EIGHT: slot(EIGHT, 0, 149, channels_before=3)},
                {EIGHT: slot(EIGHT, 151, 255, channels_after=5)},
            ], {STEREO: 1, EIGHT: 1}),
            ("one port torn mid-block, the other whole", [
                {STEREO: slot(STEREO), EIGHT: slot(EIGHT, 0, 63, channels_before=2)},
                {EIGHT: slot(EIGHT, 65, 255)},
            ], {STEREO: 0, EIGHT: 1}),
            ("the clear overtook the writer in the block's last frame", [
                {STEREO: slot(STEREO), EIGHT: slot(EIGHT, 0, 254, channels_before=6)},
                {EIGHT: slot(EIGHT, 256, 255, channels_after=6)},
            ], {STEREO: 0, EIGHT: 1}),
            # A writer slow enough that a lap passed while it wrote part of one block.
            ("one slot late and short", [
                {EIGHT: slot(EIGHT, 0, 9)},
                {EIGHT: slot(EIGHT, 20, 99, channels_before=1)},
                {EIGHT: slot(EIGHT, 101, 255)},
            ], {STEREO: 0, EIGHT: 2}),
        ]
        for case, reads, late_blocks in cases:
            with self.subTest(case):
                frames, masks = mixed([WHOLE, WHOLE] + laps(reads) + [WHOLE, {}, {}])
                bad, late = audio_check.explain(frames, masks)
                self.assertIsNone(bad, case)
                self.assertEqual(late, late_blocks)

    def test_what_no_writer_leaves_is_found(self):
        def off(port, frame, channel):
            s = slot(port)
            s[frame][channel] += 0.01
            return s
        # Two runs of one port with a hole between them: no writer leaves one.
        holed = slot(STEREO, 0, 99)
        holed[120:200] = slot(STEREO, 120, 199)[120:200]
        half = slot(EIGHT)
        half[100] = [0.0] * 4 + half[100][4:]  # the frame the clear cut, inside the whole frames
        cases = [
            ("a sample off in a whole block", [{STEREO: slot(STEREO), EIGHT: off(EIGHT, 40, 3)}]),
            ("a sample off in the first frame", [{STEREO: off(STEREO, 0, 0), EIGHT: slot(EIGHT)}]),
            ("a sample off in the last frame", [{STEREO: slot(STEREO), EIGHT: off(EIGHT, 255, 7)}]),
            ("a run with a hole", [{STEREO: holed, EIGHT: slot(EIGHT)}]),
            ("a cut frame amid whole ones", [{EIGHT: half}]),
            ("both ports stopping short", [{STEREO: slot(STEREO, 0, 99), EIGHT: slot(EIGHT, 0, 149)}]),
            ("both ports starting late", [{STEREO: slot(STEREO, 10, 255), EIGHT: slot(EIGHT, 20, 255)}]),
            ("a port's frames out of place", [{STEREO: [slot(STEREO)[(f + 1) % 256] for f in range(256)]}]),
            # A late start is the rest of a block whose read a lap before stopped short (or held
            # nothing of it); after a whole read the slot was cleared with nothing being written.
            ("a late start a lap after a whole read", [WHOLE, {EIGHT: slot(EIGHT, 50, 255)}]),
        ]
        for case, reads in cases:
            with self.subTest(case):
                blocks = [WHOLE, WHOLE] + laps(reads) + [WHOLE]
                frames, masks = mixed(blocks)
                bad, _ = audio_check.explain(frames, masks)
                self.assertIsNotNone(bad, case)
                self.assertEqual(bad[0], len(blocks) - 2, case)


if __name__ == "__main__":
    unittest.main()
