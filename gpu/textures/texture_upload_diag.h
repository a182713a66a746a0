// Diagnostics of a guest texture upload (all off by default but the content tracker): where the
// texels came from (TEX_SRCDBG, RTT_DUMP, CUBEDBG, MOVIE_FIND, TEX_SAVE, TEX_AVGDBG) and marks in
// the converted texels (TEX_HILITE, TEX_MARKEMPTY). The content tracker recognises the game's
// 512 x 512 debug texture by its colours, so the debug filters can name it ("du") without knowing
// where the game put it this run.
//
// Thread: the frame-clock thread, inside the texture cache's bind.
#pragma once

#include "gpu/gfx/gfx.h"
#include "gpu/rsx/rsx_texture.h"

#include <cstdint>

// One guest upload, after its texels were converted into the upload buffer.
struct TextureUploadView {
    uint32_t offset;      // the address read (after the offset switches)
    uint32_t raw_offset;  // the address bound
    uint32_t width, height, format;
    uint32_t levels, faces;
    uint64_t face_stride;
    const RsxMipLevel *mips;
    const uint8_t *source;       // faces x face_stride guest bytes at offset
    uint8_t *mapped;             // the upload buffer
    const GfxFootprint *prints;  // faces x levels, face-major
};

void texture_upload_diagnostics(const TextureUploadView &u);

// The raw offset of the texture the content tracker identified last, 0 before any.
uint32_t texture_tracked_offset();
// The replay tells of every unit it binds from the cache: a unit reading the tracked texture has its
// raw location word remembered (the word the "du" filters compare unit 0's offset with).
void texture_note_debug_unit(uint32_t data_address, uint32_t offset_word);
// The remembered location word, 0 before the tracked texture was bound.
uint32_t texture_debug_word();
// Tests: switches read again, counters and the tracker cleared.
void texture_upload_diag_reset_for_tests();
