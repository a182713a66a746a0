// No render targets exist before the renderer draws, so a blit never reads from one: the notes
// only remember the last call of each kind.
#include "gpu/rtt_notes.h"

namespace {

RttNoteCall s_target;
RttNoteCall s_slice;

}  // namespace

void rtt_note_blit_target(uint32_t dst_offset, uint32_t src_offset) {
    s_target.calls++;
    s_target.args[0] = dst_offset;
    s_target.args[1] = src_offset;
}

void rtt_note_blit_slice(uint32_t dst_offset, uint32_t src_offset, uint32_t width, uint32_t height, uint32_t rows) {
    s_slice.calls++;
    s_slice.args[0] = dst_offset;
    s_slice.args[1] = src_offset;
    s_slice.args[2] = width;
    s_slice.args[3] = height;
    s_slice.args[4] = rows;
}

RttNoteCall rtt_note_last_target() {
    return s_target;
}

RttNoteCall rtt_note_last_slice() {
    return s_slice;
}
