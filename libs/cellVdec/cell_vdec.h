// cellVdec: the video decoder library, and its four DivX entry points. The system has no video
// decoder: every decoder runs without a back-end, each AU becomes one blank 1280x720 picture that
// carries the AU's address, size, times and user data, and fetching it writes a black frame (or a
// transparent one with the requested alpha) in the requested output format.
//
// A back-end plugs in through VdecBackendOps (the factory of this system answers none); with one,
// decoded pictures wait in a ring of 32 and are converted into the requested format when taken.
// Tests install a back-end with cellVdec_set_backend_ops.
//
// Tables: 4 decoders and 4 DivX slots; the slot index is the handle. One library mutex guards them;
// it is released while the game's callbacks run, and a decoder that a callback closed ends the
// notifications that were due. Every output range is checked whole before anything is written.
#pragma once

#include <cstdint>

constexpr uint32_t CELL_VDEC_ERROR_ARG = 0x80610101u;
constexpr uint32_t CELL_VDEC_ERROR_SEQ = 0x80610102u;
constexpr uint32_t CELL_VDEC_ERROR_BUSY = 0x80610103u;
constexpr uint32_t CELL_VDEC_ERROR_EMPTY = 0x80610104u;
constexpr uint32_t CELL_VDEC_DIVX_ERROR_ARG = 0x80610d03u;
constexpr uint32_t CELL_VDEC_DIVX_ERROR_BUSY = 0x80610d04u;

constexpr uint32_t VDEC_DECODER_SLOTS = 4;
constexpr uint32_t VDEC_DIVX_SLOTS = 4;
constexpr uint32_t VDEC_RING_SIZE = 32;
constexpr uint32_t VDEC_AU_QUEUE = 64;
constexpr uint32_t VDEC_BLANK_WIDTH = 1280;
constexpr uint32_t VDEC_BLANK_HEIGHT = 720;
// The picture items: one 256-byte record per decoder at the RSX control area + 0x50000.
constexpr uint32_t VDEC_ITEM_OFFSET = 0x50000;
constexpr uint32_t VDEC_ITEM_SIZE = 0x100;

// Messages of the decoder's callback (r4).
constexpr uint32_t VDEC_MSG_AU_DONE = 0;
constexpr uint32_t VDEC_MSG_PICTURE_OUT = 1;
constexpr uint32_t VDEC_MSG_SEQUENCE_DONE = 2;

// A picture a back-end decoded: a planar YUV 4:2:0 frame (Y plane width x height, then U and V of
// ((width + 1) / 2) x ((height + 1) / 2) each) in a buffer from std::malloc that the library frees.
struct VdecBackendPicture {
    uint8_t *buffer;
    uint16_t width;
    uint16_t height;
    uint32_t au_index;   // the index decode was given for the AU it came from
    uint32_t codes[2];   // the back-end's two picture codes
    uint32_t duration;   // in 90 kHz ticks, 0 when unknown
};
// Called by the back-end (inside decode or flush) once per picture; slot is the one decode or
// flush was given.
using VdecPictureFn = void (*)(void *slot, const VdecBackendPicture *picture);

// The back-end interface. create: a back-end for the codec type, or null; decode: one AU's bytes
// (inside guest memory), its index, the picture callback and slot; reset at the start of a
// sequence; flush at its end (the remaining pictures through the callback); destroy at close.
struct VdecBackendOps {
    void *(*create)(uint32_t codec_type);
    int (*decode)(void *backend, const uint8_t *au, uint32_t size, uint32_t au_index, VdecPictureFn picture,
                  void *slot);
    void (*reset)(void *backend);
    void (*flush)(void *backend, VdecPictureFn picture, void *slot);
    void (*destroy)(void *backend);
};
// Null puts the factory of this system back (it answers none). Decoders opened earlier keep theirs.
void cellVdec_set_backend_ops(const VdecBackendOps *ops);

#define VDEC_HANDLER(name) \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

// QueryAttr and QueryAttrEx.
VDEC_HANDLER(cellVdecQueryAttr_hle);
// Open and OpenEx.
VDEC_HANDLER(cellVdecOpen_hle);
VDEC_HANDLER(cellVdecClose_hle);
VDEC_HANDLER(cellVdecStartSeq_hle);
VDEC_HANDLER(cellVdecEndSeq_hle);
VDEC_HANDLER(cellVdecDecodeAu_hle);
VDEC_HANDLER(cellVdecGetPicItem_hle);
VDEC_HANDLER(cellVdecGetPicture_hle);
VDEC_HANDLER(cellVdecGetPictureExt_hle);
VDEC_HANDLER(cellVdecSetFrameRate_hle);
VDEC_HANDLER(cellVdecDivxOpen_hle);
VDEC_HANDLER(cellVdecDivxClose_hle);
VDEC_HANDLER(cellVdecDivxDecode_hle);
VDEC_HANDLER(cellVdecDivxReset_hle);

#undef VDEC_HANDLER
