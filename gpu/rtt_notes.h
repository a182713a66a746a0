// The renderer's notes of 2D blits that may read from its render targets, which the frame replay
// uses to sample the target instead of stale guest memory. Called by the 2D engine on the
// frame-clock thread.
#pragma once

#include <cstdint>

void rtt_note_blit_target(uint32_t dst_offset, uint32_t src_offset);
void rtt_note_blit_slice(uint32_t dst_offset, uint32_t src_offset, uint32_t width, uint32_t height, uint32_t rows);

// The last call of each, for tests of the 2D engine.
struct RttNoteCall {
    uint32_t calls;
    uint32_t args[5];
};
RttNoteCall rtt_note_last_target();
RttNoteCall rtt_note_last_slice();
