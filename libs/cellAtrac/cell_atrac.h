// cellAtrac: ATRAC3plus tracks held whole in guest memory (RIFF/WAVE files with the ATRAC3plus
// sub-format), decoded frame by frame with libavcodec's decoder, with positions, loops and track
// information. A slot is keyed by the guest address of the caller's handle record.
//
// Threads: guest threads; one lock is held through every call (nothing here calls back).
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

#include <cstdint>

constexpr int32_t ATRAC_FRAME_SAMPLES = 2048;

// What the header parser takes from a track. Sample positions count from the start of the decoded
// stream; the loop fields are -1 without a loop.
struct AtracTrackInfo {
    uint32_t channels;
    uint32_t block_align;
    uint32_t data_offset;
    uint32_t data_size;
    int32_t first_sample;
    int32_t end_sample;
    int32_t loop_start;
    int32_t loop_end;
};

// Parses the n bytes of a track: 0 with info filled, or 0x80610312 (not RIFF/WAVE or not
// ATRAC3plus) or 0x80610315 (too short, no data chunk, block align 0, channels not 1 or 2). The
// arithmetic is 64-bit; results beyond an i32 field are clamped to it.
uint32_t atrac_parse_header(const uint8_t *bytes, uint64_t n, AtracTrackInfo *info);

// The decoder's three operations (and a flush that has nothing to do).
struct AtracDecoder;
AtracDecoder *atrac_decoder_create(uint32_t channels, uint32_t block_align);
// One frame of block-align bytes: the sample count (2048 with both planes written; the right plane
// only for stereo), or a negative value when the frame was refused.
int atrac_decoder_decode(AtracDecoder *d, const uint8_t *frame, float *left, float *right);
void atrac_decoder_flush(AtracDecoder *d);
void atrac_decoder_destroy(AtracDecoder *d);

SU_ROW_DECL(cellAtracSetDataAndGetMemSize_hle);
SU_ROW_DECL(cellAtracCreateDecoder_hle);
SU_ROW_DECL(cellAtracCreateDecoderExt_hle);
SU_ROW_DECL(cellAtracDeleteDecoder_hle);
SU_ROW_DECL(cellAtracDecode_hle);
SU_ROW_DECL(cellAtracGetRemainFrame_hle);
SU_ROW_DECL(cellAtracGetChannel_hle);
SU_ROW_DECL(cellAtracGetMaxSample_hle);
SU_ROW_DECL(cellAtracGetNextSample_hle);
SU_ROW_DECL(cellAtracGetSoundInfo_hle);
SU_ROW_DECL(cellAtracGetNextDecodePosition_hle);
SU_ROW_DECL(cellAtracGetBitrate_hle);
SU_ROW_DECL(cellAtracGetLoopInfo_hle);
SU_ROW_DECL(cellAtracSetLoopNum_hle);
SU_ROW_DECL(cellAtracResetPlayPosition_hle);

// Tests: every slot freed (decoders destroyed); the frames decoding has gone through so far.
void cellAtrac_reset_for_tests();
uint64_t cellAtrac_frames_decoded();
